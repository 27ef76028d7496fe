// The readers of the packs' replies, from tables of texts: the summary's columns and letters,
// the cell-voltage and temperature columns, the energy counter, the version text and the
// discovery list, including texts that are short, binary or hold a NUL.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "far_end.h"
#include "fixtures.h"
#include "reply.h"
#include "reply_texts.h"
#include "smart_battery.h"

namespace {

TEST(ReplyText, EndsAtTheFirstNulOrTheBytesReceived) {
    struct Case {
        std::string bytes;
        size_t size;  // bytes received
        std::string text;
    };
    const Case cases[] = {
        {"#0Cq0 c-\r\n", 10, "#0Cq0 c-\r\n"},
        {std::string("#0C\0q0", 6), 6, "#0C"},
        {std::string("\0#0C", 4), 4, ""},
        {"#0Cq0 c-", 5, "#0Cq0"},  // what lies beyond the received bytes is never read
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(battReplyText(c.bytes.data(), c.size), c.text) << c.bytes;
    }
}

TEST(ReplyStatus, SeventhCharacterMinusTheBase) {
    struct Case {
        std::string text;
        char base;
        int status;
    };
    const Case cases[] = {
        {"#0Cw0 1\r\n", '1', 0},
        {"#0Cw0 0\r\n", '1', -1},
        {"#0Cw0 1\r\n", '0', 1},
        {"#0Cb0 5", '0', 5},
        {"#0Cw0 ", '0', -'0'},           // a text that ends first reads a NUL there
        {"#0Cw0 \xE9", '0', -23 - '0'},  // a byte above 127 is negative
        {std::string("#0Cw0 \0"
                     "1",
                     8),
         '0', -'0'},  // a NUL is a character like any other
    };
    for (const Case &c : cases) {
        EXPECT_EQ(battReplyStatus(c.text, c.base), c.status) << c.text;
    }
}

TEST(ReplySummary, ReadsEveryColumn) {
    const std::string line = SummaryLine{}.text();
    ASSERT_EQ(line, "#0Cq0 c- 36.12 -4.50 25.5  3.91 4.05 1 1234.5   01:02:05 m");
    // With every blank a letter, a column read from one position off reads something else.
    std::string packed = line;
    std::replace(packed.begin(), packed.end(), ' ', 'x');
    // The line end, and anything past it, is never read.
    for (const std::string &text : {line, packed, line + "\r\n", line + std::string(300, '9')}) {
        SCOPED_TRACE(text.size());
        BattSummary_t sum = untouchedSummary();
        ASSERT_TRUE(battParseSummary(text, &sum));
        expectDefaultSummary(sum);
    }
}

TEST(ReplySummary, LettersAndUnrecognisedLetters) {
    struct Case {
        char state, error, mode;
        BattState_t st;
        BattError_t er;
        BattMode_t mo;
    };
    const Case cases[] = {
        {'b', '-', 'm', BATT_STATE_BALANCE, BATT_ERROR_CLEAR, BATT_MODE_MASTER},
        {'c', 'V', 's', BATT_STATE_CHARGE, BATT_ERROR_OVER_VOLTAGE, BATT_MODE_SLAVE},
        {'d', 'v', 'x', BATT_STATE_DISCHARGE, BATT_ERROR_UNDER_VOLTAGE, BATT_MODE_UNKNOWN},
        {'f', 'I', 'M', BATT_STATE_OFF, BATT_ERROR_OVER_CURRENT, BATT_MODE_UNKNOWN},
        {'x', 'C', ' ', BATT_STATE_UNKNOWN, BATT_ERROR_MAX_CELL_OVER_VOLTAGE, BATT_MODE_UNKNOWN},
        {'B', 'c', 'S', BATT_STATE_UNKNOWN, BATT_ERROR_MIN_CELL_UNDER_VOLTAGE, BATT_MODE_UNKNOWN},
        {'F', 'T', 'm', BATT_STATE_UNKNOWN, BATT_ERROR_OVER_TEMP, BATT_MODE_MASTER},
        {'c', 'W', 'm', BATT_STATE_CHARGE, BATT_ERROR_WATER_LEAK, BATT_MODE_MASTER},
        {'c', 'H', 'm', BATT_STATE_CHARGE, BATT_ERROR_HW_PROTECT, BATT_MODE_MASTER},
        {'c', 'h', 'm', BATT_STATE_CHARGE, BATT_ERROR_TRANS_HW_PROTECT, BATT_MODE_MASTER},
        {'c', 'm', 'm', BATT_STATE_CHARGE, BATT_ERROR_WD_TIMEOUT, BATT_MODE_MASTER},
        {'c', 'x', 'm', BATT_STATE_CHARGE, BATT_ERROR_UNKNOWN, BATT_MODE_MASTER},
        {'c', 'M', 'm', BATT_STATE_CHARGE, BATT_ERROR_UNKNOWN, BATT_MODE_MASTER},
        // A NUL is no letter, though a search of the letters' text would find its terminator.
        {'\0', '\0', '\0', BATT_STATE_UNKNOWN, BATT_ERROR_UNKNOWN, BATT_MODE_UNKNOWN},
        {'\xE9', '\x80', '\xFF', BATT_STATE_UNKNOWN, BATT_ERROR_UNKNOWN, BATT_MODE_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.state) << " " << static_cast<int>(c.error) << " "
                     << static_cast<int>(c.mode));
        SummaryLine line;
        line.state = c.state;
        line.error = c.error;
        line.mode = c.mode;
        BattSummary_t sum{};
        ASSERT_TRUE(battParseSummary(line.text(), &sum));
        EXPECT_EQ(sum.state, c.st);
        EXPECT_EQ(sum.error, c.er);
        EXPECT_EQ(sum.mode, c.mo);
        EXPECT_EQ(battStateOfLetter(c.state), c.st);
        EXPECT_EQ(battErrorOfLetter(c.error), c.er);
        EXPECT_EQ(battModeOfLetter(c.mode), c.mo);
    }
}

TEST(ReplySummary, TimeColumns) {
    struct Case {
        std::string hours, minutes, seconds;  // at 48, 51 and 54, ':' between
        int seconds_total;
    };
    const Case cases[] = {
        {"01", "02", "05", 3725},
        {"00", "00", "00", 0},
        {" 1", " 2", " 5", 3725},
        {"99", "59", "59", 99 * 3600 + 59 * 60 + 59},
        {"--", "--", "--", 0},
        {"+2", "-1", "+1", 2 * 3600 - 60 + 1},
        {"", "", "", 0},  // blanks and the separators only
        // Reading ignores the column widths; a runaway number saturates instead of overflowing.
        {"999999999", "", "", INT_MAX},
        {"-99999999", "", "", INT_MIN},
    };
    for (const Case &c : cases) {
        SummaryLine line;
        line.hours = c.hours;
        line.minutes = c.minutes;
        line.seconds = c.seconds;
        const std::string text = line.text();
        SCOPED_TRACE(text.substr(48));
        BattSummary_t sum{};
        ASSERT_TRUE(battParseSummary(text, &sum));
        EXPECT_EQ(sum.time, c.seconds_total);
    }
}

// What a number column reads, written into the pack voltage's and the capacity's columns: a
// column without a number there reads as 0, and a blank one as the number after it.
TEST(ReplySummary, NumberColumns) {
    struct Case {
        std::string field;
        double pack_V, capacity;
    };
    const Case cases[] = {
        {"36.12", 36.12, 36.12}, {"  1.5", 1.5, 1.5}, {"+24", 24.0, 24.0}, {"-.5", -0.5, -0.5},
        {"1e2", 100.0, 100.0},   {"-", 0.0, 0.0},     {"x1", 0.0, 0.0},    {"nan", 0.0, 0.0},
        {"inf", 0.0, 0.0},       {"1e999", 0.0, 0.0}, {"0x1p3", 0.0, 0.0},  // read up to the x only
        {"", -4.5, 1.0},  // the pack current's column, and the hours of the time
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        SummaryLine line;
        line.pack_V = c.field;
        line.capacity = c.field;
        BattSummary_t sum{};
        ASSERT_TRUE(battParseSummary(line.text(), &sum));
        EXPECT_EQ(sum.pack_V, c.pack_V);
        EXPECT_EQ(sum.capacity, c.capacity);
        EXPECT_EQ(sum.pack_I, -4.5) << "the next column is still read from its own start";
    }
}

// The leak column is the character's distance from '0', whatever the character.
TEST(ReplySummary, LeakColumn) {
    const std::pair<char, int> cases[] = {{'0', 0}, {'1', 1}, {'9', 9}, {' ', -16}, {'\xFF', -49}};
    for (const auto &[leak, value] : cases) {
        SummaryLine line;
        line.leak = leak;
        BattSummary_t sum{};
        ASSERT_TRUE(battParseSummary(line.text(), &sum));
        EXPECT_EQ(sum.water_leak, value) << static_cast<int>(leak);
    }
}

TEST(ReplySummary, ShortTextsLeaveTheRecordAlone) {
    const std::string full = SummaryLine{}.text();
    std::string with_nul = full + "\r\n";
    with_nul[20] = '\0';
    const std::string texts[] = {
        full.substr(0, 57),
        full.substr(0, 40),
        std::string("\xE9").append(full, 1, 9),
        std::string(battReplyText(with_nul.data(), with_nul.size())),
        full.substr(0, 6),
        "",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.size());
        BattSummary_t sum = untouchedSummary();
        EXPECT_FALSE(battParseSummary(text, &sum));
        EXPECT_TRUE(sameSummary(sum, untouchedSummary()));
    }
}

// A reader of the columns, storing into a record of `limit` values.
struct ColumnReader {
    const ColumnLayout &layout;
    int (*parse)(std::string_view text, std::vector<double> *values);
};

const ColumnReader kColumnReaders[] = {
    {kCellColumns,
     [](std::string_view text, std::vector<double> *values) {
         BattVolts_t cells;
         std::copy(values->begin(), values->end(), cells.cell_volts);
         const int n = battParseCellVolts(text, &cells);
         values->assign(std::begin(cells.cell_volts), std::end(cells.cell_volts));
         return n;
     }},
    {kTempColumns,
     [](std::string_view text, std::vector<double> *values) {
         BattTemps_t temps;
         std::copy(values->begin(), values->end(), temps.pack_temps);
         const int n = battParseTemps(text, &temps);
         values->assign(std::begin(temps.pack_temps), std::end(temps.pack_temps));
         return n;
     }},
};

constexpr double kOld = -7.0;

TEST(ReplyColumns, TextsOfEveryLength) {
    for (const ColumnReader &r : kColumnReaders) {
        for (size_t n = 0; n <= r.layout.values.size(); ++n) {
            const std::string text = columnsText(r.layout, n);
            SCOPED_TRACE(std::string(r.layout.name) + " <- \"" + text + "\"");
            std::vector<double> v(static_cast<size_t>(r.layout.limit), kOld);
            const int stored = std::min<int>(static_cast<int>(n), r.layout.limit);
            EXPECT_EQ(r.parse(text, &v), stored);
            for (int i = 0; i < r.layout.limit; ++i) {
                EXPECT_EQ(v[i], i < stored ? std::stod(r.layout.values[i]) : kOld) << "value " << i;
            }
        }
    }
}

TEST(ReplyColumns, LineEndOnAStartPositionReadsAsZero) {
    for (const ColumnReader &r : kColumnReaders) {
        for (const char *end : {"\n", "\r\n", " "}) {
            // Blanks after the third value up to the fourth start position, which holds `end`.
            const ColumnLayout &q = r.layout;
            const std::string text =
                columnsText(q, 3) +
                std::string(static_cast<size_t>(q.step) - q.values[2].size(), ' ') + end;
            SCOPED_TRACE(std::string(q.name) + " <- \"" + text + "\"");
            std::vector<double> v(static_cast<size_t>(q.limit), kOld);
            EXPECT_EQ(r.parse(text, &v), 4);
            EXPECT_EQ(v[2], std::stod(q.values[2]));
            EXPECT_EQ(v[3], 0.0);
            EXPECT_EQ(v[4], kOld);
        }
    }
}

TEST(ReplyColumns, NulBinaryAndOverlongTexts) {
    for (const ColumnReader &r : kColumnReaders) {
        const ColumnLayout &q = r.layout;
        std::string nul = columnsText(q, q.values.size());
        nul[q.prefix.size() + static_cast<size_t>(q.step) + 2] = '\0';  // inside the 2nd value
        struct Case {
            const char *what;
            std::string text;
            std::vector<double> values;  // the rest stay untouched
        };
        const Case cases[] = {
            {"NUL in the 2nd value",
             std::string(battReplyText(nul.data(), nul.size())),
             {std::stod(q.values[0]), std::stod(q.values[1].substr(0, 2))}},
            // Three start positions within 19 bytes; no number at any of them.
            {"binary",
             q.prefix + "\xff\xfe\x80\x01\x7f\xff\xff\xff\xff\xff\xff\xff\xff",
             {0.0, 0.0, 0.0}},
            // Every start position holds a number too long for any reading.
            {"overlong", std::string(500, '1'), std::vector<double>(q.limit, 0.0)},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(q.name) + " " + c.what);
            std::vector<double> v(static_cast<size_t>(q.limit), kOld);
            EXPECT_EQ(r.parse(c.text, &v), static_cast<int>(c.values.size()));
            for (size_t i = 0; i < v.size(); ++i) {
                EXPECT_EQ(v[i], i < c.values.size() ? c.values[i] : kOld) << "value " << i;
            }
        }
    }
}

TEST(ReplyEnergy, NumberFromTheSeventhCharacter) {
    struct Case {
        std::string text;
        double energy;
    };
    const Case cases[] = {
        {"#0Ce0 123.5\r\n", 123.5},
        {"#0Ce0 -2", -2.0},
        {"#0Ce0   +7.25Wh", 7.25},
        {"#0Ce0 1e3", 1000.0},
        {"123456789", 789.0},  // the first six characters are never read, whatever they are
        {"#0Ce0 ", 0.0},
        {"#0Ce0", 0.0},
        {"", 0.0},
        {"#0Ce0 x1", 0.0},
        {"#0Ce0 nan", 0.0},
        {"#0Ce0 -inf", 0.0},
        {"#0Ce0 1e999", 0.0},
        {"#0Ce0 " + std::string(200, '1'), 0.0},  // longer than any reading
    };
    for (const Case &c : cases) {
        EXPECT_EQ(battParseEnergy(c.text), c.energy) << c.text;
    }
}

TEST(ReplyVersion, EverythingAfterTheSixthCharacter) {
    struct Case {
        std::string text, version;
    };
    const Case cases[] = {
        {"#0Cz0 BMS 2.1\r\n", "BMS 2.1\r\n"},
        {"#0Cz0 BMS %s%n firmware", "BMS %s%n firmware"},
        {"#0Cz0 \x1b[2J", "\x1b[2J"},
        {"#0Cz0 ", ""},
        {"#0C", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(battParseVersion(c.text), c.version) << c.text;
    }
}

TEST(ReplyList, WalksTheThreeCharacterEntries) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<int> values;
    };
    std::string twenty;
    std::vector<int> first_twenty;
    for (int i = 1; i <= 20; ++i) {
        char entry[4];
        std::snprintf(entry, sizeof entry, "%02X ", i);
        twenty += entry;
        first_twenty.push_back(i);
    }
    const Case cases[] = {
        {"three packs", "01 0A 1F\r\n", {1, 10, 31}},
        {"lower case and other separators", "0a,ff;7F\n", {10, 255, 127}},
        {"no line end", "01 02", {1, 2}},
        {"list beginning 00", "00 01 02\r\n", {}},
        {"00 ends the list", "01 00 02\r\n", {1}},
        {"an entry that is not a number ends it", "01 xx 02\r\n", {1}},
        {"empty text", "", {}},
        {"line end only", "\r\n", {}},
        {"listed twice counts twice", "05 05\r\n", {5, 5}},
        {"NUL ends the text",
         std::string("01 02 \0"
                     "03 04\r\n",
                     14),
         {1, 2}},
        {"NUL inside an entry does not end the list",
         std::string("01\0"
                     "0A\r\n",
                     7),
         {1, 10}},
        {"twenty packs", twenty + "\r\n", first_twenty},
        {"at most 256 entries", repeated("01 ", 300), std::vector<int>(256, 1)},
        // An entry's digits run on past its three characters.
        {"value 100", "100\r\n", {256}},
        {"value above FF", "1FF02 03\r\n", {0x1FF02, 2, 3}},
        {"too many digits saturate", "FFFFFFFF 05\r\n", {INT_MAX, 0xFFFFF, 0xFF, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::array<int, BATT_SLOTS> values;
        values.fill(-1);
        const int count = battParseList(c.text, &values);
        ASSERT_EQ(count, static_cast<int>(c.values.size()));
        EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + count), c.values);
        if (count < BATT_SLOTS) {
            EXPECT_EQ(values[static_cast<size_t>(count)], -1) << "nothing stored past the count";
        }
    }
}

}  // namespace
