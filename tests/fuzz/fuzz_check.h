/*
 * Prints the place and text of a condition that does not hold, then aborts; NDEBUG has no effect
 * on it.
 */
#pragma once

// A failed check is a crash libFuzzer keeps, with the reason on stderr.

#include <cstdio>
#include <cstdlib>

// Wrapped in do-while so that it stays one statement and can stand unbraced between if and else.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
