// The telemetry queries: the summary's fixed columns and letters, the cell-voltage and
// temperature columns, and replies that are short, silent, overlong or not text at all.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "link_test_util.h"
#include "smart_battery.h"

namespace {

// A summary reply in its columns, exactly 58 characters: charging, no error, 36.12 V, -4.5 A,
// 25.5, cells 3.91..4.05 V, leak 1, 1234.5 Wh, 01:02:05, master.
struct SummaryText {
    char state = 'c';
    char error = '-';
    std::string time = "01:02:05 ";  // positions 48..56
    char mode = 'm';

    std::string text() const {
        std::string s = "#0Cq0 ";
        s += state;
        s += error;
        s += ' ';
        s += "36.12 -4.50 25.5  3.91 4.05 1 1234.5   ";
        s += time;
        s += mode;
        return s;
    }
};

BattSummary_t untouchedSummary() {
    BattSummary_t sum{};
    sum.state = BATT_STATE_BALANCE;
    sum.pack_V = -99.0;
    sum.time = -5;
    return sum;
}

bool sameSummary(const BattSummary_t &a, const BattSummary_t &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string recvError(const char *fn, int port, int count, const std::string &text) {
    return "err: " + std::string(fn) + "(" + std::to_string(port) +
           ", 0x0c, ...): recvStr returned " + std::to_string(count) + " \"" + text + "\"";
}

TEST(BattSummary, ReadsEveryColumn) {
    const std::string text = SummaryText{}.text();
    ASSERT_EQ(text.size(), 58u);
    for (const std::string &reply : {text, text + "\r\n"}) {
        SCOPED_TRACE(reply.size());
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {reply};
        BattSummary_t sum = untouchedSummary();
        CaptureStd cap;
        EXPECT_EQ(battQuerySummary(dev.port(), 0x0C, &sum), 0);
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(dev.frames.size(), 1u);
        EXPECT_EQ(sum.state, BATT_STATE_CHARGE);
        EXPECT_EQ(sum.error, BATT_ERROR_CLEAR);
        EXPECT_EQ(sum.pack_V, 36.12);
        EXPECT_EQ(sum.pack_I, -4.5);
        EXPECT_EQ(sum.max_temp, 25.5);
        EXPECT_EQ(sum.min_volt, 3.91);
        EXPECT_EQ(sum.max_volt, 4.05);
        EXPECT_EQ(sum.water_leak, 1);
        EXPECT_EQ(sum.capacity, 1234.5);
        EXPECT_EQ(sum.time, 3725);
        EXPECT_EQ(sum.mode, BATT_MODE_MASTER);
    }
}

TEST(BattSummary, LettersAndUnrecognisedLetters) {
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
    };
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    for (const Case &c : cases) {
        SummaryText s;
        s.state = c.state;
        s.error = c.error;
        s.mode = c.mode;
        dev.replies.push_back(s.text() + "\r\n");
    }
    for (const Case &c : cases) {
        SCOPED_TRACE((std::string{c.state, c.error, c.mode}));
        BattSummary_t sum{};
        CaptureStd cap;
        EXPECT_EQ(battQuerySummary(dev.port(), 0x0C, &sum), 0);  // never an error of the query
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(sum.state, c.st);
        EXPECT_EQ(sum.error, c.er);
        EXPECT_EQ(sum.mode, c.mo);
    }
}

TEST(BattSummary, TimeColumns) {
    struct Case {
        std::string time;  // positions 48..56
        int seconds;
    };
    const Case cases[] = {
        {"01:02:05 ", 3725},
        {"00:00:00 ", 0},
        {" 1: 2: 5 ", 3725},
        {"99:59:59 ", 99 * 3600 + 59 * 60 + 59},
        {"--:--:-- ", 0},
        {"+2:-1:+1 ", 2 * 3600 - 60 + 1},
        // Reading ignores the column widths; a runaway number saturates instead of overflowing.
        {"999999999", INT_MAX},
    };
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    for (const Case &c : cases) {
        SummaryText s;
        s.time = c.time;
        dev.replies.push_back(s.text());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        BattSummary_t sum{};
        CaptureStd cap;
        EXPECT_EQ(battQuerySummary(dev.port(), 0x0C, &sum), 0);
        EXPECT_EQ(sum.time, c.seconds);
    }
}

TEST(BattSummary, ShortRepliesLeaveTheRecordAlone) {
    const std::string full = SummaryText{}.text();
    struct Case {
        std::optional<std::string> reply;
        int attempts;
        int length;              // of the text before the first NUL
        bool receive_error;      // count at most 57
        std::string first_byte;  // as the receive error shows it
    };
    std::string with_nul = full + "\r\n";
    with_nul[20] = '\0';
    const Case cases[] = {
        {full.substr(0, 57), 1, 57, true, "23"},
        {full.substr(0, 40), 1, 40, true, "23"},
        {"\xE9" + full.substr(1, 9), 1, 10, true, "ffffffe9"},
        {with_nul, 1, 20, false, ""},
        {std::nullopt, 3, 0, true, " 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {c.reply, c.reply, c.reply};
        BattSummary_t sum = untouchedSummary();
        CaptureStd cap;
        EXPECT_EQ(battQuerySummary(dev.port(), 0x0C, &sum), -1);
        EXPECT_TRUE(sameSummary(sum, untouchedSummary()));
        EXPECT_EQ(static_cast<int>(dev.frames.size()), c.attempts);

        std::vector<std::string> expected;
        if (c.receive_error) {
            const std::string text = c.reply ? c.reply->substr(0, c.length) : "";
            expected.assign(c.attempts, recvError("battQuerySummary", dev.port(), c.length, text) +
                                            " " + c.first_byte + "\n");
        }
        expected.push_back("err: battQuerySummary: recvStr only got " + std::to_string(c.length) +
                           " bytes instead of 60\n");
        EXPECT_EQ(linkReports(cap.err()), expected);
    }
}

TEST(BattSummary, OverlongReplyIsReadUpToItsLimit) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    dev.replies = {SummaryText{}.text() + std::string(300, '9')};
    BattSummary_t sum{};
    CaptureStd cap;
    EXPECT_EQ(battQuerySummary(dev.port(), 0x0C, &sum), 0);
    EXPECT_EQ(sum.mode, BATT_MODE_MASTER);
    EXPECT_EQ(sum.time, 3725);
}

TEST(BattSummary, TracesTheReplyFromItsSeventhCharacter) {
    const std::string reply = SummaryText{}.text() + "\r\n";
    for (int level : {1, 2}) {
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {reply};
        DebugLevel debug(level);
        BattSummary_t sum{};
        CaptureStd cap;
        battQuerySummary(dev.port(), 0x0C, &sum);
        EXPECT_EQ(cap.err(), level < 2 ? ""
                                       : "Getting battery #012 (0x0C) summary\n"
                                         "batt #12 (0x0C) Summary = " +
                                             reply.substr(6));
    }
}

// A query of the columns: the cell voltages or the temperatures.
struct ColumnQuery {
    const char *name;
    int limit;
    int step;
    std::string prefix;
    std::vector<std::string> values;  // more than the limit, each one shorter than the step
    int recv_error_at_most;
    int (*run)(int port, double *values);  // stores into an array of `limit` doubles
};

std::vector<ColumnQuery> columnQueries() {
    return {
        {"battQueryCellVolts",
         8,
         5,
         "#0Cq1 ",
         {"3.91", "3.92", "3.93", "3.94", "3.95", "3.96", "3.97", "3.98", "3.99", "4.00"},
         45,
         [](int port, double *v) {
             BattVolts_t cells;
             std::memcpy(cells.cell_volts, v, sizeof cells.cell_volts);
             int n = battQueryCellVolts(port, 0x0C, &cells);
             std::memcpy(v, cells.cell_volts, sizeof cells.cell_volts);
             return n;
         }},
        {"battQueryTemps",
         5,
         6,
         "#0Cq2 ",
         {"21.50", "-2.25", "23.5", "+24", "85.00", "26.5", "27.5"},
         34,
         [](int port, double *v) {
             BattTemps_t temps;
             std::memcpy(temps.pack_temps, v, sizeof temps.pack_temps);
             int n = battQueryTemps(port, 0x0C, &temps);
             std::memcpy(v, temps.pack_temps, sizeof temps.pack_temps);
             return n;
         }},
    };
}

// Each value padded to the step with blanks, joined; the last one not padded.
std::string columns(const ColumnQuery &q, size_t n) {
    std::string s = q.prefix;
    for (size_t i = 0; i < n; ++i) {
        std::string v = q.values[i];
        if (i + 1 < n) {
            v.resize(static_cast<size_t>(q.step), ' ');
        }
        s += v;
    }
    return s;
}

constexpr double kOld = -7.0;

TEST(BattColumns, RepliesOfEveryLength) {
    for (const ColumnQuery &q : columnQueries()) {
        for (size_t n = 0; n <= q.values.size(); ++n) {
            const std::string reply = columns(q, n);
            SCOPED_TRACE(std::string(q.name) + " <- \"" + reply + "\"");
            ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
            dev.replies = {reply};
            std::vector<double> v(static_cast<size_t>(q.limit), kOld);
            CaptureStd cap;
            const int stored = std::min<int>(static_cast<int>(n), q.limit);
            EXPECT_EQ(q.run(dev.port(), v.data()), stored);
            for (int i = 0; i < q.limit; ++i) {
                EXPECT_EQ(v[i], i < stored ? std::stod(q.values[i]) : kOld) << "value " << i;
            }
            EXPECT_EQ(dev.frames.size(), 1u);
            const bool short_reply = static_cast<int>(reply.size()) <= q.recv_error_at_most;
            EXPECT_EQ(linkReports(cap.err()).size(), short_reply ? 1u : 0u) << cap.err();
        }
    }
}

TEST(BattColumns, LineEndOnAStartPositionReadsAsZero) {
    for (const ColumnQuery &q : columnQueries()) {
        for (const char *end : {"\n", "\r\n", " "}) {
            // Blanks after the third value up to the fourth start position, which holds `end`.
            const std::string reply =
                columns(q, 3) + std::string(static_cast<size_t>(q.step) - q.values[2].size(), ' ') +
                end;
            SCOPED_TRACE(std::string(q.name) + " <- \"" + reply + "\"");
            ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
            dev.replies = {reply};
            std::vector<double> v(static_cast<size_t>(q.limit), kOld);
            CaptureStd cap;
            EXPECT_EQ(q.run(dev.port(), v.data()), 4);
            EXPECT_EQ(v[2], std::stod(q.values[2]));
            EXPECT_EQ(v[3], 0.0);
            EXPECT_EQ(v[4], kOld);
        }
    }
}

TEST(BattColumns, SilentNulAndBinaryReplies) {
    for (const ColumnQuery &q : columnQueries()) {
        struct Case {
            const char *what;
            std::optional<std::string> reply;
            int stored;
            int attempts;
        };
        std::string nul = columns(q, q.values.size());
        nul[q.prefix.size() + static_cast<size_t>(q.step) + 2] = '\0';  // inside the 2nd value
        const Case cases[] = {
            {"silent", std::nullopt, 0, 3},
            {"NUL in the 2nd value", nul, 2, 1},
            {"binary", q.prefix + "\xff\xfe\x80\x01\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 3, 1},
            {"overlong", std::string(500, '1'), q.limit, 1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(q.name) + " " + c.what);
            ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
            dev.replies = {c.reply, c.reply, c.reply};
            std::vector<double> v(static_cast<size_t>(q.limit), kOld);
            CaptureStd cap;
            EXPECT_EQ(q.run(dev.port(), v.data()), c.stored);
            EXPECT_EQ(static_cast<int>(dev.frames.size()), c.attempts);
            for (int i = c.stored; i < q.limit; ++i) {
                EXPECT_EQ(v[i], kOld);
            }
        }
    }
}

TEST(BattColumns, ReceiveErrorShowsTheText) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    dev.replies = {"#0Cq1 3.91 3.92", "#0Cq2 21.5"};
    CaptureStd cap;
    BattVolts_t cells{};
    BattTemps_t temps{};
    EXPECT_EQ(battQueryCellVolts(dev.port(), 0x0C, &cells), 2);
    EXPECT_EQ(battQueryTemps(dev.port(), 0x0C, &temps), 1);
    EXPECT_EQ(linkReports(cap.err()),
              (std::vector<std::string>{
                  recvError("battQueryCellVolts", dev.port(), 15, "#0Cq1 3.91 3.92") + "\n",
                  recvError("battQueryTemps", dev.port(), 10, "#0Cq2 21.5") + "\n"}));
}

TEST(BattColumns, TraceEveryValue) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    dev.replies = {"#0Cq1 3.91 3.92\r\n" + std::string(40, ' '),
                   "#0Cq2 21.5  -2.25" + std::string(40, ' ')};
    DebugLevel debug(2);
    CaptureStd cap;
    BattVolts_t cells{};
    BattTemps_t temps{};
    battQueryCellVolts(dev.port(), 0x0C, &cells);
    battQueryTemps(dev.port(), 0x0C, &temps);
    EXPECT_EQ(cap.err(),
              "Getting battery #012 (0x0C) cell volts\n"
              "cell volts[0] = 3.910000, cell volts[1] = 3.920000, cell volts[2] = 0.000000, "
              "cell volts[3] = 0.000000, cell volts[4] = 0.000000, cell volts[5] = 0.000000, "
              "cell volts[6] = 0.000000, cell volts[7] = 0.000000, \n"
              "Getting battery #012 (0x0C) temps\n"
              "temp[0] = 21.500000, temp[1] = -2.250000, temp[2] = 0.000000, "
              "temp[3] = 0.000000, temp[4] = 0.000000, \n");
}

}  // namespace

namespace {

// Whatever bytes a pack sends, every result stays in its range and nothing is written past the
// records or the caller's buffer (run under a sanitizer, this also checks every read).
TEST(BattReplies, AnyBytesStayWithinBounds) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    dev.answer = [&](const std::string &) -> std::optional<std::string> {
        std::string reply(next() % 130, '\0');
        for (char &c : reply) {
            // Mostly digits, blanks and signs, so that numbers come out; any byte now and then.
            const char kText[] = "0123456789 .-+eE\r\n";
            c = next() % 4 == 0 ? static_cast<char>(next() & 0xFF)
                                : kText[next() % (sizeof kText - 1)];
        }
        return reply;
    };
    CaptureStd cap;
    for (int round = 0; round < 150; ++round) {
        struct {
            BattSummary_t sum;
            BattVolts_t cells;
            BattTemps_t temps;
            char ver[12];
            char guard[8];
        } out;
        std::memset(&out, 0x5A, sizeof out);
        const int s = battQuerySummary(dev.port(), 1, &out.sum);
        EXPECT_TRUE(s == 0 || s == -1) << s;
        const int c = battQueryCellVolts(dev.port(), 1, &out.cells);
        EXPECT_TRUE(c >= 0 && c <= 8) << c;
        const int t = battQueryTemps(dev.port(), 1, &out.temps);
        EXPECT_TRUE(t >= 0 && t <= 5) << t;
        EXPECT_EQ(battGetVersion(dev.port(), 1, out.ver, sizeof out.ver), 0);
        EXPECT_LT(std::strlen(out.ver), sizeof out.ver);
        double energy = 0;
        EXPECT_EQ(battGetEnergy(dev.port(), 1, &energy), 0);
        for (char g : out.guard) {
            ASSERT_EQ(g, 0x5A);
        }
    }
}

}  // namespace
