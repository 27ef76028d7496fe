// Each injected fault does what it says, and the watchdog trips when it should.
#include <gtest/gtest.h>

#include "bench.h"

namespace {

// ASSERT_EQ leaves only this helper, so after a refused command the failure is recorded but the
// calling test body still runs on. The message from simInject is printed with it.
void inject(Bench *bench, const char *command) {
    std::string message;
    ASSERT_EQ(simInject(bench->sim, command, &message), 0) << command << ": " << message;
}

TEST(ReplyFaults, EachChangesTheReplyAsNamed) {
    struct {
        const char *fault;
        // The lambdas capture nothing, so each converts to a plain function pointer.
        void (*check)(const std::string &reply);
    } cases[] = {
        {"pack 02 silent", [](const std::string &r) { EXPECT_EQ(r, ""); }},
        {"pack 02 short", [](const std::string &r) { EXPECT_EQ(r, "#02"); }},
        {"pack 02 nul",
         [](const std::string &r) {
             // The literal is split because "\0" followed directly by "1" would read as one octal
             // escape. The explicit length of 9 keeps the string from ending at the first zero
             // byte: six zeros replace "#02bf ", then come "1", CR and LF.
             EXPECT_EQ(r, std::string("\0\0\0\0\0\0"
                                      "1\r\n",
                                      9));
         }},
        {"pack 02 long",
         [](const std::string &r) {
             // The normal seven characters come first and CR LF sits at 118 and 119, which leaves
             // 111 filler bytes whose content is not checked.
             EXPECT_EQ(r.size(), 120u);
             EXPECT_EQ(r.substr(0, 7), "#02bf 1");
             EXPECT_EQ(r.substr(118), "\r\n");
         }},
        {"pack 02 garbage",
         [](const std::string &r) {
             // Same length as the normal reply but different bytes. With no zero byte inside, code
             // that treats the reply as a C string still sees its full length.
             EXPECT_EQ(r.size(), 9u);
             EXPECT_NE(r, "#02bf 1\r\n");
             EXPECT_EQ(r.find('\0'), std::string::npos);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // A new bench for each case, so no fault carries over into the next one.
        Bench bench;
        inject(&bench, c.fault);
        c.check(bench.battery("#02bf\n", 3.0));
        EXPECT_EQ(bench.battery("#01bf\n"), "#01bf 1\r\n");  // other packs unaffected
    }
}

// The program waits 2 s, then reads for at most 1 s: a late reply must miss both.
TEST(ReplyFaults, LateReplyArrivesAfterTheWaitAndTheRead) {
    Bench bench;
    inject(&bench, "pack 02 late");
    // 3.1 s is just past the 2 s wait plus the 1 s read. The reply is held rather than lost, so it
    // must turn up by 4.1 s after the frame.
    EXPECT_EQ(bench.battery("#02bf\n", 3.1), "");
    EXPECT_EQ(bench.batteryAfter(1.0), "#02bf 1\r\n");
}

// Each faulty reply uses up one of the count of 2, and the third is normal again without any "ok"
// or "clear".
TEST(ReplyFaults, CountLimitsTheFaultToTheNextReplies) {
    Bench bench;
    inject(&bench, "pack 01 short 2");
    EXPECT_EQ(bench.battery("#01bf\n"), "#01");
    EXPECT_EQ(bench.battery("#01bf\n"), "#01");
    EXPECT_EQ(bench.battery("#01bf\n"), "#01bf 1\r\n");
}

TEST(ReplyFaults, OkAndClearRestoreReplies) {
    Bench bench;
    inject(&bench, "pack all silent");
    EXPECT_EQ(bench.battery("!?\r\n"), "");  // silent packs are not found
    // "ok" lifts the fault from pack 03 alone, so the search finds just that pack. "clear" then
    // brings back the other two.
    inject(&bench, "pack 03 ok");
    EXPECT_EQ(bench.battery("!?\r\n"), "03\r\n");
    inject(&bench, "clear");
    EXPECT_EQ(bench.battery("!?\r\n"), "01 02 03\r\n");
}

// The pack is put on charge first, so the error has to force state 'f' at position 6, with its
// letter at position 7. The final digit of the "bc" reply tells whether the command took effect: 1
// for 'm', 0 for the other letters.
TEST(ErrorFaults, EveryLetterShowsAndKeepsThePackOff) {
    for (char letter : std::string("VvICcTWHhm")) {
        SCOPED_TRACE(letter);
        Bench bench;
        bench.battery("#01bc\n");
        std::string cmd = std::string("pack 01 error ") + letter;
        inject(&bench, cmd.c_str());
        std::string summary = bench.battery("#01q0\n");
        // Fatal, so that the fixed positions below are not read from a reply of the wrong length.
        ASSERT_EQ(summary.size(), 60u);
        EXPECT_EQ(summary[7], letter);
        EXPECT_EQ(summary[6], 'f');
        // Only a watchdog timeout is cleared by commanding a state again.
        EXPECT_EQ(bench.battery("#01bc\n"), letter == 'm' ? "#01bc 1\r\n" : "#01bc 0\r\n");
    }
}

TEST(ErrorFaults, ClearingTheErrorLetsThePackCharge) {
    Bench bench;
    inject(&bench, "pack 01 error T");
    // '-' is the letter for no error. Without this step the "bc" command would be answered with 0,
    // as for the latched letters above.
    inject(&bench, "pack 01 error -");
    EXPECT_EQ(bench.battery("#01bc\n"), "#01bc 1\r\n");
}

TEST(ErrorFaults, WaterLeakShowsInItsColumnAndAsError) {
    Bench bench;
    // Without an argument the leak is switched on. "leak 0" must reset both the flag at position
    // 37 and the error letter at position 7.
    inject(&bench, "pack 03 leak");
    std::string r = bench.battery("#03q0\n");
    EXPECT_EQ(r[37], '1');
    EXPECT_EQ(r[7], 'W');
    inject(&bench, "pack 03 leak 0");
    r = bench.battery("#03q0\n");
    EXPECT_EQ(r[37], '0');
    EXPECT_EQ(r[7], '-');
}

TEST(ChargerFaults, SilentSupplyAndDroppedConnections) {
    Bench bench;
    // The count of 1 swallows a single reply. Without a count, as further down, the supply stays
    // silent until "charger ok".
    inject(&bench, "charger silent 1");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r"), "");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r"), "ON\r\n");
    inject(&bench, "charger silent");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r"), "");
    bench.charger(":CURR 2.00;\r");  // a silent supply still obeys
    inject(&bench, "charger ok");
    EXPECT_EQ(bench.charger(":CURR?\r"), "ISET 2.00\r\n");

    // simTakeDrop reports a pending drop and clears it, so a second call returns false. Each link
    // has its own flag: a charger drop does not show on the battery link.
    EXPECT_FALSE(simTakeDrop(bench.sim, SIM_LINK_CHARGER));
    inject(&bench, "charger drop");
    EXPECT_TRUE(simTakeDrop(bench.sim, SIM_LINK_CHARGER));
    EXPECT_FALSE(simTakeDrop(bench.sim, SIM_LINK_CHARGER));
    EXPECT_FALSE(simTakeDrop(bench.sim, SIM_LINK_BATTERY));
    inject(&bench, "battery drop");
    EXPECT_TRUE(simTakeDrop(bench.sim, SIM_LINK_BATTERY));
}

TEST(ChargerFaults, DisconnectForgetsHalfFramesAndUnsentReplies) {
    Bench bench;
    // One whole query and the start of another, with no transmit before the disconnect. If the
    // half frame survived, the later "?\r" would complete ":CURR?" and get an answer. The battery
    // part works the same way with "#0" and "2bf\n".
    simChargerReceive(bench.sim, bench.t, "OUTP:STAT?;\r:CURR");
    simChargerDisconnect(bench.sim);
    EXPECT_EQ(bench.charger("?\r"), "");
    simBatteryReceive(bench.sim, bench.t, "#01bf\n#0");
    simBatteryDisconnect(bench.sim);
    EXPECT_EQ(bench.battery("2bf\n"), "");
}

TEST(Inject, BadCommandsAreRefusedWithAMessage) {
    const char *bad[] = {"",
                         "bogus",
                         "pack",
                         "pack 01",
                         "pack 09 silent",  // no such pack
                         "pack zz silent",
                         "pack 01 silent -1",
                         "pack 01 silent x",
                         "pack 01 error Q",
                         "pack 01 error",
                         "pack 01 leak 2",
                         "pack 01 soc 2",
                         "pack 01 melt",
                         "pack 01 short 1 2",
                         "charger melt",
                         "charger silent x",
                         "battery melt"};
    Bench bench;
    for (const char *cmd : bad) {
        std::string message;
        // A refusal needs both the -1 and a non-empty text, since the text is what explains the
        // failure to the user.
        EXPECT_EQ(simInject(bench.sim, cmd, &message), -1) << cmd;
        EXPECT_FALSE(message.empty()) << cmd;
    }
    // "help" succeeds and returns its text through the same message argument that carries errors.
    std::string help;
    EXPECT_EQ(simInject(bench.sim, "help", &help), 0);
    EXPECT_NE(help.find("garbage"), std::string::npos);
}

TEST(Inject, SocMovesTheCellsAndKeepsTheirSpread) {
    Bench bench;
    SimPackView before = bench.pack(0);
    inject(&bench, "pack 01 soc 0.95");
    SimPackView after = bench.pack(0);
    EXPECT_NEAR(after.soc, 0.95, 1e-9);
    // The highest cell must rise by more than 0.2, and the spread must stay above zero: setting
    // the charge shifts the cells without levelling them.
    EXPECT_GT(after.max_cell, before.max_cell + 0.2);
    EXPECT_GT(after.max_cell - after.min_cell, 0.0);
}

class Watchdog : public ::testing::Test {
   protected:
    Watchdog() : bench(options()) {}
    // Static because it runs in the constructor's initialiser list, before bench exists.
    static SimOptions options() {
        SimOptions opt;
        opt.watchdog_s = 10;
        opt.time_scale = 60;  // the watchdog counts clock seconds, not physics seconds
        return opt;
    }
    Bench bench;
};

TEST_F(Watchdog, TripsWhenNotRefreshed) {
    bench.battery("#01bc\n", 0);
    bench.battery("#01we\n", 0);
    // The earlier frames wait 0 s, so pack 01 was last addressed at time 0. At 9.9 s it is still
    // charging, although 594 physics seconds have passed at scale 60.
    bench.battery("#02bf\n", 9.9);  // a frame to another pack does not refresh 01
    EXPECT_EQ(bench.pack(0).state, 'c');
    // Small steps carry the clock from 9.9 to 10.1 s, across the 10 s limit.
    bench.run(0.2, 0.05);
    SimPackView p = bench.pack(0);
    EXPECT_EQ(p.state, 'f');
    EXPECT_EQ(p.error, 'm');
    // Tripping also switches the watchdog off.
    EXPECT_FALSE(p.watchdog_on);
    EXPECT_EQ(bench.battery("#01q0\n")[7], 'm');
}

TEST_F(Watchdog, AnyFrameToThePackRefreshesIt) {
    bench.battery("#01bc\n", 0);
    bench.battery("#01we\n", 0);
    // Ten gaps of 8 s make 80 s, eight times the limit, yet no single gap reaches 10 s. Both kinds
    // of query count as a refresh.
    for (int i = 0; i < 10; i++) {
        bench.battery(i % 2 ? "#01q0\n" : "#01q1\n", 8);
    }
    EXPECT_EQ(bench.pack(0).state, 'c');
    EXPECT_EQ(bench.pack(0).error, '-');
}

TEST_F(Watchdog, DisabledWatchdogNeverTrips) {
    bench.battery("#01bd\n", 0);
    bench.battery("#01we\n", 0);
    bench.battery("#01wf\n", 0);
    // Three full timeouts pass without a frame to the pack, so a watchdog still armed after "wf"
    // would have tripped.
    bench.run(30);
    EXPECT_EQ(bench.pack(0).error, '-');
    EXPECT_EQ(bench.pack(0).state, 'd');
}

}  // namespace
