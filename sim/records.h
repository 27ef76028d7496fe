// The operator's records on disk: the CSV trace, the frame log and the messages. They are only
// ever appended to, so a restart of the simulator never loses what an earlier run wrote, and
// their times are wall-clock epoch seconds, as in the console program's own logs.
#pragma once

#include <cstdio>
#include <string>

// Wall-clock seconds since 1970.
double recordWallSeconds();
// "%.3f" of epoch seconds: the time stamp of every record.
std::string recordStamp(double epoch_s);

// Opens a record for appending. A file whose last line was cut short (the writer died
// mid-line) gets its line ended first, so the next record starts on a line of its own.
// Returns null with a message on failure.
FILE *recordOpenAppend(const std::string &path, std::string *error);

// Opens the CSV trace for appending and writes `header` (one line, newline included) unless the
// file's last header line (the last line starting with "time,") is the same.
FILE *recordOpenTrace(const std::string &path, const std::string &header, std::string *error);

// The last line of the file starting with "time,", newline included; empty when none.
std::string recordLastTraceHeader(const std::string &path);
