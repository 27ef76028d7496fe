// What the simulated equipment answers, byte for byte and column by column.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "bench.h"

namespace {

// An empty reply means the equipment sends nothing, as for an address nobody has or a frame still
// without its line feed.
struct FrameCase {
    const char *frame;
    const char *reply;
};

// Names the case by its frame, with the line ends spelled out.
void PrintTo(const FrameCase &c, std::ostream *os) {
    for (const char *p = c.frame; *p != '\0'; ++p) {
        *os << (*p == '\n' ? "\\n" : *p == '\r' ? "\\r" : std::string(1, *p));
    }
}

class BatteryFrames : public ::testing::TestWithParam<FrameCase> {};

// Each case builds its own bench, so a frame that changes the packs, such as the new address in
// "#01?8 2A", leaves nothing behind for the next case.
TEST_P(BatteryFrames, ReplyIsExact) {
    Bench bench;
    EXPECT_EQ(bench.battery(GetParam().frame), GetParam().reply) << GetParam().frame;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BatteryFrames,
    ::testing::Values(FrameCase{"!?\r\n", "01 02 03\r\n"}, FrameCase{"#01bc\n", "#01bc 1\r\n"},
                      FrameCase{"#02bd\n", "#02bd 1\r\n"}, FrameCase{"#03bb\n", "#03bb 1\r\n"},
                      FrameCase{"#01bf\n", "#01bf 1\r\n"},
                      FrameCase{"#01bx\n", "#01bx 0\r\n"},    // no such state
                      FrameCase{"#01bc\r\n", "#01bc 1\r\n"},  // serial line adding '\r'
                      FrameCase{"zz#01bf\n", "#01bf 1\r\n"},  // noise before the frame
                      FrameCase{"#01e8 12.50\n", "#01e8 1\r\n"},
                      FrameCase{"#01e8 x\n", "#01e8 0\r\n"}, FrameCase{"#02s0\n", "#02s0 1\r\n"},
                      FrameCase{"#02m1\n", "#02m1 1\r\n"}, FrameCase{"#02m0\n", "#02m0 1\r\n"},
                      FrameCase{"#01m2\n", "#01m2 1\r\n"},  // first pack is the master
                      FrameCase{"#02m2\n", "#02m2 0\r\n"}, FrameCase{"#03we\n", "#03we 1\r\n"},
                      FrameCase{"#03wf\n", "#03wf 1\r\n"},
                      FrameCase{"#03z0\n", "#03z0 chargesim pack fw 1.4 sn 10003\r\n"},
                      FrameCase{"#01p3\n", "#01p3 1\r\n"}, FrameCase{"#01?8 2A\n", "#01?8 1\r\n"},
                      FrameCase{"#01?8 02\n", "#01?8 0\r\n"},  // address in use
                      FrameCase{"#01?8 00\n", "#01?8 0\r\n"},
                      FrameCase{"#04q0\n", ""},  // nobody at 04
                      FrameCase{"#01k9\n", ""},  // unknown command
                      FrameCase{"#1q0\n", ""},   // malformed address
                      FrameCase{"#01bc", ""}));  // no line feed yet

// Every reply must fit what the charger reads in one receive.
TEST(BatteryReplies, FitTheReceiveSizes) {
    // One bench takes all the frames in table order, and the order matters: the large energy is
    // set by e8 before e0 reads it back, and p3 comes last because the pack stops answering after
    // it.
    Bench bench;
    struct {
        const char *frame;
        size_t min_len, max_len;
    } sizes[] = {{"#01bc\n", 7, 9},          {"#01we\n", 7, 9},   {"#01m2\n", 7, 9},
                 {"#01e8 99999.99\n", 7, 9}, {"#01e0\n", 7, 19},  {"#01z0\n", 34, 49},
                 {"#01q0\n", 58, 79},        {"#01q1\n", 46, 59}, {"#01q2\n", 35, 59},
                 {"#01p3\n", 7, 49}};
    for (const auto &s : sizes) {
        std::string reply = bench.battery(s.frame);
        EXPECT_GE(reply.size(), s.min_len) << s.frame;
        // Sizes include the line end: "#01bc 1\r\n" is 9 bytes, exactly the upper bound for a
        // plain confirmation.
        EXPECT_LE(reply.size(), s.max_len) << s.frame;
    }
}

TEST(BatteryReplies, EnergyReadsBackWhatWasSet) {
    Bench bench;
    bench.battery("#02e8 1234.50\n");
    std::string reply = bench.battery("#02e0\n");
    // The echoed command "#02e0 " takes columns 0 to 5, so the value starts at column 6.
    EXPECT_DOUBLE_EQ(numberAt(reply, 6), 1234.5) << reply;
}

// Puts pack 01 on charge at about 5 A so every summary field carries a live value.
std::string chargingSummary(Bench *bench) {
    bench->charger(":CURR 6.00;\r");
    bench->battery("#01bc\n");
    bench->run(60);
    return bench->battery("#01q0\n", 0.1);
}

TEST(SummaryLayout, FieldsSitInTheirColumns) {
    Bench bench;
    std::string r = chargingSummary(&bench);
    SimPackView v = bench.pack(0);
    // Fatal on a mismatch, because the checks below index fixed columns and would read past a
    // shorter reply. The 60 bytes are 58 columns and the line end.
    ASSERT_EQ(r.size(), 60u) << r;
    EXPECT_EQ(r.substr(58), "\r\n");
    EXPECT_EQ(r[6], 'c');
    EXPECT_EQ(r[7], '-');
    // The tolerances leave room for rounding in the text: 0.006 is just over half a unit of the
    // second decimal, 0.06 just over half a unit of the first.
    EXPECT_NEAR(numberAt(r, 9), v.pack_v, 0.006);
    EXPECT_NEAR(numberAt(r, 15), v.pack_i, 0.006);
    // The comparison with pack_i would also hold if both values had the opposite sign, so the sign
    // is pinned here on its own.
    EXPECT_LT(numberAt(r, 15), -4.9);  // charge shows negative
    EXPECT_NEAR(numberAt(r, 21), v.max_temp, 0.06);
    EXPECT_NEAR(numberAt(r, 27), v.min_cell, 0.006);
    EXPECT_NEAR(numberAt(r, 32), v.max_cell, 0.006);
    EXPECT_EQ(r[37], '0');
    EXPECT_NEAR(numberAt(r, 39), v.energy_wh, 0.06);
    EXPECT_EQ(r[57], 'm');
    // Each number ends before the next field starts.
    for (size_t next : {15, 21, 27, 32, 37, 48}) {
        // A number that grew one character too wide would fill this blank and run into its
        // neighbour.
        EXPECT_EQ(r[next - 1], ' ') << "field before " << next << " in " << r;
    }
    EXPECT_EQ(r[50], ':');
    EXPECT_EQ(r[53], ':');
}

TEST(SummaryLayout, TimeFieldIsTimeToFullWhileCharging) {
    Bench bench;
    std::string r = chargingSummary(&bench);
    // The time is hh:mm:ss from column 48, so minutes start at 51 and seconds at 54. atoi stops at
    // each colon and reads one part at a time.
    int secs = std::atoi(r.c_str() + 48) * 3600 + std::atoi(r.c_str() + 51) * 60 +
               std::atoi(r.c_str() + 54);
    SimPackView v = bench.pack(0);
    // Current is negative on charge, so it is negated to get a positive time. At soc 0.5 and -5 A
    // this gives 0.5 * 12.0 / 5 * 3600 = 4320 s, shown as 01:12:00, and the check then allows 216
    // s either way.
    double expected = (1 - v.soc) * 12.0 / -v.pack_i * 3600;
    EXPECT_NEAR(secs, expected, expected * 0.05);
}

TEST(SummaryLayout, SlavePackAndIdleTime) {
    Bench bench;
    std::string r = bench.battery("#02q0\n");
    EXPECT_EQ(r[6], 'f');
    EXPECT_EQ(r[57], 's');
    EXPECT_EQ(r.substr(48, 8), "00:00:00");
    EXPECT_EQ(numberAt(r, 15), 0.0);
    // Negative zero compares equal to 0.0, so the check above would accept "-0.0"; only the text
    // shows the difference.
    EXPECT_EQ(r.find("-0.0"), std::string::npos) << r;
}

TEST(CellAndTempReplies, ValuesEveryFiveAndSixColumns) {
    Bench bench;
    std::string cells = chargingSummary(&bench);
    // The summary is dropped; the call before was made only to put pack 01 on charge.
    cells = bench.battery("#01q1\n", 0.1);
    std::string temps = bench.battery("#01q2\n", 0.1);
    SimPackView v = bench.pack(0);
    for (int i = 0; i < 8; i++) {
        // Cell i starts at column 6 + 5 * i and its blank is four further on: the last cell, i =
        // 7, starts at 41 with its blank at 45. Temperatures work the same way with a step of six.
        EXPECT_NEAR(numberAt(cells, 6 + 5 * i), v.cells[i], 0.006) << cells;
        EXPECT_EQ(cells[6 + 5 * i + 4], ' ');
    }
    for (int i = 0; i < 5; i++) {
        EXPECT_NEAR(numberAt(temps, 6 + 6 * i), v.temps[i], 0.06) << temps;
        EXPECT_EQ(temps[6 + 6 * i + 5], ' ');
    }
}

// The confirmation still carries the old address; the new one counts from the next frame on.
// Addresses are hexadecimal, and the pack moves to the end of the discovery list because 2A is now
// the highest.
TEST(PackAddress, NewAddressAnswersAndOldOneIsGone) {
    Bench bench;
    ASSERT_EQ(bench.battery("#01?8 2A\n"), "#01?8 1\r\n");
    EXPECT_EQ(bench.battery("#01q0\n"), "");
    EXPECT_EQ(bench.battery("#2Abf\n"), "#2Abf 1\r\n");
    EXPECT_EQ(bench.battery("!?\r\n"), "02 03 2A\r\n");
}

TEST(Broadcast, EveryPackActsAndOnlyTheMasterAnswers) {
    Bench bench;
    // The frame goes to address 00, but the answer carries the master's own address, which shows
    // who replied.
    EXPECT_EQ(bench.battery("#00bd\n"), "#01bd 1\r\n");
    for (const SimPackView &p : simPacks(bench.sim)) {
        EXPECT_EQ(p.state, 'd') << p.address;
    }
    // Moves the master role from pack 01 to pack 02, so the next broadcast must be answered by 02.
    bench.battery("#02m1\n");
    bench.battery("#01m0\n");
    EXPECT_EQ(bench.battery("#00we\n"), "#02we 1\r\n");
    // One new address for several packs would make them collide: refused, nothing changes.
    EXPECT_EQ(bench.battery("#00?8 05\n"), "#00?8 0\r\n");
    EXPECT_EQ(bench.battery("!?\r\n"), "01 02 03\r\n");
}

TEST(Broadcast, NewAddressForALonePack) {
    SimOptions opt;
    // With a single pack there can be no collision, so the broadcast that is refused for several
    // packs is accepted here. The reply comes from the pack's old address, 07.
    opt.addresses = {7};
    Bench bench(opt);
    EXPECT_EQ(bench.battery("#00?8 05\n"), "#07?8 1\r\n");
    EXPECT_EQ(bench.battery("!?\r\n"), "05\r\n");
}

TEST(Discovery, ListsUpTo255PacksInThreeCharacterEntries) {
    SimOptions opt;
    opt.addresses.clear();
    // Addresses are given from highest to lowest, so a list that starts at 01 and ends at FF must
    // have been sorted.
    for (int a = 255; a >= 1; a--) {
        opt.addresses.push_back(a);
    }
    Bench bench(opt);
    std::string list = bench.battery("!?\r\n");
    // Each entry is two hex digits and a blank, except that the last one ends in "\r\n" instead of
    // the blank: 255 * 3 + 1 = 766 bytes.
    ASSERT_EQ(list.size(), 255u * 3 + 1);
    EXPECT_EQ(list.substr(0, 6), "01 02 ");
    EXPECT_EQ(list.substr(list.size() - 4), "FF\r\n");
}

TEST(Crash, PackConfirmsThenIsDeafWhileItReboots) {
    Bench bench;
    // The pack is put on charge first, so finding it in state 'f' afterwards proves that the
    // reboot reset the state.
    bench.battery("#01bc\n");
    ASSERT_EQ(bench.battery("#01p3\n"), "#01p3 1\r\n");
    EXPECT_EQ(bench.battery("#01q0\n"), "");
    EXPECT_EQ(bench.battery("!?\r\n"), "02 03\r\n");
    bench.run(3);
    std::string r = bench.battery("#01q0\n");
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(r[6], 'f');  // back up in the off state
}

TEST(Streaming, SummariesFlowUntilTurnedOff) {
    Bench bench;
    bench.battery("#02s1\n");
    std::string streamed = bench.batteryAfter(3.0);
    // Three seconds give exactly three summaries of 60 bytes, in the layout of a q0 reply.
    EXPECT_EQ(streamed.size(), 3 * 60u) << streamed;
    EXPECT_EQ(streamed.substr(0, 6), "#02q0 ");
    bench.battery("#02s0\n");
    EXPECT_EQ(bench.batteryAfter(3.0), "");
}

TEST(ReplyTiming, ComesAfterTheDelayFromTheLineFeed) {
    SimOptions opt;
    opt.reply_delay_ms = 100;
    Bench bench(opt);
    // The five characters take 50 ms to arrive. If the delay ran from the first of them, the reply
    // would already be out at the 99 ms check below.
    for (char c : std::string("#01bf")) {
        simBatteryReceive(bench.sim, bench.t, std::string(1, c));
        bench.t += 0.01;
        EXPECT_EQ(simBatteryTransmit(bench.sim, bench.t), "");
    }
    simBatteryReceive(bench.sim, bench.t, "\n");
    EXPECT_EQ(simBatteryTransmit(bench.sim, bench.t + 0.099), "");
    // Asked while the reply is still waiting, since the transmit call below takes it.
    EXPECT_DOUBLE_EQ(simNextDue(bench.sim), bench.t + 0.1);
    EXPECT_EQ(simBatteryTransmit(bench.sim, bench.t + 0.1), "#01bf 1\r\n");
}

TEST(FrameLog, RecordsFramesReceivedAndRepliesSentInOrder) {
    Bench bench;
    bench.t = 12.5;
    simBatteryReceive(bench.sim, bench.t, "#01bf\n");
    simChargerReceive(bench.sim, 13.0, "OUTP:STAT?;\r");
    simBatteryTransmit(bench.sim, 13.25);
    simChargerTransmit(bench.sim, 13.25);
    std::vector<SimFrame> frames = simTakeFrames(bench.sim);
    std::vector<std::string> lines;
    for (const SimFrame &f : frames) {
        lines.push_back(simFrameLogLine(f));
    }
    // A frame's own line end appears escaped, and a real newline then ends the log line. The two
    // frames sent at 13.250 stand in the order of the transmit calls.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "12.500 battery rx #01bf\\n\n",
                         "13.000 charger rx OUTP:STAT?;\\r\n",
                         "13.250 battery tx #01bf 1\\r\\n\n",
                         "13.250 charger tx ON\\r\\n\n",
                     }));
    // Taking the frames empties the log, so each frame is handed out once.
    EXPECT_TRUE(simTakeFrames(bench.sim).empty());
}

TEST(FrameLog, EscapesControlAndNonAsciiBytes) {
    // The length of 10 is given because the string holds a zero byte; without it the text would
    // end after "a".
    SimFrame odd{1, SIM_LINK_BATTERY, std::string("a\0\x80\\\x13\x1b[2J~", 10), SIM_TX};
    EXPECT_EQ(simFrameLogLine(odd), "1.000 battery tx a\\x00\\x80\\\\\\x13\\x1B[2J~\n");
    // The time is rounded, not cut: .0126 becomes .013. This frame leaves out the direction and is
    // logged as rx.
    SimFrame epoch{1765850000.0126, SIM_LINK_CHARGER, "x\r"};
    EXPECT_EQ(simFrameLogLine(epoch), "1765850000.013 charger rx x\\r\n");
}

TEST(Trace, HeaderAndRowHaveTheSameColumns) {
    Bench bench;
    std::string header = simTraceHeader(bench.sim);
    std::string row = simTraceRow(bench.sim, 1.5);
    auto commas = [](const std::string &s) { return std::count(s.begin(), s.end(), ','); };
    EXPECT_EQ(commas(header), commas(row));
    // Two leading columns have one comma between them, three packs add seven columns each and six
    // more follow: 28 commas for 29 columns.
    EXPECT_EQ(commas(header), 1 + 3 * 7 + 6);
    EXPECT_EQ(header.substr(0, 17), "time,sim_s,p01_v,");
    EXPECT_EQ(row.substr(0, 6), "1.500,");
    // Epoch seconds keep their milliseconds.
    EXPECT_EQ(simTraceRow(bench.sim, 1765850000.25).substr(0, 15), "1765850000.250,");
    EXPECT_NE(row.find(",f,-,"), std::string::npos);
}

}  // namespace

namespace {

// Line noise of any kind must neither crash the equipment nor stop it answering the next
// well-formed frame.
TEST(LineNoise, RandomBytesThenAValidFrame) {
    Bench bench;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated. The unsigned
    // multiplication wraps by definition.
    uint32_t x = 12345;
    std::string noise;
    for (int i = 0; i < 20000; i++) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after a short
        // period.
        noise += static_cast<char>(x >> 24);
    }
    simBatteryReceive(bench.sim, bench.t, noise);
    simChargerReceive(bench.sim, bench.t, noise);
    // Collects whatever the noise happened to trigger, on this link and then on the charger's, so
    // that it does not mix with the replies compared below.
    bench.batteryAfter(5);
    simChargerTransmit(bench.sim, bench.t);
    // The leading line feed ends any partial frame the noise left behind; the carriage return
    // before the charger command does the same there.
    EXPECT_EQ(bench.battery("\n#03bf\n"), "#03bf 1\r\n");
    EXPECT_EQ(bench.charger("\r:CURR 3.00;\r:CURR?\r"), "ISET 3.00\r\n");
}

}  // namespace
