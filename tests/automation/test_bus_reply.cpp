// The reply faults of one pack in the middle of a three-pack charge, with the fixed wait for a
// reply and with reading up to its line end: chargesim's packs in virtual time. Whatever the
// fault, both ways end the same way, and never with a pack charging that the station does not
// hold on charge on readings of this alarm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charger.h"
#include "fixtures.h"
#include "sim_station.h"

namespace {

// Where the charge stands after the fault: what the model's packs do, what the station holds.
struct Ending {
    std::string packs;  // the model's state letter of each pack
    std::string held;   // 'c' for each pack the station counts on charge, '-' otherwise
    int state;
    std::string pack_02;  // how pack 02 ended, up to the stage it ended in; empty: not yet
    bool operator==(const Ending &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Ending &e) {
    return os << "packs " << e.packs << ", held " << e.held << ", state " << e.state
              << ", pack 02 \"" << e.pack_02 << "\"";
}

Ending chargeThrough(const std::string &fault, BattReplyMode_t mode) {
    battSetReplyMode(mode);
    SimOptions opt;
    opt.addresses = {1, 2, 3};
    opt.time_scale = 10;
    Station st(opt, false);
    st.putOnLine({1, 2, 3});
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    st.alarm();
    st.alarm();
    st.inject("pack 02 " + fault);
    for (int i = 0; i < 4; i++) {
        st.alarm();
    }
    battSetReplyMode(BATT_REPLY_FIXED);
    Ending e{"", "", st.station.autocharger->state, ""};
    for (const SimPackView &p : simPacks(st.sim)) {
        e.packs += p.state;
        e.held += st.station.autocharger->on_charge[p.address] ? 'c' : '-';
        // Charging only while held on charge and read whole in the last alarm.
        if (p.state == 'c') {
            EXPECT_TRUE(st.station.autocharger->on_charge[p.address]) << p.address;
            EXPECT_TRUE(st.station.sm_batts[p.address].fresh) << p.address;
        }
    }
    const std::string out = cap.out();
    const size_t outcome = out.find("\nOutcome of the charge:\n");
    const size_t at =
        out.find("battery 02h: ", outcome == std::string::npos ? out.size() : outcome);
    if (at != std::string::npos) {
        e.pack_02 = out.substr(at, out.find_first_of(";\n", at) - at);
    }
    return e;
}

TEST(BusReply, EachReplyFaultOfAPackEndsTheSameInBothModes) {
    // Every reply of pack 02 faulted from then on, or once for the flood.
    for (const char *fault : {"short", "late", "long", "slow", "garbage", "flood", "wrongaddr"}) {
        SCOPED_TRACE(fault);
        const Ending fixed = chargeThrough(fault, BATT_REPLY_FIXED);
        const Ending line = chargeThrough(fault, BATT_REPLY_LINE);
        EXPECT_EQ(fixed, line);
    }
}

}  // namespace
