// The failed-invariant report of the fuzz targets: a message on standard error, then abort, which
// libFuzzer (and the replay main) report as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the run with a message; a fuzz target's failed invariant.
[[noreturn]] inline void fuzzFail(const char *what, std::string_view detail = {}) {
    std::fprintf(stderr, "FUZZ INVARIANT: %s [%.*s]\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond, ...)              \
    do {                                   \
        if (!(cond)) {                     \
            fuzzFail(#cond __VA_OPT__(, ) __VA_ARGS__); \
        }                                  \
    } while (0)
