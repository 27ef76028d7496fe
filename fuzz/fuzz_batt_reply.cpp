// The pack reply readers of reply.h, one reader per input chosen by the first byte; the rest of
// the input is the received text, held in a buffer of exactly its size so that any read past it
// is caught.
//   0 summary   1 cell volts   2 temperatures   3 discovery list   4 version   5 energy
//   6 status (base '1')   7 status (base '0')   8 the text as a receive buffer (battReplyText)
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "reply.h"

namespace {

// Bytes of a record before a reader ran, to tell which fields it wrote.
template <typename T>
bool sameBytes(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// How many columns a text of this size reaches: one per start position inside the text.
int columnsReached(size_t size, size_t first, size_t step, int limit) {
    if (size <= first) {
        return 0;
    }
    const size_t n = (size - first + step - 1) / step;
    return n < static_cast<size_t>(limit) ? static_cast<int>(n) : limit;
}

void checkSummary(std::string_view text) {
    BattSummary_t sum;
    std::memset(&sum, 0x5a, sizeof sum);
    const BattSummary_t before = sum;
    const bool parsed = battParseSummary(text, &sum);
    FUZZ_CHECK(parsed == (text.size() >= 58), text);
    if (!parsed) {
        FUZZ_CHECK(sameBytes(sum, before), text);
        return;
    }
    FUZZ_CHECK(sum.state >= BATT_STATE_OFF && sum.state <= BATT_STATE_UNKNOWN, text);
    FUZZ_CHECK(sum.error >= BATT_ERROR_CLEAR && sum.error <= BATT_ERROR_UNKNOWN, text);
    FUZZ_CHECK(sum.mode >= BATT_MODE_SLAVE && sum.mode <= BATT_MODE_UNKNOWN, text);
    // A known letter is the one of the table, an unknown one never passes for a table entry.
    FUZZ_CHECK((sum.state == BATT_STATE_UNKNOWN) ==
                   (text[6] == '\0' || std::strchr(BATT_STATE_LETTERS, text[6]) == nullptr),
               text);
    for (double v :
         {sum.pack_V, sum.pack_I, sum.max_temp, sum.min_volt, sum.max_volt, sum.capacity}) {
        FUZZ_CHECK(std::isfinite(v), text);
    }
    FUZZ_CHECK(sum.water_leak >= -128 - '0' && sum.water_leak <= 127 - '0', text);
    // The names shown for the record are always those of its tables.
    FUZZ_CHECK(battStateName(sum.state) == BATT_STATE_NAMES[sum.state], text);
    FUZZ_CHECK(battErrorName(sum.error) == BATT_ERROR_NAMES[sum.error], text);
    FUZZ_CHECK(battModeName(sum.mode) == BATT_MODE_NAMES[sum.mode], text);
}

// Columns stored up to where the text reaches, each finite, the rest of the record untouched.
void checkColumns(std::string_view text, double *values, const double *before, int size, int count,
                  size_t step) {
    FUZZ_CHECK(count == columnsReached(text.size(), 6, step, size), text);
    for (int i = 0; i < size; ++i) {
        if (i < count) {
            FUZZ_CHECK(std::isfinite(values[i]), text);
        } else {
            FUZZ_CHECK(std::memcmp(&values[i], &before[i], sizeof values[i]) == 0, text);
        }
    }
}

void checkCells(std::string_view text) {
    BattVolts_t cells;
    std::memset(&cells, 0x5a, sizeof cells);
    const BattVolts_t before = cells;
    const int count = battParseCellVolts(text, &cells);
    checkColumns(text, cells.cell_volts, before.cell_volts, 8, count, 5);
}

void checkTemps(std::string_view text) {
    BattTemps_t temps;
    std::memset(&temps, 0x5a, sizeof temps);
    const BattTemps_t before = temps;
    const int count = battParseTemps(text, &temps);
    checkColumns(text, temps.pack_temps, before.pack_temps, 5, count, 6);
}

void checkList(std::string_view text) {
    auto values = std::make_unique<std::array<int, BATT_SLOTS>>();
    values->fill(-1);
    const int count = battParseList(text, values.get());
    FUZZ_CHECK(count >= 0 && count <= BATT_SLOTS, text);
    FUZZ_CHECK(count <= static_cast<int>((text.size() + 2) / 3), text);
    for (int i = 0; i < BATT_SLOTS; ++i) {
        // Entries are positive (a 0 ends the list); slots past the count are left alone.
        FUZZ_CHECK(i < count ? (*values)[i] > 0 : (*values)[i] == -1, text);
    }
}

void checkVersion(std::string_view text) {
    const std::string_view version = battParseVersion(text);
    FUZZ_CHECK(version.size() == (text.size() > 6 ? text.size() - 6 : 0), text);
    FUZZ_CHECK(version.empty() || version.data() == text.data() + 6, text);
}

void checkStatus(std::string_view text, char base) {
    const int status = battReplyStatus(text, base);
    const int expected = (text.size() > 6 ? static_cast<signed char>(text[6]) : 0) - base;
    FUZZ_CHECK(status == expected, text);
}

void checkReplyText(const char *buf, size_t size) {
    const std::string_view text = battReplyText(buf, size);
    FUZZ_CHECK(text.data() == buf && text.size() <= size, std::string_view(buf, size));
    FUZZ_CHECK(std::memchr(buf, '\0', text.size()) == nullptr, std::string_view(buf, size));
    FUZZ_CHECK(text.size() == size || buf[text.size()] == '\0', std::string_view(buf, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t len = size - 1;
    // Exactly the text's bytes, no terminator: a read past the end is a heap overflow.
    std::unique_ptr<char[]> copy(new char[len == 0 ? 1 : len]);
    std::memcpy(copy.get(), data + 1, len);
    const std::string_view text(copy.get(), len);
    switch (data[0] % 9) {
        case 0:
            checkSummary(text);
            break;
        case 1:
            checkCells(text);
            break;
        case 2:
            checkTemps(text);
            break;
        case 3:
            checkList(text);
            break;
        case 4:
            checkVersion(text);
            break;
        case 5:
            FUZZ_CHECK(std::isfinite(battParseEnergy(text)), text);
            break;
        case 6:
            checkStatus(text, '1');
            break;
        case 7:
            checkStatus(text, '0');
            break;
        case 8:
            checkReplyText(copy.get(), len);
            break;
    }
    return 0;
}
