// The automated-charging menu, with what the operator types fed through a pipe on
// descriptor 0 and the equipment served by the station fixture.
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "charger.h"
#include "error.h"
#include "fixtures.h"
#include "sim_station.h"

namespace {

using Frames = std::vector<std::string>;

// The error messages in err, each without its location prefix.
std::string errMessages(const std::string &err) {
    // Scans for the text "err: " and copies from there through the newline, so whatever stands
    // before it on the line is dropped. Several reports come back joined in the order they were
    // printed, which lets one string comparison check their number and order as well.
    std::string messages;
    for (size_t pos = 0; (pos = err.find("err: ", pos)) != std::string::npos;) {
        size_t end = err.find('\n', pos);
        // The count end + 1 - pos takes in the newline itself. The search then resumes at that
        // newline, so the same report is not found twice.
        messages += err.substr(pos, end + 1 - pos);
        pos = end;
    }
    return messages;
}

// Typed ahead before a line entry: exactly what one discard of pending input takes.
const std::string kTypeAhead(255, 'z');

// One simulated address is enough, because the tests that need batteries put them on line
// themselves.
SimOptions chargerOnly() {
    SimOptions opt;
    opt.addresses = {1};
    return opt;
}

// What a single key press wrote to standard output and to standard error, kept apart so that
// prompts and reports can be compared separately.
struct Typed {
    std::string out, err;
};

// Runs one menu key against the station with typed as the whole of its input; once that is used
// up, the menu meets the end of input. The feed and the capture must both be in place before
// autoMenuKey runs, and the captured text is copied into the result before they go out of scope.
// The menu's return value is dropped here, so a test that needs it has to call autoMenuKey itself.
Typed press(Station &st, char key, const std::string &typed) {
    StdinFeed feed(typed);
    CaptureStd cap;
    autoMenuKey(&st.station, key);
    return {cap.out(), cap.err()};
}

// The report's message, after its location prefix; "" when nothing was reported.
std::string reported(const std::string &err) {
    // The message starts after the second colon. With no colon at all, the inner find gives npos,
    // npos + 1 wraps to 0, and the outer search fails too, giving "". Everything to the end of err
    // is kept, so a second report would stay in the result and fail the comparison.
    size_t colon = err.find(':', err.find(':') + 1);
    return colon == std::string::npos ? "" : err.substr(colon + 1);
}

// Both voltages share one inclusive range: 3.2 and 4.25 are stored, 3.19 and 4.2501 are refused.
// Text that is not a number, or no input at all, is reported as 0.0000 and refused like any other
// value outside the range, leaving the old voltage in place.
TEST(AutoMenu, VoltageEntries) {
    const struct {
        char key;
        const char *typed;
        double stored;  // NAN: unchanged
        const char *message;
    } cases[] = {
        {'1', "\n3.2\n", 3.2, ""},
        {'1', "\n4.25\n", 4.25, ""},
        {'1', "\n3.19\n", NAN, "err: vtrip=3.1900 is not within range.\n"},
        {'1', "\n4.2501\n", NAN, "err: vtrip=4.2501 is not within range.\n"},
        {'1', "\nnan\n", NAN, "err: vtrip=nan is not within range.\n"},
        {'1', "\n-inf\n", NAN, "err: vtrip=-inf is not within range.\n"},
        {'1', "\nfour\n", NAN, "err: vtrip=0.0000 is not within range.\n"},
        {'1', "", NAN, "err: vtrip=0.0000 is not within range.\n"},
        {'6', "\n3.2\n", 3.2, ""},
        {'6', "\n4.25\n", 4.25, ""},
        {'6', "\n3.19\n", NAN, "err: vmin=3.1900 is not within range.\n"},
        {'6', "\ninf\n", NAN, "err: vmin=inf is not within range.\n"},
        {'6', "\nx3.3\n", NAN, "err: vmin=0.0000 is not within range.\n"},
    };
    for (const auto &c : cases) {
        // The key is made a string first, since adding a char to a literal would move the pointer
        // instead of joining text.
        SCOPED_TRACE(std::string(1, c.key) + " " + c.typed);
        Station st(chargerOnly(), true);
        // These two values differ from each other and from every stored value in the table, so a
        // write to the wrong field or a missing write shows up.
        st.station.autocharger->vtrip = 4.1;
        st.station.autocharger->vmin = 3.3;
        Typed r = press(st, c.key, c.typed);
        double &field = c.key == '1' ? st.station.autocharger->vtrip : st.station.autocharger->vmin;
        double before = c.key == '1' ? 4.1 : 3.3;
        EXPECT_EQ(
            c.key == '1' ? "Vtrip=4.1000\tEnter new Vtrip: " : "Vmin=3.3000\tEnter new Vmin: ",
            r.out);
        // NAN has to be swapped for the earlier value before comparing, because NaN is not equal
        // even to itself.
        EXPECT_EQ(std::isnan(c.stored) ? before : c.stored, field);
        EXPECT_EQ(c.message, reported(r.err));
        // The other voltage is never touched.
        EXPECT_EQ(c.key == '1' ? 3.3 : 4.1,
                  c.key == '1' ? st.station.autocharger->vmin : st.station.autocharger->vtrip);
    }
}

// Three currents on one line; a line with fewer is answered at once, nothing changed, and asked
// again, what was typed after it dropped as typed ahead of the question: the "1" meant as a key
// after "4 2" is never the third current.
TEST(AutoMenu, StageCurrents) {
    const std::string again =
        ": nothing is changed; type all 3 on one line\nEnter new currents separated by spaces: ";
    // Once three entries are on the line, each is judged alone: "0 20 20.5" stores 0 and 20 and
    // leaves the last current at 2.0. Both 0 and 20 are accepted when typed, while an "x" in the
    // last place or the end of input is reported as 0.0000 and refused.
    const struct {
        const char *typed;
        double stored[3];
        std::string asked_again;  // printed between the first question and the new currents
        const char *messages;
    } cases[] = {
        {"0 20 1.5\n", {0, 20, 1.5}, "", ""},
        {"0 20 20.5\n", {0, 20, 2.0}, "", "err: current=20.5000 is out of range\n"},
        {"-0.1 4 inf\n",
         {5.0, 4, 2.0},
         "",
         "err: current=-0.1000 is out of range\nerr: current=inf is out of range\n"},
        {"1 nan 2\n", {1, 3.0, 2}, "", "err: current=nan is out of range\n"},
        {"1 2 x\n", {1, 2, 2.0}, "", "err: current=0.0000 is out of range\n"},
        // Short lines, then the end of input: nothing is changed. (At a terminal the question
        // waits for the next line typed after it.)
        {"4 2\n1\n",
         {5.0, 3.0, 2.0},
         "Only 2 of the 3 currents typed (current 2 is missing)" + again,
         "err: current=0.0000 is out of range\n"},
        {"7\n",
         {5.0, 3.0, 2.0},
         "Only 1 of the 3 currents typed (currents 1 and 2 are missing)" + again,
         "err: current=0.0000 is out of range\n"},
        {"1 amps 3\n",
         {5.0, 3.0, 2.0},
         "Current 1 is not a number" + again,
         "err: current=0.0000 is out of range\n"},
        {"", {5.0, 3.0, 2.0}, "", "err: current=0.0000 is out of range\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        Station st(chargerOnly(), true);
        // The menu discards pending input before its question. The 255 filler characters use up
        // that discard, so c.typed is what the question itself reads; without them the entry under
        // test would be thrown away.
        Typed r = press(st, '2', kTypeAhead + c.typed);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(c.stored[i], st.station.autocharger->currents[i]) << i;
        }
        char fin[128];
        // The closing line is printed even when nothing was changed, and shows what is now stored:
        // after a refusal, the old current.
        std::snprintf(fin, sizeof fin, "\nNew currents are: 0=%0.4f 1=%0.4f 2=%0.4f \n",
                      c.stored[0], c.stored[1], c.stored[2]);
        // The whole output is compared, so a question asked once too often fails the case just as
        // a missing one does.
        EXPECT_EQ(std::string("Charge currents are: 0=5.0000 1=3.0000 2=2.0000 \n"
                              "Enter new currents separated by spaces: ") +
                      c.asked_again + fin,
                  r.out);
        EXPECT_EQ(c.messages, errMessages(r.err));
    }
}

TEST(AutoMenu, SelectionTokens) {
    // 1022 spaces and "05" make exactly 1024 bytes, which puts "06" just past the end of the read.
    const std::string long_entry = std::string(1022, ' ') + "05" + "06\n";
    // Entries are hexadecimal, in either case and with or without 0x, and may be split by spaces
    // or line ends. A bad entry does not stop the ones after it: "zz 3 100 4" skips zz silently,
    // reports 100h and still selects 3 and 4. Values too large to hold are reported as FFFFFFFFh
    // instead of wrapping round to a valid address.
    const struct {
        std::string typed;
        std::vector<int> selected;
        int count;
        const char *message;
    } cases[] = {
        {"01 02 0a\n", {0x01, 0x02, 0x0A}, 3, ""},
        {"01  02  0a\n", {0x01, 0x02, 0x0A}, 3, ""},
        {" 01 02 0a\n", {0x01, 0x02, 0x0A}, 3, ""},
        {"01\r\n02\n", {0x01, 0x02}, 2, ""},
        {"\n", {}, 0, ""},
        {"", {}, 0, ""},
        {"100\n", {}, 0, "err: batt=100h is out of range\n"},
        {"-1\n", {}, 0, "err: batt=FFFFFFFFh is out of range\n"},
        {"100000005 06\n", {0x06}, 1, "err: batt=FFFFFFFFh is out of range\n"},
        {"FFFFFFFF00000005 06\n", {0x06}, 1, "err: batt=FFFFFFFFh is out of range\n"},
        {"ff\n", {0xFF}, 1, ""},
        {"00\n", {0x00}, 1, ""},
        {"0x1F 1f\n", {0x1F}, 2, ""},
        {"zz 3 100 4\n", {0x03, 0x04}, 2, "err: batt=100h is out of range\n"},
        {"7q\n", {0x07}, 1, ""},
        // Only the 1024 bytes of one read are parsed: "0506" never forms.
        {long_entry, {0x05}, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.size() > 40 ? "long entry" : c.typed);
        Station st(chargerOnly(), true);
        // Two batteries are selected beforehand so that the old list has something to print and
        // the entry something to clear. Even an empty line leaves neither selected.
        st.station.autocharger->batts[0x10] = 1;
        st.station.autocharger->batts[0x2B] = 1;
        Typed r = press(st, '3', kTypeAhead + c.typed);
        std::string list;
        for (int a : c.selected) {
            char item[8];
            std::snprintf(item, sizeof item, "%02Xh ", a);
            list += item;
        }
        EXPECT_EQ(
            "Batts to charge are set to: 10h 2Bh \n"
            "Enter new batts to charge in hex separated by spaces: \n"
            "New batts to charge are: " +
                list + "\n",
            r.out);
        // Every slot is checked, not just the typed ones, so a leftover from the old selection is
        // caught. The assertion ends the test at the first wrong slot, which avoids a failure for
        // each one.
        for (int a = 0; a < BATT_SLOTS; a++) {
            bool want = std::find(c.selected.begin(), c.selected.end(), a) != c.selected.end();
            ASSERT_EQ(want ? 1 : 0, st.station.autocharger->batts[a]) << a;
        }
        // The count is of accepted entries, not of distinct batteries: "0x1F 1f" selects one slot
        // but counts 2.
        EXPECT_EQ(c.count, st.station.autocharger->num_batts_to_charge);
        EXPECT_EQ(c.message, reported(r.err));
    }
}

TEST(AutoMenu, SelectionTraces) {
    Station st(chargerOnly(), true);
    // DEBUG_LEVEL is shared by the whole program, so it is put back right after the key press,
    // before any expectation, to keep the traces out of later tests.
    int saved = DEBUG_LEVEL;
    DEBUG_LEVEL = 103;
    Typed r = press(st, '3', kTypeAhead + "0a 0A\n");
    DEBUG_LEVEL = saved;
    // The typed newline is still part of the traced string, so the closing quote lands on the next
    // line.
    EXPECT_NE(std::string::npos, r.err.find("str='0a 0A\n'\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("got 0Ah num=1\ngot 0Ah num=2\n")) << r.err;
}

TEST(AutoMenu, HotelSupply) {
    const struct {
        const char *typed;
        double volts, amps;
        const char *messages;
        // The current sent is the stored one plus 5 A: 1.0 goes out as 6.00 and 0 as 5.00. The
        // voltage goes out as stored. All three commands are sent even when both entries are
        // refused, using the old values.
        Frames sent;
    } cases[] = {
        {"\n35.5\n5.0\n", 35.5, 5.0, "", {":VOLT 35.50V\r", ":CURR 10.00;\r", "OUTP:STAT ON;\r"}},
        {"\n0\n0\n", 0, 0, "", {":VOLT 0.00V\r", ":CURR 5.00;\r", "OUTP:STAT ON;\r"}},
        {"\n36\n1.0\n",
         30.0,
         1.0,
         "err: voltage=36.0 is not within range.\n",
         {":VOLT 30.00V\r", ":CURR 6.00;\r", "OUTP:STAT ON;\r"}},
        {"\nnan\n5.1\n",
         30.0,
         2.0,
         "err: voltage=nan is not within range.\nerr: current=5.1 is not within range.\n",
         {":VOLT 30.00V\r", ":CURR 7.00;\r", "OUTP:STAT ON;\r"}},
        {"\n33\n-inf\n",
         33.0,
         2.0,
         "err: current=-inf is not within range.\n",
         {":VOLT 33.00V\r", ":CURR 7.00;\r", "OUTP:STAT ON;\r"}},
        {"\nhigh\n",
         30.0,
         2.0,
         "err: voltage=0.0 is not within range.\nerr: current=0.0 is not within range.\n",
         {":VOLT 30.00V\r", ":CURR 7.00;\r", "OUTP:STAT ON;\r"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        Station st(chargerOnly(), true);
        // No accepted entry in the table equals 30.0 V or 2.0 A, so finding them afterwards means
        // the entry was refused.
        st.station.nominal_voltage = 30.0;
        st.station.nominal_current = 2.0;
        Typed r = press(st, '0', c.typed);
        EXPECT_EQ(c.volts, st.station.nominal_voltage);
        EXPECT_EQ(c.amps, st.station.nominal_current);
        EXPECT_EQ(
            "nominal Voltage=30.0\tEnter new Voltage: nominal Current=2.0\tEnter new Current: ",
            r.out);
        EXPECT_EQ(c.messages, errMessages(r.err));
        EXPECT_EQ(c.sent, st.chargerCommands());
    }
}

TEST(AutoMenu, StateRequestsOverwriteAnyState) {
    const struct {
        char key;
        int state;
        const char *line;
    } cases[] = {
        {'4', CHARGER_START, "\nPreparing to Charge packs\n"},
        {'5', CHARGER_STOP, "\nPreparing to Stop Charging packs\n"},
        {'7', CHARGER_BALANCE_START, "\nPreparing to Balance packs\n"},
        {'9', CHARGER_DISCHARGE_START, "\nPreparing to Discharge packs\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        Station st(chargerOnly(), true);
        // The station starts in the middle of a charge, since the point is that a request replaces
        // the state without asking whether it was idle.
        st.station.autocharger->state = CHARGER_STAGES;
        st.station.autocharger->current_state = 2;
        Typed r = press(st, c.key, "");
        EXPECT_EQ(c.state, st.station.autocharger->state);
        EXPECT_EQ(c.line, r.out);
        EXPECT_EQ(2, st.station.autocharger->current_state);
        // The key only records the request; no frame goes to the charger or to a battery during
        // the key press.
        EXPECT_TRUE(st.charger_frames.empty());
        EXPECT_TRUE(st.battery_frames.empty());
    }
}

TEST(AutoMenu, TurnEveryLiveBatteryOff) {
    Station st(chargerOnly(), true);
    st.packs[1] = PackScript{};
    // Battery 2 gets the command but does not acknowledge it, so its recorded state must stay
    // Discharge while battery 1 changes to Off.
    st.packs[2].ack = false;
    st.putOnLine({1, 2});
    st.station.autocharger->batts[2] = 0;  // selected or not, every live battery
    st.station.sm_batts[1].summary.state = BATT_STATE_BALANCE;
    st.station.sm_batts[2].summary.state = BATT_STATE_DISCHARGE;
    // With these marks set, the expected frames hold the two off commands and no reads, so the
    // info printed for each battery comes from what is already stored.
    for (int a : {1, 2}) {  // as the last alarm's refresh left them
        st.station.sm_batts[a].fresh = 1;
        st.station.sm_batts[a].read_at = 1700000000;
        st.station.sm_batts[a].rest_fresh = 1;
    }
    st.station.autocharger->state = CHARGER_BALANCE;
    Typed r = press(st, '8', "");
    EXPECT_EQ(CHARGER_IDLE, st.station.autocharger->state);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    EXPECT_EQ((Frames{"#01bf\n", "#02bf\n"}), st.battery_frames) << r.out << r.err;
    EXPECT_EQ(BATT_STATE_OFF, st.station.sm_batts[1].summary.state);
    EXPECT_EQ(BATT_STATE_DISCHARGE, st.station.sm_batts[2].summary.state);
    size_t first = r.out.find("Turning battery 01h=#1 off\n");
    size_t info1 = r.out.find("\nBattery info for 01h = #1\nstate=Off");
    size_t second = r.out.find("Turning battery 02h=#2 off\n");
    size_t info2 = r.out.find("\nBattery info for 02h = #2\nstate=Discharge");
    EXPECT_EQ(0u, first);
    EXPECT_LT(first, info1);
    EXPECT_LT(info1, second);
    EXPECT_LT(second, info2);
    // npos is the largest size_t, so a missing last block would pass the comparison above. The
    // earlier positions need no such check, because each must also be less than the next.
    EXPECT_NE(std::string::npos, info2) << r.out;
    EXPECT_TRUE(st.charger_frames.empty());

    // With no battery on line the key prints nothing, yet the charger still goes to idle.
    Station none(chargerOnly(), true);
    none.station.autocharger->state = CHARGER_DISCHARGE;
    Typed quiet = press(none, '8', "");
    EXPECT_EQ("", quiet.out);
    EXPECT_EQ(CHARGER_IDLE, none.station.autocharger->state);
}

TEST(AutoMenu, TakesItsOwnKeysAndLeavesTheSharedOnes) {
    Station st(chargerOnly(), true);
    st.packs[1] = PackScript{};
    st.putOnLine({1});

    // Keys the menu does not own are left to the console, untouched: nothing printed or sent.
    for (char key : {'q', 'B', 'x', 'Q', '\x85', '\n', '\r', 't', 'T', '?'}) {
        StdinFeed feed("");
        CaptureStd cap;
        // The call is made directly instead of through press because the result matters here:
        // false tells the caller that the key was not taken.
        EXPECT_FALSE(autoMenuKey(&st.station, key)) << key;
        EXPECT_EQ("", cap.out());
        EXPECT_EQ(CHARGER_IDLE, st.station.autocharger->state);
    }
    EXPECT_TRUE(st.battery_frames.empty());
    for (char key : {'i', 'I'}) {
        // A find result of 0 means the output begins with this text, not merely that it contains
        // it.
        EXPECT_EQ(0u, press(st, key, "").out.find("\nAuto Charger Info:\nvtrip = 4.2000"));
    }
    for (char key : {'d', 'D'}) {
        // battery_frames keeps growing over the test, so only the frames added by this key press
        // are compared. Without the offset, the pass for 'D' would also see the two frames sent
        // for 'd'.
        size_t before = st.battery_frames.size();
        Typed r = press(st, key, "");
        EXPECT_EQ(0u, r.out.find("Enabling all batts and disabling all watchdogs.\n"));
        EXPECT_EQ((Frames{"#01bd\n", "#01wf\n"}),
                  Frames(st.battery_frames.begin() + before, st.battery_frames.end()));
    }
}

}  // namespace
