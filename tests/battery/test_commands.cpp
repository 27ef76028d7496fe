// Battery commands against a scripted pack on a real descriptor, in virtual time: the frames, the
// refused arguments, the status replies, the retries and the failures of the transaction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "link_test_util.h"
#include "smart_battery.h"
#include "util.h"

namespace {

using Call = std::function<int(int port)>;

// A reply long enough for every command's receive error threshold but the version's and the
// summary's, whose layout the telemetry tests cover.
const std::string kAck = "#00ok 1\r\n";

// A row of the two frame tables. The second table, of refused arguments, leaves the frame empty
// and its loop doesn't read it, since there the result and the report are what count.
struct FrameCase {
    const char *what;
    Call call;
    std::string frame;
};

// Checks the exact bytes of a command, newline included. The whole list of frames is compared, so
// a second attempt fails a case just as a wrong byte does. The results of the calls are left aside
// because kAck is no meaningful answer to several of them. The version and the summary take it as
// a short reply, which ends the command without a retry, so they send one frame too.
TEST(BattFrames, EachCommandSendsItsFrame) {
    double energy = 0;
    int mode = 0;
    char ver[64];
    BattSummary_t sum{};
    BattVolts_t cells{};
    BattTemps_t temps{};
    const double kLargest = std::numeric_limits<double>::max();
    // The text is a minus sign, 309 digits, the point and six zeros. The frame carries two
    // decimals, so its case cuts the last four characters: 313 are left, which with the six before
    // them and the newline make a frame of 320.
    const std::string largest = std::to_string(-kLargest);  // 309 digits and six decimals
    // The pack number goes out as two upper-case hex digits (0x2A as "2A", 255 as "FF") and the
    // energy with two rounded decimals (-3.456 as "-3.46"). Lambdas that fill an output capture it
    // by reference, so those variables must outlive the table.
    const FrameCase cases[] = {
        {"address 00 to 00", [](int p) { return battSetAddress(p, 0, 0); }, "#00?8 00\n"},
        {"address 12 to 34", [](int p) { return battSetAddress(p, 0x12, 0x34); }, "#12?8 34\n"},
        {"address FF to FF", [](int p) { return battSetAddress(p, 255, 255); }, "#FF?8 FF\n"},
        {"state off", [](int p) { return battSetState(p, 0, BATT_STATE_OFF); }, "#00bf\n"},
        {"state discharge", [](int p) { return battSetState(p, 1, BATT_STATE_DISCHARGE); },
         "#01bd\n"},
        {"state charge", [](int p) { return battSetState(p, 0x2A, BATT_STATE_CHARGE); }, "#2Abc\n"},
        {"state balance", [](int p) { return battSetState(p, 255, BATT_STATE_BALANCE); },
         "#FFbb\n"},
        {"get energy", [&](int p) { return battGetEnergy(p, 5, &energy); }, "#05e0\n"},
        {"set energy", [](int p) { return battSetEnergy(p, 1, 12.5); }, "#01e8 12.50\n"},
        {"set energy zero", [](int p) { return battSetEnergy(p, 0, 0.0); }, "#00e8 0.00\n"},
        {"set energy rounds", [](int p) { return battSetEnergy(p, 0xFF, 123456.789); },
         "#FFe8 123456.79\n"},
        {"set energy negative", [](int p) { return battSetEnergy(p, 0xB0, -3.456); },
         "#B0e8 -3.46\n"},
        {"set energy longest frame", [=](int p) { return battSetEnergy(p, 0xFF, -kLargest); },
         "#FFe8 " + largest.substr(0, largest.size() - 4) + "\n"},
        {"streaming off", [](int p) { return battSetStreaming(p, 0x10, 0); }, "#10s0\n"},
        {"streaming on", [](int p) { return battSetStreaming(p, 0x10, 1); }, "#10s1\n"},
        {"slave", [](int p) { return battSetMaster(p, 0x20, BATT_MODE_SLAVE); }, "#20m0\n"},
        {"master", [](int p) { return battSetMaster(p, 0x20, BATT_MODE_MASTER); }, "#20m1\n"},
        {"get master", [&](int p) { return battGetMaster(p, 0x20, &mode); }, "#20m2\n"},
        {"watchdog off", [](int p) { return battSetWatchdog(p, 7, BATT_WD_DISABLE); }, "#07wf\n"},
        {"watchdog on", [](int p) { return battSetWatchdog(p, 7, BATT_WD_ENABLE); }, "#07we\n"},
        {"version", [&](int p) { return battGetVersion(p, 0x0A, ver, sizeof ver); }, "#0Az0\n"},
        {"crash", [](int p) { return battCrash(p, 0x0B); }, "#0Bp3\n"},
        {"summary", [&](int p) { return battQuerySummary(p, 0x0C, &sum); }, "#0Cq0\n"},
        {"cell volts", [&](int p) { return battQueryCellVolts(p, 0x0C, &cells); }, "#0Cq1\n"},
        {"temps", [&](int p) { return battQueryTemps(p, 0x0C, &temps); }, "#0Cq2\n"},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case keeps its frame list to this one command, so the comparison
        // below needs no clearing.
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {kAck};
        CaptureStd cap;
        c.call(dev.port());
        cap.err();
        EXPECT_EQ(dev.frames, std::vector<std::string>{c.frame});
    }
}

// A refused argument must give -2 and one assertion report, put nothing on the line and leave the
// outputs alone. The values just past either end of a range are tried (-1 and 256 for a pack
// number, -1 and 2 for a switch), besides null outputs and energies that are not finite.
TEST(BattFrames, RefusedArgumentsSendNothing) {
    // Outputs start from values that no command here would store, so the checks at the end can
    // tell an untouched output from one that was cleared.
    const double kSentinel = 99.5;
    double energy = kSentinel;
    int mode = 77;
    BattSummary_t sum{};
    sum.pack_V = kSentinel;
    BattVolts_t cells{};
    BattTemps_t temps{};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const FrameCase cases[] = {
        {"address batt -1", [](int p) { return battSetAddress(p, -1, 1); }, ""},
        {"address batt 256", [](int p) { return battSetAddress(p, 256, 1); }, ""},
        {"new address -1", [](int p) { return battSetAddress(p, 1, -1); }, ""},
        {"new address 256", [](int p) { return battSetAddress(p, 1, 256); }, ""},
        {"state unknown", [](int p) { return battSetState(p, 1, BATT_STATE_UNKNOWN); }, ""},
        {"state -1", [](int p) { return battSetState(p, 1, static_cast<BattState_t>(-1)); }, ""},
        {"state batt 256", [](int p) { return battSetState(p, 256, BATT_STATE_OFF); }, ""},
        {"get energy batt -1", [&](int p) { return battGetEnergy(p, -1, &energy); }, ""},
        {"get energy no output", [](int p) { return battGetEnergy(p, 1, nullptr); }, ""},
        {"set energy batt 256", [](int p) { return battSetEnergy(p, 256, 1.0); }, ""},
        {"set energy NaN", [=](int p) { return battSetEnergy(p, 1, nan); }, ""},
        {"set energy infinity", [=](int p) { return battSetEnergy(p, 1, -inf); }, ""},
        {"streaming 2", [](int p) { return battSetStreaming(p, 1, 2); }, ""},
        {"streaming -1", [](int p) { return battSetStreaming(p, 1, -1); }, ""},
        {"streaming batt -1", [](int p) { return battSetStreaming(p, -1, 1); }, ""},
        {"master 2", [](int p) { return battSetMaster(p, 1, BATT_MODE_UNKNOWN); }, ""},
        {"master batt 256", [](int p) { return battSetMaster(p, 256, 0); }, ""},
        {"get master batt 256", [&](int p) { return battGetMaster(p, 256, &mode); }, ""},
        {"get master no output", [](int p) { return battGetMaster(p, 1, nullptr); }, ""},
        {"watchdog 2", [](int p) { return battSetWatchdog(p, 1, 2); }, ""},
        {"watchdog -1", [](int p) { return battSetWatchdog(p, 1, -1); }, ""},
        {"version length 0",
         [](int p) {
             // The buffer is real and the pack number valid, which leaves the zero length as the
             // one reason to refuse.
             char v[4] = "abc";
             return battGetVersion(p, 1, v, 0);
         },
         ""},
        {"version no buffer", [](int p) { return battGetVersion(p, 1, nullptr, 8); }, ""},
        {"crash batt -1", [](int p) { return battCrash(p, -1); }, ""},
        {"summary batt 256", [&](int p) { return battQuerySummary(p, 256, &sum); }, ""},
        {"summary no record", [](int p) { return battQuerySummary(p, 1, nullptr); }, ""},
        {"cells batt -1", [&](int p) { return battQueryCellVolts(p, -1, &cells); }, ""},
        {"temps batt 256", [&](int p) { return battQueryTemps(p, 256, &temps); }, ""},
        {"sync no roster", [](int p) { return battSync(p, nullptr); }, ""},
    };
    // One device serves the whole table: a frame sent by any case stays in its list until the
    // check after the loop.
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStd cap;
        EXPECT_EQ(c.call(dev.port()), -2);
        // The whole captured text has to match, so a second report or a trace line beside the
        // assertion fails the case as well.
        EXPECT_TRUE(isOnlyAssertion(cap.err())) << cap.err();
    }
    msleep(100);  // lets the device collect anything that was sent
    EXPECT_TRUE(dev.frames.empty());
    EXPECT_EQ(energy, kSentinel);
    EXPECT_EQ(mode, 77);
    EXPECT_EQ(sum.pack_V, kSentinel);
}

// The one output that a refusal does change: with a valid buffer and a pack number out of range,
// the text is emptied before the command gives up. A caller that prints the buffer without looking
// at the result then shows nothing, not the old text.
TEST(BattFrames, RefusedVersionStillEmptiesTheBuffer) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    char ver[8] = "old";
    CaptureStd cap;
    EXPECT_EQ(battGetVersion(dev.port(), 300, ver, sizeof ver), -2);
    EXPECT_STREQ(ver, "");
}

// The six set commands and the base their status character is read against.
struct SetCommand {
    // Also the name the command gives itself in its receive error, from which the tests build the
    // expected report.
    const char *name;
    Call call;
    int base;                  // '1' or '0'
    std::string rejected_arg;  // how the receive error shows the argument
};

// All rows address pack 0x2A, so a single set of "#2A" replies suits each of them. In the receive
// error the address command shows its argument in decimal (0x34 as 52) and the state command as
// the number of the state; the other four show dots.
std::vector<SetCommand> setCommands() {
    return {
        {"battSetAddress", [](int p) { return battSetAddress(p, 0x2A, 0x34); }, '1', "52"},
        {"battSetState", [](int p) { return battSetState(p, 0x2A, BATT_STATE_CHARGE); }, '1', "2"},
        {"battSetEnergy", [](int p) { return battSetEnergy(p, 0x2A, 12.5); }, '0', "..."},
        {"battSetStreaming", [](int p) { return battSetStreaming(p, 0x2A, 1); }, '0', "..."},
        {"battSetMaster", [](int p) { return battSetMaster(p, 0x2A, 1); }, '0', "..."},
        {"battSetWatchdog", [](int p) { return battSetWatchdog(p, 0x2A, BATT_WD_ENABLE); }, '0',
         "..."},
    };
}

// The status is the character at position six, counting from zero, and the result is that
// character minus the command's base. A reply that ends before that position is reported once and
// gives a NUL status; it is not retried, because something did arrive.
TEST(BattTransaction, StatusCharacterGivesTheResult) {
    struct Reply {
        std::string text;
        int status;          // the character the result is computed from
        int frames;          // attempts made
        bool receive_error;  // the reply was short
    };
    // "ok" is the code of no command, so these lines are accepted as the answer to any of the six
    // and one table does for all.
    const Reply replies[] = {
        {"#2Aok 1\r\n", '1', 1, false},
        {"#2Aok 0\r\n", '0', 1, false},
        {"#2Aok 1", '1', 1, false},  // seven characters: the status is the last
        {"#2A", 0, 1, true},         // short: one error, no retry, NUL status
        {"#2Aok ", 0, 1, true},      // six characters: still no status
    };
    for (const SetCommand &cmd : setCommands()) {
        for (const Reply &r : replies) {
            SCOPED_TRACE(std::string(cmd.name) + " <- \"" + r.text + "\"");
            ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
            dev.replies = {r.text};
            CaptureStd cap;
            // For '1' the address and state commands give 49 - 49 = 0 and the other four 49 - 48 =
            // 1; for '0' they give -1 and 0. The NUL of a short reply gives -49 or -48, which no
            // '0' or '1' can give.
            EXPECT_EQ(cmd.call(dev.port()), r.status - cmd.base);
            EXPECT_EQ(static_cast<int>(dev.frames.size()), r.frames);
            const std::vector<std::string> reports = linkReports(cap.err());
            if (r.receive_error) {
                // The report writes the pack number in lower-case hex, unlike the frame, then the
                // count and the raw text received, as in: recvStr returned 3 "#2A". The port is a
                // descriptor number that differs from run to run, so it is filled in here.
                const std::string expected =
                    "err: " + std::string(cmd.name) + "(" + std::to_string(dev.port()) +
                    ", 0x2a, " + cmd.rejected_arg + "): recvStr returned " +
                    std::to_string(r.text.size()) + " \"" + r.text + "\"\n";
                EXPECT_EQ(reports, std::vector<std::string>{expected});
            } else {
                EXPECT_TRUE(reports.empty()) << cap.err();
            }
        }
    }
}

// With no reply scripted the device stays silent. The command sends the same frame three times,
// reports each empty receive, and then computes its result from a NUL status as it does after a
// short reply: -49 or -48.
TEST(BattTransaction, SilentPackGetsThreeAttemptsThenTheEmptyText) {
    for (const SetCommand &cmd : setCommands()) {
        SCOPED_TRACE(cmd.name);
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        CaptureStd cap;
        EXPECT_EQ(cmd.call(dev.port()), '\0' - cmd.base);
        // Must be an ASSERT: the next lines index three frames and would read past the end of a
        // shorter list.
        ASSERT_EQ(dev.frames.size(), 3u);
        EXPECT_EQ(dev.frames[0], dev.frames[1]);
        EXPECT_EQ(dev.frames[1], dev.frames[2]);
        // Each attempt waits at least two seconds for its reply, the last one included, so the
        // command takes six in all. The time is virtual.
        EXPECT_GE(dev.elapsedMs(), 3 * 2000);
        const std::string expected = "err: " + std::string(cmd.name) + "(" +
                                     std::to_string(dev.port()) + ", 0x2a, " + cmd.rejected_arg +
                                     "): recvStr returned 0 \"\"\n";
        EXPECT_EQ(linkReports(cap.err()), std::vector<std::string>(3, expected));
    }
}

// Silence is not handled like a refusal: the outputs are overwritten with what an empty text
// gives. The energy becomes 0.0 with result 0, the version becomes empty, and the mode is NUL
// minus '0', or -48, returned as the result too.
TEST(BattTransaction, SilentPackLeavesGetCommandsTheirEmptyValues) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    CaptureStd cap;
    double energy = 5.0;
    EXPECT_EQ(battGetEnergy(dev.port(), 1, &energy), 0);
    EXPECT_EQ(energy, 0.0);
    int mode = 5;
    EXPECT_EQ(battGetMaster(dev.port(), 1, &mode), -48);
    EXPECT_EQ(mode, -48);
    char ver[16] = "stale";
    EXPECT_EQ(battGetVersion(dev.port(), 1, ver, sizeof ver), 0);
    EXPECT_STREQ(ver, "");
    // Three commands of three attempts each.
    EXPECT_EQ(dev.frames.size(), 9u);
}

// An empty optional makes the device silent for one attempt. The third attempt is answered, so the
// fourth reply stays unused and the two silent attempts leave one report each.
TEST(BattTransaction, RetriesOnlyAfterAnEmptyReceive) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    dev.replies = {std::nullopt, std::nullopt, "#05ok 1\r\n", "never read"};
    CaptureStd cap;
    EXPECT_EQ(battSetState(dev.port(), 5, BATT_STATE_OFF), 0);
    EXPECT_EQ(dev.frames.size(), 3u);
    EXPECT_EQ(linkReports(cap.err()).size(), 2u);
}

TEST(BattTransaction, StaleInputIsDiscardedBeforeSending) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    // The first reply answers the state command and the second the sync. Both differ from the
    // leftovers written ahead of them, so the results tell which text was read.
    dev.replies = {"#05ok 0\r\n", "02 03\r\n"};
    const std::string stale = "#05ok 1\r\n01 ";  // late answers to earlier commands
    // Written from the pack's end before any command is sent, so it already waits on the line when
    // the command starts. The write is checked in full, as a partial one would weaken the test.
    ASSERT_EQ(write(dev.farFd(), stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    CaptureStd cap;
    // The fresh '0' gives 48 - 49 = -1. Had the leftover line been taken as the answer, its '1'
    // would have given 0.
    EXPECT_EQ(battSetState(dev.port(), 5, BATT_STATE_OFF), -1);

    // The first command used up the leftovers, so they are put back for the sync, which has to
    // discard them by itself.
    ASSERT_EQ(write(dev.farFd(), stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    SmartBattery_t roster[BATT_SLOTS] = {};
    EXPECT_EQ(battSync(dev.port(), roster), 2);
    // Packs 02 and 03 answered. Had the leftover "01 " been read, slot 1 would be alive and the
    // count would be off.
    EXPECT_EQ(roster[1].batt_alive, 0);
}

// A reply naming another pack answers some other frame: it is reported and the command tries
// again, as after silence. Replies named 00 (no pack) or to the broadcast address are not checked.
TEST(BattTransaction, ReplyFromAnotherPackIsNoReply) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    // Both lines are 39 characters long, more than the 33 that still count as a short version
    // reply, so the wrong pack number is the one thing left to report.
    dev.replies = {"#02z0 firmware of pack 02, build 0042\r\n",
                   "#01z0 firmware of pack 01, build 0042\r\n"};
    char ver[64];
    CaptureStd cap;
    EXPECT_EQ(battGetVersion(dev.port(), 1, ver, sizeof ver), 0);
    // The answer starts at position six and keeps its line ending.
    EXPECT_STREQ(ver, "firmware of pack 01, build 0042\r\n");
    EXPECT_EQ(dev.frames.size(), 2u);
    const std::string err = cap.err();
    // The colon in front belongs to the "file:line:" prefix, so this counts reports and not other
    // text that holds "err: ".
    EXPECT_EQ(occurrences(err, ":err: "), 1) << err;
    EXPECT_NE(
        err.find("err: battGetVersion(" + std::to_string(dev.port()) +
                 ", 0x01, ...): reply from another pack or command \"#02z0 firmware of pack 02"),
        std::string::npos)
        << err;

    // A pack number that is not hex digits, here "--", goes unchecked like 00. Both replies are
    // accepted at the first attempt although the frame went to pack 5.
    for (const char *reply : {"#00ok 1\r\n", "#--ok 1\r\n"}) {
        // The device is used again, so its frames are cleared to let the count below cover this
        // command alone.
        dev.frames.clear();
        dev.replies = {reply};
        EXPECT_EQ(battSetState(dev.port(), 5, BATT_STATE_OFF), 0) << reply;
        EXPECT_EQ(dev.frames.size(), 1u) << reply;
    }
    dev.frames.clear();
    dev.replies = {"#07ok 1\r\n"};
    EXPECT_EQ(battSetState(dev.port(), 0, BATT_STATE_OFF), 0) << "the master answers a broadcast";
    EXPECT_EQ(dev.frames.size(), 1u);
}

// Lines read together: a late reply to an earlier attempt, an unasked flood of another
// command's replies. The reply is the first line that answers this frame; the rest never becomes
// part of it.
TEST(BattTransaction, TheReplyIsTheFirstLineThatAnswersThisFrame) {
    // Each text arrives in one read. The last fills the 49 bytes exactly (10 + 10 + 24 + 5) and
    // breaks off inside a line, which must not end up in the version.
    const struct {
        const char *read;
        const char *version;
    } cases[] = {
        // Each read within the version's 49 bytes.
        {"#01z0 charger sn 10001\r\n#01z0 charger sn 10001\r\n", "charger sn 10001\r\n"},
        {"#01q0 f- 29.63\r\n#01z0 charger sn 10001\r\n", "charger sn 10001\r\n"},
        {"#01q0 f-\r\n#01q0 f-\r\n#01z0 charger sn 10001\r\n#01q0", "charger sn 10001\r\n"},
    };
    for (const auto &c : cases) {
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {c.read};
        char ver[80];
        {
            CaptureStd quiet;
            battGetVersion(dev.port(), 1, ver, sizeof ver);
        }
        EXPECT_STREQ(ver, c.version) << c.read;
        // The skipped lines cost no second attempt, because the answer was in the same read.
        EXPECT_EQ(dev.frames.size(), 1u) << c.read;
    }
}

// A line echoing another command's code is not this frame's reply; a line with any other code
// is. Every code the packs are sent counts as a command's, and nothing else does: each is put
// before the energy reply (the energy's own code before a version reply).
TEST(BattTransaction, LinesOfEveryOtherCommandAreSkipped) {
    const char *const commands[] = {"bf", "bd", "bc", "bb", "we", "wf", "e0", "e8", "s0", "s1",
                                    "m0", "m1", "m2", "z0", "p3", "q0", "q1", "q2", "?8"};
    // Near misses: a command's letter with a second character it doesn't use, the two characters
    // swapped, upper case for lower, and the plain "ok" of the packs' status replies.
    const char *const others[] = {"ba", "bx", "wd", "wb", "e1", "e ", "s2", "sf", "m3",
                                  "z1", "p0", "q3", "?9", "? ", "8?", "ok", "B0", "Q0"};
    for (const bool command : {true, false}) {
        using Codes = std::span<const char *const>;
        // The two arrays differ in length and so in type, which the conditional operator cannot
        // join; wrapping both in a span gives them one type.
        for (const char *code : command ? Codes(commands) : Codes(others)) {
            SCOPED_TRACE(code);
            ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
            const std::string first = std::string("#01") + code + "\n";
            CaptureStd quiet;
            // An "e0" line put before an energy reply would itself be the answer, so this code is
            // tried against the version command.
            if (std::string_view(code) == "e0") {
                dev.replies = {first + "#01z0 v7\n"};
                char ver[16];
                EXPECT_EQ(battGetVersion(dev.port(), 1, ver, sizeof ver), 0);
                EXPECT_STREQ(ver, "v7\n");
            } else {
                dev.replies = {first + "#01e0 12.5\n"};
                double energy = -1;
                EXPECT_EQ(battGetEnergy(dev.port(), 1, &energy), 0);
                // A known code is skipped and the next line gives 12.5. An unknown one is taken as
                // the reply: "#01ba" and its newline are six characters, so nothing stands at
                // position six and the energy reads as 0.0.
                EXPECT_EQ(energy, command ? 12.5 : 0.0);
            }
            EXPECT_EQ(dev.frames.size(), 1u);
        }
    }
}

// The same exchange over a socket. Both commands give 0, though from different characters: the
// state command subtracts '1' and the watchdog command '0'.
TEST(BattTransaction, WorksOverTcp) {
    ScriptedDevice dev(ScriptedDevice::TCP, '\n');
    sendWithoutDelay(dev.port());
    dev.replies = {"#2Aok 1\r\n", "#2Aok 0\r\n"};
    CaptureStd cap;
    EXPECT_EQ(battSetState(dev.port(), 0x2A, BATT_STATE_CHARGE), 0);
    EXPECT_EQ(battSetWatchdog(dev.port(), 0x2A, BATT_WD_ENABLE), 0);
    EXPECT_EQ(dev.frames, (std::vector<std::string>{"#2Abc\n", "#2Awe\n"}));
    EXPECT_TRUE(linkReports(cap.err()).empty()) << cap.err();
}

// Puts a descriptor that cannot drain in place of the pack's line, so that sending fails.
void breakLine(int port) {
    int null_fd = open("/dev/null", O_RDWR);
    // An ASSERT leaves just the function it stands in, so a failure here is recorded but the
    // calling test goes on.
    ASSERT_GE(null_fd, 0);
    // dup2 closes the pack's line and gives its number to /dev/null, so callers go on using the
    // same port value and meet the broken line there.
    ASSERT_GE(dup2(null_fd, port), 0);
    // The copy keeps /dev/null open; this closes the spare number so that it doesn't leak.
    close(null_fd);
}

// A negative result of sendStr becomes the command's own result and appears in its single report.
// The command waits for no reply and doesn't try again, unlike after silence.
TEST(BattTransaction, SendFailureEndsAtOnce) {
    struct Case {
        const char *name;
        Call call;
    };
    double energy = 1.5;
    BattSummary_t sum{};
    BattVolts_t cells{};
    BattTemps_t temps{};
    char ver[8];
    const Case cases[] = {
        {"battSetState", [](int p) { return battSetState(p, 1, BATT_STATE_CHARGE); }},
        {"battGetEnergy", [&](int p) { return battGetEnergy(p, 1, &energy); }},
        {"battGetVersion", [&](int p) { return battGetVersion(p, 1, ver, sizeof ver); }},
        {"battCrash", [](int p) { return battCrash(p, 1); }},
        {"battQuerySummary", [&](int p) { return battQuerySummary(p, 1, &sum); }},
        {"battQueryCellVolts", [&](int p) { return battQueryCellVolts(p, 1, &cells); }},
        {"battQueryTemps", [&](int p) { return battQueryTemps(p, 1, &temps); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        breakLine(dev.port());
        CaptureStd cap;
        // Kept in a variable because the expected report has to quote the same number.
        const int result = c.call(dev.port());
        EXPECT_LT(result, 0);
        EXPECT_LT(dev.elapsedMs(), 2000);  // no reply wait, no second attempt
        const std::string expected =
            "err: " + std::string(c.name) + ": sendStr returned " + std::to_string(result) + "\n";
        EXPECT_EQ(linkReports(cap.err()), std::vector<std::string>{expected});
    }
    // A failed send leaves the output as it was, whereas a silent pack sets it to 0.0.
    EXPECT_EQ(energy, 1.5);
}

// The number is read from position six on: blanks are skipped, then the longest decimal text
// counts and whatever follows it is dropped, so "   -2.5e1Wh" gives -25. Text without a usable
// number gives 0.0, and the command still returns 0.
TEST(BattGetters, ReadTheirAnswerFromPositionSix) {
    struct Case {
        std::string reply;
        double energy;
    };
    const Case cases[] = {
        {"#05e0 1234.5\r\n", 1234.5},
        {"#05e0    -2.5e1Wh\r\n", -25.0},
        {"#05e0 +.5\r\n", 0.5},
        {"#05e0 7.\r\n", 7.0},
        {"#05e0 3e\r\n", 3.0},  // an exponent without digits is not part of the number
        {"#05e0 Wh 5\r\n", 0.0},
        {"#05e0 nan\r\n", 0.0},  // only decimal text is a number
        {"#05e0 inf\r\n", 0.0},
        {"#05e0 0x1p4\r\n", 0.0},
        {"#05e0 1e308\r\n", 1e308},
        {"#05e0 1e999\r\n", 0.0},  // too large for a double: no reading, never infinity
        {"#05e0 -1e999\r\n", 0.0},
        {"#05e0 ", 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {c.reply};
        CaptureStd cap;
        // No case expects -1, so a 0.0 found afterwards was really stored by the command.
        double energy = -1;
        EXPECT_EQ(battGetEnergy(dev.port(), 5, &energy), 0);
        EXPECT_EQ(energy, c.energy);
    }

    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    // The replies are used in order, one for each call. The mode is the status character minus
    // '0', and the command returns the same value it stores.
    dev.replies = {"#20m2 1\r\n", "#20m2 0\r\n"};
    int mode = -1;
    EXPECT_EQ(battGetMaster(dev.port(), 0x20, &mode), 1);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(battGetMaster(dev.port(), 0x20, &mode), 0);
    EXPECT_EQ(mode, 0);
}

// At most ver_len - 1 characters are copied, followed by a NUL. Length 11 thus holds the ten
// characters of "BMS v2.4.1", length 1 holds just the NUL, and a longer buffer gets the line
// ending as well.
TEST(BattGetters, VersionIsCopiedWithinTheCallersBuffer) {
    const std::string text = "BMS v2.4.1 build 0042 (c) pack firmware";  // 39 characters
    // At 6 + 39 + 2 = 47 characters the reply is long enough not to be reported as short and fits
    // within the version's 49 bytes.
    const std::string reply = "#0Az0 " + text + "\r\n";
    struct Case {
        int ver_len;
        std::string expected;
    };
    const Case cases[] = {
        {1, ""},
        {2, "B"},
        {11, "BMS v2.4.1"},
        {64, text + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ver_len);
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {reply};
        char buf[80];
        // The filler is a character the version text doesn't contain, so a byte written beyond the
        // stated length can't pass for filler.
        std::memset(buf, '#', sizeof buf);
        CaptureStd cap;
        EXPECT_EQ(battGetVersion(dev.port(), 0x0A, buf, c.ver_len), 0);
        EXPECT_EQ(std::string(buf), c.expected);
        for (size_t i = static_cast<size_t>(c.ver_len); i < sizeof buf; ++i) {
            ASSERT_EQ(buf[i], '#') << "written past the buffer at " << i;
        }
        EXPECT_TRUE(linkReports(cap.err()).empty()) << cap.err();
    }
}

// The longest reply that still counts as short. It is reported, but not retried, and its text is
// delivered all the same.
TEST(BattGetters, VersionReplyUpToThirtyThreeCharsIsAReceiveError) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    const std::string reply = "#0Az0 v1.0 short reply...........";  // 33 characters
    dev.replies = {reply};
    char ver[64];
    CaptureStd cap;
    EXPECT_EQ(battGetVersion(dev.port(), 0x0A, ver, sizeof ver), 0);
    EXPECT_STREQ(ver, reply.c_str() + 6);
    EXPECT_EQ(dev.frames.size(), 1u);
    EXPECT_EQ(linkReports(cap.err()),
              std::vector<std::string>{"err: battGetVersion(" + std::to_string(dev.port()) +
                                       ", 0x0a, ...): recvStr returned 33 \"" + reply + "\"\n"});
}

// A status of '1' gives 0 and another status -1. A short reply gives the number of characters
// received, so silence also gives 0 and is told from success by its report alone.
TEST(BattCrash, OneAttemptAndItsOwnResults) {
    struct Case {
        std::optional<std::string> reply;
        int result;
        // "{port}" stands for the descriptor number, which is known only once the device exists
        // and is put in below.
        std::string report;  // after "err: "
    };
    const Case cases[] = {
        {"#0Bp3 1\r\n", 0, ""},
        {"#0Bp3 0abc", -1, "battCrash received 10 chars back: #0Bp3 0abc\n"},
        {"#0Bp3 ", 6, "battCrash({port}, 0x0b, ...): recvStr returned 6 \"#0Bp3 \"\n"},
        {"#0B", 3, "battCrash({port}, 0x0b, ...): recvStr returned 3 \"#0B\"\n"},
        {std::nullopt, 0, "battCrash({port}, 0x0b, ...): recvStr returned 0 \"\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply.value_or("(silent)"));
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        // The second reply would satisfy another attempt; that a single frame is sent shows that
        // even silence is not retried here.
        dev.replies = {c.reply, "#0Bp3 1\r\n"};
        CaptureStd cap;
        EXPECT_EQ(battCrash(dev.port(), 0x0B), c.result);
        EXPECT_EQ(dev.frames.size(), 1u);
        std::string expected = c.report;
        if (const size_t at = expected.find("{port}"); at != std::string::npos) {
            expected.replace(at, 6, std::to_string(dev.port()));
        }
        const std::vector<std::string> reports = linkReports(cap.err());
        if (expected.empty()) {
            EXPECT_TRUE(reports.empty()) << cap.err();
        } else {
            EXPECT_EQ(reports, std::vector<std::string>{"err: " + expected});
        }
    }
}

// Trace lines appear at level 2 and not at level 1. All of stderr is compared, so the replies must
// be long enough to cause no receive error. The pack number is shown in decimal and hex (0x2A as
// #042), and the energy and mode getters add a second line with the value they read. Streaming has
// no trace.
TEST(BattTraces, OneLinePerAttemptAboveLevelOne) {
    struct Case {
        Call call;
        std::string reply;
        std::string trace;
    };
    double energy = 0;
    int mode = 0;
    char ver[64];
    // Rounding works on the stored double: the one nearest to -1.005 lies slightly closer to zero,
    // so it prints as -1.00.
    const Case cases[] = {
        {[](int p) { return battSetAddress(p, 0x12, 0x34); }, kAck,
         "Setting battery #018 (0x12) to #052 (0x34)\n"},
        {[](int p) { return battSetState(p, 0x2A, BATT_STATE_DISCHARGE); }, kAck,
         "Setting battery #042 (0x2A) in state Discharge\n"},
        {[](int p) { return battSetState(p, 1, BATT_STATE_BALANCE); }, kAck,
         "Setting battery #001 (0x01) in state Balance\n"},
        {[&](int p) { return battGetEnergy(p, 5, &energy); }, "#05e0 812.345\r\n",
         "Getting battery #005 (0x05) capacity\n"
         "Battery #005 (0x05) capacity is 812.35 WHr\n"},
        {[](int p) { return battSetEnergy(p, 5, -1.005); }, kAck,
         "Setting battery #005 (0x05) capacity with -1.00 WHr\n"},
        {[](int p) { return battSetStreaming(p, 5, 1); }, kAck, ""},
        {[](int p) { return battSetMaster(p, 0xFF, 0); }, kAck,
         "Setting battery #255 (0xFF) as Slave\n"},
        {[](int p) { return battSetMaster(p, 0xFF, 1); }, kAck,
         "Setting battery #255 (0xFF) as Master\n"},
        {[&](int p) { return battGetMaster(p, 0xFF, &mode); }, kAck,
         "Getting battery master info on battery#255 (0xFF)\n"
         "Battery #255 (0xFF) Mode = 1\n"},
        {[](int p) { return battSetWatchdog(p, 9, BATT_WD_ENABLE); }, kAck,
         "Enabling battery #009 (0x09) watchdog\n"},
        {[](int p) { return battSetWatchdog(p, 9, BATT_WD_DISABLE); }, kAck,
         "Disabling battery #009 (0x09) watchdog\n"},
        {[&](int p) { return battGetVersion(p, 0xA0, ver, sizeof ver); },
         "#A0z0 firmware 3.1 of 2024-02-01 rev C\r\n",
         "Getting battery info on battery#160 (0xA0)\n"},
        {[](int p) { return battCrash(p, 0xA0); }, kAck, "Crashing battery#160 (0xA0)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        for (int level : {1, 2}) {
            ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
            dev.replies = {c.reply};
            // Lasts for one pass of the loop, so the old level is back before the next pass sets
            // its own.
            DebugLevel debug(level);
            CaptureStd cap;
            c.call(dev.port());
            EXPECT_EQ(cap.err(), level > 1 ? c.trace : "");
        }
    }

    // Every attempt writes its trace line.
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    dev.replies = {std::nullopt, kAck};
    DebugLevel debug(2);
    CaptureStd cap;
    EXPECT_EQ(battSetState(dev.port(), 0x2A, BATT_STATE_OFF), 0);
    // Counted rather than compared whole, because the silent first attempt also writes its receive
    // error to the same text.
    EXPECT_EQ(occurrences(cap.err(), "Setting battery #042 (0x2A) in state Off\n"), 2);
}

}  // namespace
