// The telemetry queries on a scripted pack: one reply read through every column, replies that
// are short, silent, overlong or random bytes, with their reports and traces. How each reply
// text is read is in test_reply.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "far_end.h"
#include "fixtures.h"
#include "link_test_util.h"
#include "reply_texts.h"
#include "smart_battery.h"

namespace {

// Builds the part of the receive report that the queries share, without its end: the summary test
// adds the first byte and a newline, the column tests only a newline. The address is fixed at
// 0x0c, so it fits only queries sent to 0x0C.
std::string recvError(const char *fn, int port, int count, const std::string &text) {
    return "err: " + std::string(fn) + "(" + std::to_string(port) +
           ", 0x0c, ...): recvStr returned " + std::to_string(count) + " \"" + text + "\"";
}

// The line is accepted with or without its line end. 58 characters is the shortest reply that
// passes, one more than the longest that still draws a receive error, so the error output must
// stay empty for both.
TEST(BattSummary, ReadsEveryColumn) {
    const std::string text = SummaryLine{}.text();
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
        expectDefaultSummary(sum);
    }
}

// Two checks are told apart here. The receive error depends on how many bytes arrived, the final
// "only got" report on the length of the text before the first NUL. Either way the query returns
// -1 and the record keeps its earlier contents.
TEST(BattSummary, ShortRepliesLeaveTheRecordAlone) {
    const std::string full = SummaryLine{}.text();
    struct Case {
        std::optional<std::string> reply;
        int attempts;
        int length;              // of the text before the first NUL
        bool receive_error;      // count at most 57
        // Hexadecimal, at least two wide and padded with a blank: '#' shows as 23, silence as "
        // 0". The byte is widened as a signed char, so 0xE9 shows as ffffffe9.
        std::string first_byte;  // as the receive error shows it
    };
    std::string with_nul = full + "\r\n";
    // All 60 bytes still arrive, so there is no receive error, but the text now ends after 20
    // characters and fails the length check.
    with_nul[20] = '\0';
    const Case cases[] = {
        {full.substr(0, 57), 1, 57, true, "23"},
        {full.substr(0, 40), 1, 40, true, "23"},
        {std::string("\xE9").append(full, 1, 9), 1, 10, true, "ffffffe9"},
        {with_nul, 1, 20, false, ""},
        {std::nullopt, 3, 0, true, " 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        // The same reply is queued three times, so a frame count of 1 shows that a short reply is
        // not asked for again although more were waiting. Only silence uses all three attempts.
        dev.replies = {c.reply, c.reply, c.reply};
        BattSummary_t sum = untouchedSummary();
        CaptureStd cap;
        EXPECT_EQ(battQuerySummary(dev.port(), 0x0C, &sum), -1);
        EXPECT_TRUE(sameSummary(sum, untouchedSummary()));
        EXPECT_EQ(static_cast<int>(dev.frames.size()), c.attempts);

        std::vector<std::string> expected;
        if (c.receive_error) {
            const std::string text = c.reply ? c.reply->substr(0, c.length) : "";
            // Each attempt reports its own receive error, so silence gives three equal lines
            // before the single length report.
            expected.assign(c.attempts, recvError("battQuerySummary", dev.port(), c.length, text) +
                                            " " + c.first_byte + "\n");
        }
        expected.push_back("err: battQuerySummary: recvStr only got " + std::to_string(c.length) +
                           " bytes instead of 60\n");
        EXPECT_EQ(linkReports(cap.err()), expected);
    }
}

// The 300 extra digits come straight after the mode letter, the last column, and must change
// neither it nor the time before it: 01:02:05 is 3600 + 120 + 5 = 3725 seconds.
TEST(BattSummary, OverlongReplyIsReadUpToItsLimit) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    dev.replies = {SummaryLine{}.text() + std::string(300, '9')};
    BattSummary_t sum{};
    CaptureStd cap;
    EXPECT_EQ(battQuerySummary(dev.port(), 0x0C, &sum), 0);
    EXPECT_EQ(sum.mode, BATT_MODE_MASTER);
    EXPECT_EQ(sum.time, 3725);
}

// Level 1 prints nothing and level 2 prints both lines. The second leaves out the six characters
// "#0Cq0 " and has no newline of its own: the one expected is the reply's "\r\n".
TEST(BattSummary, TracesTheReplyFromItsSeventhCharacter) {
    const std::string reply = SummaryLine{}.text() + "\r\n";
    for (int level : {1, 2}) {
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {reply};
        DebugLevel debug(level);
        BattSummary_t sum{};
        CaptureStd cap;
        EXPECT_EQ(battQuerySummary(dev.port(), 0x0C, &sum), 0);
        EXPECT_EQ(cap.err(), level < 2 ? ""
                                       : "Getting battery #012 (0x0C) summary\n"
                                         "batt #12 (0x0C) Summary = " +
                                             reply.substr(6));
    }
}

// A query of the columns: the cell voltages or the temperatures.
struct ColumnQuery {
    const ColumnLayout &layout;
    // Inclusive: with 45, a reply of 45 bytes is reported and one of 46 is not.
    int recv_error_at_most;                // reply length up to which the receive reports
    // A plain function pointer, so the lambdas stored here cannot capture anything. It returns the
    // query's count of values.
    int (*run)(int port, double *values);  // stores into an array of `limit` doubles
};

const ColumnQuery kColumnQueries[] = {
    {kCellColumns, 45,
     [](int port, double *v) {
         BattVolts_t cells;
         // The caller's values go into the record before the query and come back after it, so a
         // slot the query leaves alone still holds the caller's marker. The copy takes the size of
         // the record's array, so `v` must have room for all of it.
         std::memcpy(cells.cell_volts, v, sizeof cells.cell_volts);
         int n = battQueryCellVolts(port, 0x0C, &cells);
         std::memcpy(v, cells.cell_volts, sizeof cells.cell_volts);
         return n;
     }},
    {kTempColumns, 34,
     [](int port, double *v) {
         BattTemps_t temps;
         std::memcpy(temps.pack_temps, v, sizeof temps.pack_temps);
         int n = battQueryTemps(port, 0x0C, &temps);
         std::memcpy(v, temps.pack_temps, sizeof temps.pack_temps);
         return n;
     }},
};

// Differs from the 0.0 that a blank column reads as, so a slot never stored can be told from one
// read as zero.
constexpr double kUnread = -7.0;

// One exchange whatever the reply's length: what was read is stored and counted, and a short
// reply is reported.
TEST(BattColumns, RepliesOfEveryLength) {
    for (const ColumnQuery &q : kColumnQueries) {
        const ColumnLayout &layout = q.layout;
        for (size_t n = 0; n <= layout.values.size(); ++n) {
            const std::string reply = columnsText(layout, n);
            SCOPED_TRACE(std::string(layout.name) + " <- \"" + reply + "\"");
            ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
            dev.replies = {reply};
            std::vector<double> v(static_cast<size_t>(layout.limit), kUnread);
            CaptureStd cap;
            // The layout may list more values than the record holds; those past the limit are
            // neither stored nor counted.
            const int stored = std::min<int>(static_cast<int>(n), layout.limit);
            EXPECT_EQ(q.run(dev.port(), v.data()), stored);
            EXPECT_EQ(v[0], n > 0 ? std::stod(layout.values[0]) : kUnread);
            EXPECT_EQ(dev.frames.size(), 1u);
            const bool short_reply = static_cast<int>(reply.size()) <= q.recv_error_at_most;
            EXPECT_EQ(linkReports(cap.err()).size(), short_reply ? 1u : 0u) << cap.err();
        }
    }
}

TEST(BattColumns, SilentAndOverlongReplies) {
    for (const ColumnQuery &q : kColumnQueries) {
        struct Case {
            const char *what;
            std::optional<std::string> reply;
            int stored;
            int attempts;
        };
        const Case cases[] = {
            {"silent", std::nullopt, 0, 3},
            {"overlong", std::string(500, '1'), q.layout.limit, 1},
        };
        // The loop over the untouched slots has work only in the silent case, where it covers the
        // whole array; the overlong reply fills every slot up to the limit.
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(q.layout.name) + " " + c.what);
            ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
            dev.replies = {c.reply, c.reply, c.reply};
            std::vector<double> v(static_cast<size_t>(q.layout.limit), kUnread);
            CaptureStd cap;
            EXPECT_EQ(q.run(dev.port(), v.data()), c.stored);
            EXPECT_EQ(static_cast<int>(dev.frames.size()), c.attempts);
            for (int i = c.stored; i < q.layout.limit; ++i) {
                EXPECT_EQ(v[i], kUnread);
            }
        }
    }
}

// One device answers both queries, taking its replies in order, so the cell voltages must be asked
// for first. The replies are 15 and 10 bytes long, under the limits of 45 and 34, yet the values
// they do hold are still counted.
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
    // The 40 blanks take both replies to 57 bytes, past the lengths that are reported, so the
    // output holds traces only. They also reach every column start: the eighth cell voltage begins
    // at index 41 and the fifth temperature at 30. Blank columns read as 0.0 and count, hence 8
    // and 5.
    dev.replies = {std::string("#0Cq1 3.91 3.92").append(40, ' ').append("\r\n"),
                   std::string("#0Cq2 21.5  -2.25").append(40, ' ')};
    DebugLevel debug(2);
    CaptureStd cap;
    BattVolts_t cells{};
    BattTemps_t temps{};
    EXPECT_EQ(battQueryCellVolts(dev.port(), 0x0C, &cells), 8);
    EXPECT_EQ(battQueryTemps(dev.port(), 0x0C, &temps), 5);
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
    // A fixed seed gives the same bytes on each run, so a failing round can be repeated.
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the higher ones are
        // used, giving 0 to 32767.
        return (seed >> 16) & 0x7FFF;
    };
    dev.answer = [&](const std::string &) -> std::optional<std::string> {
        std::string reply(next() % 130, '\0');
        for (char &c : reply) {
            // Mostly digits, blanks and signs, so that numbers come out; any byte now and then.
            const char kText[] = "0123456789 .-+eE\r\n";
            // One byte in four is arbitrary and may be a NUL. The `- 1` keeps the literal's own
            // terminator out of the other choices.
            c = next() % 4 == 0 ? static_cast<char>(next() & 0xFF)
                                : kText[next() % (sizeof kText - 1)];
        }
        return reply;
    };
    CaptureStd cap;
    for (int round = 0; round < 150; ++round) {
        // `guard` follows `ver` with no padding, both being char arrays, so a version text written
        // past its 12 bytes lands in the guard.
        struct {
            BattSummary_t sum;
            BattVolts_t cells;
            BattTemps_t temps;
            char ver[12];
            char guard[8];
        } out;
        // The fill is not zero, so a missing terminator in `ver` would show as a length of 12 or
        // more.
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
        // Unlike the summary, the energy and version queries are expected to succeed whatever the
        // bytes are; the number itself is not checked.
        EXPECT_EQ(battGetEnergy(dev.port(), 1, &energy), 0);
        for (char g : out.guard) {
            ASSERT_EQ(g, 0x5A);
        }
    }
}

}  // namespace
