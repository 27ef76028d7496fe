// Whatever breaks during a charge, the station ends in a known, safe state: a scenario table run
// against the chargesim model in virtual time. Each case breaks one thing in the middle of a
// three-pack charge and checks what the supply and the packs were told and where they ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "charger.h"
#include "clock.h"
#include "fixtures.h"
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
         Frames{":VOLT 35.50V\r", ":CURR 5.00;\r", ":VOLT 35.50V\r", ":CURR 1.00;\r"},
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

// A pack commanded by hand is the operator's: the charge no longer commands it off, however it
// reports itself, and its outcome says so.
TEST_F(HeldStates, PackCommandedByHandIsLeftToTheOperator) {
    st_->packs[2].obey = false;
    CaptureStd cap;
    st_->alarm();  // the trip
    ASSERT_EQ(1u, offCommands(2));
    autoReleasePack(&st_->station, 2);
    st_->alarm();
    st_->alarm();
    autoMenuKey(&st_->station, '5');
    st_->alarm();
    const std::string out = cap.out();
    EXPECT_EQ(0, countOf(out, "battery 02 reports Charge"));
    EXPECT_EQ(2u, offCommands(2));  // the trip and the stop, which turns every selected pack off
    EXPECT_EQ(1, countOf(out, "battery 02h: commanded by hand;"));
    EXPECT_EQ(1, countOf(out, "battery 01h: still on when stopped in stage 0;"));
}

}  // namespace
