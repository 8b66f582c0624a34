// Empty on purpose: kt_lib_pch exists for the precompiled header our libraries reuse
// (KtHelpers.cmake).
