// Diagnostics shared by every module: the verbosity level and the error reports.
#pragma once

#include <cstdio>

// Verbosity of the traces on standard error; 0 at start, set only by the option -debug.
extern int DEBUG_LEVEL;

// Writes the location prefix "file:line:" and then the message to standard error, in two writes.
void errReport(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the report of a violated precondition: the prefix, then "Assertion failed on line ...".
void errAssertion(const char *file, int line);

// A status line on standard error that tells what a long wait is doing, on a terminal only (never
// in captured output or a log): each call rewrites it in place, and it is erased before any
// report or trace, and by progressErase.
void progressShow(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void progressErase();

// The reporting site's own file name and line.
#define REPORT(...) errReport(__FILE_NAME__, __LINE__, __VA_ARGS__)
#define REPORT_ASSERTION() errAssertion(__FILE_NAME__, __LINE__)

// Trace thresholds: a trace is written when DEBUG_LEVEL is above its threshold.
enum TraceLevel_t : int {
    TRACE_INFO = 0,      // connections, discovery, query results, start-up
    TRACE_CMD = 1,       // every battery command, the automated-charging steps
    TRACE_SEND = 3,      // every text sent
    TRACE_IO = 4,        // every key read, every receive, the idle state
    TRACE_STATE = 100,   // the automated-charging state after each alarm
    TRACE_ALARM = 101,   // each alarm
    TRACE_SELECT = 102,  // the battery-selection entry
};

// A trace line on standard error, written only when DEBUG_LEVEL is above the threshold.
#define TRACE(threshold, ...)                  \
    do {                                       \
        if (DEBUG_LEVEL > (threshold)) {       \
            progressErase();                   \
            std::fprintf(stderr, __VA_ARGS__); \
        }                                      \
    } while (0)
