// Each injected fault does what it says, and the watchdog trips when it should.
#include <gtest/gtest.h>

#include <vector>

#include "bench.h"

namespace {

// ASSERT_EQ returns only from this helper, so after a refused command the calling test goes on and
// later checks fail too; the trace and the message printed here name the cause.
void inject(Bench *bench, const char *command) {
    std::string message;
    ASSERT_EQ(simInject(bench->sim, command, &message), 0) << command << ": " << message;
}

TEST(ReplyFaults, EachChangesTheReplyAsNamed) {
    struct {
        const char *fault;
        // A plain function pointer is enough because the lambdas below capture nothing; one that
        // captured a local would not convert.
        void (*check)(const std::string &reply);
    } cases[] = {
        {"pack 02 silent", [](const std::string &r) { EXPECT_EQ(r, ""); }},
        {"pack 02 short", [](const std::string &r) { EXPECT_EQ(r, "#02"); }},
        {"pack 02 nul",
         [](const std::string &r) {
             // The length 9 is passed because a constructor taking only the pointer would stop at
             // the first NUL. The literal is split since "\0" followed directly by "1" would be
             // read as the single octal escape \01. Six NULs stand where "#02bf " was, then come
             // "1\r\n".
             EXPECT_EQ(r, std::string("\0\0\0\0\0\0"
                                      "1\r\n",
                                      9));
         }},
        {"pack 02 long",
         [](const std::string &r) {
             // The line is stretched to 120 bytes but still ends properly: bytes 0 to 117 are
             // text, and substr(118) is the closing CR LF.
             EXPECT_EQ(r.size(), 120u);
             EXPECT_EQ(r.substr(0, 7), "#02bf 1");
             EXPECT_EQ(r.substr(118), "\r\n");
         }},
        {"pack 02 xoff",
         [](const std::string &r) {
             // The literal is split after \x13 because a hex escape takes in every hex digit that
             // follows, so the "1" would become part of it. The extra byte comes after the first
             // six, so the reply grows from 9 bytes to 10.
             EXPECT_EQ(r,
                       "#02bf \x13"
                       "1\r\n");
         }},
        {"pack 02 ctrlc",
         [](const std::string &r) {
             EXPECT_EQ(r,
                       "#02bf \x03"
                       "1\r\n");
         }},
        {"pack 02 wrongaddr", [](const std::string &r) { EXPECT_EQ(r, "#03bf 1\r\n"); }},
        {"pack 02 escape",  // only the version text carries the escapes
         [](const std::string &r) { EXPECT_EQ(r, "#02bf 1\r\n"); }},
        {"pack 02 garbage",
         [](const std::string &r) {
             // Garbage keeps the length of the true reply, 9 bytes, and must differ from it. It
             // holds no NUL, which sets it apart from the "nul" fault.
             EXPECT_EQ(r.size(), 9u);
             EXPECT_NE(r, "#02bf 1\r\n");
             EXPECT_EQ(r.find('\0'), std::string::npos);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // A new simulator for each case, since these faults are given without a count and would
        // otherwise still be active in the next one.
        Bench bench;
        inject(&bench, c.fault);
        c.check(bench.battery("#02bf\n", 3.0));
        EXPECT_EQ(bench.battery("#01bf\n"), "#01bf 1\r\n");  // other packs unaffected
    }
}

// With the default packs, 02 answers as 03. Here no second pack exists to lend its address, so the
// model has to come up with one that differs from FF. The count of 1 makes the second reply
// correct again.
TEST(ReplyFaults, WrongAddressOfALonePackNamesAnotherAddress) {
    SimOptions opt;
    opt.addresses = {0xFF};
    Bench bench(opt);
    inject(&bench, "pack FF wrongaddr 1");
    EXPECT_EQ(bench.battery("#FFbf\n"), "#01bf 1\r\n");
    EXPECT_EQ(bench.battery("#FFbf\n"), "#FFbf 1\r\n");
}

TEST(ReplyFaults, EscapeSequencesInTheVersionTextOnly) {
    Bench bench;
    inject(&bench, "pack 01 escape 1");
    // The count of 1 is used up by this version reply, so the same query below gets the plain
    // text. The literal needs no split: "[" is not a hex digit and ends each \x1b.
    EXPECT_EQ(bench.battery("#01z0\n"), "#01z0 chargesim \x1b[2J\x1b[31mpack fw 1.4 sn 10001\r\n");
    EXPECT_EQ(bench.battery("#01z0\n"), "#01z0 chargesim pack fw 1.4 sn 10001\r\n");
}

// Collects what a link sends byte by byte, at the due times the model announces.
struct Timed {
    // The two members run in parallel: times[i] is the clock time at which bytes[i] left.
    std::string bytes;
    std::vector<double> times;
};
// Jumps the clock from one announced due time to the next and transmits exactly then, until the
// next one lies beyond `until`. Bytes handed over in one call get the same time, so a reply that
// leaves whole shows gaps of 0 between its bytes. Only the chosen link is read.
Timed collectPaced(Bench *bench, bool charger, double until) {
    Timed got;
    for (double due; (due = simNextDue(bench->sim)) <= until;) {
        std::string out =
            charger ? simChargerTransmit(bench->sim, due) : simBatteryTransmit(bench->sim, due);
        for (char c : out) {
            got.bytes += c;
            got.times.push_back(due);
        }
        // Keeps the bench's clock level with the model's, so that a later bench.battery() or
        // bench.charger() does not go back in time.
        bench->t = due;
    }
    return got;
}

// At 9600 baud 8N1 a byte takes 10 bit times: the host must be told to send each byte on its
// own, 1.04 ms after the previous one, and a reply queued meanwhile must wait its turn.
TEST(ReplyFaults, SlowRepliesLeaveAByteAtATimeAtLineSpeed) {
    for (bool charger : {false, true}) {
        SCOPED_TRACE(charger ? "supply" : "pack");
        Bench bench;
        inject(&bench, charger ? "charger slow 1" : "pack 01 slow 1");
        double asked = bench.t;
        if (charger) {
            simChargerReceive(bench.sim, asked, ":CURR?\r");
        } else {
            simBatteryReceive(bench.sim, asked, "#01bf\n");
            // Arrives while the first reply is going out: its 9 bytes leave from 0.050 to about
            // 0.058, that is 8 gaps of 1.04 ms after the first byte.
            simBatteryReceive(bench.sim, asked + 0.052, "#02bf\n");  // answered mid-reply
        }
        Timed got = collectPaced(&bench, charger, asked + 1);
        std::string reply = charger ? "ISET 5.00\r\n" : "#01bf 1\r\n";
        // Must be an ASSERT: the loop below indexes got.times up to the reply's length and would
        // run past the end if bytes were missing.
        ASSERT_GE(got.bytes.size(), reply.size());
        EXPECT_EQ(got.bytes.substr(0, reply.size()), reply);
        // The pace starts after the usual answering delay of 50 ms; the fault stretches the reply
        // but does not put off its first byte.
        EXPECT_NEAR(got.times[0], asked + 0.05, 1e-9);
        for (size_t i = 1; i < reply.size(); i++) {
            EXPECT_NEAR(got.times[i] - got.times[i - 1], 10.0 / 9600, 1e-9) << "byte " << i;
        }
        if (!charger) {
            EXPECT_EQ(got.bytes.substr(reply.size()), "#02bf 1\r\n");  // after, not inside
        }
        // The fault was for one reply: the next leaves whole.
        std::string next = charger ? bench.charger(":CURR?\r") : bench.battery("#01bf\n");
        EXPECT_EQ(next, reply);
    }
}

TEST(ReplyFaults, FloodSendsKilobytesOfLinesUnaskedOnce) {
    for (const char *cmd : {"pack 02 flood", "charger flood"}) {
        SCOPED_TRACE(cmd);
        Bench bench;
        // The first letter tells the two commands apart: "charger flood" goes to the supply's
        // link, "pack 02 flood" to the bus.
        bool charger = cmd[0] == 'c';
        inject(&bench, cmd);
        // No request is sent in this test. Moving the clock by 10 ms and transmitting is enough to
        // bring the flood out.
        bench.t += 0.01;
        std::string out = charger ? simChargerTransmit(bench.sim, bench.t)
                                  : simBatteryTransmit(bench.sim, bench.t);
        EXPECT_GE(out.size(), 4096u);
        EXPECT_LT(out.size(), 8192u);
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
        if (!charger) {
            // A pack floods with whole q0 summaries of 60 bytes, CR LF included. Within the size
            // limits above that means 69 to 136 lines, and each must start on a multiple of 60.
            EXPECT_EQ(out.size() % 60, 0u);
            for (size_t at = 0; at < out.size(); at += 60) {
                ASSERT_EQ(out.substr(at, 6), "#02q0 ") << at;
            }
        } else {
            // The supply's flood strings together its ordinary replies: 7 bytes of voltage, 11 of
            // set current and 4 of output state make the 22 compared here.
            EXPECT_EQ(out.substr(0, 22), "35.50\r\nISET 5.00\r\nON\r\n");
        }
        // Five seconds later nothing more may come: the flood is one burst and does not repeat.
        bench.t += 5;
        EXPECT_EQ(charger ? simChargerTransmit(bench.sim, bench.t)
                          : simBatteryTransmit(bench.sim, bench.t),
                  "");
    }
}

// The supply is read for 1 s: a late supply reply comes after that, not 4 s later as a pack's.
TEST(ChargerFaults, LateReplyComesAfterTheRead) {
    Bench bench;
    inject(&bench, "charger late 1");
    // Nothing may come within 1.2 s of the question, and the reply must be there by 1.6 s, after
    // the next wait of 0.4 s.
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r", 1.2), "");
    // The empty text asks nothing; it only lets the helper move the clock and read the link.
    EXPECT_EQ(bench.charger("", 0.4), "ON\r\n");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r", 0.1), "ON\r\n");
}

TEST(ChargerFaults, XoffAndCtrlCInsideTheSupplyReply) {
    Bench bench;
    inject(&bench, "charger xoff 1");
    // The byte goes in after the first six, as in a pack's reply. The "." that follows is no hex
    // digit, so this literal needs no split.
    EXPECT_EQ(bench.charger(":CURR?\r"), "ISET 5\x13.00\r\n");
    inject(&bench, "charger ctrlc 1");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r"), "ON\x03\r\n");  // a short reply: before CR LF
    // Given without a count, "slow" would last for all replies; "ok" takes it back before any
    // reply was sent, so the next one leaves whole.
    inject(&bench, "charger slow");
    inject(&bench, "charger ok");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r"), "ON\r\n");
}

// The program waits 2 s, then reads for at most 1 s: a late reply must miss both.
TEST(ReplyFaults, LateReplyArrivesAfterTheWaitAndTheRead) {
    Bench bench;
    inject(&bench, "pack 02 late");
    // 3.1 s is just more than the 2 s wait and the 1 s read together. The reply then has to turn
    // up within the following second, complete and unchanged.
    EXPECT_EQ(bench.battery("#02bf\n", 3.1), "");
    EXPECT_EQ(bench.batteryAfter(1.0), "#02bf 1\r\n");
}

TEST(ReplyFaults, CountLimitsTheFaultToTheNextReplies) {
    Bench bench;
    inject(&bench, "pack 01 short 2");
    // A short reply is cut after the address and has no line end, so a reader waiting for CR LF
    // does not get one.
    EXPECT_EQ(bench.battery("#01bf\n"), "#01");
    EXPECT_EQ(bench.battery("#01bf\n"), "#01");
    EXPECT_EQ(bench.battery("#01bf\n"), "#01bf 1\r\n");
}

TEST(ReplyFaults, OkAndClearRestoreReplies) {
    Bench bench;
    // Checks how far each command reaches: "all" silences the three packs, "ok" gives back only
    // the pack it names, and "clear" gives back the rest. The answer to "!?" lists the packs that
    // reply.
    inject(&bench, "pack all silent");
    EXPECT_EQ(bench.battery("!?\r\n"), "");  // silent packs are not found
    inject(&bench, "pack 03 ok");
    EXPECT_EQ(bench.battery("!?\r\n"), "03\r\n");
    inject(&bench, "clear");
    EXPECT_EQ(bench.battery("!?\r\n"), "01 02 03\r\n");
}

TEST(ErrorFaults, EveryLetterShowsAndKeepsThePackOff) {
    for (char letter : std::string("VvICcTWHhm")) {
        SCOPED_TRACE(letter);
        Bench bench;
        // The pack is set charging first, so that the 'f' seen below comes from the error turning
        // it off and not from its idle state at the start.
        bench.battery("#01bc\n");
        std::string cmd = std::string("pack 01 error ") + letter;
        inject(&bench, cmd.c_str());
        std::string summary = bench.battery("#01q0\n");
        // An ASSERT, because the single characters read below need the full line. Byte 6 is the
        // state and byte 7 the error letter, as in "#01q0 f-".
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
    // "-" is the letter for no error. After it the charge command is accepted with 1, where a
    // standing T would give 0.
    inject(&bench, "pack 01 error -");
    EXPECT_EQ(bench.battery("#01bc\n"), "#01bc 1\r\n");
}

TEST(ErrorFaults, WaterLeakShowsInItsColumnAndAsError) {
    Bench bench;
    inject(&bench, "pack 03 leak");
    std::string r = bench.battery("#03q0\n");
    EXPECT_EQ(r[37], '1');
    EXPECT_EQ(r[7], 'W');
    // Taking the leak away resets both places, the column and the error letter; no separate "error
    // -" is needed.
    inject(&bench, "pack 03 leak 0");
    r = bench.battery("#03q0\n");
    EXPECT_EQ(r[37], '0');
    EXPECT_EQ(r[7], '-');
}

TEST(ChargerFaults, SilentSupplyAndDroppedConnections) {
    Bench bench;
    // With a count the fault ends by itself after one reply; without one, as further down, it
    // lasts until "ok".
    inject(&bench, "charger silent 1");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r"), "");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r"), "ON\r\n");
    inject(&bench, "charger silent");
    EXPECT_EQ(bench.charger("OUTP:STAT?;\r"), "");
    bench.charger(":CURR 2.00;\r");  // a silent supply still obeys
    inject(&bench, "charger ok");
    EXPECT_EQ(bench.charger(":CURR?\r"), "ISET 2.00\r\n");

    // Taking a drop also clears it, so the host acts on it once. The calls check in turn that none
    // is pending at the start, that the second take finds nothing, and that the bus does not see
    // the supply's drop.
    EXPECT_FALSE(simTakeDrop(bench.sim, SIM_LINK_CHARGER));
    inject(&bench, "charger drop");
    EXPECT_TRUE(simTakeDrop(bench.sim, SIM_LINK_CHARGER));
    EXPECT_FALSE(simTakeDrop(bench.sim, SIM_LINK_CHARGER));
    EXPECT_FALSE(simTakeDrop(bench.sim, SIM_LINK_BATTERY));
    inject(&bench, "battery drop");
    EXPECT_TRUE(simTakeDrop(bench.sim, SIM_LINK_BATTERY));
}

TEST(LinkFaults, EachRequestIsTakenByTheHostOnce) {
    struct {
        const char *command;
        SimLink_t link;
        SimLinkFaultKind_t kind;
        double seconds;
    } cases[] = {
        {"charger drop", SIM_LINK_CHARGER, SIM_LINK_DROP, 0},
        {"battery rst", SIM_LINK_BATTERY, SIM_LINK_RESET, 0},
        {"charger restart 5", SIM_LINK_CHARGER, SIM_LINK_RESTART, 5},
        {"battery restart 0.5", SIM_LINK_BATTERY, SIM_LINK_RESTART, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Bench bench;
        inject(&bench, c.command);
        SimLink_t other = c.link == SIM_LINK_CHARGER ? SIM_LINK_BATTERY : SIM_LINK_CHARGER;
        EXPECT_EQ(simTakeLinkFault(bench.sim, other).kind, SIM_LINK_NONE);
        // simTakeDrop stands first in the && so that it is called for every kind. For a reset or
        // restart it must return false and leave the request in place for simTakeLinkFault below.
        // For a drop the call itself takes the request, hence the early continue.
        EXPECT_FALSE(simTakeDrop(bench.sim, c.link) && c.kind != SIM_LINK_DROP);
        if (c.kind == SIM_LINK_DROP) {
            continue;  // simTakeDrop took it
        }
        SimLinkFault f = simTakeLinkFault(bench.sim, c.link);
        EXPECT_EQ(f.kind, c.kind);
        // Exact comparison works here because 0, 5 and 0.5 are represented exactly in binary.
        EXPECT_EQ(f.seconds, c.seconds);
        EXPECT_EQ(simTakeLinkFault(bench.sim, c.link).kind, SIM_LINK_NONE);
    }
}

TEST(ChargerFaults, DisconnectForgetsHalfFramesAndUnsentReplies) {
    Bench bench;
    // One whole query, whose reply is still queued, and the start of another. If either survived
    // the disconnect, the "?\r" below would bring out "ON" or complete ":CURR?" and return the set
    // current.
    simChargerReceive(bench.sim, bench.t, "OUTP:STAT?;\r:CURR");
    simChargerDisconnect(bench.sim);
    EXPECT_EQ(bench.charger("?\r"), "");
    // The same on the bus: "#0" followed by "2bf\n" would make a valid frame for pack 02 if the
    // half were kept.
    simBatteryReceive(bench.sim, bench.t, "#01bf\n#0");
    simBatteryDisconnect(bench.sim);
    EXPECT_EQ(bench.battery("2bf\n"), "");
}

// Equipment that is gone or disobedient, as a console meets it: each scenario drives the model
// through its links and checks what is answered and what is done.
TEST(GoneAndIgnoring, EquipmentThatIsGoneOrDisobeys) {
    struct {
        const char *name;
        void (*run)(Bench *bench);
    } cases[] = {
        {"ignore acknowledges N state commands, keeps the state, then obeys",
         [](Bench *bench) {
             // The count covers state commands: the first two get the normal " 1" reply but leave
             // the state at 'f', the third is carried out. The reply alone therefore does not show
             // whether a pack obeyed.
             inject(bench, "pack 01 ignore 2");
             struct {
                 const char *frame;
                 char state;
             } steps[] = {{"#01bc\n", 'f'}, {"#01bd\n", 'f'}, {"#01bc\n", 'c'}};
             for (const auto &step : steps) {
                 // The first five characters are the frame without its line feed: "#01bc\n" gives
                 // "#01bc 1\r\n".
                 std::string reply = std::string(step.frame, 5) + " 1\r\n";
                 EXPECT_EQ(bench->battery(step.frame), reply);
                 EXPECT_EQ(bench->pack(0).state, step.state) << step.frame;
             }
             EXPECT_EQ(bench->battery("#02bd\n"), "#02bd 1\r\n");  // other packs obey
             EXPECT_EQ(bench->pack(1).state, 'd');
         }},
        {"a charging pack that ignores bf goes on charging until ok or clear",
         [](Bench *bench) {
             bench->battery("#01bc\n");
             bench->battery("#02bc\n");
             inject(bench, "pack all ignore");
             EXPECT_EQ(bench->battery("#01bf\n"), "#01bf 1\r\n");
             bench->run(30);
             EXPECT_EQ(bench->battery("#01q0\n")[6], 'c');
             // Charging current is negative. The limit of -0.1 shows that current really flows,
             // not just that the state letter stayed.
             EXPECT_LT(bench->pack(0).pack_i, -0.1);
             inject(bench, "pack 01 ok");
             bench->battery("#01bf\n");
             EXPECT_EQ(bench->pack(0).state, 'f');
             EXPECT_EQ(bench->battery("#02bf\n"), "#02bf 1\r\n");
             EXPECT_EQ(bench->pack(1).state, 'c');
             inject(bench, "clear");
             bench->battery("#02bf\n");
             EXPECT_EQ(bench->pack(1).state, 'f');
         }},
        {"battery gone S drops frames and queued replies, then comes back by itself",
         [](Bench *bench) {
             simBatteryReceive(bench->sim, bench->t, "#01q0\n");  // answered 50 ms later
             inject(bench, "battery gone 10");                    // at clock 0, until 10
             EXPECT_EQ(bench->batteryAfter(0.5), "");
             EXPECT_EQ(bench->battery("!?\r\n"), "");
             EXPECT_EQ(bench->charger(":CURR?\r"), "ISET 5.00\r\n");  // the supply still answers
             // Sets the clock directly to 0.1 s before the end. The helper reads at 10.4, when the
             // bus is back, yet the frame stays lost: what counts is when it was sent. The same
             // command sent at 10.4 is obeyed.
             bench->t = 9.9;
             EXPECT_EQ(bench->battery("#02bc\n"), "");  // sent just before the end, at 9.9
             EXPECT_EQ(bench->pack(1).state, 'f');
             EXPECT_EQ(bench->battery("#02bc\n"), "#02bc 1\r\n");
             EXPECT_EQ(bench->pack(1).state, 'c');
             EXPECT_EQ(bench->battery("!?\r\n"), "01 02 03\r\n");
         }},
        {"a reply on its way is lost, even when the bus is back before it is read",
         [](Bench *bench) {
             // The reply would be due at 0.05, inside the 0.2 s of absence. It must be discarded
             // and not held back, so the read at 0.5 finds nothing although the bus has returned.
             simBatteryReceive(bench->sim, bench->t, "#01q0\n");
             inject(bench, "battery gone 0.2");
             EXPECT_EQ(bench->batteryAfter(0.5), "");
             EXPECT_EQ(bench->battery("#01bf\n"), "#01bf 1\r\n");
         }},
        {"battery gone lasts until back, not clear, and loses the frame half heard",
         [](Bench *bench) {
             // Switches on the pack's unasked summaries, so the silence over the next 100 s also
             // shows that streaming is lost. "s0" ends it later, so that the last replies can be
             // compared exactly.
             bench->battery("#01s1\n");
             inject(bench, "battery gone");
             EXPECT_EQ(bench->batteryAfter(100), "");  // nor the streamed summaries
             // "clear" ends reply faults but not an absence; only "back", or the end of a given
             // time, does that.
             inject(bench, "clear");
             EXPECT_EQ(bench->battery("#01q0\n"), "");
             inject(bench, "battery back");
             EXPECT_EQ(bench->battery("#01s0\n"), "#01s0 1\r\n");
             simBatteryReceive(bench->sim, bench->t, "#02b");
             inject(bench, "battery gone");
             inject(bench, "battery back");
             // Joined to the "#02b" from before, "c\n" would set pack 02 charging. The half was
             // lost, so the rest is ignored, and the whole frame after it is still heard.
             EXPECT_EQ(bench->battery("c\n#01bd\n"), "#01bd 1\r\n");
             EXPECT_EQ(bench->pack(1).state, 'f');
         }},
        {"charger gone neither obeys nor answers; its output stays; back restores both",
         [](Bench *bench) {
             // A charging pack draws current from the supply, so that iout can show below whether
             // the output really stayed on.
             bench->battery("#01bc\n");
             bench->run(2);
             SimChargerView before = simCharger(bench->sim);
             inject(bench, "charger gone");
             EXPECT_EQ(bench->charger(":CURR 3.00;\r"), "");
             EXPECT_EQ(bench->charger(":CURR?\r"), "");
             EXPECT_EQ(bench->charger("OUTP:STAT OFF;\r", 30), "");
             SimChargerView during = simCharger(bench->sim);
             // Read from the model, since the link does not answer: the set current is still 5.0
             // and the output on, so neither command was carried out. The measured current may
             // drift by 0.5 because the pack goes on charging meanwhile.
             EXPECT_EQ(during.iset, 5.0);
             EXPECT_TRUE(during.output_on);
             EXPECT_NEAR(during.iout, before.iout, 0.5);
             EXPECT_GT(during.iout, 2.0);
             EXPECT_EQ(bench->battery("#01bc\n"), "#01bc 1\r\n");  // the bus still answers
             inject(bench, "clear");
             EXPECT_EQ(bench->charger(":CURR?\r"), "");
             inject(bench, "charger back");
             EXPECT_EQ(bench->charger(":CURR 3.00;\r"), "");
             EXPECT_EQ(bench->charger(":CURR?\r"), "ISET 3.00\r\n");
         }},
        {"charger gone S comes back by itself",
         [](Bench *bench) {
             inject(bench, "charger gone 2");
             EXPECT_EQ(bench->charger(":CURR?\r", 1.4), "");  // asked at 0
             EXPECT_EQ(bench->charger(":CURR?\r"), "");       // asked at 1.4
             // Exactly the end of the absence, which began at clock 0 and lasts 2 s: a query sent
             // at that very moment is already answered.
             bench->t = 2;
             EXPECT_EQ(bench->charger(":CURR?\r"), "ISET 5.00\r\n");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        c.run(&bench);
    }
}

TEST(Inject, BadCommandsAreRefusedWithAMessage) {
    // Besides unknown names, the list covers missing, surplus, negative and non-numeric arguments,
    // and faults given to equipment that does not have them. "nan" needs its own entry because
    // every ordering comparison with it is false, so a check like "x < 0" alone lets it through.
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
                         "pack 01 flood 3",
                         "charger melt",
                         "charger silent x",
                         "charger wrongaddr",  // the supply has no address
                         "charger restart",
                         "charger restart -1",
                         "charger restart soon",
                         "battery rst 3",
                         "battery slow",
                         "battery melt",
                         "pack 01 ignore x",
                         "pack 01 ignore -2",
                         "battery gone -1",
                         "battery gone soon",
                         "battery gone nan",
                         "charger gone 86401",
                         "charger gone inf",
                         "charger back 3",
                         "battery gone 1 2",
                         "pack 01 reads cell9 1",
                         "pack 01 reads cell1",
                         "pack 01 reads volts x",
                         "pack 01 reads soc 1",
                         "pack 01 twin 01",  // itself
                         "pack 01 twin 09",  // no such pack
                         "pack 01 state x",
                         "charger reset 1",
                         "charger ishunt -1"};
    Bench bench;
    for (const char *cmd : bad) {
        std::string message;
        EXPECT_EQ(simInject(bench.sim, cmd, &message), -1) << cmd;
        EXPECT_FALSE(message.empty()) << cmd;
    }
    std::string help;
    // "help" uses the same message string for its text but returns 0, so a filled message does not
    // by itself mean failure.
    EXPECT_EQ(simInject(bench.sim, "help", &help), 0);
    EXPECT_NE(help.find("garbage"), std::string::npos);
}

// A relay rewriting readings: the reply that carries each rewritten reading shows the value
// given, the summary's extremes follow the rewritten cells and temperatures, and the rest is the
// pack's own; "ok" gives its own readings back.
TEST(ReadingFaults, RewrittenReadingsShowInEveryReplyThatCarriesThem) {
    Bench bench;
    // Both readings are taken before any fault is set, as the reference for pack 02's untouched
    // cells and for the whole of pack 01.
    const std::string cells = bench.battery("#02q1\n");
    const std::string others = bench.battery("#01q1\n");
    inject(&bench, "pack 02 reads cell3 9.99");
    inject(&bench, "pack 02 reads temp5 -273");
    inject(&bench, "pack 02 reads volts 0");
    inject(&bench, "pack 02 reads current 25");
    // After the 6 bytes of "#02q1 " each cell takes 5, so the third starts at 6 + 2 * 5 = 16. The
    // text before 16 and from 21 on must be unchanged.
    const std::string rewritten = bench.battery("#02q1\n");
    EXPECT_EQ(rewritten.substr(0, 16), cells.substr(0, 16));
    EXPECT_EQ(rewritten.substr(16, 5), "9.99 ");
    EXPECT_EQ(rewritten.substr(21), cells.substr(21));
    EXPECT_EQ(bench.battery("#02q2\n").substr(30, 6), " -273 ");
    const std::string summary = bench.battery("#02q0\n");
    EXPECT_EQ(summary.substr(9, 12), " 0.00 25.00 ");
    // Nobody rewrote the maximum itself; it is worked out from the rewritten cell 3.
    EXPECT_EQ(summary.substr(32, 5), "9.99 ");    // max_volt
    EXPECT_EQ(bench.battery("#01q1\n"), others);  // pack 01 its own
    inject(&bench, "pack 02 ok");
    EXPECT_EQ(bench.battery("#02q1\n"), cells);
}

// Two packs at one address: each query is answered by the other pack first, under this
// address, then by this pack; commands other than the queries are answered once.
TEST(ReadingFaults, TwinAnswersEveryQueryFirst) {
    SimOptions opt;
    opt.addresses = {1, 4};
    Bench bench(opt);
    // Gives pack 04 another charge than pack 01, so that the two replies differ and their order
    // can be seen.
    inject(&bench, "pack 04 soc 0.9");
    const std::string own = bench.battery("#01q1\n");
    const std::string other = bench.battery("#04q1\n");
    inject(&bench, "pack 01 twin 04");
    // substr(3) cuts off "#04", so the other pack's values are expected under "#01", followed
    // directly by pack 01's own reply.
    EXPECT_EQ(bench.battery("#01q1\n"), "#01" + other.substr(3) + own);
    EXPECT_EQ(bench.battery("#01bf\n"), "#01bf 1\r\n");
}

// A pack that changes its state by itself charges from the bus like one commanded; a supply
// reset loses its set points and leaves its output on; a broken shunt misreads the current.
TEST(ReadingFaults, PackStateBySelfSupplyResetAndShunt) {
    Bench bench;
    bench.charger(":VOLT 35.5V\r");
    bench.charger(":CURR 6.0;\r");
    bench.charger("OUTP:STAT ON;\r");
    inject(&bench, "pack 03 state c");
    // The frame is a query, not a command; its 2 s wait gives the current time to build up. The
    // state 'c' seen next therefore comes from the injected change alone.
    bench.battery("#03q0\n", 2.0);
    EXPECT_EQ(0u, bench.battery("#03q0\n").find("#03q0 c- "));
    EXPECT_GT(simCharger(bench.sim).iout, 1.5);  // the hotel load and the pack
    inject(&bench, "charger ishunt 30");
    // The supply reports the injected 30.00 whatever it really delivers.
    EXPECT_EQ(bench.charger("MEAS:CURR?\r"), "30.00\r\n");
    inject(&bench, "charger reset");
    const SimChargerView c = simCharger(bench.sim);
    EXPECT_EQ(0.0, c.vset);
    EXPECT_EQ(0.0, c.iset);
    EXPECT_TRUE(c.output_on);
    EXPECT_EQ(0.0, c.vout);
}

TEST(Inject, SocMovesTheCellsAndKeepsTheirSpread) {
    Bench bench;
    SimPackView before = bench.pack(0);
    inject(&bench, "pack 01 soc 0.95");
    SimPackView after = bench.pack(0);
    // The charge is a fraction from 0 to 1. The cells must rise with it by more than 0.2, and the
    // highest must still differ from the lowest, so they are shifted and not all set to one value.
    EXPECT_NEAR(after.soc, 0.95, 1e-9);
    EXPECT_GT(after.max_cell, before.max_cell + 0.2);
    EXPECT_GT(after.max_cell - after.min_cell, 0.0);
}

class Watchdog : public ::testing::Test {
   protected:
    // options() is static because it is called while the fixture is still being built, before
    // bench exists. GoogleTest makes a new fixture for each test, so no watchdog state carries
    // over.
    Watchdog() : bench(options()) {}
    static SimOptions options() {
        SimOptions opt;
        opt.watchdog_s = 10;
        // If the 10 s were counted in physics time, the watchdog would trip after 10 / 60, about
        // 0.17 s of clock time, and the tests below would fail.
        opt.time_scale = 60;  // the watchdog counts clock seconds, not physics seconds
        return opt;
    }
    Bench bench;
};

TEST_F(Watchdog, TripsWhenNotRefreshed) {
    // A wait of 0 keeps the clock still, so the last frame to pack 01 is heard at 0 and the limit
    // falls at 10.
    bench.battery("#01bc\n", 0);
    bench.battery("#01we\n", 0);
    bench.battery("#02bf\n", 9.9);  // a frame to another pack does not refresh 01
    EXPECT_EQ(bench.pack(0).state, 'c');
    // Goes from 9.9 to 10.1 in steps of 0.05, just past the limit. run() only polls the links and
    // sends no frame, so it refreshes nothing.
    bench.run(0.2, 0.05);
    SimPackView p = bench.pack(0);
    EXPECT_EQ(p.state, 'f');
    EXPECT_EQ(p.error, 'm');
    EXPECT_FALSE(p.watchdog_on);
    // Asking for the summary does not clear the error; commanding a state does.
    EXPECT_EQ(bench.battery("#01q0\n")[7], 'm');
}

TEST_F(Watchdog, AnyFrameToThePackRefreshesIt) {
    bench.battery("#01bc\n", 0);
    bench.battery("#01we\n", 0);
    for (int i = 0; i < 10; i++) {
        // Ten queries 8 s apart cover 80 s, far beyond the limit of 10, but no single gap reaches
        // it. Plain queries are used to show that a refresh needs no state command.
        bench.battery(i % 2 ? "#01q0\n" : "#01q1\n", 8);
    }
    EXPECT_EQ(bench.pack(0).state, 'c');
    EXPECT_EQ(bench.pack(0).error, '-');
}

// The packs go on while nobody can reach them: the watchdog sees no frame and trips, a pack
// without one keeps charging.
TEST_F(Watchdog, RunsOnWhileTheBusIsGone) {
    bench.battery("#01bc\n", 0);
    bench.battery("#01we\n", 0);
    bench.battery("#02bc\n", 0);
    double soc = bench.pack(1).soc;
    std::string message;
    // Checked in the test body rather than through inject(), so a refused command ends the test
    // here.
    ASSERT_EQ(simInject(bench.sim, "battery gone 60", &message), 0) << message;
    for (int i = 0; i < 10; i++) {
        // Ten waits of 1.5 s bring the clock to 15, past the watchdog's 10 but well within the 60
        // s of absence. At a scale of 60 that is 900 s of charging for pack 02, enough to raise
        // its charge by more than 0.01.
        bench.battery("#01q0\n", 1.5);  // lost: no refresh
    }
    EXPECT_EQ(bench.pack(0).state, 'f');
    EXPECT_EQ(bench.pack(0).error, 'm');
    EXPECT_EQ(bench.pack(1).state, 'c');
    EXPECT_GT(bench.pack(1).soc, soc + 0.01);
}

TEST_F(Watchdog, DisabledWatchdogNeverTrips) {
    bench.battery("#01bd\n", 0);
    bench.battery("#01we\n", 0);
    bench.battery("#01wf\n", 0);
    // Three times the limit without any frame to the pack. The state stays 'd', so neither the
    // error nor the switching off took place.
    bench.run(30);
    EXPECT_EQ(bench.pack(0).error, '-');
    EXPECT_EQ(bench.pack(0).state, 'd');
}

}  // namespace
