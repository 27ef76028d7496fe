// A set point the operator sends from the supply menu in the middle of a charge is the
// operator's: the supervision does not take the supply for one that lost its set points, and the
// charge sends its own limit again at the next alarm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charger.h"
#include "console.h"
#include "fixtures.h"
#include "sim_station.h"

namespace {

TEST(SupplyByHand, SetPointsTypedDuringAChargeAreNotASupplyFault) {
    SimOptions opt;
    opt.time_scale = 10;
    Station st(opt, false);
    st.putOnLine({1, 2, 3});
    st.beginCharge();
    ASSERT_EQ(3, st.station.autocharger->num_batts_on_charge);
    {
        StdinFeed feed("35.0\n");
        CaptureStd quiet;
        ASSERT_TRUE(supplyMenuKey(&st.station, '8'));
    }
    {
        StdinFeed feed("12\n");
        CaptureStd quiet;
        ASSERT_TRUE(supplyMenuKey(&st.station, '0'));
    }
    const size_t before = st.chargerCommands().size();
    CaptureStd cap;
    st.alarm();
    const std::string out = cap.out();
    EXPECT_EQ(0, countOf(out, "SUPPLY FAULT")) << out;
    EXPECT_EQ(CHARGER_STAGES, st.station.autocharger->state);
    const std::vector<std::string> all = st.chargerCommands();
    EXPECT_EQ(std::vector<std::string>{":CURR 16.00;\r"},
              std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()));
}

}  // namespace
