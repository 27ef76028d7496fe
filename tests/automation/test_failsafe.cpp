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
    bool fourth_pack = false;    // the model has a pack 04, not on line
    const char *once = nullptr;  // printed exactly once
    // After the fault, the supply's limit goes to the hotel current before any pack is turned off.
    bool limit_first = false;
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
         std::nullopt,
         false,
         nullptr,
         true},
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
        // Silent and deaf to its off command: in doubt at once, the limit at the hotel current
        // in the same alarm and held there, the stop included; the third alarm in doubt stops
        // the charge.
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
         Frames{":CURR 1.00;\r", ":VOLT 35.50V\r", ":CURR 1.00;\r", ":VOLT 35.50V\r",
                ":CURR 1.00;\r"},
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
         // The safe point first, then the packs off.
         {"\n*** SUPPLY FAULT: its output is off (condition register 8) -- taking every pack off "
          "charge, charge stopped ***\nSupply to the safe point: 35.50 V, 1.00 A\n"
          "Taking batt 01h=#1 off of charge\n"},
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
        // A pack too hot for a charge, with no error of its own and no profile: outside the
        // station's charge window, it comes off as a pack in error does.
        {"a pack at 65 degrees with no error",
         10,
         120,
         [](Station &st) { inject(st, "pack 02 reads temp3 65"); },
         1,
         {"\nbattery 02 max_temp=65.0 >= max_temp_c=45.0 -- taking off charge\n"},
         Frames{":CURR 11.00;\r"},
         nullptr,
         CHARGER_STAGES,
         false,
         std::nullopt},
        {"a pack below freezing",
         10,
         120,
         [](Station &st) { inject(st, "pack 02 reads temp1 -5"); },
         1,
         {"\nbattery 02 min_temp=-5.0 < min_temp_c=0.0 -- taking off charge\n"},
         Frames{":CURR 11.00;\r"},
         nullptr,
         CHARGER_STAGES,
         false,
         std::nullopt},
        // Two packs at one address: the other one's readings came first and were believed. Now
        // neither is: pack 02 counts as not read, in doubt, and the charge stops at the third
        // alarm in doubt, its outcome the refusal.
        {"two packs answer at one address",
         10,
         120,
         [](Station &st) {
             inject(st, "pack 04 soc 0.9");
             inject(st, "pack 02 twin 04");
         },
         6,
         {"\nbattery 02 reading refused -- taking off charge\n"},
         Frames{":CURR 1.00;\r", ":VOLT 35.50V\r", ":CURR 1.00;\r", ":VOLT 35.50V\r",
                ":CURR 1.00;\r"},
         "battery 02h: readings refused in stage 0;",
         CHARGER_IDLE,
         false,
         1.0,
         true,
         "\n*** battery 02 READING REFUSED: more than one reply to one frame (two packs at one "
         "address) -- taken as not read ***\n"},
        // A pack not on line joins the bus already charging: the supply gives more than the
        // packs read charging and the hotel take, and at the second alarm the charge stops at
        // the safe point. Pack 04 goes on at the hotel current: the station cannot reach it.
        {"a pack not on line joins the bus already charging",
         10,
         120,
         [](Station &st) { inject(st, "pack 04 state c"); },
         4,
         {"\n*** LOAD NOT SUPERVISED: the supply gives 16.00 A, ",
          "for 2 alarms -- something the console does not read is charging: supply to the safe "
          "point, every pack off charge, charge stopped ***\nSupply to the safe point: 35.50 V, "
          "1.00 A\nTaking batt 01h=#1 off of charge\n"},
         std::nullopt,
         "battery 02h: taken off for a load not supervised in stage 0;",
         CHARGER_IDLE,
         false,
         1.0,
         true,
         nullptr,
         true},
        {"the supply's output current reads above its limit",
         10,
         120,
         [](Station &st) { inject(st, "charger ishunt 30"); },
         3,
         {"\n*** SUPPLY FAULT: its output reads 30.00 A, above its 16.00 A limit -- taking every "
          "pack off charge, charge stopped ***\n"},
         std::nullopt,
         "battery 02h: taken off for a supply fault in stage 0;",
         CHARGER_IDLE,
         true,
         1.0,
         false,
         nullptr,
         true},
        // A power blip of 10 s between two alarms: the supply is back with its output on at 0 V
        // and 0 A. Its set points read back are not those sent: a supply fault.
        {"the supply restarts between two alarms with its output on",
         10,
         120,
         [](Station &st) {
             inject(st, "charger gone 10");
             inject(st, "charger reset");
         },
         3,
         {"\n*** SUPPLY FAULT: its set points read 0.00 V, 0.00 A, not the 35.50 V, 16.00 A sent "
          "(reset or power lost?) -- taking every pack off charge, charge stopped ***\n"},
         std::nullopt,
         "battery 02h: taken off for a supply fault in stage 0;",
         CHARGER_IDLE,
         true,
         1.0,
         false,
         nullptr,
         true},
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
         1.0,
         false,
         nullptr,
         true},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions opt;
        opt.addresses = c.fourth_pack ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{1, 2, 3};
        opt.time_scale = c.time_scale;
        opt.watchdog_s = c.watchdog_s;
        Station st(opt, false);
        st.putOnLine({1, 2, 3});
        st.beginCharge();
        ASSERT_EQ(CHARGER_STAGES, st.station.autocharger->state);
        ASSERT_EQ(3, st.station.autocharger->num_batts_on_charge);
        const size_t supply_before = st.chargerCommands().size();
        const size_t frames_before = st.charger_frames.size();
        const size_t battery_before = st.battery_frames.size();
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
        EXPECT_EQ(c.state, st.station.autocharger->state) << tail;
        if (c.packs_off) {
            for (const SimPackView &p : simPacks(st.sim)) {
                EXPECT_EQ('f', p.state) << p.address;
            }
        }
        if (c.iset) {
            EXPECT_DOUBLE_EQ(*c.iset, simCharger(st.sim).iset);
        }
        if (c.once != nullptr) {
            EXPECT_EQ(1, countOf(out, c.once)) << tail;
        }
        if (c.limit_first) {
            long long hotel_ms = -1, off_ms = -1;
            for (size_t i = frames_before; i < st.charger_frames.size() && hotel_ms < 0; i++) {
                if (st.charger_frames[i] == ":CURR 1.00;\r") {
                    hotel_ms = st.charger_times[i];
                }
            }
            for (size_t i = battery_before; i < st.battery_frames.size() && off_ms < 0; i++) {
                const std::string &f = st.battery_frames[i];
                if (f.size() == 6 && f.compare(3, 3, "bf\n") == 0) {
                    off_ms = st.battery_times[i];
                }
            }
            ASSERT_GE(hotel_ms, 0);
            ASSERT_GE(off_ms, 0);
            EXPECT_LT(hotel_ms, off_ms);
        }
    }
}

// A reading that cannot be true is not a reading: pack 02's readings rewritten mid-charge are
// refused, the refusal named once with the field and the value; the pack counts as not read, so
// it comes off charge in the same alarm with the limit at the hotel current, it is kept off while
// the value stays, and the third alarm in doubt stops the charge at the safe point. Its outcome
// is the refusal, which a headless run ends with status 2 (readings).
TEST(FailSafe, ImpossibleReadingsAreRefused) {
    const struct {
        const char *injection;
        const char *refusal;  // the start of what is named
    } cases[] = {
        {"pack 02 reads cell3 9.99", "cell 3 = 9.99 V, outside 0.50 V to 5.00 V"},
        {"pack 02 reads cell1 -1", "cell 1 = -1.00 V, outside 0.50 V to 5.00 V"},
        {"pack 02 reads temp2 999", "temperature 2 = 999.0 °C, outside -40.0 °C to 125.0 °C"},
        {"pack 02 reads temp5 -273", "temperature 5 = -273.0 °C, outside -40.0 °C to 125.0 °C"},
        {"pack 02 reads current 25",
         "pack_I = 25.00 A, beyond the 16.00 A the supply could give (and 1.00 A more)"},
        {"pack 02 reads volts 0", "pack_V = 0.00 V against "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.injection);
        SimOptions opt;
        opt.time_scale = 10;
        Station st(opt, false);
        st.putOnLine({1, 2, 3});
        st.beginCharge();
        ASSERT_EQ(3, st.station.autocharger->num_batts_on_charge);
        CaptureStd cap;
        inject(st, c.injection);
        const size_t supply_before = st.chargerCommands().size();
        const size_t frames_before = st.batteryFrames(2).size();
        st.alarm();
        const Frames first = st.chargerCommands();
        EXPECT_EQ(Frames{":CURR 1.00;\r"},
                  Frames(first.begin() + static_cast<long>(supply_before), first.end()));
        EXPECT_EQ(2, st.station.autocharger->num_batts_on_charge);
        for (int i = 0; i < 6; i++) {
            st.alarm();
        }
        const std::string out = cap.out();
        EXPECT_EQ(1, countOf(out, std::string("\n*** battery 02 READING REFUSED: ") + c.refusal))
            << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
        EXPECT_EQ(1, countOf(out, "\nbattery 02 reading refused -- taking off charge\n"));
        EXPECT_EQ(1, countOf(out, "battery 02h: readings refused in stage 0;"));
        EXPECT_EQ(CHARGER_IDLE, st.station.autocharger->state);
        const Frames to_02 = st.batteryFrames(2);
        EXPECT_EQ(0, std::count(to_02.begin() + static_cast<long>(frames_before), to_02.end(),
                                "#02bc\n"));
        PackEnd_t end = PACK_END_NONE;
        ASSERT_TRUE(autoPackConcerned(&st.station, 2, &end));
        EXPECT_EQ(PACK_ENDED_UNSEEN, autoPackEndKind(end));
    }
}

// A pack on charge that drops out by itself gives up its share of the limit right after its own
// reading, before the next pack is read; an over-current found in the same alarm says the other
// pack had just dropped out.
TEST(FailSafe, PackDroppingOutGivesUpItsShareRightAfterItsReading) {
    Station st(SimOptions{}, true);
    for (int a : {1, 2, 3}) {
        st.packs[a] = PackScript{};
    }
    st.putOnLine({1, 2, 3});
    {
        CaptureStd quiet;
        autoMenuKey(&st.station, '4');
        st.alarm();
    }
    for (int a : {1, 2, 3}) {
        st.packs[a].pack_I = -5.0;
    }
    st.packs[2].state = 'f';    // dropped out between two alarms
    st.packs[3].pack_I = -6.2;  // pushed past -6.0 by the share pack 02 left
    const size_t frames_before = st.charger_frames.size();
    const size_t battery_before = st.battery_frames.size();
    CaptureStd cap;
    st.alarm();
    long long limit_ms = -1, next_read_ms = -1;
    for (size_t i = frames_before; i < st.charger_frames.size() && limit_ms < 0; i++) {
        if (st.charger_frames[i] == ":CURR 11.00;\r") {
            limit_ms = st.charger_times[i];
        }
    }
    for (size_t i = battery_before; i < st.battery_frames.size() && next_read_ms < 0; i++) {
        if (st.battery_frames[i].rfind("#03q", 0) == 0) {
            next_read_ms = st.battery_times[i];
        }
    }
    ASSERT_GE(limit_ms, 0);
    ASSERT_GE(next_read_ms, 0);
    EXPECT_LT(limit_ms, next_read_ms);
    const std::string out = cap.out();
    EXPECT_EQ(1, countOf(out, "battery 03 drew more as battery 02 dropped out of the charge\n"))
        << out;
    EXPECT_EQ(1, countOf(out, "\nbattery 03 I=-6.200000 < max=-6.000000 -- taking off charge\n"));
    EXPECT_EQ(1, st.station.autocharger->num_batts_on_charge);
}

// A signal in the middle of the start: the limit that could no longer be sent is not told as one
// the supply did not take, the pack already on is stopped, and the packs on line the start never
// came to say so rather than "never on line".
TEST(FailSafe, StopDuringTheStartStep) {
    Station st(SimOptions{}, true);
    for (int a : {1, 2, 3}) {
        st.packs[a] = PackScript{};
    }
    st.packs[1].stop_on_charge = true;
    st.putOnLine({1, 2, 3});
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();
    ASSERT_TRUE(clockStopRequested());
    autoSafeStop(&st.station);
    clockClearStop();
    const std::string out = cap.out();
    EXPECT_EQ(0, countOf(out, "did not take the current limit")) << out;
    EXPECT_EQ(1, countOf(out, "battery 01h: still on when stopped in stage 0;")) << out;
    for (const char *line : {"battery 02h: stopped before it was put on;",
                             "battery 03h: stopped before it was put on;"}) {
        EXPECT_EQ(1, countOf(out, line)) << out;
    }
    EXPECT_EQ(0, countOf(out, "never on line"));
}

// Balancing and discharging take the charge window's upper end: a pack that hot is cut off.
TEST(FailSafe, HotPackIsCutOffFromADischarge) {
    Station st(SimOptions{}, true);
    st.packs[1] = PackScript{};
    st.putOnLine({1});
    CaptureStd cap;
    autoMenuKey(&st.station, '9');
    st.alarm();
    st.packs[1].max_temp = 50.0;
    st.alarm();
    const std::string out = cap.out();
    EXPECT_EQ(1, countOf(out,
                         "\nbattery 01 max_temp=50.0 >= max_temp_c=45.0 -- cutting off "
                         "discharge\nCutting off discharge of battery 01h\n"))
        << out;
    EXPECT_EQ(1, countOf(out, "battery 01h: over temperature;"));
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
    EXPECT_EQ(CHARGER_POST, st_->station.autocharger->state);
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

// A pack charged to vtrip whose off command went unanswered, or that reports its own protection's
// error after it was taken off, did not end well: its outcome is a fault, never "charged".
TEST_F(HeldStates, PackThatTrippedButDidNotEndWellIsNeverCharged) {
    struct Case {
        const char *what;
        bool silent_off;
        bool silent_at_stop;  // its off command at the charge's stop goes unanswered
        char later_error;     // reported from the alarm after the trip on; '-' none
        const char *event;
        const char *outcome;
        PackEnd_t end;
    } const cases[] = {
        // Put on again at each new stage, it trips and goes unanswered at each.
        {"off command not acknowledged", true, false, '-',
         "\nbattery 02 did not acknowledge its off command\n",
         "battery 02h: did not acknowledge its off command in stage 2;", PACK_END_OFF_UNACKED},
        {"off command at the stop not acknowledged", false, true, '-',
         "\nbattery 02 did not acknowledge its off command\n",
         "battery 02h: did not acknowledge its off command in stage 2;", PACK_END_OFF_UNACKED},
        {"its own over-voltage protection after the trip", false, false, 'V',
         "\nbattery 02 reports error=Over Voltage after it ended -- its outcome is the error\n",
         "battery 02h: taken off for an error (Over Voltage) in stage 0;", PACK_END_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        st_.reset();
        SetUp();
        st_->packs[2].silent_off = c.silent_off;
        CaptureStd cap;
        st_->alarm();  // pack 02 trips
        st_->packs[2].error = c.later_error;
        // The others trip at every stage: the charge ends, its outcome given.
        for (int a : {1, 3}) {
            st_->packs[a].max_volt = 4.25;
        }
        for (int i = 0; i < 12 && st_->station.autocharger->state != CHARGER_IDLE; i++) {
            st_->packs[2].silent_off =
                c.silent_off ||
                (c.silent_at_stop && st_->station.autocharger->state == CHARGER_STOP);
            st_->alarm();
        }
        const std::string out = cap.out();
        EXPECT_EQ(CHARGER_IDLE, st_->station.autocharger->state) << out;
        EXPECT_LE(1, countOf(out, c.event)) << out;
        EXPECT_EQ(1, countOf(out, c.outcome)) << out;
        PackEnd_t end = PACK_END_NONE;
        ASSERT_TRUE(autoPackConcerned(&st_->station, 2, &end));
        EXPECT_EQ(c.end, end);
    }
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
    EXPECT_EQ(2, st_->station.autocharger->num_batts_on_charge);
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

// The sweep before a headless run: the supply at its safe point before any pack is read, and
// each orphan turned off right after its own reading, before the next pack is read.
TEST(Orphans, SweepPutsTheSupplySafeFirstAndEachOrphanOffAfterItsOwnReading) {
    SimOptions opt;
    opt.addresses = {1, 2, 3};
    opt.time_scale = 10;
    Station st(opt, false);
    st.putOnLine({1, 2, 3});
    {
        CaptureStd quiet;  // left by a program that died: the supply up, packs 01 and 03 on
        ASSERT_EQ(0, scpiSetVolts(st.station.xfr_port, 35.5));
        ASSERT_EQ(0, scpiSetCurrent(st.station.xfr_port, 16.0));
        ASSERT_EQ(0, scpiEnableOutput(st.station.xfr_port));
        for (int a : {1, 3}) {
            ASSERT_EQ(1, battSetWatchdog(st.station.batt_port, a, BATT_WD_ENABLE));
            ASSERT_EQ(0, battSetState(st.station.batt_port, a, BATT_STATE_CHARGE));
        }
    }
    const size_t supply_from = st.charger_frames.size();
    const size_t bus_from = st.battery_frames.size();
    CaptureStd cap;
    EXPECT_EQ(2, autoSweepOrphans(&st.station));
    // The safe current limit is sent before the first pack is read.
    long long safe_at = -1;
    for (size_t i = supply_from; i < st.charger_frames.size(); i++) {
        if (st.charger_frames[i] == ":CURR 1.00;\r" && safe_at < 0) {
            safe_at = st.charger_times[i];
        }
    }
    ASSERT_GE(safe_at, 0) << cap.out();
    ASSERT_LT(bus_from, st.battery_frames.size());
    EXPECT_LT(safe_at, st.battery_times[bus_from]) << st.battery_frames[bus_from];
    // Each orphan's off command comes before the next pack's first frame.
    const Frames bus(st.battery_frames.begin() + static_cast<long>(bus_from),
                     st.battery_frames.end());
    auto first = [&bus](const std::string &start) {
        return std::find_if(bus.begin(), bus.end(),
                            [&](const std::string &f) { return f.rfind(start, 0) == 0; });
    };
    EXPECT_LT(first("#01bf"), first("#02"));
    EXPECT_LT(first("#03q"), first("#03bf"));
    EXPECT_NE(first("#03bf"), bus.end());
    EXPECT_EQ(first("#02b"), bus.end()) << "a pack that is off is left alone";
    for (const SimPackView &p : simPacks(st.sim)) {
        EXPECT_EQ('f', p.state) << p.address;
    }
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
    EXPECT_EQ(1, st.station.autocharger->num_batts_on_charge);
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
    EXPECT_EQ(1, st.station.autocharger->num_batts_on_charge);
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
    EXPECT_EQ(0, st.station.autocharger->num_batts_on_charge);
    EXPECT_EQ(CHARGER_STOP, st.station.autocharger->state);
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
