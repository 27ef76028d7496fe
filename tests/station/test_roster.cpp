// The roster as the operator sees it: the battery list, choosing a battery, the status display.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fixtures.h"
#include "station.h"

namespace {

using Roster = std::array<SmartBattery_t, BATT_SLOTS>;

// Index and address are set to the same value, as the live slot at a would have it; other fields
// stay zero. The index is not checked, so a must lie in 0 to BATT_SLOTS - 1.
std::unique_ptr<Roster> rosterWith(std::initializer_list<int> live) {
    auto roster = std::make_unique<Roster>();  // zeroed, as at start-up
    for (int a : live) {
        (*roster)[a].batt_alive = 1;
        (*roster)[a].address = a;
    }
    return roster;
}

TEST(BattList, ListsLiveSlotsInAscendingOrder) {
    struct Case {
        std::initializer_list<int> live;
        const char *list;
    };
    // The live slots are given out of order, so the ascending list can only come from the walk
    // over the roster. Each entry is four characters with its trailing space, which the expected
    // text keeps.
    for (const Case &c : {Case{{}, ""}, Case{{0xFF, 0x00, 0x0A}, "00h 0Ah FFh "}}) {
        auto roster = rosterWith(c.live);
        char list[1024];
        // With the buffer filled, an empty roster passes only if a NUL is really written at the
        // front; otherwise the text would start with '#'.
        std::memset(list, '#', sizeof list);
        getBattNumsStr(list, sizeof list, roster->data());
        EXPECT_STREQ(list, c.list);
        CaptureStd cap;
        printBattsOnLine(roster->data());
        EXPECT_EQ(cap.out(), std::string("Batts Online: ") + c.list + "\n");
    }
}

// Every slot live, 00h to FFh: the list the operator reads is whole, and a smaller buffer gets
// the whole entries that fit with the NUL, never a byte past its size.
TEST(BattList, FullRosterIsListedWholeAndASmallBufferIsNeverOverrun) {
    // The address fields stay zero here, so the expected 00h to FFh must come from the slot index
    // and not from the address.
    auto roster = std::make_unique<Roster>();
    std::string all;
    for (int a = 0; a < BATT_SLOTS; a++) {
        (*roster)[a].batt_alive = 1;
        char entry[8];
        std::snprintf(entry, sizeof entry, "%02Xh ", a);
        all += entry;
    }
    // 256 slots of four characters make 1024, so the whole list needs 1025 bytes with its NUL. A
    // 1024-byte buffer would lose the last entry, FFh.
    ASSERT_EQ(all.size(), 1024u);
    {
        CaptureStd cap;
        printBattsOnLine(roster->data());
        EXPECT_EQ(cap.out(), "Batts Online: " + all + "\n");
    }
    struct Case {
        size_t size;
        const char *list;
    };
    // One entry needs 5 bytes with the NUL, two need 9 and three need 13. Size 4 therefore gives
    // an empty string, 11 stops after two entries, and 13 is an exact fit. Size 0 has no room even
    // for the NUL, so no string is expected.
    for (const Case &c : {Case{0, nullptr}, Case{1, ""}, Case{4, ""}, Case{5, "00h "},
                          Case{11, "00h 01h "}, Case{13, "00h 01h 02h "}}) {
        SCOPED_TRACE(c.size);
        // Larger than the largest size passed, 13, so that a write past the stated size lands in
        // bytes the test can inspect.
        char list[16];
        std::memset(list, '#', sizeof list);
        getBattNumsStr(list, c.size, roster->data());
        if (c.list != nullptr) {
            EXPECT_STREQ(list, c.list);
        }
        // Counts the text and its NUL; the rest must still be '#'. For size 11 that is 9 bytes
        // written and 7 untouched, so even the spare bytes inside the stated size may not hold
        // part of an entry.
        const size_t written = c.list == nullptr ? 0 : std::strlen(c.list) + 1;
        EXPECT_EQ(std::string(list + written, sizeof list - written),
                  std::string(sizeof list - written, '#'));
    }
}

struct BattNumCase {
    const char *entry;
    int result;
    const char *report;  // the error message after the location prefix; "" for none
};

class GetBattNum : public ::testing::TestWithParam<BattNumCase> {};

TEST_P(GetBattNum, AcceptsOnlyALiveSlot) {
    const BattNumCase &c = GetParam();
    auto roster = rosterWith({0x0A, 0x2A});
    StdinFeed feed(c.entry);
    CaptureStd cap;
    int result = getBattNum(roster->data());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(cap.out(), "Enter batt number in hex [0Ah 2Ah ]: ");
    std::string err = cap.err();
    if (*c.report == '\0') {
        EXPECT_EQ(err, "");
    } else {
        // Whatever stands between the file name and ":err:" is not compared, so moving code within
        // roster.cpp does not break the test. If ":err:" is absent, npos + 1 wraps to 0 and the
        // whole text is compared, which then fails.
        EXPECT_EQ(err.rfind("roster.cpp:", 0), 0u) << err;
        EXPECT_EQ(err.substr(err.find(":err:") + 1), c.report);
    }
}

// Accepted entries show that case, a leading zero, 0x and trailing words do not matter. 100 is
// 256, one past the last slot, and -1 is reported as its unsigned 32-bit pattern. A plain 0 parses
// and is refused because slot 00h is not live, while zz and end of input fail as numbers.
INSTANTIATE_TEST_SUITE_P(
    Entries, GetBattNum,
    ::testing::Values(BattNumCase{"a\n", 0x0A, ""}, BattNumCase{"0A\n", 0x0A, ""},
                      BattNumCase{"0x0a\n", 0x0A, ""}, BattNumCase{"2a extra\n", 0x2A, ""},
                      BattNumCase{"05\n", -1, "err: Batt 05 is not alive\n"},
                      BattNumCase{"0\n", -1, "err: Batt 00 is not alive\n"},
                      BattNumCase{"100\n", -1, "err: Batt 100 is not alive\n"},
                      BattNumCase{"-1\n", -1, "err: Batt FFFFFFFF is not alive\n"},
                      BattNumCase{"zz\n", -1, "err: Batt number is not a hex number\n"},
                      BattNumCase{"", -1, "err: Batt number is not a hex number\n"}));

TEST(GetBattNum, EmptyRosterRefusesEveryEntry) {
    auto roster = rosterWith({});
    StdinFeed feed("1\n");
    CaptureStd cap;
    EXPECT_EQ(getBattNum(roster->data()), -1);
    EXPECT_EQ(cap.out(), "Enter batt number in hex []: ");
    EXPECT_NE(cap.err().find("err: Batt 01 is not alive\n"), std::string::npos);
}

SmartBattery_t sampleSlot() {
    SmartBattery_t s{};
    s.batt_alive = 1;
    s.address = 0x2A;
    s.summary = BattSummary_t{
        BATT_STATE_CHARGE, BATT_ERROR_WATER_LEAK, 35.125, -4.5, 25.3, 3.41, 3.523, 1, 1234.5, 3725,
        BATT_MODE_MASTER};
    s.volts = BattVolts_t{{3.41, 3.42, 3.43, 3.44, 3.45, 3.46, 3.47, 3.523}};
    s.temps = BattTemps_t{{25.1, 25.2, 25.3, 25.4, 30.5}};
    s.fresh = 1;
    s.read_at = 1700000000;
    s.rest_fresh = 1;
    s.rest_read_at = 1700000000;
    return s;
}

TEST(PrintBattInfo, PrintsEveryReadingInItsLine) {
    SmartBattery_t slot = sampleSlot();
    CaptureStd cap;
    printBattInfo(&slot);
    // 35.125 is exact in binary and lies halfway, so rounding to even prints 35.12; 3.523 becomes
    // 3.52.
    EXPECT_EQ(cap.out(),
              "\nBattery info for 2Ah = #42\n"
              "state=Charge, error=Water Leak, mode=Master\n"
              "35.12V -4.50A MaxTemp=25.30 MinVolt=3.41 MaxVolt=3.52\n"
              "water leak=1 C=1234.50WHr time=01:02:05\n"
              "Volts: 3.41 3.42 3.43 3.44 3.45 3.46 3.47 3.52 \n"
              "Temps: 25.10 25.20 25.30 25.40 30.50 <-- oil\n");
}

// Readings not read in the last refresh are never shown as if they were: a pack never read shows
// none, one read before shows its last readings after their time.
TEST(PrintBattInfo, ReadingsNotReadAreMarked) {
    SmartBattery_t stale = sampleSlot();
    stale.fresh = 0;
    SmartBattery_t never = sampleSlot();
    never.fresh = 0;
    never.read_at = 0;
    CaptureStd cap;
    printBattInfo(&stale);
    printBattInfo(&never);
    const std::string out = cap.out();
    const std::string values = "state=Charge, error=Water Leak, mode=Master\n";
    const size_t mark = out.find(
        "\nBattery info for 2Ah = #42\n(not read in the last refresh; "
        "last read at ");
    ASSERT_EQ(mark, 0u) << out;
    EXPECT_NE(out.find(")\n" + values), std::string::npos) << out;
    EXPECT_NE(out.find("\nBattery info for 2Ah = #42\n(not read)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(values), out.rfind(values)) << "the pack never read shows no values";

    // Read in turn: this refresh's summary, the cells and temperatures of an earlier one.
    SmartBattery_t in_turn = sampleSlot();
    in_turn.rest_fresh = 0;
    CaptureStd cap2;
    printBattInfo(&in_turn);
    const std::string turn = cap2.out();
    const size_t rest = turn.find(
        "\nwater leak=1 C=1234.50WHr time=01:02:05\n(cells and temperatures not read in the last "
        "refresh; last read at ");
    ASSERT_NE(rest, std::string::npos) << turn;
    EXPECT_NE(turn.find(")\nVolts: 3.41 ", rest), std::string::npos) << turn;
    EXPECT_EQ(0u, turn.find("\nBattery info for 2Ah = #42\n" + values)) << turn;
}

// The name tables and the time split, on the second and fourth lines.
TEST(PrintBattInfo, NamesAndTimes) {
    struct Case {
        int state, error, mode, time;
        const char *names;
        const char *time_text;
    };
    // State, error and mode are plain ints so that rows can hold values without a name, which must
    // print Unknown. Hours are not wrapped at a day or cut to two digits: 362105 = 100 * 3600 + 35
    // * 60 + 5 gives 100:35:05.
    const Case cases[] = {
        {0, 0, 0, 0, "state=Off, error=Clear, mode=Slave", "00:00:00"},
        {1, 1, 1, 59, "state=Discharge, error=Over Voltage, mode=Master", "00:00:59"},
        {3, 2, 0, 3599, "state=Balance, error=Under Voltage, mode=Slave", "00:59:59"},
        {2, 3, 0, 0, "state=Charge, error=Over Current, mode=Slave", "00:00:00"},
        {2, 4, 0, 0, "state=Charge, error=Max cell over voltage, mode=Slave", "00:00:00"},
        {2, 5, 0, 0, "state=Charge, error=Min cell under voltage, mode=Slave", "00:00:00"},
        {2, 6, 0, 0, "state=Charge, error=Over Temp, mode=Slave", "00:00:00"},
        {2, 8, 0, 0, "state=Charge, error=HW Protect, mode=Slave", "00:00:00"},
        {2, 9, 0, 0, "state=Charge, error=Trans HW Protect, mode=Slave", "00:00:00"},
        {2, 10, 0, 0, "state=Charge, error=WD Timeout, mode=Slave", "00:00:00"},
        {4, 11, 2, 359999, "state=Unknown, error=Unknown, mode=Unknown", "99:59:59"},
        {-1, -1, -1, 360000, "state=Unknown, error=Unknown, mode=Unknown", "100:00:00"},
        {99, 12, 3, 362105, "state=Unknown, error=Unknown, mode=Unknown", "100:35:05"},
    };
    for (const Case &c : cases) {
        SmartBattery_t slot = sampleSlot();
        slot.summary.state = static_cast<BattState_t>(c.state);
        slot.summary.error = static_cast<BattError_t>(c.error);
        slot.summary.mode = static_cast<BattMode_t>(c.mode);
        slot.summary.time = c.time;
        CaptureStd cap;
        printBattInfo(&slot);
        std::string out = cap.out();
        EXPECT_NE(out.find(std::string("\n") + c.names + "\n"), std::string::npos) << out;
        // The leading " time=" matters: without it, an expected 00:00:00 would also match inside
        // 100:00:00.
        EXPECT_NE(out.find(std::string(" time=") + c.time_text + "\n"), std::string::npos) << out;
    }
}

// Prints what the slots hold, live slots only, in address order; never touches a port.
TEST(PrintAllBattInfo, PrintsLiveSlotsInOrder) {
    auto roster = std::make_unique<Roster>();
    // Filled high slot first, so the printed order cannot follow the order of filling. The
    // sample's address is replaced because the heading is printed from it.
    for (int a : {0xC0, 0x03}) {
        (*roster)[a] = sampleSlot();
        (*roster)[a].address = a;
        (*roster)[a].port = -1;
    }
    (*roster)[0x50] = sampleSlot();
    (*roster)[0x50].batt_alive = 0;
    CaptureStd cap;
    printAllBattInfo(roster->data());
    std::string out = cap.out();
    size_t first = out.find("\nBattery info for 03h = #3\n");
    size_t second = out.find("\nBattery info for C0h = #192\n");
    // Position 0 means slot 03h opens the output, so C0h, if found, must come after it.
    EXPECT_EQ(first, 0u);
    EXPECT_NE(second, std::string::npos);
    EXPECT_EQ(out.find("Battery info for 50h"), std::string::npos);
    EXPECT_EQ(cap.err(), "");
}

}  // namespace
