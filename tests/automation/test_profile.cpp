// Charge profiles: a table of good and bad files, each refusal one line naming the file, the line,
// the key and the accepted range; and what a profile changes in the auto-charger and its resets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "charger.h"
#include "fixtures.h"
#include "profile.h"

namespace {

// A profile file: profile "p" with every key, one a line at fixed line numbers, and a second
// profile after it. A case replaces a line or leaves it out.
const char *const kLines[] = {
    "# test profiles",                   // 1
    "[profiles.p]",                      // 2
    "description = \"test pack\"",       // 3
    "vtrip = 4.1",                       // 4
    "vmin = 3.3",                        // 5
    "stage_currents = [4.0, 2.5, 1.5]",  // 6
    "charge_voltage = 34.0",             // 7
    "hotel_voltage = 33.0",              // 8
    "hotel_current = 0.5",               // 9
    "supply_max_current = 40.0",         // 10
    "max_temp_c = 45.0",                 // 11
    "[profiles.lifepo4]",                // 12
    "vtrip = 3.55",                      // 13
    "vmin = 3.2",                        // 14
    "stage_currents = [3, 2, 1]",        // 15
    "charge_voltage = 28.4",             // 16
    "hotel_voltage = 27",                // 17
    "hotel_current = 1",                 // 18
};

// The text with line `line` (1-based) replaced by `text`; an empty text leaves the line out (a
// comment keeps the numbering).
std::string fileText(std::map<int, std::string> changes = {}) {
    std::string out;
    for (size_t i = 0; i < std::size(kLines); i++) {
        auto it = changes.find(static_cast<int>(i + 1));
        const std::string line = it == changes.end()  ? kLines[i]
                                 : it->second.empty() ? "# left out"
                                                      : it->second;
        out += line + "\n";
    }
    return out;
}

class ProfileFile : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = tmp_.path();
        path_ = tmp_.file("profiles.toml");
    }
    void write(const std::string &text) { std::ofstream(path_, std::ios::binary) << text; }
    TempDir tmp_;
    std::string dir_, path_;
};

TEST_F(ProfileFile, ReadsEveryKey) {
    write(fileText());
    Profile_t p{};
    std::string problem;
    ASSERT_TRUE(profileLoad(path_, "p", &p, &problem)) << problem;
    EXPECT_EQ("p", p.name);
    EXPECT_EQ(path_, p.file);
    EXPECT_EQ("test pack", p.description);
    EXPECT_EQ(4.1, p.vtrip);
    EXPECT_EQ(3.3, p.vmin);
    EXPECT_EQ(4.0, p.currents[0]);
    EXPECT_EQ(2.5, p.currents[1]);
    EXPECT_EQ(1.5, p.currents[2]);
    EXPECT_EQ(34.0, p.charge_voltage);
    EXPECT_EQ(33.0, p.hotel_voltage);
    EXPECT_EQ(0.5, p.hotel_current);
    EXPECT_EQ(40.0, p.supply_max_current);
    EXPECT_EQ(45.0, p.max_temp_c);

    // Integers are numbers; the optional keys left out take the built-in values (no limit).
    ASSERT_TRUE(profileLoad(path_, "lifepo4", &p, &problem)) << problem;
    EXPECT_EQ(3.55, p.vtrip);
    EXPECT_EQ(3.0, p.currents[0]);
    EXPECT_EQ(27.0, p.hotel_voltage);
    EXPECT_EQ(1.0, p.hotel_current);
    EXPECT_EQ("", p.description);
    EXPECT_EQ(0.0, p.supply_max_current);
    EXPECT_EQ(0.0, p.max_temp_c);
}

// Both ends of every range are taken; a hair beyond either is refused with the range.
TEST_F(ProfileFile, RangesAndTheirRefusals) {
    const struct {
        int line;
        std::string text;
        std::string problem;  // after "<file>:"; empty: accepted
    } cases[] = {
        {4, "vtrip = 3.31", ""},
        {4, "vtrip = 4.25", ""},
        {4, "vtrip = 4.2501", "4: profiles.p.vtrip = 4.2501 is out of range (3.2 to 4.25 V)"},
        {5, "vmin = 3.2", ""},
        {5, "vmin = 3.19", "5: profiles.p.vmin = 3.19 is out of range (3.2 to 4.25 V)"},
        {5, "vmin = 4.1",
         "5: profiles.p.vmin = 4.1 is not below vtrip = 4.1 (3.2 to 4.25 V, "
         "below vtrip)"},
        {6, "stage_currents = [20, 0, 0.0]", ""},
        {6, "stage_currents = [5.0, 20.01, 1.0]",
         "6: profiles.p.stage_currents[1] = 20.01 is out of range (three numbers, each 0 to 20 "
         "A)"},
        {6, "stage_currents = [5.0, 3.0, -0.1]",
         "6: profiles.p.stage_currents[2] = -0.1 is out of range (three numbers, each 0 to 20 "
         "A)"},
        {6, "stage_currents = [5.0, 3.0]",
         "6: profiles.p.stage_currents is not three numbers, each 0 to 20 A"},
        {6, "stage_currents = 5.0",
         "6: profiles.p.stage_currents is not three numbers, each 0 "
         "to 20 A"},
        {6, "stage_currents = [5.0, \"3\", 2.0]",
         "6: profiles.p.stage_currents[1] is a string, not a number (three numbers, each 0 to 20 "
         "A)"},
        {7, "charge_voltage = 36", ""},
        {7, "charge_voltage = 36.5",
         "7: profiles.p.charge_voltage = 36.5 is out of range (0 to 36 V)"},
        {8, "hotel_voltage = 35.5", ""},
        {8, "hotel_voltage = 35.6",
         "8: profiles.p.hotel_voltage = 35.6 is out of range (0 to 35.5 V)"},
        {9, "hotel_current = 0", ""},
        {9, "hotel_current = 5.01",
         "9: profiles.p.hotel_current = 5.01 is out of range (0 to 5 A)"},
        {10, "supply_max_current = 60", ""},
        {10, "supply_max_current = 0",
         "10: profiles.p.supply_max_current = 0 is out of range (above 0 to 60 A)"},
        {10, "supply_max_current = 61",
         "10: profiles.p.supply_max_current = 61 is out of range (above 0 to 60 A)"},
        {11, "max_temp_c = 100", ""},
        {11, "max_temp_c = nan",
         "11: profiles.p.max_temp_c = nan is out of range (above 0 to 100 °C)"},
        {11, "max_temp_c = inf",
         "11: profiles.p.max_temp_c = inf is out of range (above 0 to 100 °C)"},
        {4, "vtrip = \"4.2\"", "4: profiles.p.vtrip is a string, not a number (3.2 to 4.25 V)"},
        {4, "vtrip = true", "4: profiles.p.vtrip is a boolean, not a number (3.2 to 4.25 V)"},
        {3, "description = 3", "3: profiles.p.description is a number, not a string"},
        // A typo must not pass for the built-in value.
        {4, "vtirp = 4.1",
         "4: profiles.p.vtirp is not a known key (known: description, vtrip, vmin, "
         "charge_voltage, hotel_voltage, hotel_current, supply_max_current, max_temp_c, "
         "min_temp_c, stage_currents)"},
        {11, "min_temp_c = -41", "11: profiles.p.min_temp_c = -41 is out of range (-40 to 45 °C)"},
        {11, "min_temp_c = -10", ""},
        {7, "", "2: profiles.p.charge_voltage is missing (0 to 36 V)"},
        {6, "", "2: profiles.p.stage_currents is missing (three numbers, each 0 to 20 A)"},
        {1, "station = \"bay 1\"",
         "1: station is not a known key (the file holds [profiles.NAME] tables)"},
        {4, "vtrip = = 4.1", "4: not TOML: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write(fileText({{c.line, c.text}}));
        Profile_t p{};
        std::string problem;
        const bool good = profileLoad(path_, "p", &p, &problem);
        if (c.problem.empty()) {
            EXPECT_TRUE(good) << problem;
            continue;
        }
        EXPECT_FALSE(good);
        const std::string expected = path_ + ":" + c.problem;
        if (c.problem.back() == ' ') {  // the TOML library's own words follow
            EXPECT_EQ(0u, problem.rfind(expected, 0)) << problem;
        } else {
            EXPECT_EQ(expected, problem);
        }
        EXPECT_EQ(std::string::npos, problem.find('\n')) << problem;
    }
}

// A file that is not there, a name not in the file, and a profile that is not a table.
TEST_F(ProfileFile, FileAndNameRefusals) {
    Profile_t p{};
    std::string problem;
    EXPECT_FALSE(profileLoad(path_, "p", &p, &problem));
    EXPECT_EQ(path_ + ": cannot be read: No such file or directory", problem);

    write(fileText());
    EXPECT_FALSE(profileLoad(path_, "liion", &p, &problem));
    EXPECT_EQ(path_ + ": no profile 'liion'; the file has: lifepo4, p", problem);

    write("# nothing yet\n");
    EXPECT_FALSE(profileLoad(path_, "p", &p, &problem));
    EXPECT_EQ(path_ + ": no profile 'p'; the file has: none", problem);

    write("[profiles]\np = 3\n");
    EXPECT_FALSE(profileLoad(path_, "p", &p, &problem));
    EXPECT_EQ(path_ + ":2: profiles.p is a number, not a table", problem);
}

// The packaged file: its standard profile is the built-in settings, and every profile in it is
// good.
TEST(PackagedProfiles, StandardIsTheBuiltInSettings) {
    const std::string file = std::string(CHARGER_SOURCE_DIR) + "/packaging/profiles.toml";
    Profile_t standard{};
    std::string problem;
    ASSERT_TRUE(profileLoad(file, "standard", &standard, &problem)) << problem;
    const Profile_t built_in = profileBuiltIn();
    EXPECT_EQ(built_in.vtrip, standard.vtrip);
    EXPECT_EQ(built_in.vmin, standard.vmin);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(built_in.currents[i], standard.currents[i]);
    }
    EXPECT_EQ(built_in.charge_voltage, standard.charge_voltage);
    EXPECT_EQ(built_in.hotel_voltage, standard.hotel_voltage);
    EXPECT_EQ(built_in.hotel_current, standard.hotel_current);
    EXPECT_EQ(built_in.supply_max_current, standard.supply_max_current);
    EXPECT_EQ(built_in.max_temp_c, standard.max_temp_c);
    Profile_t storage{};
    ASSERT_TRUE(profileLoad(file, "storage", &storage, &problem)) << problem;
    EXPECT_LT(storage.vtrip, standard.vtrip);
}

// The station starts from the profile, shows it, and the reset of the manual entry restores the
// profile's values, not the built-in ones.
TEST(ProfileApplied, StartsFromItAndResetsRestoreIt) {
    auto st = std::make_unique<Station_t>();
    auto ac = std::make_unique<AutoCharger_t>();
    initStation(st.get(), ac.get());
    Profile_t p = profileBuiltIn();
    p.name = "lifepo4";
    p.vtrip = 3.55;
    p.vmin = 3.2;
    p.currents[0] = 3.0;
    p.charge_voltage = 28.4;
    p.hotel_voltage = 27.0;
    p.hotel_current = 0.5;
    p.max_temp_c = 45.0;
    profileApply(&p, st.get());
    EXPECT_EQ(27.0, st->nominal_voltage);
    EXPECT_EQ(0.5, st->nominal_current);

    CaptureStd cap;
    printAutoChargerInfo(st->autocharger);
    EXPECT_EQ(
        "\nAuto Charger Info:\nvtrip = 3.5500, vmin = 3.2000\n"
        "Charge states: 3.0000 3.0000 2.0000 \nstate = Idle\n"
        "profile = lifepo4, charge voltage = 28.40, max temperature = 45.0\n"
        "Batts to Charge: \n\n",
        cap.out());

    st->autocharger->vtrip = 4.1;  // changed at the menu, then the roster entered by hand
    st->autocharger->currents[0] = 7.0;
    initAutoCharger(st->autocharger, st->sm_batts);
    EXPECT_EQ(3.55, st->autocharger->vtrip);
    EXPECT_EQ(3.0, st->autocharger->currents[0]);
    EXPECT_EQ(28.4, st->autocharger->charge_voltage);
    EXPECT_EQ(45.0, st->autocharger->max_temp_c);
}

}  // namespace
