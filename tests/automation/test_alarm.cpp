// The alarm step and its state machine in virtual time, against the chargesim model and
// against scripted packs whose readings sit exactly on the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "charger.h"
#include "error.h"
#include "fixtures.h"
#include "sim_station.h"

namespace {

using Frames = std::vector<std::string>;

SimOptions quickSim(std::vector<int> addresses) {
    SimOptions opt;
    opt.addresses = std::move(addresses);
    opt.time_scale = 10;
    return opt;
}

Frames since(const Frames &all, size_t from) {
    return Frames(all.begin() + from, all.end());
}

// A battery command frame as the program sends it, e.g. battFrame(0x2A, "bc") = "#2Abc\n".
std::string battFrame(int address, const char *cmd) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%s\n", address, cmd);
    return buf;
}

int countFrames(const Frames &frames, const std::string &frame) {
    return static_cast<int>(std::count(frames.begin(), frames.end(), frame));
}

TEST(AlarmStep, WholeThreeStageChargeOfThreePacks) {
    Station st(quickSim({1, 2, 3}), false);
    st.putOnLine({1, 2, 3});
    auto wall = std::chrono::steady_clock::now();
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    std::vector<int> states;
    for (int step = 0; step < 400; step++) {
        st.alarm();
        states.push_back(st.station.autocharger->state);
        if (st.station.autocharger->state == CHARGER_IDLE) {
            break;
        }
    }
    std::string out = cap.out();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::fprintf(stderr, "whole charge: %zu alarm steps, %.2f s wall\n", states.size(), secs);

    ASSERT_EQ(CHARGER_IDLE, st.station.autocharger->state) << out.substr(out.size() - 3000);
    ASSERT_GE(states.size(), 4u) << out;
    EXPECT_EQ(CHARGER_STOP, states[states.size() - 3]);
    EXPECT_EQ(CHARGER_POST, states[states.size() - 2]);

    // Every trip lowers the limit by one battery's share, whatever the order of the trips.
    const Frames expected = {
        ":VOLT 35.50V\r", ":CURR 5.00;\r",  "OUTP:STAT ON;\r",                    // start
        ":CURR 6.00;\r",  ":CURR 11.00;\r", ":CURR 16.00;\r",                     // 3 x 5 A
        ":CURR 11.00;\r", ":CURR 6.00;\r",  ":CURR 5.00;\r",                      // trips
        ":CURR 5.00;\r",  ":CURR 4.00;\r",  ":CURR 7.00;\r",   ":CURR 10.00;\r",  // stage 1
        ":CURR 7.00;\r",  ":CURR 4.00;\r",  ":CURR 5.00;\r",                      // trips
        ":CURR 5.00;\r",  ":CURR 3.00;\r",  ":CURR 5.00;\r",   ":CURR 7.00;\r",   // stage 2
        ":CURR 5.00;\r",  ":CURR 3.00;\r",  ":CURR 5.00;\r",                      // trips
        ":VOLT 35.50V\r", ":CURR 5.00;\r",                                        // stop
    };
    EXPECT_EQ(expected, st.chargerCommands());

    // The end is announced: when the packs are off, then when the station rests.
    EXPECT_EQ(1, countOf(out, "\nThe charge ended at "));
    EXPECT_EQ(1, countOf(out, "\nThe charge is done: the station rests in Idle since "));
    EXPECT_LT(out.find("\nThe charge ended at "), out.find("\nThe charge is done"));
    EXPECT_EQ(0, countOf(out, "\a"));  // no bell into a file
    for (const char *line : {
             "\nPreparing to Charge packs\n",
             "Reducing charging current by 5.0 Amps to 10.0 Amps\n",
             "Reducing charging current by 5.0 Amps to 0.0 Amps\n",
             "Reducing charging current by 3.0 Amps to 6.0 Amps\n",
             "Reducing charging current by 3.0 Amps to 0.0 Amps\n",
             "Reducing charging current by 2.0 Amps to 4.0 Amps\n",
             "Reducing charging current by 2.0 Amps to 0.0 Amps\n",
         }) {
        EXPECT_EQ(1, countOf(out, line)) << line;
    }
    for (int a : {1, 2, 3}) {
        char take[64];
        std::snprintf(take, sizeof take, "Taking batt %02Xh=#%d off of charge\n", a, a);
        EXPECT_EQ(3, countOf(out, take)) << take;
        Frames frames = st.batteryFrames(a);
        EXPECT_EQ(3, countFrames(frames, battFrame(a, "bc"))) << a;
        EXPECT_EQ(3, countFrames(frames, battFrame(a, "we"))) << a;
        EXPECT_EQ(4, countFrames(frames, battFrame(a, "bf"))) << a;  // three trips and the stop
    }
    for (const SimPackView &p : simPacks(st.sim)) {
        EXPECT_EQ('f', p.state) << p.address;
        EXPECT_GT(p.soc, 0.9) << p.address;
    }
    SimChargerView ch = simCharger(st.sim);
    EXPECT_DOUBLE_EQ(35.5, ch.vset);
    EXPECT_DOUBLE_EQ(5.0, ch.iset);
    EXPECT_TRUE(ch.output_on);
}

// Packs nearly full, physics 60 times the clock: half an hour of charge between two alarms takes
// them past their own cell limit. They switch themselves off with an error, come off charge in
// stage 0 and are not put back, so the charge stops at stage 1 and rests in Idle.
TEST(AlarmStep, WholeChargeOfNearlyFullPacksStopsAtStageOneAndRests) {
    SimOptions opt = quickSim({1, 2, 3});
    opt.time_scale = 60;
    opt.initial_soc = 0.93;
    Station st(opt, false);
    st.putOnLine({1, 2, 3});
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    std::vector<int> states;
    for (int step = 0; step < 100 && st.station.autocharger->state != CHARGER_IDLE; step++) {
        st.alarm();
        states.push_back(st.station.autocharger->state);
    }
    const std::string out = cap.out();
    const std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);

    ASSERT_EQ(CHARGER_IDLE, st.station.autocharger->state) << tail;
    EXPECT_NE(states.end(), std::find(states.begin(), states.end(), CHARGER_STOP)) << tail;
    EXPECT_EQ(1, countOf(out, "Reducing charging current by 5.0 Amps to 0.0 Amps\n")) << tail;
    EXPECT_EQ(1, countOf(out, "No battery can go on charge in stage 1 -- stopping\n")) << tail;
    for (int a : {1, 2, 3}) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "battery %02X error state=Max cell over voltage -- not put on charge\n", a);
        EXPECT_NE(std::string::npos, out.find(line)) << line;
        std::snprintf(line, sizeof line,
                      "battery %02Xh: taken off for an error (Max cell over voltage) in stage 0; "
                      "energy +",
                      a);
        EXPECT_NE(std::string::npos, out.find(line)) << line;
        const Frames frames = st.batteryFrames(a);
        EXPECT_EQ(1, countFrames(frames, battFrame(a, "bc"))) << a;
        EXPECT_EQ(2, countFrames(frames, battFrame(a, "bf"))) << a;  // off, and the stop
    }
    const Frames sent = st.chargerCommands();
    const Frames start = {":VOLT 35.50V\r", ":CURR 5.00;\r",  "OUTP:STAT ON;\r",
                          ":CURR 6.00;\r",  ":CURR 11.00;\r", ":CURR 16.00;\r"};
    EXPECT_NE(sent.end(), std::search(sent.begin(), sent.end(), start.begin(), start.end()));
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ((Frames{":VOLT 35.50V\r", ":CURR 5.00;\r"}), since(sent, sent.size() - 2));
}

// A charge of three scripted packs: START runs, then the readings below meet CHARGER_STAGES.
struct StageCase {
    const char *name;
    double currents[3];
    std::function<void(std::map<int, PackScript> &)> readings;
    int stage_steps;
    Frames commands;  // charger commands after START
    int state;
    std::vector<std::string> lines;   // each printed once, from the start on
    std::vector<std::string> absent;  // never printed by the stages
};

TEST(AlarmStep, StagesTable) {
    const StageCase cases[] = {
        {"highest cell at vtrip",
         {5, 3, 2},
         [](auto &p) { p[2].max_volt = 4.2; },
         1,
         {":CURR 11.00;\r"},
         CHARGER_STAGES,
         {"\nbattery 02 max_volt=4.200000 >= vtrip=4.200000 -- taking off charge\n"
          "Reducing charging current by 5.0 Amps to 10.0 Amps\n"
          "Taking batt 02h=#2 off of charge\n"},
         {}},
        {"over-current",
         {5, 3, 2},
         [](auto &p) { p[3].pack_I = -6.01; },
         1,
         {":CURR 11.00;\r"},
         CHARGER_STAGES,
         {"\nbattery 03 I=-6.010000 < max=-6.000000 -- taking off charge\n"
          "Reducing charging current by 5.0 Amps to 10.0 Amps\n"
          "Taking batt 03h=#3 off of charge\n"},
         {}},
        {"current at the limit stays on",
         {5, 3, 2},
         [](auto &p) { p[3].pack_I = -6.0; },
         1,
         {},
         CHARGER_STAGES,
         {},
         {"taking off charge", "Reducing"}},
        // A battery in error is never put on charge: the others share the current.
        {"a battery in error stays off",
         {5, 3, 2},
         [](auto &p) { p[1].error = 'T'; },
         3,
         {},
         CHARGER_STAGES,
         {"battery 01 error state=Over Temp -- not put on charge\n"},
         {"Taking batt 01h", "Reducing"}},
        {"all trip at once: the next stage starts",
         {5, 3, 2},
         [](auto &p) {
             for (auto &[a, s] : p)
                 s.max_volt = 4.25;
         },
         1,
         {":CURR 11.00;\r", ":CURR 6.00;\r", ":CURR 5.00;\r", ":CURR 5.00;\r", ":CURR 4.00;\r",
          ":CURR 7.00;\r", ":CURR 10.00;\r"},
         CHARGER_STAGES,
         {"Reducing charging current by 5.0 Amps to 0.0 Amps\n"},
         {}},
        {"next stage below 0.2 A stops the charge",
         {5, 0.1, 2},
         [](auto &p) {
             for (auto &[a, s] : p)
                 s.max_volt = 4.25;
         },
         1,
         {":CURR 11.00;\r", ":CURR 6.00;\r", ":CURR 5.00;\r"},
         CHARGER_STOP,
         {},
         {"Auto Charger Info"}},
        {"next stage of exactly 0.2 A runs",
         {5, 0.2, 2},
         [](auto &p) {
             for (auto &[a, s] : p)
                 s.max_volt = 4.25;
         },
         1,
         {":CURR 11.00;\r", ":CURR 6.00;\r", ":CURR 5.00;\r", ":CURR 5.00;\r", ":CURR 1.20;\r",
          ":CURR 1.40;\r", ":CURR 1.60;\r"},
         CHARGER_STAGES,
         {},
         {}},
        // A pack that does not acknowledge the charge command is not counted on charge, in
        // the first stage or a later one: the limit counts only the packs that took it.
        {"a battery that refuses the charge command is not counted",
         {5, 3, 2},
         [](auto &p) {
             p[1].ack = false;
             p[2].max_volt = 4.3;
             p[3].max_volt = 4.3;
         },
         1,
         {":CURR 6.00;\r", ":CURR 5.00;\r", ":CURR 5.00;\r", ":CURR 4.00;\r", ":CURR 7.00;\r"},
         CHARGER_STAGES,
         {"Reducing charging current by 5.0 Amps to 5.0 Amps\n"
          "Taking batt 02h=#2 off of charge\n"},
         {"Taking batt 01h"}},
    };
    for (const StageCase &c : cases) {
        SCOPED_TRACE(c.name);
        Station st(quickSim({1}), true);
        for (int a : {1, 2, 3}) {
            st.packs[a] = PackScript{};
        }
        c.readings(st.packs);
        st.putOnLine({1, 2, 3});
        for (int i = 0; i < 3; i++) {
            st.station.autocharger->currents[i] = c.currents[i];
        }
        std::string out;
        {
            CaptureStd start;
            autoMenuKey(&st.station, '4');
            st.alarm();
            out = start.out();
        }
        size_t after_start = st.chargerCommands().size();
        CaptureStd cap;
        for (int i = 0; i < c.stage_steps; i++) {
            st.alarm();
        }
        const std::string stage_out = cap.out();
        out += stage_out;
        EXPECT_EQ(c.commands, since(st.chargerCommands(), after_start));
        EXPECT_EQ(c.state, st.station.autocharger->state);
        for (const std::string &line : c.lines) {
            EXPECT_EQ(1, countOf(out, line)) << line;
        }
        for (const std::string &text : c.absent) {
            EXPECT_EQ(0, countOf(stage_out, text)) << text;
        }
    }
}

// Time from the charger's limit for one more battery to the next battery's charge command:
// the start step pauses a second after each battery, a later stage does not.
TEST(AlarmStep, StartPausesASecondPerBatteryLaterStagesDoNot) {
    Station st(quickSim({1}), true);
    for (int a : {1, 2}) {
        st.packs[a].max_volt = 4.25;  // both trip at once, so stage 1 starts at the next step
    }
    st.putOnLine({1, 2});
    {
        CaptureStd quiet;
        autoMenuKey(&st.station, '4');
        st.alarm();
        st.alarm();
    }
    auto gap = [&](const std::string &limit, size_t nth, int next_batt) {
        size_t seen = 0;
        for (size_t i = 0; i < st.charger_frames.size(); i++) {
            if (st.charger_frames[i] == limit && seen++ == nth) {
                for (size_t j = 0; j < st.battery_frames.size(); j++) {
                    if (st.battery_frames[j] == battFrame(next_batt, "we") &&
                        st.battery_times[j] > st.charger_times[i]) {
                        return st.battery_times[j] - st.charger_times[i];
                    }
                }
            }
        }
        return -1LL;
    };
    long long at_start = gap(":CURR 6.00;\r", 0, 2);
    long long at_stage = gap(":CURR 4.00;\r", 0, 2);
    EXPECT_GE(at_start, 1000);
    EXPECT_LT(at_start, 1100);
    EXPECT_GE(at_stage, 0);
    EXPECT_LT(at_stage, 100);
}

TEST(AlarmStep, StageZeroBelowTwoTenthsStillRuns) {
    Station st(quickSim({1}), true);
    st.packs[1] = PackScript{};
    st.packs[2] = PackScript{};
    st.putOnLine({1, 2});
    st.station.autocharger->currents[0] = 0.1;
    {
        CaptureStd quiet;
        autoMenuKey(&st.station, '4');
        st.alarm();
    }
    Frames expected = {":VOLT 35.50V\r", ":CURR 5.00;\r", "OUTP:STAT ON;\r", ":CURR 1.10;\r",
                       ":CURR 1.20;\r"};
    EXPECT_EQ(expected, st.chargerCommands());
    EXPECT_EQ(CHARGER_STAGES, st.station.autocharger->state);
}

// With no battery that can go on charge, the supply is not raised for nobody: the start stops at
// once, and the stop, the post-charge and idle follow.
TEST(AlarmStep, ChargeWithNoBatterySelectedStopsAtOnce) {
    Station st(quickSim({1}), true);
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    std::vector<int> states;
    for (int i = 0; i < 4; i++) {
        st.alarm();
        states.push_back(st.station.autocharger->state);
    }
    std::string out = cap.out();
    EXPECT_EQ((std::vector<int>{CHARGER_STOP, CHARGER_POST, CHARGER_IDLE, CHARGER_IDLE}), states);
    EXPECT_EQ(1, countOf(out, "No selected battery can go on charge -- stopping\n"));
    EXPECT_EQ((Frames{":VOLT 35.50V\r", ":CURR 5.00;\r"}), st.chargerCommands());  // the stop's
    EXPECT_TRUE(st.battery_frames.empty());
    EXPECT_EQ(1, countOf(out, "\n\n\nAuto Charger Info:\n"));
    EXPECT_EQ(1, countOf(out, "\nOutcome of the charge:\n"));
}

TEST(AlarmStep, StopSwitchesOutputOffOnlyBelowATenthOfAnAmp) {
    const struct {
        double nominal_current;
        Frames commands;
    } cases[] = {
        {0.05, {":VOLT 30.00V\r", ":CURR 5.00;\r", "OUTP:STAT OFF;\r"}},
        {0.1, {":VOLT 30.00V\r", ":CURR 5.00;\r"}},
        {1.0, {":VOLT 30.00V\r", ":CURR 5.00;\r"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nominal_current);
        Station st(quickSim({1}), true);
        st.packs[1] = PackScript{};
        st.putOnLine({1});
        st.station.autocharger->batts[0x40] = 1;  // selected, never on line: still commanded off
        st.station.nominal_voltage = 30.0;
        st.station.nominal_current = c.nominal_current;
        int after_stop, after_post;
        Frames stop_frames;
        {
            CaptureStd quiet;
            autoMenuKey(&st.station, '5');  // while idle: the stop runs all the same
            st.alarm();
            after_stop = st.station.autocharger->state;
            stop_frames = since(st.batteryFrames(1), 3);  // after the refresh
            st.alarm();
            after_post = st.station.autocharger->state;
        }
        EXPECT_EQ(CHARGER_POST, after_stop);
        EXPECT_EQ(CHARGER_IDLE, after_post);
        EXPECT_EQ(Frames{"#01bf\n"}, stop_frames);
        EXPECT_EQ(3, countFrames(st.batteryFrames(0x40), "#40bf\n"));  // nobody answers
        EXPECT_EQ(c.commands, st.chargerCommands());
    }
}

// Balancing and discharging: vmin 3.25; pack 1 sits exactly at it, pack 2 just above, pack 3
// at it too but not selected.
TEST(AlarmStep, BalanceAndDischargeCutOffAtVmin) {
    const struct {
        char key;
        char letter;
        const char *putting;
        const char *cutting;
        std::vector<int> taken;  // batteries put into the mode
        std::vector<int> cut;    // batteries turned off at vmin
        int running;
    } cases[] = {
        {'7',
         'b',
         "into Balancing state\n",
         "Cutting off balancing of battery %02Xh\n",
         {1, 2},
         {1},
         CHARGER_BALANCE},
        {'9',
         'd',
         "into Discharge state\n",
         "Cutting off discharge of battery %02Xh\n",
         {1, 2, 3},
         {1, 3},
         CHARGER_DISCHARGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        Station st(quickSim({1}), true);
        st.packs[1].min_volt = 3.25;
        st.packs[2].min_volt = 3.26;
        st.packs[3].min_volt = 3.25;
        st.putOnLine({1, 2, 3});
        st.station.autocharger->batts[3] = 0;
        CaptureStd cap;
        autoMenuKey(&st.station, c.key);
        st.alarm();
        std::string start_out = cap.out();
        EXPECT_EQ(c.running, st.station.autocharger->state);
        for (int a : {1, 2, 3}) {
            bool taken = std::find(c.taken.begin(), c.taken.end(), a) != c.taken.end();
            char put[64];
            std::snprintf(put, sizeof put, "Putting battery %02Xh=#%d %s", a, a, c.putting);
            EXPECT_EQ(taken ? 1 : 0, countOf(start_out, put)) << a;
            const char mode[] = {'b', c.letter, '\0'};
            Frames frames = st.batteryFrames(a);
            EXPECT_EQ(taken ? 1 : 0, countFrames(frames, battFrame(a, mode))) << a;
            EXPECT_EQ(taken ? 1 : 0, countFrames(frames, battFrame(a, "we"))) << a;
            EXPECT_EQ(taken ? c.letter == 'b' ? BATT_STATE_BALANCE : BATT_STATE_DISCHARGE
                            : BATT_STATE_OFF,
                      st.station.sm_batts[a].summary.state)
                << a;
        }

        size_t before[4] = {0, st.batteryFrames(1).size(), st.batteryFrames(2).size(),
                            st.batteryFrames(3).size()};
        CaptureStd cap2;
        st.alarm();
        std::string out = cap2.out();
        EXPECT_EQ(c.running, st.station.autocharger->state);
        for (int a : {1, 2, 3}) {
            bool cut = std::find(c.cut.begin(), c.cut.end(), a) != c.cut.end();
            char line[64];
            std::snprintf(line, sizeof line, c.cutting, a);
            EXPECT_EQ(cut ? 1 : 0, countOf(out, line)) << a;
            Frames after = since(st.batteryFrames(a), before[a]);
            EXPECT_EQ(cut ? 1 : 0, countFrames(after, battFrame(a, "bf"))) << a;
        }
    }
}

// A pack that falls silent on charge keeps its last readings, from before the charge; nothing
// may decide on them. It comes off charge, and, not read, it may be charging unseen: in doubt at
// once, the limit goes to the hotel current in the same alarm. It is commanded off at every
// alarm with the limit held there, and the third alarm in doubt stops the charge at the safe
// point.
TEST(StaleTelemetry, PackSilentOnChargeIsTakenOffAndTheChargeEnds) {
    Station st(quickSim({1, 2, 3}), false);
    st.putOnLine({1, 2, 3});
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();  // start
    st.alarm();  // stage 0, every pack heard
    std::string message;
    ASSERT_EQ(0, simInject(st.sim, "pack 02 silent", &message)) << message;
    const size_t before = st.chargerCommands().size();
    st.alarm();
    std::string first = cap.out();
    EXPECT_NE(first.find("\nbattery 02 telemetry not fresh -- taking off charge\n"
                         "Reducing charging current by 5.0 Amps to 10.0 Amps\n"
                         "Taking batt 02h=#2 off of charge\n"),
              std::string::npos)
        << first.substr(first.size() > 3000 ? first.size() - 3000 : 0);
    EXPECT_EQ(Frames{":CURR 1.00;\r"}, since(st.chargerCommands(), before));
    EXPECT_EQ(2, st.station.autocharger->num_batts_on_charge);

    // Still silent at the next alarm: not off charge a second time, and the limit stays.
    const size_t again = st.chargerCommands().size();
    const size_t offs = st.batteryFrames(2).size();
    CaptureStd cap2;
    st.alarm();
    EXPECT_EQ(0, countOf(cap2.out(), "battery 02 telemetry not fresh"));
    EXPECT_EQ(1, countOf(cap2.out(), "\nbattery 02 has not been read off since it was turned off"));
    EXPECT_EQ(2, st.station.autocharger->num_batts_on_charge);
    EXPECT_EQ(Frames{}, since(st.chargerCommands(), again));
    CaptureStd cap3;
    st.alarm();
    st.alarm();
    EXPECT_GE(countFrames(since(st.batteryFrames(2), offs), battFrame(2, "bf")), 3);
    const std::string out = cap3.out();
    EXPECT_EQ(1, countOf(out, "\n*** battery 02h NOT CONFIRMED OFF: not read for 3 alarms")) << out;
    EXPECT_EQ(1, countOf(out, "battery 02h: not confirmed off; energy"));
    for (int step = 0; step < 5 && st.station.autocharger->state != CHARGER_IDLE; step++) {
        st.alarm();
    }
    EXPECT_EQ(CHARGER_IDLE, st.station.autocharger->state);
    // Held to the hotel current all along, the stop included.
    for (const std::string &frame : since(st.chargerCommands(), again)) {
        EXPECT_TRUE(frame.rfind(":CURR", 0) != 0 || frame == ":CURR 1.00;\r") << frame;
    }
}

// A pack that switches itself off between two alarms (an error come and gone) reports Off with no
// error: it comes off charge, so the stage does not wait for it for ever.
TEST(StageEnd, PackThatSwitchedItselfOffComesOffAndTheChargeEnds) {
    Station st(quickSim({1, 2, 3}), false);
    st.putOnLine({1, 2, 3});
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();
    st.alarm();
    std::string message;
    ASSERT_EQ(0, simInject(st.sim, "pack 02 error V", &message)) << message;
    ASSERT_EQ(0, simInject(st.sim, "pack 02 error -", &message)) << message;
    st.alarm();
    const std::string out = cap.out();
    EXPECT_NE(out.find("\nbattery 02 state=Off, not charging -- taking off charge\n"),
              std::string::npos);
    for (int step = 0; step < 400 && st.station.autocharger->state != CHARGER_IDLE; step++) {
        st.alarm();
    }
    EXPECT_EQ(CHARGER_IDLE, st.station.autocharger->state);
}

// In balancing and discharging a pack whose readings did not arrive is cut off like one that
// reached vmin, with its own report; the others go on.
TEST(StaleTelemetry, SilentPackIsCutOffFromBalanceAndDischarge) {
    for (char key : {'7', '9'}) {
        SCOPED_TRACE(key);
        Station st(quickSim({1}), true);
        st.packs[1].min_volt = 3.6;
        st.packs[2].min_volt = 3.6;
        st.putOnLine({1, 2});
        CaptureStd cap;
        autoMenuKey(&st.station, key);
        st.alarm();
        st.packs.erase(2);  // falls silent
        const size_t before[] = {0, st.batteryFrames(1).size(), st.batteryFrames(2).size()};
        st.alarm();
        const std::string out = cap.out();
        const char *activity = key == '7' ? "balancing" : "discharge";
        EXPECT_NE(out.find(std::string("\nbattery 02 telemetry not fresh -- cutting off ") +
                           activity + "\nCutting off " + activity + " of battery 02h\n"),
                  std::string::npos)
            << out;
        // One command, three attempts: nobody answers it.
        EXPECT_EQ(3, countFrames(since(st.batteryFrames(2), before[2]), battFrame(2, "bf")));
        EXPECT_EQ(0, countFrames(since(st.batteryFrames(1), before[1]), battFrame(1, "bf")));
        EXPECT_EQ(0, countOf(out, "battery 01 telemetry not fresh"));
    }
}

TEST(AlarmStep, BalanceSkipsUnacknowledgedAndUnfilledSlots) {
    Station st(quickSim({1}), true);
    st.packs[1] = PackScript{};
    st.packs[2].ack = false;
    st.putOnLine({1, 2});
    st.station.autocharger->batts[0x00] = 1;  // selectable, never on line
    st.station.autocharger->batts[0x05] = 1;
    CaptureStd cap;
    autoMenuKey(&st.station, '7');
    st.alarm();
    std::string err = cap.err();
    EXPECT_EQ(CHARGER_BALANCE, st.station.autocharger->state);
    EXPECT_NE(std::string::npos, err.find("err: batt 00h has never been on line")) << err;
    EXPECT_NE(std::string::npos, err.find("err: batt 05h has never been on line")) << err;
    EXPECT_TRUE(st.batteryFrames(0x00).empty());
    EXPECT_TRUE(st.batteryFrames(0x05).empty());
    // The watchdog first: a pack that does not take it is not put into the mode.
    EXPECT_EQ(Frames{"#02we\n"}, since(st.batteryFrames(2), 3));
    EXPECT_NE(std::string::npos,
              cap.out().find("battery 02 did not take the watchdog command -- not put into "
                             "Balancing\n"));
    EXPECT_EQ(BATT_STATE_OFF, st.station.sm_batts[2].summary.state);
    EXPECT_EQ((Frames{"#01we\n", "#01bb\n"}), since(st.batteryFrames(1), 3));
}

// Selected addresses that never came on line are never addressed: they are named at the start
// and in the outcome, and the stages run on the live pack alone.
TEST(AlarmStep, StagesNeverAddressSlotsNotOnLine) {
    Station st(quickSim({1}), true);
    st.packs[1].max_volt = 4.2;
    st.putOnLine({1});
    st.station.autocharger->batts[0x00] = 1;
    st.station.autocharger->batts[0x05] = 1;
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();
    EXPECT_EQ(1, st.station.autocharger->num_batts_on_charge);
    size_t after_start = st.chargerCommands().size();
    st.alarm();
    std::string out = cap.out();
    // The live one trips, and stage 1 starts with it alone.
    EXPECT_EQ((Frames{":CURR 5.00;\r", ":CURR 5.00;\r", ":CURR 4.00;\r"}),
              since(st.chargerCommands(), after_start));
    EXPECT_EQ(CHARGER_STAGES, st.station.autocharger->state);
    EXPECT_EQ(1, st.station.autocharger->current_state);
    for (int a : {0x00, 0x05}) {
        EXPECT_TRUE(st.batteryFrames(a).empty()) << a;
        char line[64];
        std::snprintf(line, sizeof line, "battery %02X not on line -- not put on charge\n", a);
        EXPECT_EQ(2, countOf(out, line)) << a;  // at the start and at stage 1
    }
    EXPECT_EQ(1, countOf(out, "Taking batt 01h=#1 off of charge\n"));
}

TEST(AlarmStep, RefreshesEveryLiveBatteryInEveryStateAndTracesTheState) {
    const struct {
        int state;
        int debug;
        const char *trace;  // expected on stderr
    } cases[] = {
        {CHARGER_IDLE, 101, "AutoCharger State=Idle\n"},
        {CHARGER_IDLE, 5, "autocharger.state = CHARGER_IDLE\n"},
        {CHARGER_POST, 2, "autocharger.state = CHARGER_POST\n"},
        {CHARGER_POST, 101, "AutoCharger State=Idle\n"},
        {42, 101, "AutoCharger State=Unknown\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.trace);
        Station st(quickSim({1}), true);
        st.packs[1].state = 'f';
        st.packs[1].max_volt = 4.11;
        st.putOnLine({1});
        st.station.autocharger->state = static_cast<AutoChargeState_t>(c.state);
        int saved = DEBUG_LEVEL;
        DEBUG_LEVEL = c.debug;
        CaptureStd cap;
        st.alarm();
        DEBUG_LEVEL = saved;
        std::string err = cap.err();
        EXPECT_NE(std::string::npos, err.find(c.trace)) << err;
        EXPECT_EQ((Frames{"#01q1\n", "#01q0\n", "#01q2\n"}), st.batteryFrames(1));
        EXPECT_EQ(BATT_STATE_OFF, st.station.sm_batts[1].summary.state);
        EXPECT_DOUBLE_EQ(4.11, st.station.sm_batts[1].summary.max_volt);
        EXPECT_TRUE(st.chargerCommands().empty());
    }
}

}  // namespace
