#include "error.h"

#include <cstdarg>

int DEBUG_LEVEL = 0;

void errReport(const char *file, int line, const char *fmt, ...) {
    std::fprintf(stderr, "%s:%d:", file, line);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

void errAssertion(const char *file, int line) {
    std::fprintf(stderr, "%s:%d:", file, line);
    std::fprintf(stderr, "Assertion failed on line %d in file %s\n", line, file);
}
