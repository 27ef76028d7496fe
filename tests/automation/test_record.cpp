// The auto-charger record, its display and the fault test of a battery on charge: pure
// functions of the records, no ports.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "charger.h"
#include "fixtures.h"

namespace {

// Charger record and battery table as one value-initialised object, which the tests create on the
// heap. The table is indexed by battery address, up to 0xFF, and initAutoCharger() takes both
// halves because it clears entries in each.
struct Roster {
    AutoCharger_t ac{};
    SmartBattery_t batts[BATT_SLOTS]{};
};

// Every field starts away from its default, so a value that init merely left alone cannot pass for
// one it restored: currents[1] goes from 7.0 back to 3.0, for example.
TEST(AutoChargerRecord, InitRestoresDefaultsAndKeepsRunCounters) {
    auto r = std::make_unique<Roster>();
    r->ac.vtrip = 3.9;
    r->ac.currents[1] = 7.0;
    r->ac.state = CHARGER_BALANCE;
    r->ac.current_state = 2;
    r->ac.num_batts_to_charge = 4;
    r->ac.num_batts_on_charge = 3;
    r->ac.batts[0x10] = 1;
    r->batts[0x10].batt_alive = 1;
    // A high address besides 0x10, so that clearing only the low part of the table would show.
    r->batts[0xFF].batt_alive = 1;

    initAutoCharger(&r->ac, r->batts);

    EXPECT_EQ(4.2, r->ac.vtrip);
    EXPECT_EQ(3.25, r->ac.vmin);
    EXPECT_EQ(5.0, r->ac.currents[0]);
    EXPECT_EQ(3.0, r->ac.currents[1]);
    EXPECT_EQ(2.0, r->ac.currents[2]);
    EXPECT_EQ(CHARGER_IDLE, r->ac.state);
    // ASSERT ends the test at the first slot still set and prints its address, instead of
    // reporting one failure per slot.
    for (int a = 0; a < BATT_SLOTS; a++) {
        ASSERT_EQ(0, r->ac.batts[a]) << a;
        ASSERT_EQ(0, r->batts[a].batt_alive) << a;
    }
    // Init leaves the stage index and both battery counts as they were, so a caller that needs
    // them at zero has to reset them itself.
    EXPECT_EQ(2, r->ac.current_state);
    EXPECT_EQ(4, r->ac.num_batts_to_charge);
    EXPECT_EQ(3, r->ac.num_batts_on_charge);
}

TEST(AutoChargerRecord, PrintsDefaultsAndSelection) {
    auto r = std::make_unique<Roster>();
    initAutoCharger(&r->ac, r->batts);
    {
        // The inner scope destroys this capture before the second one below is created.
        CaptureStd cap;
        printAutoChargerInfo(&r->ac);
        // The whole text is compared, which also pins that no profile line is printed under the
        // built-in settings.
        EXPECT_EQ(
            "\nAuto Charger Info:\nvtrip = 4.2000, vmin = 3.2500\n"
            "Charge states: 5.0000 3.0000 2.0000 \nstate = Idle\nBatts to Charge: \n\n",
            cap.out());
    }
    // Selected out of address order; the list still comes out ascending, each address as two
    // upper-case hex digits and an "h".
    r->ac.batts[0x0A] = 1;
    r->ac.batts[0x01] = 1;
    r->ac.batts[0xFF] = 1;
    r->ac.state = CHARGER_STAGES;
    CaptureStd cap;
    printAutoChargerInfo(&r->ac);
    std::string out = cap.out();
    EXPECT_NE(std::string::npos, out.find("\nstate = Stages of Charging\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nBatts to Charge: 01h 0Ah FFh \n\n")) << out;
}

TEST(AutoChargerRecord, StateNames) {
    const struct {
        int state;
        const char *name;
    } cases[] = {
        {CHARGER_IDLE, "Idle"},
        {CHARGER_START, "Start Charging"},
        {CHARGER_STAGES, "Stages of Charging"},
        {CHARGER_STOP, "Stopping"},
        {CHARGER_POST, "Post-Charge"},
        {CHARGER_BALANCE_START, "Start Balancing"},
        {CHARGER_BALANCE, "Balancing"},
        {CHARGER_DISCHARGE_START, "Start Discharging"},
        {CHARGER_DISCHARGE, "Discharging"},
        {9, "Unknown"},
        {-1, "Unknown"},
        {1000, "Unknown"},
    };
    // Values with no state of their own, below and above the known ones, must give "Unknown".
    // EXPECT_STREQ compares the characters, where EXPECT_EQ would compare pointers.
    for (const auto &c : cases) {
        EXPECT_STREQ(c.name, autoChargerStateName(c.state)) << c.state;
    }
}

// One battery's summary against the defaults (vtrip 4.2) at a given stage.
struct TripCase {
    const char *name;
    int stage;
    BattState_t state;
    // Held as a plain int so that a case can carry a value such as 42, which has no entry in the
    // error names; the loop casts it.
    int error;
    double max_volt;
    // Negative while charging, so too much current means a value below the negative limit.
    double pack_I;
    int result;
    const char *out;  // exact console text
};

// The voltage and current tests run only for a pack that is charging or has an error code: 4.5 V
// and -30 A pass while off, yet with an error all three tests run and each prints its own line.
// Voltage trips at equality, current only beyond its limit. The expected limits equal 1.1 times
// the stage current plus 0.5 A: 5 A gives 6.0, 3 A gives 3.8 and 2 A gives 2.7.
TEST(CheckBattFaults, Table) {
    const TripCase cases[] = {
        {"healthy charging", 0, BATT_STATE_CHARGE, 0, 4.1, -5.0, 0, ""},
        {"not charging, no error: no test at all", 0, BATT_STATE_OFF, 0, 4.5, -30.0, 0, ""},
        {"balancing above vtrip passes", 0, BATT_STATE_BALANCE, 0, 4.3, 0.0, 0, ""},
        {"max_volt equal to vtrip trips", 0, BATT_STATE_CHARGE, 0, 4.2, -1.0, 1,
         "\nbattery 2A max_volt=4.200000 >= vtrip=4.200000 -- taking off charge\n"},
        {"current at the stage 0 limit passes", 0, BATT_STATE_CHARGE, 0, 4.0, -6.0, 0, ""},
        {"current past the stage 0 limit trips", 0, BATT_STATE_CHARGE, 0, 4.0, -6.01, 1,
         "\nbattery 2A I=-6.010000 < max=-6.000000 -- taking off charge\n"},
        {"current at the stage 1 limit passes", 1, BATT_STATE_CHARGE, 0, 4.0, -3.8, 0, ""},
        {"current past the stage 1 limit trips", 1, BATT_STATE_CHARGE, 0, 4.0, -3.81, 1,
         "\nbattery 2A I=-3.810000 < max=-3.800000 -- taking off charge\n"},
        {"current at the stage 2 limit passes", 2, BATT_STATE_CHARGE, 0, 4.0, -2.7, 0, ""},
        {"current past the stage 2 limit trips", 2, BATT_STATE_CHARGE, 0, 4.0, -2.71, 1,
         "\nbattery 2A I=-2.710000 < max=-2.700000 -- taking off charge\n"},
        {"error code while off", 0, BATT_STATE_OFF, BATT_ERROR_WATER_LEAK, 3.9, 0.0, 1,
         "\nbattery 2A error state=Water Leak -- taking off charge\n"},
        {"error code, all three tests print", 0, BATT_STATE_OFF, BATT_ERROR_OVER_TEMP, 4.25, -7.0,
         1,
         "\nbattery 2A error state=Over Temp -- taking off charge\n"
         "\nbattery 2A max_volt=4.250000 >= vtrip=4.200000 -- taking off charge\n"
         "\nbattery 2A I=-7.000000 < max=-6.000000 -- taking off charge\n"},
        {"unknown error code", 0, BATT_STATE_CHARGE, BATT_ERROR_UNKNOWN, 4.0, 0.0, 1,
         "\nbattery 2A error state=Unknown -- taking off charge\n"},
        {"error value outside the table", 0, BATT_STATE_CHARGE, 42, 4.0, 0.0, 1,
         "\nbattery 2A error state=Unknown -- taking off charge\n"},
        {"watchdog timeout", 0, BATT_STATE_CHARGE, BATT_ERROR_WD_TIMEOUT, 4.0, 0.0, 1,
         "\nbattery 2A error state=WD Timeout -- taking off charge\n"},
        {"voltage and current both fire", 0, BATT_STATE_CHARGE, 0, 4.3, -9.0, 1,
         "\nbattery 2A max_volt=4.300000 >= vtrip=4.200000 -- taking off charge\n"
         "\nbattery 2A I=-9.000000 < max=-6.000000 -- taking off charge\n"},
    };
    for (const TripCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh roster for each case, so no state carries over from the one before.
        auto r = std::make_unique<Roster>();
        initAutoCharger(&r->ac, r->batts);
        // Picks which of the default stage currents the limit is worked out from.
        r->ac.current_state = c.stage;
        SmartBattery_t &b = r->batts[0x2A];
        // The expected messages name the battery by this address, as 2A.
        b.address = 0x2A;
        b.summary.state = c.state;
        b.summary.error = static_cast<BattError_t>(c.error);
        b.summary.max_volt = c.max_volt;
        b.summary.pack_I = c.pack_I;
        CaptureStd cap;
        int result = checkBattFaults(5, 6, &b, &r->ac);
        // Taken before the expectations, since a failing one prints to standard output itself and
        // could end up in the text being compared.
        std::string out = cap.out();
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.out, out);
        // Fault messages belong on standard output alone.
        EXPECT_EQ("", cap.err());
    }
}

}  // namespace
