/*
 * Writes diagnostics to standard error and keeps them apart from the one-line progress text. The
 * flag progress_shown links the two: progressShow sets it, and both report functions first call
 * progressErase, which wipes the line and clears it.
 */
#include "error.h"

#include <unistd.h>

#include <cstdarg>

int DEBUG_LEVEL = 0;
bool progress_shown = false;

void progressShow(const char *fmt, ...) {
    if (isatty(STDERR_FILENO) == 0) {
        return;
    }
    // Back to column 0 and erase to the line's end, so a shorter text leaves no tail of a longer
    // one.
    std::fprintf(stderr, "\r\033[K");
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fflush(stderr);
    progress_shown = true;
}

void progressErase() {
    if (progress_shown) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        progress_shown = false;
    }
}

void errReport(const char *file, int line, const char *fmt, ...) {
    progressErase();
    std::fprintf(stderr, "%s:%d:", file, line);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

void errAssertion(const char *file, int line) {
    progressErase();
    std::fprintf(stderr, "%s:%d:", file, line);
    std::fprintf(stderr, "Assertion failed on line %d in file %s\n", line, file);
}
