// Empty on purpose: kt_test_pch exists for the precompiled header the tests reuse
// (KtHelpers.cmake).
