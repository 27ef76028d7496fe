// The failed-invariant report of the fuzz targets: a message on standard error, then abort, which
// libFuzzer (and the replay main) report as a crash with the input that caused it.
#pragma once

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdint>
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

#define FUZZ_CHECK(cond, ...)                           \
    do {                                                \
        if (!(cond)) {                                  \
            fuzzFail(#cond __VA_OPT__(, ) __VA_ARGS__); \
        }                                               \
    } while (0)

// Puts the input behind descriptor 0 and the standard input stream, followed by end of input, as
// what the operator typed. The pipe must take it all before anything reads: keep inputs short.
inline void feedStdin(const uint8_t *data, size_t size) {
    int fds[2];
    if (pipe(fds) != 0) {
        fuzzFail("pipe");
    }
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        fuzzFail("short write to the stdin pipe");
    }
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    __fpurge(stdin);
    std::clearerr(stdin);
}
