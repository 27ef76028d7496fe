// The pack history as whole procedures write it, in virtual time against chargesim's model: one
// row per pack concerned, with the word and the energy of its outcome line; and a history that
// cannot be written keeps its rows, told once, and never costs the procedure.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "charger.h"
#include "fixtures.h"
#include "history.h"
#include "profile.h"
#include "sim_station.h"
#include "soak.h"
#include "sqlite_rows.h"

namespace {

// Runs the charge from key '4' to Idle; what it printed.
std::string chargeToIdle(Station &st) {
    CaptureStd cap;
    autoMenuKey(&st.station, '4');
    for (int step = 0; step < 400 && st.station.autocharger->state != CHARGER_IDLE; step++) {
        st.alarm();
    }
    return cap.out() + cap.err();
}

// Each row also carries the profile the charge ran under and the supply's model.
TEST(PackHistory, EachPackOfAChargeHasItsRowWithItsOutcomeLinesEnergy) {
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    SimOptions opt;
    opt.addresses = {1, 2};
    opt.time_scale = 10;
    Station st(opt, false);
    Profile_t standard = profileBuiltIn();
    standard.name = "standard";
    profileApply(&standard, &st.station);
    st.putOnLine({1, 2});
    st.station.autocharger->batts[5] = 1;  // selected, never on line
    ASSERT_TRUE(historyOpen(path, "site/bay"));
    const std::string out = chargeToIdle(st);
    historyClose();
    ASSERT_EQ(st.station.autocharger->state, CHARGER_IDLE);

    const auto got =
        sqliteRows(path,
                   "SELECT station, pack, procedure, outcome, stage, CASE WHEN energy_wh IS NULL "
                   "THEN NULL ELSE printf('%+.1f', energy_wh) END, started IS NOT NULL, "
                   "readings > 5 FROM charges ORDER BY id");
    ASSERT_EQ(got.size(), 3u) << out;
    for (size_t i = 0; i < 2; i++) {
        const std::vector<std::string> &r = got[i];
        EXPECT_EQ(r[0], "bay");
        EXPECT_EQ(r[1], i == 0 ? "01" : "02");
        EXPECT_EQ((std::vector<std::string>{r[2], r[3], r[4], r[6], r[7]}),
                  (std::vector<std::string>{"charge", "vtrip", "2", "1", "1"}));
        const std::string line =
            "battery " + r[1] + "h: charged to vtrip in stage 2; energy " + r[5] + " Wh";
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(got[2], (std::vector<std::string>{"bay", "05", "charge", "never_on_line", "NULL",
                                                "NULL", "0", "0"}));
    EXPECT_EQ(sqliteRows(path,
                         "SELECT count(*), count(profile), min(profile), max(supply_model), "
                         "count(duration_s) FROM charges"),
              (std::vector<std::vector<std::string>>{{"3", "3", "standard", "xfr", "2"}}));
}

TEST(PackHistory, UnwritableHistoryCostsItsRowsNotTheCharge) {
    TempDir dir;
    SimOptions opt;
    opt.addresses = {1, 2, 3};
    opt.time_scale = 10;
    Station st(opt, false);
    st.putOnLine({1, 2, 3});
    std::string out;
    {
        CaptureStd cap;
        EXPECT_FALSE(historyOpen(dir.file("gone/history.sqlite"), ""));
        out = cap.err();
    }
    out += chargeToIdle(st);
    EXPECT_EQ(historyRowsKept(), 3);
    {
        CaptureStd cap;
        historyClose();
        out += cap.err();
    }
    ASSERT_EQ(st.station.autocharger->state, CHARGER_IDLE) << out;
    for (const char *line : {"battery 01h: charged to vtrip", "battery 02h: charged to vtrip",
                             "battery 03h: charged to vtrip"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(countOf(out, "pack history"), 2) << out;  // cannot open; 3 rows were lost
    EXPECT_NE(out.find("3 rows were lost"), std::string::npos) << out;
}

}  // namespace
