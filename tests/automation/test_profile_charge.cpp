// A charge under a profile's settings, in virtual time against scripted packs: the profile's
// charge voltage and currents on the supply's frames, its limit never above the supply's maximum
// (told once per stage), and its temperature limit taking a hot pack off and keeping it off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "charger.h"
#include "fixtures.h"
#include "profile.h"
#include "sim_station.h"

namespace {

using Frames = std::vector<std::string>;

SimOptions quickSim() {
    SimOptions opt;
    opt.addresses = {1};
    opt.time_scale = 10;
    return opt;
}

std::vector<int> addresses(int n) {
    std::vector<int> out;
    for (int a = 1; a <= n; a++) {
        out.push_back(a);
    }
    return out;
}

// Scripted packs 1..n, on line and selected, under the profile (null: the built-in settings).
void setUp(Station &st, int n, const Profile_t *profile) {
    if (profile != nullptr) {
        profileApply(profile, &st.station);
    }
    for (int a : addresses(n)) {
        st.packs[a] = PackScript{};
    }
    st.putOnLine(addresses(n));
}

std::string currFrame(double amps) {
    char text[32];
    std::snprintf(text, sizeof text, ":CURR %0.2f;\r", amps);
    return text;
}

TEST(ProfileCharge, ChargeVoltageAndCurrentsAreTheProfiles) {
    Profile_t p = profileBuiltIn();
    p.name = "lifepo4";
    p.vtrip = 3.55;
    p.vmin = 3.2;
    p.currents[0] = 3.0;
    p.currents[1] = 1.5;
    p.currents[2] = 0.1;  // below 0.2 A: the charge ends after stage 1
    p.charge_voltage = 28.4;
    p.hotel_voltage = 27.0;
    p.hotel_current = 0.5;
    Station st(quickSim(), true);
    setUp(st, 2, &p);
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();
    for (int a : {1, 2}) {
        st.packs[a].max_volt = 3.55;  // at the profile's vtrip, well below the built-in one
    }
    st.alarm();  // both trip: stage 1 starts
    st.alarm();  // both trip: the next stage's current is below 0.2 A
    st.alarm();  // stop
    const std::string out = cap.out();
    const Frames expected = {
        ":VOLT 28.40V\r", ":CURR 5.00;\r", "OUTP:STAT ON;\r",  // start at the charge voltage
        ":CURR 3.50;\r",  ":CURR 6.50;\r",                     // 2 x 3 A + 0.5 A
        ":CURR 3.50;\r",  ":CURR 5.00;\r",                     // trips
        ":CURR 5.00;\r",  ":CURR 2.00;\r", ":CURR 3.50;\r",    // stage 1: 2 x 1.5 A
        ":CURR 2.00;\r",  ":CURR 5.00;\r",                     // trips
        ":VOLT 27.00V\r", ":CURR 5.00;\r",                     // stop: the profile's hotel voltage
    };
    EXPECT_EQ(expected, st.chargerCommands());
    EXPECT_EQ(CHARGER_POST, st.station.autocharger->state);
    EXPECT_EQ(2, countOf(out, "battery 01 max_volt=3.550000 >= vtrip=3.550000")) << out;
}

// Twelve packs at 5 A ask for 61 A, more than the supply takes: it gets its maximum, and the
// operator is told once in each stage, however often the limit is sent above it.
TEST(ProfileCharge, LimitNeverAboveTheSupplysMaximum) {
    Profile_t capped = profileBuiltIn();
    capped.name = "bay";
    // Above the limit of two packs in stage 1 already: the next stage is told of it before its
    // start has read any pack again.
    capped.supply_max_current = 6.5;
    const struct {
        const char *name;
        const Profile_t *profile;
        double most;
        std::string told;
    } cases[] = {
        {"built-in: the most the supply accepts", nullptr, 60.0,
         "Current limit 61.0 A for 12 packs at 5.0 A is above the supply's maximum 60.0 A -- "
         "sending 60.0 A, 4.92 A a pack\n"},
        {"the profile's supply_max_current", &capped, 6.5,
         "Current limit 11.0 A for 2 packs at 5.0 A is above the supply's maximum 6.5 A -- "
         "sending 6.5 A, 2.75 A a pack\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Station st(quickSim(), true);
        setUp(st, 12, c.profile);
        CaptureStd cap;
        autoMenuKey(&st.station, '4');
        st.alarm();
        std::string out = cap.out();
        Frames sent = st.chargerCommands();
        for (const std::string &frame : sent) {
            if (frame.rfind(":CURR ", 0) == 0) {
                EXPECT_LE(std::stod(frame.substr(6)), c.most) << frame;
            }
        }
        EXPECT_EQ(currFrame(c.most), sent.back());
        EXPECT_EQ(1, countOf(out, c.told)) << out;

        // One pack trips: the limit asked for is still above the maximum for the capped profile,
        // and nobody is told again in this stage.
        st.packs[1].max_volt = 4.2;
        CaptureStd trip;
        st.alarm();
        const std::string trip_out = trip.out();
        EXPECT_EQ(currFrame(std::min(c.most, 11 * 5.0 + 1.0)), st.chargerCommands().back());
        EXPECT_EQ(0, countOf(trip_out, "above the supply's maximum")) << trip_out;

        // Every pack trips: stage 1 at 3 A asks for 7 A with two packs, above the capped maximum
        // only (the built-in one is never reached, even at twelve packs), which is told again for
        // the new stage.
        for (int a : addresses(12)) {
            st.packs[a].max_volt = 4.2;
        }
        CaptureStd stage1;
        st.alarm();
        const std::string stage1_out = stage1.out();
        EXPECT_EQ(1, st.station.autocharger->current_state);
        EXPECT_EQ(c.profile != nullptr ? 1 : 0, countOf(stage1_out, "above the supply's maximum"))
            << stage1_out;
    }
}

// A pack on charge at the profile's temperature limit comes off as a pack in error does, and is
// not put back on at the next stage while it stays at or above it.
TEST(ProfileCharge, HotPackComesOffAndStaysOff) {
    Profile_t p = profileBuiltIn();
    p.name = "cool";
    p.max_temp_c = 45.0;
    Station st(quickSim(), true);
    setUp(st, 2, &p);
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();
    const size_t after_start = st.chargerCommands().size();
    st.packs[1].max_temp = 45.0;  // at the limit
    st.packs[2].max_volt = 4.2;   // trips: stage 1 begins
    st.alarm();
    EXPECT_EQ(1, st.station.autocharger->current_state);
    st.alarm();  // pack 2 trips again: stage 2, pack 1 still hot
    st.alarm();  // the stages are used up
    st.alarm();  // stop and outcome
    const std::string out = cap.out();
    EXPECT_EQ(1, countOf(out,
                         "\nbattery 01 max_temp=45.0 >= max_temp_c=45.0 -- taking off "
                         "charge\n"))
        << out;
    EXPECT_EQ(2, countOf(out,
                         "battery 01 max_temp=45.0 >= max_temp_c=45.0 -- not put on "
                         "charge\n"))
        << out;
    EXPECT_EQ(1, countOf(out, "battery 01h: over temperature in stage 0;")) << out;
    // Its share came off with it: 2 x 5 A + 1 A, then 1 x 5 A + 1 A.
    const Frames sent = st.chargerCommands();
    ASSERT_GT(sent.size(), after_start);
    EXPECT_EQ(":CURR 6.00;\r", sent[after_start]);
    int charge_commands = 0;
    for (const std::string &frame : st.batteryFrames(1)) {
        charge_commands += frame == "#01bc\n" ? 1 : 0;
    }
    EXPECT_EQ(1, charge_commands);
}

}  // namespace
