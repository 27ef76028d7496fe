// Whatever breaks during a charge, the station ends in a known, safe state: a scenario table run
// against the chargesim model in virtual time. Each case breaks one thing in the middle of a
// three-pack charge and checks what the supply and the packs were told and where they ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "charger.h"
#include "clock.h"
#include "fixtures.h"
#include "scpi.h"
#include "sim_station.h"

namespace {

using Frames = std::vector<std::string>;

void inject(Station &st, const char *command) {
    st.inject(command);
}

struct FaultCase {
    const char *name;
    double time_scale;
    double watchdog_s;
    std::function<void(Station &)> fault;  // after the start and one stage step
    int alarms_after;
    std::vector<std::string> lines;  // printed after the fault, each at least once
    std::optional<Frames> supply;    // every supply command after the fault, in order
    const char *outcome;             // the start of pack 02's outcome line; null: none given yet
    int state;
    bool packs_off;              // every pack reports Off to the model at the end
    std::optional<double> iset;  // the supply's current limit at the end
};

TEST(FailSafe, EachFaultDuringAChargeEndsSafe) {
    const FaultCase cases[] = {
        {"battery bus gone for good",
         10,
         120,
         [](Station &st) { inject(st, "battery gone"); },
         3,
         {"\n*** BATTERY LINK LOST: no pack on charge could be read -- supply to the safe point, "
          "charge stopped ***\n"},
         Frames{":VOLT 35.50V\r", ":CURR 1.00;\r"},
         "battery 02h: battery link lost in stage 0; energy +",
         CHARGER_IDLE,
         false,
         1.0},
        {"battery port lost",
         10,
         120,
         [](Station &st) { st.hangUp(SIM_LINK_BATTERY); },
         3,
         {"*** BATTERY LINK LOST"},
         Frames{":VOLT 35.50V\r", ":CURR 1.00;\r"},
         "battery 02h: battery link lost in stage 0;",
         CHARGER_IDLE,
         false,
         1.0},
        // The packs' own watchdogs are off here: when the bus is back, the console turns off the
        // packs that still charge.
        {"battery bus gone for a minute and a half",
         10,
         1e6,
         [](Station &st) { inject(st, "battery gone 90"); },
         5,
         {"*** BATTERY LINK LOST", "Battery link is back: the packs are read again\n",
          "\nbattery 01 reports Charge although it was turned off -- turning it off again\n",
          "battery 01 is off now\n"},
         std::nullopt,
         "battery 02h: battery link lost in stage 0;",
         CHARGER_IDLE,
         true,
         1.0},
        // The operator stops the charge; one pack goes on charging whatever it is told.
        {"a pack ignores its off command",
         10,
         120,
         [](Station &st) {
             inject(st, "pack 02 ignore");
             autoMenuKey(&st.station, '5');
         },
         4,
         {"\nbattery 02 reports Charge although it was turned off -- turning it off again\n",
          "\n*** battery 02h IGNORES ITS COMMANDS: still Charge after 3 alarms -- supply to the "
          "safe point, charge stopped ***\n"},
         Frames{":VOLT 35.50V\r", ":CURR 5.00;\r", ":CURR 1.00;\r"},
         "battery 02h: still on when stopped in stage 0;",
         CHARGER_IDLE,
         false,
         1.0},
        // A pack in error never goes back on charge, and the new stage's limit counts only the
        // packs it puts on: 2 x 3 A + 1 A.
        {"a pack switches itself off with an error",
         1,
         120,
         [](Station &st) {
             inject(st, "pack 02 error T");
             inject(st, "pack 01 soc 0.98");
             inject(st, "pack 03 soc 0.98");
         },
         1,
         {"\nbattery 02 error state=Over Temp -- taking off charge\n",
          "battery 02 error state=Over Temp -- not put on charge\n"},
         Frames{":CURR 11.00;\r", ":CURR 6.00;\r", ":CURR 5.00;\r", ":CURR 5.00;\r",
                ":CURR 4.00;\r", ":CURR 7.00;\r"},
         nullptr,
         CHARGER_STAGES,
         false,
         std::nullopt},
        {"supply gone for good",
         10,
         120,
         [](Station &st) { inject(st, "charger gone"); },
         3,
         {"\n*** SUPPLY NOT ANSWERING: taking every pack off charge, charge stopped ***\n"
          "Taking batt 01h=#1 off of charge\n"},
         std::nullopt,
         "battery 02h: supply link lost in stage 0;",
         CHARGER_IDLE,
         true,
         std::nullopt},
        {"supply gone for two minutes",
         10,
         120,
         [](Station &st) { inject(st, "charger gone 120"); },
         4,
         {"*** SUPPLY NOT ANSWERING",
          "\nThe supply answers again\n"
          "Supply to the safe point: 35.50 V, 1.00 A\n"},
         std::nullopt,
         "battery 02h: supply link lost in stage 0;",
         CHARGER_IDLE,
         true,
         1.0},
        {"supply port lost",
         10,
         120,
         [](Station &st) { st.hangUp(SIM_LINK_CHARGER); },
         3,
         {"*** SUPPLY NOT ANSWERING"},
         std::nullopt,
         "battery 02h: supply link lost in stage 0;",
         CHARGER_IDLE,
         true,
         std::nullopt},
        // Silent and deaf to its off command: in doubt from the next alarm, the limit held to
        // the hotel current, the stop included, and the third alarm in doubt stops the charge.
        {"a pack on charge goes silent and ignores its off command",
         10,
         120,
         [](Station &st) {
             inject(st, "pack 02 ignore");
             inject(st, "pack 02 silent");
         },
         6,
         {"\nbattery 02 has not been read off since it was turned off -- turning it off again "
          "until a reading shows it off\n",
          "\n*** battery 02h NOT CONFIRMED OFF: not read for 3 alarms since it was turned off -- "
          "supply to the safe point, charge stopped ***\n"},
         Frames{":CURR 11.00;\r", ":CURR 1.00;\r", ":VOLT 35.50V\r", ":CURR 1.00;\r",
                ":VOLT 35.50V\r", ":CURR 1.00;\r"},
         "battery 02h: not confirmed off;",
         CHARGER_IDLE,
         false,
         1.0},
        // The supply's protection trips its output off: read, named, and the charge stopped.
        {"the supply's over-voltage protection trips",
         10,
         120,
         [](Station &st) { inject(st, "charger trip"); },
         3,
         {"\n*** SUPPLY FAULT: its output is off (condition register 8) -- taking every pack off "
          "charge, charge stopped ***\nTaking batt 01h=#1 off of charge\n"},
         std::nullopt,
         "battery 02h: taken off for a supply fault in stage 0;",
         CHARGER_IDLE,
         true,
         1.0},
        {"the supply's output reads far from its set point",
         10,
         120,
         [](Station &st) { inject(st, "charger sense 12"); },
         4,
         {"\n*** SUPPLY FAULT: its output reads 12.00 V with 35.50 V set, for 2 alarms -- "
          "taking every pack off charge, charge stopped ***\n"},
         std::nullopt,
         "battery 02h: taken off for a supply fault in stage 0;",
         CHARGER_IDLE,
         true,
         1.0},
        // Quitting: one off command per pack and the safe point, although a stop was asked for.
        {"the program ends during the charge",
         10,
         120,
         [](Station &st) {
             clockRequestStop();
             autoSafeStop(&st.station);
             clockClearStop();
         },
         0,
         {"\nEnding the charge before the program ends\n"},
         Frames{":VOLT 35.50V\r", ":CURR 1.00;\r"},
         "battery 02h: still on when stopped in stage 0;",
         CHARGER_IDLE,
         true,
         1.0},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions opt;
        opt.addresses = {1, 2, 3};
        opt.time_scale = c.time_scale;
        opt.watchdog_s = c.watchdog_s;
        Station st(opt, false);
        st.putOnLine({1, 2, 3});
        {
            CaptureStd quiet;
            autoMenuKey(&st.station, '4');
            st.alarm();
            st.alarm();
        }
        ASSERT_EQ(CHARGER_STAGES, st.station.autocharger.state);
        ASSERT_EQ(3, st.station.autocharger.num_batts_on_charge);
        const size_t supply_before = st.chargerCommands().size();
        CaptureStd cap;
        c.fault(st);
        for (int i = 0; i < c.alarms_after; i++) {
            st.alarm();
        }
        const std::string out = cap.out();
        const std::string tail = out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        for (const std::string &line : c.lines) {
            EXPECT_NE(std::string::npos, out.find(line)) << line << "\n--- output ends:\n" << tail;
        }
        if (c.supply) {
            const Frames all = st.chargerCommands();
            EXPECT_EQ(*c.supply, Frames(all.begin() + static_cast<long>(supply_before), all.end()));
        }
        if (c.outcome != nullptr) {
            EXPECT_EQ(1, countOf(out, "\nOutcome of the charge:\n")) << tail;
            EXPECT_NE(std::string::npos, out.find(c.outcome)) << tail;
        } else {
            EXPECT_EQ(0, countOf(out, "Outcome of the charge"));
        }
        EXPECT_EQ(c.state, st.station.autocharger.state) << tail;
        if (c.packs_off) {
            for (const SimPackView &p : simPacks(st.sim)) {
                EXPECT_EQ('f', p.state) << p.address;
            }
        }
        if (c.iset) {
            EXPECT_DOUBLE_EQ(*c.iset, simCharger(st.sim).iset);
        }
    }
}

// Scripted packs whose readings sit exactly on the limits, with pack 02 tripping at once.
class HeldStates : public ::testing::Test {
   protected:
    void SetUp() override {
        st_ = std::make_unique<Station>(SimOptions{}, true);
        for (int a : {1, 2, 3}) {
            st_->packs[a] = PackScript{};
        }
        st_->packs[2].max_volt = 4.25;
        st_->putOnLine({1, 2, 3});
        CaptureStd quiet;
        autoMenuKey(&st_->station, '4');
        st_->alarm();
    }
    size_t offCommands(int address) const {
        const Frames frames = st_->batteryFrames(address);
        char off[8];
        std::snprintf(off, sizeof off, "#%02Xbf\n", address);
        return static_cast<size_t>(std::count(frames.begin(), frames.end(), off));
    }
    std::unique_ptr<Station> st_;
};

// A pack taken off that goes on reporting Charge is commanded off at every alarm; at the third
// refusal the supply goes to its safe point and the charge stops, with the limit held at the
// hotel current until the pack is seen off.
TEST_F(HeldStates, PackThatIgnoresItsOffCommandStopsTheChargeAtTheSafePoint) {
    st_->packs[2].obey = false;
    const size_t supply_before = st_->chargerCommands().size();
    CaptureStd cap;
    for (int i = 0; i < 4; i++) {
        st_->alarm();  // the trip, then three refusals
    }
    const std::string out = cap.out();
    EXPECT_EQ(3, countOf(out,
                         "\nbattery 02 reports Charge although it was turned off -- "
                         "turning it off again\n"));
    EXPECT_EQ(1, countOf(out, "*** battery 02h IGNORES ITS COMMANDS: still Charge after 3 alarms"));
    EXPECT_EQ(1, countOf(out, "battery 02h: ignored its commands; energy +0.0 Wh\n"));
    const Frames all = st_->chargerCommands();
    EXPECT_EQ((Frames{":CURR 11.00;\r",                     // the trip
                      ":CURR 1.00;\r",                      // the first refusal: in doubt
                      ":VOLT 35.50V\r", ":CURR 1.00;\r",    // the safe point
                      ":VOLT 35.50V\r", ":CURR 1.00;\r"}),  // the stop, held to it
              Frames(all.begin() + static_cast<long>(supply_before), all.end()));
    EXPECT_EQ(CHARGER_POST, st_->station.autocharger.state);
    EXPECT_EQ(5u, offCommands(2));  // the trip, three refusals, the stop

    // Once it obeys and is seen off, a new charge raises the limit again.
    st_->packs[2].obey = true;
    st_->packs[2].max_volt = 3.8;
    CaptureStd cap2;
    st_->alarm();  // it is still on: commanded off once more, and it obeys
    st_->alarm();
    EXPECT_EQ(1, countOf(cap2.out(), "battery 02 is off now\n"));
    const size_t before_restart = st_->chargerCommands().size();
    autoMenuKey(&st_->station, '4');
    st_->alarm();
    const Frames restart = st_->chargerCommands();
    EXPECT_EQ((Frames{":VOLT 35.50V\r", ":CURR 5.00;\r", "OUTP:STAT ON;\r", ":CURR 6.00;\r",
                      ":CURR 11.00;\r", ":CURR 16.00;\r"}),
              Frames(restart.begin() + static_cast<long>(before_restart), restart.end()));
}

// A pack commanded by hand is the operator's: the charge no longer counts it (its share of the
// limit goes), does not fight it while it charges within the limits, and a new stage does not take
// it back. Whoever put it on charge, the trip tests still hold: at vtrip it is taken back and
// turned off, with an event.
TEST_F(HeldStates, PackCommandedByHandIsTestedAsAnyPackOnCharge) {
    st_->packs[2].max_volt = 4.0;
    CaptureStd cap;
    const size_t supply_before = st_->chargerCommands().size();
    autoReleasePack(&st_->station, 2);
    st_->alarm();
    EXPECT_EQ(0u, offCommands(2));
    EXPECT_EQ(2, st_->station.autocharger.num_batts_on_charge);
    const Frames limits = st_->chargerCommands();
    EXPECT_EQ(Frames{":CURR 11.00;\r"},
              Frames(limits.begin() + static_cast<long>(supply_before), limits.end()));

    st_->packs[2].max_volt = 4.23;
    st_->alarm();
    EXPECT_EQ(1u, offCommands(2));

    st_->packs[1].max_volt = 4.25;  // the others trip: stage 1 starts without pack 02
    st_->packs[3].max_volt = 4.25;
    st_->alarm();
    st_->packs[1].max_volt = 3.8;
    st_->packs[3].max_volt = 3.8;
    autoMenuKey(&st_->station, '5');
    st_->alarm();
    const std::string out = cap.out();
    EXPECT_EQ(1, countOf(out,
                         "\nbattery 02 max_volt=4.230000 >= vtrip=4.200000 -- taking off "
                         "charge\nBattery 02h commanded by hand is taken back and turned "
                         "off\n"));
    EXPECT_EQ(1, countOf(out, "battery 02 is commanded by hand -- not put on charge\n"));
    EXPECT_EQ(1, countOf(out, "battery 02h: commanded by hand;"));
    EXPECT_EQ(1, countOf(out, "battery 01h: still on when stopped in stage 1;"));
}

// The hotel command typed in the middle of a charge sends its own limit: the next alarm gives the
// supply the stage's limit again rather than taking it as still held.
TEST_F(HeldStates, HotelCommandDuringAChargeIsFollowedByTheStagesLimit) {
    st_->packs[2].max_volt = 4.0;  // no pack trips: the stage's limit stays what it was
    {
        StdinFeed feed("\n35.5\n1.0\n");
        CaptureStd quiet;
        autoMenuKey(&st_->station, '0');
    }
    const size_t before = st_->chargerCommands().size();
    CaptureStd quiet;
    st_->alarm();
    const Frames all = st_->chargerCommands();
    EXPECT_EQ(Frames{":CURR 16.00;\r"}, Frames(all.begin() + static_cast<long>(before), all.end()));
}

// Packs left charging by a program that died: nothing of this run holds them. The first refresh
// that sees them turns them off, the supply goes to its safe point, and once they are read off
// their watchdogs are disabled, so that they do not latch a watchdog error later.
TEST(Orphans, PackOnChargeThatNoProcedureHoldsIsTurnedOffAtTheFirstRefresh) {
    SimOptions opt;
    opt.addresses = {1, 2, 3};
    opt.time_scale = 10;
    opt.watchdog_s = 120;
    Station st(opt, false);
    st.putOnLine({1, 2, 3});
    {
        CaptureStd quiet;  // the program before this one: the supply up, two packs on charge
        ASSERT_EQ(0, scpiSetVolts(st.station.xfr_port, 35.5));
        ASSERT_EQ(0, scpiSetCurrent(st.station.xfr_port, 16.0));
        ASSERT_EQ(0, scpiEnableOutput(st.station.xfr_port));
        for (int a : {1, 3}) {
            ASSERT_EQ(1, battSetWatchdog(st.station.batt_port, a, BATT_WD_ENABLE));
            ASSERT_EQ(0, battSetState(st.station.batt_port, a, BATT_STATE_CHARGE));
        }
    }
    const size_t supply_before = st.chargerCommands().size();
    CaptureStd cap;
    st.alarm();
    const std::string out = cap.out();
    for (const char *line :
         {"\nbattery 01 reports Charge and no procedure holds it -- turning it off\n",
          "\nbattery 03 reports Charge and no procedure holds it -- turning it off\n"}) {
        EXPECT_EQ(1, countOf(out, line)) << out;
    }
    EXPECT_EQ(0, countOf(out, "battery 02 reports"));
    const Frames all = st.chargerCommands();
    EXPECT_EQ((Frames{":VOLT 35.50V\r", ":CURR 1.00;\r"}),
              Frames(all.begin() + static_cast<long>(supply_before), all.end()));
    for (const SimPackView &p : simPacks(st.sim)) {
        EXPECT_EQ('f', p.state) << p.address;
    }
    // Read off at the next alarm: their watchdogs are disabled, and stay quiet for good.
    st.alarm();
    for (int a : {1, 3}) {
        const Frames frames = st.batteryFrames(a);
        char off[8];
        std::snprintf(off, sizeof off, "#%02Xwf\n", a);
        EXPECT_EQ(1, std::count(frames.begin(), frames.end(), off)) << a;
    }
    for (int i = 0; i < 6; i++) {
        st.alarm();
    }
    for (const SimPackView &p : simPacks(st.sim)) {
        EXPECT_EQ('-', p.error) << p.address;
    }
    EXPECT_FALSE(autoProcedureRunning(&st.station));
}

// The watchdog goes first, and a pack that does not take it is never put on charge.
TEST(Watchdog, ArmedBeforeTheChargeCommandAndAPackThatDoesNotTakeItStaysOff) {
    Station st(SimOptions{}, true);
    for (int a : {1, 2}) {
        st.packs[a] = PackScript{};
    }
    st.packs[1].ack_watchdog = false;
    st.putOnLine({1, 2});
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();
    EXPECT_NE(
        std::string::npos,
        cap.out().find("battery 01 did not take the watchdog command -- not put on charge\n"));
    const Frames one = st.batteryFrames(1);
    EXPECT_EQ(0, std::count(one.begin(), one.end(), "#01bc\n"));
    const Frames two = st.batteryFrames(2);
    const auto we = std::find(two.begin(), two.end(), "#02we\n");
    const auto bc = std::find(two.begin(), two.end(), "#02bc\n");
    ASSERT_NE(two.end(), we);
    ASSERT_NE(two.end(), bc);
    EXPECT_LT(we, bc);
    EXPECT_EQ(1, st.station.autocharger.num_batts_on_charge);
}

// An earlier run left a pack's watchdog armed, and it latched its error: the start turns it off,
// which clears it, reads it again and charges it. Any other error keeps a pack off.
TEST(Watchdog, ErrorLeftByAnEarlierRunIsClearedAtTheStart) {
    SimOptions opt;
    opt.addresses = {1, 2};
    opt.time_scale = 10;
    Station st(opt, false);
    st.putOnLine({1, 2});
    std::string message;
    ASSERT_EQ(0, simInject(st.sim, "pack 01 error m", &message)) << message;
    ASSERT_EQ(0, simInject(st.sim, "pack 02 error T", &message)) << message;
    CaptureStd cap;
    st.alarm();  // the packs are read
    autoMenuKey(&st.station, '4');
    st.alarm();
    const std::string out = cap.out();
    EXPECT_EQ(1, countOf(out, "battery 01 error state=WD Timeout -- turning it off to clear it\n"));
    EXPECT_EQ(1, countOf(out, "battery 01 is clear of its watchdog error\n"));
    EXPECT_EQ(1, countOf(out, "battery 02 error state=Over Temp -- not put on charge\n"));
    EXPECT_EQ(0, countOf(out, "battery 01 error state=WD Timeout -- not put on charge"));
    EXPECT_EQ(1, st.station.autocharger.num_batts_on_charge);
}

// The supply takes neither the charge voltage nor anything else: no pack is put on charge behind
// it, the supply counts as not answering and the charge stops.
TEST(SupplyCommands, ChargeStartTheSupplyDidNotTakePutsNoPackOn) {
    Station st(SimOptions{}, true);
    for (int a : {1, 2}) {
        st.packs[a] = PackScript{};
    }
    st.putOnLine({1, 2});
    st.hangUp(SIM_LINK_CHARGER);
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();
    const std::string out = cap.out();
    EXPECT_EQ(1, countOf(out,
                         "The supply did not take the charge voltage -- no pack put on "
                         "charge, stopping\n"))
        << out;
    EXPECT_EQ(1, countOf(out, "*** SUPPLY NOT ANSWERING")) << out;
    for (int a : {1, 2}) {
        const Frames frames = st.batteryFrames(a);
        char charge[8];
        std::snprintf(charge, sizeof charge, "#%02Xbc\n", a);
        EXPECT_EQ(0, std::count(frames.begin(), frames.end(), charge)) << a;
    }
    EXPECT_EQ(0, st.station.autocharger.num_batts_on_charge);
    EXPECT_EQ(CHARGER_STOP, st.station.autocharger.state);
}

// A stop whose set point the supply refused is not taken for done: the supply is asked again at
// the next alarm and, answering, put at its safe point.
TEST(SupplyCommands, StopTheSupplyDidNotTakeIsSentAgainAsTheSafePoint) {
    Station st(SimOptions{}, true);
    st.packs[1] = PackScript{};
    st.putOnLine({1});
    st.station.nominal_voltage = scpiVoltMax();  // a set point the supply driver refuses
    CaptureStd cap;
    autoMenuKey(&st.station, '5');
    st.alarm();
    EXPECT_EQ(1, countOf(cap.outSoFar(), "*** SUPPLY NOT ANSWERING ***")) << cap.outSoFar();
    EXPECT_EQ(Frames{":CURR 5.00;\r"}, st.chargerCommands());  // the voltage was refused
    st.station.nominal_voltage = 30.0;
    const size_t before = st.chargerCommands().size();
    st.alarm();
    const std::string out = cap.out();
    EXPECT_EQ(1, countOf(out, "\nThe supply answers again\nSupply to the safe point: 30.00 V"))
        << out;
    const Frames all = st.chargerCommands();
    EXPECT_EQ((Frames{":VOLT 30.00V\r", ":CURR 1.00;\r"}),
              Frames(all.begin() + static_cast<long>(before), all.end()));
}

}  // namespace
