// Reading the operator's entries at prompts.
#include <stdio_ext.h>

#include <cstdio>

#include "console.h"

namespace {

// Reads one conversion; prompts end without a line end, so they are flushed first.
template <typename T>
bool scanEntry(const char *fmt, T *value, bool fresh) {
    std::fflush(stdout);
    if (fresh) {
        __fpurge(stdin);
    }
    if (std::fscanf(stdin, fmt, value) == 1) {
        return true;
    }
    // Not a number (or end of input): what was typed must not feed the next entry.
    __fpurge(stdin);
    std::clearerr(stdin);
    return false;
}

}  // namespace

bool entryHex(unsigned *value, bool fresh) { return scanEntry("%x", value, fresh); }
bool entryInt(int *value, bool fresh) { return scanEntry("%d", value, fresh); }
bool entryDouble(double *value, bool fresh) { return scanEntry("%lf", value, fresh); }
