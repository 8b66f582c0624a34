#pragma once
// A failed property ends the run the way a sanitizer report does, so the driver reports it.

#include <cstdio>
#include <cstdlib>

#define KT_FUZZ_CHECK(cond)                                                                        \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
