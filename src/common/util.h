// Small helpers shared by every layer: the millisecond sleep, the number readers, the
// whole-buffer write and the record append.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

// Suspends the program for the given number of milliseconds (10 ms to a few seconds).
void msleep(int milliseconds);

// Number readers. Each reads the number at the start of its text, up to the first character
// that cannot continue it, and never overflows: a value beyond the range it is read into
// saturates at the nearest end of that range. Text from equipment and operators is read only
// through these.

// The blanks the readers skip: space, tab, line feed, vertical tab, form feed, carriage return.
bool isBlank(char c);

// The hexadecimal digits at the start of str (0 when it begins with none), saturating at
// INT_MAX. No blanks, sign or "0x" are skipped.
int ahextoi(const char *str);

// The digits of the given base (10 or 16) at the start of text; no blanks or sign.
unsigned long long readDigits(std::string_view text, int base);

// An integer as atoi reads it: blanks skipped, an optional sign, decimal digits.
// *found (when not null) tells whether any digit was there; 0 without one.
long long readInt(std::string_view text, bool *found = nullptr);

// A decimal number as atof reads plain decimal text: blanks skipped, an optional sign, digits
// with an optional point and exponent. "nan", "inf" and hexadecimal floats are not numbers here,
// and neither is a value too large for a double. 0.0 and *found false without a number.
double readDecimal(std::string_view text, bool *found = nullptr);

// Writes all of data to fd through write_some (write(2) when null), retrying interrupted and
// partial writes. false with errno set when a write fails, or EIO when one writes nothing.
bool writeAll(int fd, const char *data, size_t len,
              ssize_t (*write_some)(int, const char *, size_t) = nullptr);

// A record file (a transmit log, the telemetry record) that may stop taking writes: a full
// disk, a file size limit. Its failures are reported when they begin and when writing works
// again, with the number of records lost meanwhile; the caller goes on either way.
struct RecordFile_t {
    int fd = -1;
    std::string name;  // as shown in the reports
    long lost = 0;     // records lost since writing last worked
};
// Appends one whole record; false when it was lost. A record cut short by the failure is taken
// back out of a regular file, so the file never holds half a record. No file (fd < 0): false,
// nothing reported.
bool recordAppend(RecordFile_t *file, std::string_view text);
// How many records every record file of this run lost so far, for the run's end to tell.
long recordsLostInRun();
// Opens a record file for appending (created when missing, closed on exec): the descriptor, or
// -1 with errno set.
int recordOpen(const std::string &name);

// Text from the equipment made safe for the operator's terminal: control characters other than
// tab, carriage return and line feed are written escaped ("\x1b"), so no escape sequence from a
// device reaches the terminal.
std::string printableText(std::string_view text);

// The value as the equipment receives it when written with "%0.2f": a limit is tested on this,
// so that rounding can never carry a value onto or past its limit.
double asSentWith2Decimals(double value);

// v held within [lo, hi].
constexpr long long saturate(long long v, long long lo, long long hi) {
    return v < lo ? lo : v > hi ? hi : v;
}
constexpr int saturateInt(long long v) {
    return static_cast<int>(saturate(v, INT_MIN, INT_MAX));
}

// A wall-clock time in the operator's zone, as "2026-12-16 11:22:33" (or in the strftime format
// given; "?" when it cannot be told).
std::string localTimeText(long seconds, const char *format = "%Y-%m-%d %H:%M:%S");
// This machine's host name; "localhost" when it has none.
std::string hostName();
