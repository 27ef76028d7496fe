// Reading the operator's entries at prompts.
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "station.h"
#include "error.h"
#include "util.h"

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

void discardTypedAhead() {
    if (isatty(0)) {
        tcflush(0, TCIFLUSH);
    }
    __fpurge(stdin);
}

void prompt(const char *fmt, ...) {
    discardTypedAhead();
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::fflush(stdout);
}

// Entries are scanned wide and then narrowed, so that a number too long for its variable is never
// taken modulo 2^32 (100000005 must not select battery 05): it becomes the largest value, which
// every range test refuses. A negative hex entry keeps its 32-bit two's complement, as "%x" gives;
// whether it is negative is told by its sign, read apart from the digits, never guessed from the
// value ("%llx" returns -FB as 2^64 - FB, which a long positive entry such as FFFFFFFF00000005
// also reaches).
unsigned hexNarrow(unsigned long long magnitude, bool negative) {
    if (magnitude > UINT_MAX) {
        return UINT_MAX;
    }
    return negative ? 0u - static_cast<unsigned>(magnitude) : static_cast<unsigned>(magnitude);
}

bool entryHex(unsigned *value, bool fresh) {
    std::fflush(stdout);
    if (fresh) {
        __fpurge(stdin);
    }
    char sign[2] = {};
    if (std::fscanf(stdin, " %1[-+]", sign) == EOF) {
        std::clearerr(stdin);
        return false;
    }
    unsigned long long wide = 0;
    if (!scanEntry("%llx", &wide, false)) {
        return false;
    }
    *value = hexNarrow(wide, sign[0] == '-');
    return true;
}

bool entryInt(int *value, bool fresh) {
    long long wide = 0;
    if (!scanEntry("%lld", &wide, fresh)) {
        return false;
    }
    *value = saturateInt(wide);
    return true;
}

bool entryDouble(double *value, bool fresh) {
    return scanEntry("%lf", value, fresh);
}

void flushStdin() {
    int r = clockWaitReadable(0, 0);
    if (r < 0) {
        REPORT("err: flushStdin select failed %d: %s\n", r, std::strerror(errno));
        return;
    }
    if (r > 0) {
        char buf[256];
        ssize_t n = read(0, buf, 255);
        if (n < 0) {
            REPORT("err: flushStdin read failed %d: %s\n", static_cast<int>(n),
                   std::strerror(errno));
        }
    }
}
