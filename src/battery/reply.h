// Readers of the packs' replies: pure functions from the received text to the records, so that
// every reply layout can be checked from a table of texts and fuzzed without a port.
// A reply text ends at its first NUL or after the last byte received; beyond it every position
// reads as NUL. The first six characters of a reply (the echo of the frame) are never read.
#pragma once

#include <array>
#include <string_view>

#include "smart_battery.h"

// The summary reply's length without its line end: its columns run from 0 to the mode letter
// at BATT_SUMMARY_LEN - 1, and the pack sends CR LF after them.
constexpr int BATT_SUMMARY_LEN = 58;

// A byte from the pack as the signed 8-bit value it is on this platform's char.
int battSignedByte(char c);

// The reply text in a receive buffer: up to its first NUL.
std::string_view battReplyText(const char *buf, size_t size);

// The status character at position 6 minus the command's base character ('1' or '0'), as a
// signed byte.
int battReplyStatus(std::string_view text, char base);

// The state, error and mode of their letters; the Unknown value for any other letter.
BattState_t battStateOfLetter(char c);
BattError_t battErrorOfLetter(char c);
BattMode_t battModeOfLetter(char c);

// The summary's fixed columns. false, with sum untouched, when the text is too short.
bool battParseSummary(std::string_view text, BattSummary_t *sum);

// Cell voltages (eight columns of 5 from position 6) and temperatures (five columns of 6 from
// position 6): as many as the text reaches; returns how many were stored, the rest untouched.
int battParseCellVolts(std::string_view text, BattVolts_t *cells);
int battParseTemps(std::string_view text, BattTemps_t *temps);

// The energy counter of an "e0" reply.
double battParseEnergy(std::string_view text);

// The version text: everything after the first six characters.
std::string_view battParseVersion(std::string_view text);

// The discovery list: three-character entries from position 0, each read as the hexadecimal
// digits there, ending at the end of the text, at a NUL, at an entry of value 0, or after 256
// entries. Returns the number of entries, their values in values.
int battParseList(std::string_view text, std::array<int, BATT_SLOTS> *values);
