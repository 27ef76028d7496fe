// No pack whose watchdog is armed goes longer than half its watchdog without a frame, the start
// of the charge included, which reads the packs already on charge between its commands. With
// more packs on line than the bus can keep read so, the start-up says it and no charge begins.
// chargesim's packs, with its 120 s watchdog, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "charger.h"
#include "fixtures.h"
#include "sim_station.h"

namespace {

std::vector<int> firstPacks(int n) {
    std::vector<int> out;
    for (int a = 1; a <= n; a++) {
        out.push_back(a);
    }
    return out;
}

// The longest time between two frames to one pack from its watchdog's arming on, over every pack.
long long longestUnfed(const Station &st) {
    std::map<int, long long> last;
    long long longest = 0;
    for (size_t i = 0; i < st.battery_frames.size(); i++) {
        const std::string &f = st.battery_frames[i];
        if (f.size() < 5 || f[0] != '#') {
            continue;
        }
        const int addr = std::stoi(f.substr(1, 2), nullptr, 16);
        const long long at = st.battery_times[i];
        if (auto it = last.find(addr); it != last.end()) {
            longest = std::max(longest, at - it->second);
            it->second = at;
        } else if (f.compare(3, 2, "we") == 0) {
            last[addr] = at;  // armed from here on
        }
    }
    return longest;
}

struct ChargeRun {
    std::string out;
    long long unfed_ms;
    int on_charge;
    int watchdog_errors;  // packs the model put in WD Timeout
};

ChargeRun chargeWith(int packs, BattReplyMode_t mode, int alarms, char key = '4') {
    battSetReplyMode(mode);
    SimOptions opt;
    opt.addresses = firstPacks(packs);
    Station st(opt, false);
    st.putOnLine(opt.addresses);
    CaptureStd cap;
    autoTellBusPlan(&st.station);
    autoMenuKey(&st.station, key);
    for (int i = 0; i < alarms; i++) {
        st.alarm();
    }
    battSetReplyMode(BATT_REPLY_FIXED);
    ChargeRun r{cap.out(), longestUnfed(st), st.station.autocharger->num_batts_on_charge, 0};
    for (const SimPackView &p : simPacks(st.sim)) {
        r.watchdog_errors += p.error == 'm' ? 1 : 0;
    }
    return r;
}

TEST(WatchdogFeed, EveryArmedPackHasAFrameWithinHalfItsWatchdog) {
    const struct {
        int packs;
        BattReplyMode_t mode;
    } cases[] = {{3, BATT_REPLY_FIXED},
                 {16, BATT_REPLY_FIXED},
                 {22, BATT_REPLY_FIXED},
                 {32, BATT_REPLY_LINE},
                 {64, BATT_REPLY_LINE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.packs) + (c.mode == BATT_REPLY_LINE ? " line" : " fixed"));
        const ChargeRun r = chargeWith(c.packs, c.mode, 8);
        EXPECT_EQ(c.packs, r.on_charge) << r.out.substr(0, 2000);
        EXPECT_LE(r.unfed_ms, AUTO_PACK_WATCHDOG_MS / 2);
        EXPECT_EQ(0, r.watchdog_errors);
        EXPECT_EQ(0, countOf(r.out, "No charge begun"));
    }
}

// A balance and a discharge put their packs into their mode one by one as a charge's start does,
// and feed those already in it alike.
TEST(WatchdogFeed, BalanceAndDischargeStartsFeedTheirPacksToo) {
    for (char key : {'7', '9'}) {
        SCOPED_TRACE(key);
        const ChargeRun r = chargeWith(16, BATT_REPLY_FIXED, 4, key);
        EXPECT_LE(r.unfed_ms, AUTO_PACK_WATCHDOG_MS / 2);
        EXPECT_EQ(0, r.watchdog_errors);
    }
}

// Beyond what the fixed waits can keep read, the start-up gives the figures and names the line
// mode, and the charge is not begun: no pack is commanded to charge.
TEST(WatchdogFeed, NoChargeBegunOnMorePacksThanTheBusCanKeepFed) {
    const ChargeRun r = chargeWith(32, BATT_REPLY_FIXED, 2);
    EXPECT_NE(std::string::npos,
              r.out.find("32 packs: a pack on charge would go 73 s without a frame, more than half "
                         "its watchdog (60 s): no charge is begun with more than 22 packs on line "
                         "-- -bus-reply line reads them in time\n"))
        << r.out.substr(0, 2000);
    EXPECT_EQ(1, countOf(r.out,
                         "No charge begun: 32 packs on line, more than the 22 the bus can read "
                         "within half their watchdog -- stopping\n"));
    EXPECT_EQ(0, r.on_charge);
}

}  // namespace
