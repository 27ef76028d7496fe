// Charge profiles: named sets of the auto-charger's settings in a TOML file, one picked per run,
// checked against what the menus and the supply accept before anything is opened or sent.
#pragma once

#include <cstdio>
#include <string>

#include "reading_texts.h"

struct AutoCharger_t;
struct Station_t;

// Where the profiles are when -profiles does not say.
constexpr const char *PROFILE_DEFAULT_FILE = "/etc/charger/profiles.toml";

// The protection the station sets on the supply at start-up: its over-voltage protection and its
// voltage limit, which every charge voltage stays within.
constexpr double STATION_OVP_VOLTS = 45.0;
constexpr double STATION_VMAX_VOLTS = 36.0;

// The longest profile name the station carries.
constexpr int PROFILE_NAME_MAX = 63;

// The settings a run starts from and every reset of the auto-charger restores.
struct Profile_t {
    std::string name;  // empty: the built-in settings
    std::string file;  // where it was read
    std::string description;
    double vtrip;
    double vmin;
    double currents[CHARGE_STAGES];  // per pack, each stage from 0
    double charge_voltage;
    double hotel_voltage;
    double hotel_current;
    double supply_max_current;  // 0: the largest current the supply accepts
    double max_temp_c;          // the charge window's upper end; 0: the station's own (45 °C)
    double min_temp_c;          // the charge window's lower end
};

// The built-in settings.
Profile_t profileBuiltIn();

// Reads profile `name` from the TOML file `file` and checks every value. False with one line in
// *problem naming the file, the line, the key and the accepted range (or, for a name not in the
// file, the names it has).
bool profileLoad(const std::string &file, const std::string &name, Profile_t *profile,
                 std::string *problem);

// Every setting with its unit, one a line, for the operator checking a profile.
void profilePrint(FILE *out, const Profile_t &profile);

// The station takes the profile's settings: the auto-charger's, which every later reset restores
// from it (the profile must outlive the station's use of it), and the hotel supply's.
void profileApply(const Profile_t *profile, Station_t *station);
// The auto-charger's settings from its profile, or the built-in ones without: at start-up and at
// every reset.
void profileRestore(AutoCharger_t *autocharger);
