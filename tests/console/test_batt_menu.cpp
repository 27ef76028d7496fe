// The battery menu against a scripted pack bus: every command's accepted and refused entries,
// the frames that reach the bus (or none), the manual entry and the status display.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "fixtures.h"
#include "station.h"

namespace {

using Frames = std::vector<std::string>;

// Replies of a healthy pack, by command: positions 0..5 echo the frame, the answer follows.
std::optional<std::string> healthyPack(const std::string &frame) {
    // The first five characters, padded with blanks to six: "#05q1\n" gives "#05q1 ". The line
    // feed is cut off, and a shorter frame still yields six positions, so the answer starts at the
    // same place in each reply.
    std::string head = (frame.substr(0, 5) + "      ").substr(0, 6);
    // The two characters after '#' and the address: "#05e8 0.00\n" gives "e8". The length test
    // keeps substr from throwing on a very short frame, which then gets the plain acknowledgement.
    std::string cmd = frame.size() >= 5 ? frame.substr(3, 2) : "";
    // PrintAllBattInfoRefreshesFirst expects these values on the display: "c-" shows as state
    // Charge and error Clear, "m" as mode Master, and 01 02 05 as the time 01:02:05. Change both
    // together.
    if (cmd == "q0") {
        return head + "c- 35.12 -4.50 25.30 3.41 3.52 0 1234.50  01 02 05 m\r\n";
    }
    if (cmd == "q1") {
        return head + "3.41 3.42 3.43 3.44 3.45 3.46 3.47 3.48\r\n";
    }
    if (cmd == "q2") {
        return head + "25.10 25.20 25.30 25.40 30.50\r\n";
    }
    // The version text holds printf conversions, and AllBatteriesOffAndVersions expects them
    // printed unchanged. That works only while the reply is printed as data and never used as a
    // format.
    if (cmd == "z0") {
        return head + "BMS %s%n firmware 2.1 (build 0042)\r\n";
    }
    // The "1" is what the menu reports as acknowledged, or as confirmed for the crash command.
    return head + "1\r\n";
}

// What one key press produced, gathered by BattMenu::press once the command has returned.
struct Result {
    std::string out;
    std::string err;
    std::string unread;  // what the command left of the operator's input
};

// A console in the battery menu with two live packs, wired to one scripted device. A test presses
// a key with the operator's typing, then looks at the text, the frames in dev and the roster.
// State carries over from one press to the next within a test, and SetUp builds it anew for each
// test.
class BattMenu : public ::testing::Test {
   protected:
    void SetUp() override {
        // The station points at the auto-charger inside this same object, so the console must stay
        // where it is; the unique_ptr keeps its address fixed.
        con = std::make_unique<Console_t>();
        con->station.batt_port = dev.port();
        con->menu = MENU_BATT;
        con->station.autocharger = &con->autocharger;
        initAutoCharger(con->station.autocharger, con->station.sm_batts);
        // A pack's slot index is its address. The flag, address, port and auto-charger selection
        // are set together, as a manual entry leaves them. 2Ah is 42 in decimal, so output that
        // mixes up the two bases shows.
        for (int a : {0x05, 0x2A}) {
            con->station.sm_batts[a].batt_alive = 1;
            con->station.sm_batts[a].address = a;
            con->station.sm_batts[a].port = dev.port();
            con->station.autocharger->batts[a] = 1;
        }
        // Appears in kEnergyPrompt as 1234.50.
        con->station.sm_batts[0x05].summary.capacity = 1234.5;
        // Tests that need a silent or partly silent bus replace this answer.
        dev.answer = healthyPack;
    }

    // Runs one command with input as all that the operator types; an empty string is end of input
    // at once. The feed outlives the capture because unread() takes the rest from descriptor 0,
    // which the feed still holds.
    Result press(char key, const std::string &input) {
        StdinFeed feed(input);
        Result r;
        {
            CaptureStd cap;
            // Needed by dispatchKey but not handed back; the tests judge a key by the menu it
            // leaves.
            bool quit = false;
            dispatchKey(con.get(), key, &quit);
            r.out = cap.out();
            r.err = cap.err();
        }
        r.unread = feed.unread();
        return r;
    }

    // Goes by the live flag alone; a test that cares about a slot's address or port checks them
    // itself.
    std::set<int> liveSlots() const {
        std::set<int> live;
        for (int i = 0; i < BATT_SLOTS; i++) {
            if (con->station.sm_batts[i].batt_alive) {
                live.insert(i);
            }
        }
        return live;
    }

    // Declared before con and so destroyed after it: the port number stored in the console's slots
    // stays good for the console's whole life.
    ScriptedDevice dev{ScriptedDevice::SERIAL, '\n'};
    std::unique_ptr<Console_t> con;
};

// One entry typed into a command that asks for a battery first. An accepted entry has a frame and
// a told text and an empty report; a refused one has a report, no frame and no told text.
struct SingleCase {
    const char *name;
    char key;
    const char *input;
    Frames frames;          // sent to the bus, in order
    const char *prompt;     // the command's own prompt line (after getBattNum's)
    const char *report;     // expected in the error stream; "" for nothing at all
    const char *told = "";  // what the menu said it sent, and that the pack acknowledged it
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SingleCase &c, std::ostream *os) {
    *os << c.name;
}

const char kStatePrompt[] = "Enter State\t1)Off, 2)Discharge, 3)Charge, 4)Balance: ";
// The figure is the capacity SetUp gives pack 05h, so the energy cases must name that pack.
const char kEnergyPrompt[] = "Enter Energy Level (1234.50C): ";
const char kStreamPrompt[] = "Enter Streaming Level (1-on, 0-off): ";
const char kMasterPrompt[] = "Enter Master mode (1-master, 0-slave): ";
const char kWatchdogPrompt[] = "Enter watchdog state (0-disable, 1-enable): ";

// States 1 to 4 are the accepted ones, so unreadable text read as 0 is refused by the range check.
// For the other commands 0 is a valid entry, so unreadable text needs its own "not a number"
// refusal, or "on" would switch something off. Energy is checked after rounding to two decimals
// and must stay below 4000: 3999.99 is sent, 3999.996 rounds to 4000.00 and is refused, and -0
// goes out as 0.00.
const SingleCase kSingleCases[] = {
    {"state_off",
     '2',
     "05\n1\n",
     {"#05bf\n"},
     kStatePrompt,
     "",
     "Battery 05h: state Off sent, acknowledged\n"},
    {"state_balance",
     '2',
     "05\n4\n",
     {"#05bb\n"},
     kStatePrompt,
     "",
     "Battery 05h: state Balance sent, acknowledged\n"},
    {"state_zero", '2', "05\n0\n", {}, kStatePrompt, "err: Batt state 0 is not known\n"},
    {"state_five", '2', "05\n5\n", {}, kStatePrompt, "err: Batt state 5 is not known\n"},
    {"state_unreadable", '2', "05\ncharge\n", {}, kStatePrompt, "err: Batt state 0 is not known\n"},
    {"energy_zero",
     '3',
     "05\n0\n",
     {"#05e8 0.00\n"},
     kEnergyPrompt,
     "",
     "Battery 05h: energy level 0.00 sent, acknowledged\n"},
    {"energy_below_limit",
     '3',
     "05\n3999.99\n",
     {"#05e8 3999.99\n"},
     kEnergyPrompt,
     "",
     "Battery 05h: energy level 3999.99 sent, acknowledged\n"},
    {"energy_rounds_onto_limit",
     '3',
     "05\n3999.996\n",
     {},
     kEnergyPrompt,
     "err: Batt energy=4000.00 is out of range\n"},
    {"energy_negative_zero",
     '3',
     "05\n-0\n",
     {"#05e8 0.00\n"},
     kEnergyPrompt,
     "",
     "Battery 05h: energy level 0.00 sent, acknowledged\n"},
    {"energy_limit",
     '3',
     "05\n4000\n",
     {},
     kEnergyPrompt,
     "err: Batt energy=4000.00 is out of range\n"},
    {"energy_negative",
     '3',
     "05\n-0.5\n",
     {},
     kEnergyPrompt,
     "err: Batt energy=-0.50 is out of range\n"},
    {"energy_nan", '3', "05\nnan\n", {}, kEnergyPrompt, "err: Batt energy=nan is out of range\n"},
    {"energy_inf", '3', "05\ninf\n", {}, kEnergyPrompt, "err: Batt energy=inf is out of range\n"},
    {"energy_unreadable",
     '3',
     "05\nfull\n",
     {},
     kEnergyPrompt,
     "err: Batt energy is not a number\n"},
    {"energy_end_of_input", '3', "05\n", {}, kEnergyPrompt, "err: Batt energy is not a number\n"},
    {"stream_on",
     '4',
     "05\n1\n",
     {"#05s1\n"},
     kStreamPrompt,
     "",
     "Battery 05h: stream mode 1 sent, acknowledged\n"},
    {"stream_off",
     '4',
     "2a\n0\n",
     {"#2As0\n"},
     kStreamPrompt,
     "",
     "Battery 2Ah: stream mode 0 sent, acknowledged\n"},
    {"stream_two", '4', "05\n2\n", {}, kStreamPrompt, "err: Batt stream mode=2 is out of range\n"},
    {"stream_unreadable",
     '4',
     "05\non\n",
     {},
     kStreamPrompt,
     "err: Batt stream mode is not a number\n"},
    {"master_on",
     '5',
     "2A\n1\n",
     {"#2Am1\n"},
     kMasterPrompt,
     "",
     "Battery 2Ah: mode 1 sent, acknowledged\n"},
    {"master_negative", '5', "2A\n-1\n", {}, kMasterPrompt, "err: Batt mode=-1 is out of range\n"},
    {"master_unreadable", '5', "2A\nm\n", {}, kMasterPrompt, "err: Batt mode is not a number\n"},
    {"watchdog_enable",
     '0',
     "05\n1\n",
     {"#05we\n"},
     kWatchdogPrompt,
     "",
     "Battery 05h: WDmode 1 sent, acknowledged\n"},
    {"watchdog_disable",
     '0',
     "05\n0\n",
     {"#05wf\n"},
     kWatchdogPrompt,
     "",
     "Battery 05h: WDmode 0 sent, acknowledged\n"},
    {"watchdog_seven", '0', "05\n7\n", {}, kWatchdogPrompt, "err: Batt WDmode=7 is out of range\n"},
    {"watchdog_unreadable",
     '0',
     "05\non\n",
     {},
     kWatchdogPrompt,
     "err: Batt WDmode is not a number\n"},
    {"watchdog_end_of_input",
     '0',
     "05\n",
     {},
     kWatchdogPrompt,
     "err: Batt WDmode is not a number\n"},
    {"crash", '6', "05\n", {"#05p3\n"}, "", "", "Battery 05h: crash sent, confirmed\n"},
};

// Adds the parameter to the fixture in a class of its own, so the TEST_F tests on BattMenu run
// once and not once for each case.
class BattMenuSingle : public BattMenu, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(BattMenuSingle, SendsOnlyAcceptedEntries) {
    const SingleCase &c = GetParam();
    Result r = press(c.key, c.input);
    EXPECT_EQ(dev.frames, c.frames);
    // The whole output is compared, so a refused entry that still claimed to have sent something
    // would fail here.
    EXPECT_EQ(r.out, std::string("Enter batt number in hex [05h 2Ah ]: ") + c.prompt + c.told);
    if (*c.report == '\0') {
        EXPECT_EQ(r.err, "");
    } else {
        // rfind with position 0 can match at the start only, which makes this a prefix test.
        EXPECT_EQ(r.err.rfind("batt_menu.cpp:", 0), 0u) << r.err;
        // Drops the file and line: from "batt_menu.cpp:<line>:err: ..." the text from "err:" on
        // remains. When ":err:" is missing, npos + 1 wraps to 0 and the whole text is compared, so
        // the mismatch shows in full.
        EXPECT_EQ(r.err.substr(r.err.find(":err:") + 1), c.report);
    }
    EXPECT_EQ(con->menu, MENU_BATT);
}

INSTANTIATE_TEST_SUITE_P(Commands, BattMenuSingle, ::testing::ValuesIn(kSingleCases),
                         [](const ::testing::TestParamInfo<SingleCase> &info) {
                             return std::string(info.param.name);
                         });

// A battery that is not live ends every single-battery command before its own prompt.
TEST_F(BattMenu, DeadBatteryEndsTheCommandBeforeItsPrompt) {
    // No slot is live at 07h. The "1" that follows would answer the command's own prompt, so
    // finding it unread proves that the command stopped before asking.
    for (char key : {'2', '3', '4', '5', '6', '0'}) {
        Result r = press(key, "07\n1\n");
        EXPECT_EQ(r.out, "Enter batt number in hex [05h 2Ah ]: ") << key;
        EXPECT_NE(r.err.find("err: Batt 07 is not alive\n"), std::string::npos) << key;
        EXPECT_EQ(r.unread, "1\n") << key;
    }
    EXPECT_TRUE(dev.frames.empty());
}

// Set Address passes both numbers to the link, which checks them. The roster follows a pack that
// acknowledged its new address; a change not acknowledged, or told to every pack at once, leaves
// it and says to enter the packs by hand.
TEST_F(BattMenu, SetAddressAndTheRosterAfterIt) {
    dev.answer = [](const std::string &) { return std::optional<std::string>(); };  // silent
    Result r = press('1', "05\n3b\n");
    EXPECT_EQ(r.out,
              "Batts Online: 05h 2Ah \n"
              "Enter old address in hex(0-all): Old address = 05h\n"
              "Enter new address in hex: New address = 3Bh\n"
              "Battery 05h: new address 3Bh sent, not acknowledged\n"
              "The roster keeps 05h; if the pack moved all the same, enter the packs with B\n");
    ASSERT_FALSE(dev.frames.empty());
    // Only the first frame is compared, so the number of repeats to a silent pack is not fixed
    // here.
    EXPECT_EQ(dev.frames.front(), "#05?8 3B\n");
    EXPECT_EQ(liveSlots(), (std::set<int>{0x05, 0x2A}));

    // 100h lies just past the last address, FFh. The link refuses it with an assertion report and
    // returns, so the frame count must not grow and the menu must not say "sent".
    const size_t sent = dev.frames.size();
    r = press('1', "0\n100\n");
    EXPECT_NE(r.out.find("New address = 100h\n"), std::string::npos);
    EXPECT_NE(r.err.find("Assertion failed"), std::string::npos);
    EXPECT_EQ(r.out.find("sent"), std::string::npos);
    EXPECT_EQ(dev.frames.size(), sent);

    dev.answer = healthyPack;  // acknowledges every command
    // A value unlike the one from SetUp; finding it in slot 3Bh later shows that the pack's
    // readings moved along with its address.
    con->station.sm_batts[0x05].summary.capacity = 77.0;
    r = press('1', "05\n3b\n");
    EXPECT_NE(r.out.find("Battery 05h: new address 3Bh sent, acknowledged\n"
                         "The roster follows it: Batts Online: 2Ah 3Bh \n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(liveSlots(), (std::set<int>{0x2A, 0x3B}));
    const SmartBattery_t &moved = con->station.sm_batts[0x3B];
    // Compared as one list so that a failure shows all four: the new slot has the address, the
    // port and the auto-charger selection, and the old slot is no longer selected.
    EXPECT_EQ((std::vector<int>{moved.address, moved.port, con->station.autocharger->batts[0x3B],
                                con->station.autocharger->batts[0x05]}),
              (std::vector<int>{0x3B, dev.port(), 1, 0}));
    EXPECT_EQ(moved.summary.capacity, 77.0);
    // Onto an address on line already: both may answer there.
    r = press('1', "3b\n2a\n");
    EXPECT_NE(r.out.find("2Ah was on line already: two packs may answer there now; enter the "
                         "packs with B\n"),
              std::string::npos)
        << r.out;
    // The moving pack's old slot 3Bh is emptied and 2Ah stays live, so two packs now share one
    // slot.
    EXPECT_EQ(liveSlots(), (std::set<int>{0x2A}));
    // Every pack at once: the roster cannot know.
    r = press('1', "0\n44\n");
    EXPECT_NE(r.out.find("Every pack was told to answer at 44h: the roster cannot know them; "
                         "enter them with B\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(liveSlots(), (std::set<int>{0x2A}));
}

// An address that could not be read is never taken as 00: that would readdress every pack.
TEST_F(BattMenu, SetAddressSendsNothingUnlessBothAddressesWereRead) {
    // Each expected output ends at the prompt whose answer could not be read. The empty entry and
    // the last one run into end of input, which is refused just like the letter x.
    const struct {
        const char *typed;
        const char *out;
    } cases[] = {
        {"x\n3b\n", "Enter old address in hex(0-all): "},
        {"", "Enter old address in hex(0-all): "},
        {"05\nx\n",
         "Enter old address in hex(0-all): Old address = 05h\nEnter new address in hex: "},
        {"05\n", "Enter old address in hex(0-all): Old address = 05h\nEnter new address in hex: "},
    };
    // The rows share one console: a refused entry changes no slot, so the list of batteries on
    // line reads the same each time.
    for (const auto &c : cases) {
        Result r = press('1', c.typed);
        EXPECT_EQ(r.out, std::string("Batts Online: 05h 2Ah \n") + c.out) << c.typed;
        EXPECT_EQ(r.err.substr(r.err.find(":err:") + 1), "err: Batt address is not a hex number\n");
    }
    EXPECT_TRUE(dev.frames.empty());
}

// The all-battery commands walk the live slots in address order and print a line for each,
// also for a pack that does not answer.
TEST_F(BattMenu, AllBatteriesOffAndVersions) {
    // Silences one pack and leaves the other healthy, so one pass shows both how a command repeats
    // and that it goes on to the next pack.
    dev.answer = [](const std::string &frame) -> std::optional<std::string> {
        if (frame.rfind("#05", 0) == 0) {
            return std::nullopt;  // pack 05h is silent
        }
        return healthyPack(frame);
    };
    Result off = press('7', "");
    EXPECT_EQ(off.out, "Battery 05h = #5 is off\nBattery 2Ah = #42 is off\n");
    Result ver = press('8', "");
    EXPECT_EQ(ver.out,
              "Battery 05h = #5 reports: \n"
              "Battery 2Ah = #42 reports: BMS %s%n firmware 2.1 (build 0042)\r\n\n");
    // A silent pack is sent the same frame three times, an answering one once, and all tries for
    // 05h come before the first frame for 2Ah.
    EXPECT_EQ(dev.frames, (Frames{"#05bf\n", "#05bf\n", "#05bf\n", "#2Abf\n", "#05z0\n", "#05z0\n",
                                  "#05z0\n", "#2Az0\n"}));
}

TEST_F(BattMenu, EnableAllBattsUsesEachSlotsOwnPort) {
    // With the station's own port unusable, frames can reach the device only through the port
    // stored in each slot.
    con->station.batt_port = -1;  // the slots carry the port
    Result r = press('9', "");
    EXPECT_EQ(r.out,
              "Enabling all batts and disabling all watchdogs.\n"
              "Enabling (Discharging) batt 05 (#005)\n"
              "Disabling watchdog for batt 05 (#005)\n"
              "Enabling (Discharging) batt 2a (#042)\n"
              "Disabling watchdog for batt 2a (#042)\n");
    // Each pack gets its discharge command and then its watchdog command before the next pack is
    // addressed.
    EXPECT_EQ(dev.frames, (Frames{"#05bd\n", "#05wf\n", "#2Abd\n", "#2Awf\n"}));
    EXPECT_EQ(r.err, "");
}

// 'I' refreshes every live pack (cells, summary, temperatures) and prints the fresh readings.
TEST_F(BattMenu, PrintAllBattInfoRefreshesFirst) {
    // Leaves one live pack, so the frames and the printout below belong to 05h alone.
    con->station.sm_batts[0x2A].batt_alive = 0;
    con->station.sm_batts[0x05].address = 0;  // the refresh sets it again
    Result r = press('I', "");
    EXPECT_EQ(dev.frames, (Frames{"#05q1\n", "#05q0\n", "#05q2\n"}));
    // Each figure comes from healthyPack's replies to the three frames, not from what SetUp
    // stored. The fifth temperature is the one marked as oil.
    EXPECT_EQ(r.out,
              "\nBattery info for 05h = #5\n"
              "state=Charge, error=Clear, mode=Master\n"
              "35.12V -4.50A MaxTemp=25.30 MinVolt=3.41 MaxVolt=3.52\n"
              "water leak=0 C=1234.50WHr time=01:02:05\n"
              "Volts: 3.41 3.42 3.43 3.44 3.45 3.46 3.47 3.48 \n"
              "Temps: 25.10 25.20 25.30 25.40 30.50 <-- oil\n");
    EXPECT_EQ(r.err, "");
}

// A count followed by addresses typed into the manual entry, with the roster and the text they
// must lead to.
struct ManualCase {
    const char *name;
    const char *input;
    std::set<int> live;
    const char *lines;   // printed between the count prompt's text and the closing list
    const char *unread;  // what is left of the input after the list ends; nullptr: not checked
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ManualCase &c, std::ostream *os) {
    *os << c.name;
}

// Refused addresses use up the count too: with a count of 3, the entries 05, 1A and 0 end the list
// and 07 stays unread. Addresses 1 to FFh are accepted; 0, 100h and negative numbers are skipped
// with an error, -1 being shown as ffffffff. A negative count sets no end, so reading goes on to
// the x.
const ManualCase kManualCases[] = {
    {"count_3",
     "3\n05 1A 0 07\n",
     {0x05, 0x1A},
     "Enter 3 batts that you have online in hex, separated by spaces and end with x.\n  "
     "Batt 05 is online.\nBatt 1a is online.\nerror: 00 was invalid. skipping...\n",
     "07\n"},
    {"count_5_ended_by_x",
     "5\n05 x\n",
     {0x05},
     "Enter 5 batts that you have online in hex, separated by spaces and end with x.\n  "
     "Batt 05 is online.\n",
     nullptr},
    {"negative_count_reads_to_the_end_marker",
     "-2147483648\n05 x\n",
     {0x05},
     "Enter -2147483648 batts that you have online in hex, separated by spaces and end with "
     "x.\n  Batt 05 is online.\n",
     nullptr},
    {"count_0",
     "0\n05\n",
     {},
     "Enter 0 batts that you have online in hex, separated by spaces and end with x.\n  ",
     "05\n"},
    {"unreadable_count_is_0",
     "many\n05\n",
     {},
     "Enter 0 batts that you have online in hex, separated by spaces and end with x.\n  ",
     nullptr},
    {"out_of_range_numbers_count",
     "3\n100 ff -1\n",
     {0xFF},
     "Enter 3 batts that you have online in hex, separated by spaces and end with x.\n  "
     "error: 100 was invalid. skipping...\nBatt ff is online.\n"
     "error: ffffffff was invalid. skipping...\n",
     nullptr},
    {"end_of_input",
     "2\n0a",
     {0x0A},
     "Enter 2 batts that you have online in hex, separated by spaces and end with x.\n  "
     "Batt 0a is online.\n",
     ""},
};

// Built on BattMenu, so each entry starts from the roster 05h 2Ah and has something to replace.
class BattMenuManual : public BattMenu, public ::testing::WithParamInterface<ManualCase> {};

// The manual entry replaces the roster and the selection, resets the auto-charger and sends
// nothing.
TEST_P(BattMenuManual, ReplacesTheRoster) {
    const ManualCase &c = GetParam();
    // The state, the trip voltage and the selection are set to values that a reset must undo. No
    // case enters 77h, so a selection left over there would be noticed.
    con->station.autocharger->state = CHARGER_STAGES;
    con->station.autocharger->vtrip = 99.0;
    con->station.autocharger->batts[0x77] = 1;
    con->station.batt_port = dev.port();
    Result r = press('b', c.input);

    // std::set iterates in ascending order, which is the order the menu lists slots in, however
    // the addresses were typed.
    std::string list;
    for (int a : c.live) {
        char entry[8];
        std::snprintf(entry, sizeof entry, "%02Xh ", a);
        list += entry;
    }
    EXPECT_EQ(r.out, std::string("I think you have these batts online:\n  Batts Online: 05h 2Ah \n"
                                 "How many batts do you have? ") +
                         c.lines +
                         "\n\nNow I think you have these batts online:\n  Batts Online: " + list +
                         "\n");
    if (c.unread != nullptr) {
        EXPECT_EQ(r.unread, c.unread);
    }
    EXPECT_EQ(liveSlots(), c.live);
    // The expected trip voltage comes from a newly initialised auto-charger, so the test needs no
    // change when that default does.
    AutoCharger_t fresh{};
    auto blank = std::make_unique<Console_t>();
    initAutoCharger(&fresh, blank->station.sm_batts);
    EXPECT_EQ(con->station.autocharger->state, CHARGER_IDLE);
    EXPECT_EQ(con->station.autocharger->vtrip, fresh.vtrip);
    // Goes through all slots, since the packs from SetUp must be cleared as well: with a count of
    // 0, slots 05h and 2Ah end up with address and port 0.
    for (int i = 0; i < BATT_SLOTS; i++) {
        bool entered = c.live.count(i) != 0;
        const SmartBattery_t &slot = con->station.sm_batts[i];
        // ASSERT stops at the first wrong slot and so avoids a failure message for each slot after
        // it.
        ASSERT_EQ(con->station.autocharger->batts[i], entered ? 1 : 0) << i;
        ASSERT_EQ(slot.address, entered ? i : 0) << i;
        ASSERT_EQ(slot.port, entered ? dev.port() : 0) << i;
    }
    EXPECT_TRUE(dev.frames.empty());
}

// The case names serve as test names unchanged, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Entries, BattMenuManual, ::testing::ValuesIn(kManualCases),
                         [](const ::testing::TestParamInfo<ManualCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(BattMenu, MenuKeys) {
    struct Case {
        char key;
        int menu;
        std::string out;
    };
    const std::string menu_text =
        "\nBattery Menu\n\n1.  Set Address\n2.  Set State\n3.  Set Energy Level\n"
        "4.  Set Streaming Mode\n5.  Set Master Mode\n6.  Crash Battery uController\n"
        "7.  Set all batteries to Off State\n8.  Get battery version\n"
        "9.  Enable all batts and disable watchdogs\n0.  Set watchdog state\n"
        "B.  Manually enter batts-online\nI.  Print All Batt Info\nT.  Top Menu\n"
        "?.  This Menu\n";
    // The quit key is refused in either case, with a hint, because quitting belongs to the top
    // menu. The byte C3h is negative where char is signed and must still be echoed as that one
    // byte.
    const Case cases[] = {
        {'?', MENU_BATT, menu_text},
        {'\n', MENU_BATT, ""},
        {'\r', MENU_BATT, ""},
        {'q', MENU_BATT,
         "Command 'q' not recognized...\nQ quits from the top menu: T goes there first\n"},
        {'Q', MENU_BATT,
         "Command 'Q' not recognized...\nQ quits from the top menu: T goes there first\n"},
        {'x', MENU_BATT, "Command 'x' not recognized...\n"},
        {static_cast<char>(0xC3), MENU_BATT, "Command '\xC3' not recognized...\n"},
        {'t', MENU_TOP, ""},
    };
    for (const Case &c : cases) {
        // The 't' row leaves this menu, so each row sets it again and does not depend on the rows
        // before it.
        con->menu = MENU_BATT;
        Result r = press(c.key, "");
        EXPECT_EQ(con->menu, c.menu) << static_cast<int>(c.key);
        if (c.menu == MENU_TOP) {
            // The top menu goes on with build details that vary, so only its beginning is
            // compared.
            EXPECT_EQ(r.out.rfind("\nCharger Software\ncompiled: ", 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << static_cast<int>(c.key);
        }
    }
    EXPECT_TRUE(dev.frames.empty());
}

}  // namespace
