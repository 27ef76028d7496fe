// A supply that goes silent in the middle of a charge must not stall the battery bus: the alarm's
// status block gives up on the supply at its first query that heard nothing, so the packs go on
// being read and are taken off over the battery link in the alarm that found the supply silent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charger.h"
#include "clock.h"
#include "fixtures.h"
#include "sim_station.h"

namespace {

TEST(SilentSupply, CostsTheBatteryBusOneQueryAndThePacksComeOffInThatAlarm) {
    SimOptions opt;
    opt.addresses = {1, 2, 3};
    opt.time_scale = 10;
    opt.watchdog_s = 120;
    Station st(opt, false);
    st.putOnLine({1, 2, 3});
    st.beginCharge();
    ASSERT_EQ(CHARGER_STAGES, st.station.autocharger->state);
    CaptureStd cap;
    const long long silent_ms = clockVirtualMs();
    st.inject("charger gone");
    st.alarm();
    st.alarm();
    const std::string out = cap.out();
    EXPECT_NE(std::string::npos, out.find("*** SUPPLY NOT ANSWERING")) << out;
    // Between two battery frames, never more than the alarm period: a step's status block costs
    // one query's retries (some 11 s), not the six queries' (over a minute).
    long long longest = 0;
    long long first_off = -1;
    for (size_t i = 1; i < st.battery_frames.size(); i++) {
        if (st.battery_times[i] < silent_ms) {
            continue;
        }
        longest = std::max(longest, st.battery_times[i] - st.battery_times[i - 1]);
        if (first_off < 0 && st.battery_frames[i].compare(3, 2, "bf") == 0) {
            first_off = st.battery_times[i];
        }
    }
    EXPECT_LE(longest, 30000);
    ASSERT_GE(first_off, 0);
    EXPECT_LE(first_off - silent_ms, 45000);
    for (const SimPackView &p : simPacks(st.sim)) {
        EXPECT_EQ('f', p.state) << p.address;
    }
}

}  // namespace
