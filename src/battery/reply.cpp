/*
 * Turns the text of a pack's reply into numbers, enumeration values and printable names, keeping
 * no state between calls. The command functions in smart_battery.cpp pass in received text, and
 * the parsers pick columns out by fixed position. Most reads go through small bounds-checked
 * helpers, so a short reply gives zeros or fewer values; the summary parser checks the length once
 * instead.
 */
#include "reply.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "util.h"

namespace {

constexpr size_t kFirstField = 6;
constexpr size_t kCellStart = 6, kCellStep = 5;
constexpr size_t kTempStart = 6, kTempStep = 6;
constexpr long long kFieldCap = 1000000000000LL;  // keeps h*3600 + m*60 + s within range

char charAt(std::string_view text, size_t pos) {
    return pos < text.size() ? text[pos] : '\0';
}

double decimalAt(std::string_view text, size_t pos) {
    // The size test must come first, since substr throws when pos lies beyond the end. The reader
    // gets all the text from pos on, not just the column's width.
    return pos < text.size() ? readDecimal(text.substr(pos)) : 0.0;
}

long long integerAt(std::string_view text, size_t pos) {
    return pos < text.size() ? saturate(readInt(text.substr(pos)), -kFieldCap, kFieldCap) : 0;
}

// The index of c in letters, or fallback.
template <typename E>
E ofLetter(const char *letters, char c, E fallback) {
    // strchr also matches the terminating NUL, so without this test a missing character would give
    // the index just past the last letter.
    const char *at = c == '\0' ? nullptr : std::strchr(letters, c);
    return at == nullptr ? fallback : static_cast<E>(at - letters);
}

// Numbers at every step-th position from first, as many as the text reaches, at most limit.
int parseColumns(std::string_view text, size_t first, size_t step, int limit, double *values) {
    int count = 0;
    // A text of 20 characters read from 6 in steps of 5 gives three values, at 6, 11 and 16; a
    // last column cut short still counts.
    for (size_t pos = first; pos < text.size() && count < limit; pos += step) {
        values[count++] = decimalAt(text, pos);
    }
    return count;
}

}  // namespace

int battSignedByte(char c) {
    return static_cast<signed char>(c);
}

std::string_view battReplyText(const char *buf, size_t size) {
    return {buf, strnlen(buf, size)};
}

int battReplyStatus(std::string_view text, char base) {
    // With base '1', a '1' gives 0 and a '0' gives -1; a text that ends before the status gives
    // -49, so it cannot pass for success.
    return battSignedByte(charAt(text, kFirstField)) - base;
}

BattState_t battStateOfLetter(char c) {
    return ofLetter(BATT_STATE_LETTERS, c, BATT_STATE_UNKNOWN);
}

BattError_t battErrorOfLetter(char c) {
    return ofLetter(BATT_ERROR_LETTERS, c, BATT_ERROR_UNKNOWN);
}

BattMode_t battModeOfLetter(char c) {
    return ofLetter(BATT_MODE_LETTERS, c, BATT_MODE_UNKNOWN);
}

bool battParseSummary(std::string_view text, BattSummary_t *sum) {
    // This check is what makes the direct indexing below valid, up to the mode letter at 57.
    if (text.size() < static_cast<size_t>(BATT_SUMMARY_LEN)) {
        return false;
    }
    sum->state = battStateOfLetter(text[6]);
    sum->error = battErrorOfLetter(text[7]);
    sum->pack_V = decimalAt(text, 9);
    sum->pack_I = decimalAt(text, 15);
    sum->max_temp = decimalAt(text, 21);
    sum->min_volt = decimalAt(text, 27);
    sum->max_volt = decimalAt(text, 32);
    sum->water_leak = battSignedByte(text[37]) - '0';
    sum->capacity = decimalAt(text, 39);
    // Hours 1, minutes 2 and seconds 3 give 3723.
    const long long seconds =
        integerAt(text, 48) * 3600 + integerAt(text, 51) * 60 + integerAt(text, 54);
    sum->time = saturateInt(seconds);
    sum->mode = battModeOfLetter(text[BATT_SUMMARY_LEN - 1]);
    return true;
}

int battParseCellVolts(std::string_view text, BattVolts_t *cells) {
    return parseColumns(text, kCellStart, kCellStep, static_cast<int>(std::size(cells->cell_volts)),
                        cells->cell_volts);
}

int battParseTemps(std::string_view text, BattTemps_t *temps) {
    return parseColumns(text, kTempStart, kTempStep, static_cast<int>(std::size(temps->pack_temps)),
                        temps->pack_temps);
}

double battParseEnergy(std::string_view text) {
    return decimalAt(text, kFirstField);
}

std::string_view battParseVersion(std::string_view text) {
    // The view points into the caller's buffer and must not outlive it.
    return text.substr(std::min(text.size(), kFirstField));
}

int battParseList(std::string_view text, std::array<int, BATT_SLOTS> *values) {
    int count = 0;
    for (size_t pos = 0; pos < text.size() && text[pos] != '\0' && count < BATT_SLOTS; pos += 3) {
        // The digits run on past the entry as far as they go, up to the text's end or a NUL.
        const std::string_view rest = text.substr(pos);
        const unsigned long long raw = readDigits(rest.substr(0, rest.find('\0')), 16);
        // Clamped before narrowing: 100000005 hexadecimal could otherwise become 5, a valid
        // address, whereas INT_MAX is rejected by battSync.
        const int value = raw > INT_MAX ? INT_MAX : static_cast<int>(raw);
        if (value == 0) {
            break;
        }
        (*values)[count++] = value;
    }
    return count;
}

namespace {

template <size_t N>
const char *nameOf(const char *const (&names)[N], int value) {
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "Unknown";
}

}  // namespace

const char *battStateName(int state) {
    return nameOf(BATT_STATE_NAMES, state);
}

const char *battErrorName(int error) {
    return nameOf(BATT_ERROR_NAMES, error);
}

const char *battModeName(int mode) {
    return nameOf(BATT_MODE_NAMES, mode);
}
