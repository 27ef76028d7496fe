// Charge profiles read with toml++: every key known, every value of its type and within the range
// the station accepts for it, or one line that says where and what.
#include "profile.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "charger.h"
#include "plausible.h"

namespace {

// A number a profile may set: where it goes, and what is accepted.
struct NumberKey_t {
    const char *key;
    // A pointer to member, so one loop in readProfile can store any of these values without naming
    // the field.
    double Profile_t::*field;
    double low;
    bool low_open;  // the low end itself is refused
    double high;
    double (*high_of)();  // when not null, the high end is what it gives (the supply's own)
    const char *unit;
    // A key that is not required may be left out of the file; its field then keeps the value
    // profileBuiltIn gave it.
    bool required;
};

// The charge voltage stays within the voltage limit the station sets on the supply at start-up,
// itself below the over-voltage protection; the supply's model says what it accepts.
constexpr double CHARGE_VOLTAGE_MAX = STATION_VMAX_VOLTS;
// Strictly below: equal values would not build either, so that the two limits never coincide when
// either is changed.
static_assert(STATION_VMAX_VOLTS < STATION_OVP_VOLTS);

// Order matters for one row: readProfile's check of vmin against vtrip takes vmin's range from
// kNumbers[1]. For supply_max_current and max_temp_c the low end is open because 0 in Profile_t
// means "not set", so a file leaves the key out instead of writing 0.
constexpr NumberKey_t kNumbers[] = {
    {"vtrip", &Profile_t::vtrip, AUTO_CELL_VOLTS_LOW, false, AUTO_CELL_VOLTS_HIGH, nullptr, "V",
     true},
    {"vmin", &Profile_t::vmin, AUTO_CELL_VOLTS_LOW, false, AUTO_CELL_VOLTS_HIGH, nullptr, "V",
     true},
    {"charge_voltage", &Profile_t::charge_voltage, 0.0, false, CHARGE_VOLTAGE_MAX, nullptr, "V",
     true},
    {"hotel_voltage", &Profile_t::hotel_voltage, 0.0, false, AUTO_HOTEL_VOLTS_HIGH, nullptr, "V",
     true},
    {"hotel_current", &Profile_t::hotel_current, 0.0, false, AUTO_HOTEL_CURRENT_HIGH, nullptr, "A",
     true},
    {"supply_max_current", &Profile_t::supply_max_current, 0.0, true, 0.0, scpiCurrentMax, "A",
     false},
    {"max_temp_c", &Profile_t::max_temp_c, 0.0, true, 100.0, nullptr, "°C", false},
    {"min_temp_c", &Profile_t::min_temp_c, READING_LIMITS.temp_low_c, false, 45.0, nullptr, "°C",
     false},
};
constexpr const char *STAGE_KEY = "stage_currents";
constexpr const char *DESCRIPTION_KEY = "description";

// Six significant digits without trailing zeros, so 36.0 reads "36" and 4.2 reads "4.2"; 32 bytes
// hold the longest text %g can give.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The table is constexpr and can hold the address of scpiCurrentMax but not its result, so the
// supply's maximum is asked for at each use. Both the check and the message go through here and so
// agree on the high end.
double highOf(const NumberKey_t &k) {
    return k.high_of != nullptr ? k.high_of() : k.high;
}

// Gives "0 to 36 V" for charge_voltage and "above 0 to 100 °C" for max_temp_c, whose low end is
// itself refused.
std::string range(const NumberKey_t &k) {
    return (k.low_open ? "above " + number(k.low) + " to " : number(k.low) + " to ") +
           number(highOf(k)) + " " + k.unit;
}

std::string stageRange() {
    constexpr const char *kCounts[] = {"no", "one", "two", "three", "four", "five", "six"};
    // The words run from "no" to "six", indexed by the stage count; a seventh stage needs another
    // word here before it builds.
    static_assert(CHARGE_STAGES < static_cast<int>(std::size(kCounts)));
    return std::string(kCounts[CHARGE_STAGES]) + " numbers, each 0 to " +
           number(AUTO_STAGE_CURRENT_HIGH) + " A";
}

// The type with its article, to fit into a sentence such as "... is a string, not a number". The
// default takes what is left, TOML's dates, times and date-times.
const char *typeName(const toml::node &node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
        case toml::node_type::floating_point:
            return "a number";
        case toml::node_type::boolean:
            return "a boolean";
        default:
            return "a date or time";
    }
}

// Builds the one line of a refusal: "file:line: what".
class Refusal {
   public:
    // The file name is held by reference, so the string given must outlive this object;
    // profileLoad passes its own parameter, which does.
    Refusal(const std::string &file, std::string *problem) : file_(file), problem_(problem) {}
    // Returns false in every case, so that a caller can write the problem and fail in one
    // statement. It can be const because it writes through the pointer and not to a member.
    bool at(const toml::source_region &where, const std::string &what) const {
        *problem_ = file_ + ":" + std::to_string(where.begin.line) + ": " + what;
        return false;
    }
    // For a failure that belongs to no single line, such as an unreadable file or a profile name
    // that is not there.
    bool whole(const std::string &what) const {
        *problem_ = file_ + ": " + what;
        return false;
    }

   private:
    const std::string &file_;
    std::string *problem_;
};

// A TOML integer or float as a double; false for any other type.
bool numberOf(const toml::node &node, double *v) {
    if (const auto *f = node.as_floating_point()) {
        *v = f->get();
        return true;
    }
    // Integers count as numbers, so "hotel_current = 1" is as good as 1.0.
    if (const auto *i = node.as_integer()) {
        *v = static_cast<double>(i->get());
        return true;
    }
    return false;
}

bool inRange(double v, double low, bool low_open, double high) {
    // TOML allows nan and inf as floats. NaN fails every comparison and infinity fails against a
    // finite high end, so neither gets into a profile.
    return (low_open ? v > low : v >= low) && v <= high;  // false for NaN
}

// Reads the keys of one profile's table into *p, which holds the built-in values.
bool readProfile(const toml::table &table, const std::string &path, const Refusal &refuse,
                 Profile_t *p) {
    // Stops at the first refusal, with *p perhaps partly overwritten by then; profileLoad
    // therefore hands in a local copy. The parser has already rejected duplicate keys, so each one
    // is seen once.
    for (auto &&[key, node] : table) {
        const std::string name = path + "." + std::string(key.str());
        const NumberKey_t *number_key = nullptr;
        for (const NumberKey_t &k : kNumbers) {
            if (key.str() == k.key) {
                number_key = &k;
            }
        }
        if (number_key != nullptr) {
            double v = 0.0;
            if (!numberOf(node, &v)) {
                return refuse.at(node.source(), name + " is " + typeName(node) +
                                                    ", not a number (" + range(*number_key) + ")");
            }
            if (!inRange(v, number_key->low, number_key->low_open, highOf(*number_key))) {
                return refuse.at(node.source(), name + " = " + number(v) + " is out of range (" +
                                                    range(*number_key) + ")");
            }
            p->*(number_key->field) = v;
        } else if (key.str() == STAGE_KEY) {
            const toml::array *stages = node.as_array();
            // as_array gives null for any other type, and the null test must come first because
            // size() is called on the same pointer. Too few or too many currents are refused,
            // never padded or cut.
            if (stages == nullptr || stages->size() != std::size(p->currents)) {
                return refuse.at(node.source(), name + " is not " + stageRange());
            }
            for (size_t i = 0; i < stages->size(); i++) {
                const toml::node &stage = *stages->get(i);
                double v = 0.0;
                const std::string item = name + "[" + std::to_string(i) + "]";
                if (!numberOf(stage, &v)) {
                    return refuse.at(stage.source(), item + " is " + typeName(stage) +
                                                         ", not a number (" + stageRange() + ")");
                }
                if (!inRange(v, 0.0, false, AUTO_STAGE_CURRENT_HIGH)) {
                    return refuse.at(stage.source(), item + " = " + number(v) +
                                                         " is out of range (" + stageRange() + ")");
                }
                p->currents[i] = v;
            }
        } else if (key.str() == DESCRIPTION_KEY) {
            if (!node.is_string()) {
                return refuse.at(node.source(), name + " is " + typeName(node) + ", not a string");
            }
            // The optional is dereferenced without a test because is_string was checked just
            // above.
            p->description = *node.value<std::string>();
        } else {
            std::string known = DESCRIPTION_KEY;
            for (const NumberKey_t &k : kNumbers) {
                known += std::string(", ") + k.key;
            }
            known += std::string(", ") + STAGE_KEY;
            // An unknown key is refused and not skipped: a misspelt optional key, say "max_temp",
            // would otherwise leave the built-in value in force without a word. The line reported
            // is the key's own.
            return refuse.at(key.source(), name + " is not a known key (known: " + known + ")");
        }
    }
    // Asks the table and not *p, which already holds built-in values and could not show that a
    // required key is absent.
    for (const NumberKey_t &k : kNumbers) {
        if (k.required && !table.contains(k.key)) {
            return refuse.at(table.source(), path + "." + k.key + " is missing (" + range(k) + ")");
        }
    }
    if (!table.contains(STAGE_KEY)) {
        return refuse.at(table.source(),
                         path + "." + STAGE_KEY + " is missing (" + stageRange() + ")");
    }
    // Each value was in range by itself; this compares the pair. Equal values are refused too:
    // vmin 4.2 with vtrip 4.2 fails, 3.25 with 4.2 passes.
    if (!(p->vmin < p->vtrip)) {
        // The lookup cannot give null here, since the loop over the required keys has already
        // returned when vmin is missing.
        return refuse.at(table.get(std::string_view("vmin"))->source(),
                         path + ".vmin = " + number(p->vmin) + " is not below vtrip = " +
                             number(p->vtrip) + " (" + range(kNumbers[1]) + ", below vtrip)");
    }
    return true;
}

}  // namespace

// Also the base every loaded profile starts from. The name stays empty, which is how profilePrint
// tells these settings from a profile's.
Profile_t profileBuiltIn() {
    Profile_t p{};
    p.vtrip = 4.2;
    p.vmin = 3.25;
    constexpr double kStageCurrents[] = {5.0, 3.0, 2.0};
    static_assert(std::size(kStageCurrents) == std::size(p.currents), "a current for each stage");
    std::copy(std::begin(kStageCurrents), std::end(kStageCurrents), p.currents);
    p.charge_voltage = 35.5;
    p.hotel_voltage = 35.5;
    p.hotel_current = 1.0;
    // This 0 and the one for max_temp_c are marks for "use the supply's or the station's own
    // limit", not limits of zero. min_temp_c has no such mark and gets a real temperature.
    p.supply_max_current = 0.0;
    p.max_temp_c = 0.0;
    p.min_temp_c = READING_LIMITS.charge_temp_low_c;
    return p;
}

// Reads the whole file, parses it, finds the named profile and checks its keys over the built-in
// values. *profile is written only once everything has passed, so on false the caller's settings
// are as they were.
bool profileLoad(const std::string &file, const std::string &name, Profile_t *profile,
                 std::string *problem) {
    const Refusal refuse(file, problem);
    std::string text;
    {
        FILE *in = std::fopen(file.c_str(), "rb");
        if (in == nullptr) {
            return refuse.whole(std::string("cannot be read: ") + std::strerror(errno));
        }
        char block[4096];
        size_t n = 0;
        while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
            text.append(block, n);
        }
        // fread returns 0 both at the end of the file and on an error; only ferror tells them
        // apart. Without it a file cut short by a read error would be parsed as if complete.
        const bool failed = std::ferror(in) != 0;
        // Saved before fclose, which may change errno.
        const int error = errno;
        std::fclose(in);
        if (failed) {
            return refuse.whole(std::string("cannot be read: ") + std::strerror(error));
        }
    }
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error &e) {
        return refuse.at(e.source(), "not TOML: " + std::string(e.description()));
    }
    const toml::node *profiles_node = root.get("profiles");
    // Only "profiles" may stand at the top level, so a table headed [profile.NAME] by mistake is
    // reported at its line and not as a profile that cannot be found.
    for (auto &&[key, node] : root) {
        if (key.str() != "profiles") {
            return refuse.at(key.source(), std::string(key.str()) +
                                               " is not a known key (the file holds "
                                               "[profiles.NAME] tables)");
        }
        (void)node;
    }
    const toml::table *profiles = profiles_node != nullptr ? profiles_node->as_table() : nullptr;
    // Present but not a table is refused here; absent altogether passes on with a null pointer and
    // ends below as "no profile", with "none" for the names.
    if (profiles_node != nullptr && profiles == nullptr) {
        return refuse.at(profiles_node->source(), "profiles is " +
                                                      std::string(typeName(*profiles_node)) +
                                                      ", not a table of [profiles.NAME] tables");
    }
    const toml::node *chosen = profiles != nullptr ? profiles->get(name) : nullptr;
    if (chosen == nullptr) {
        std::string names;
        if (profiles != nullptr) {
            for (auto &&[key, node] : *profiles) {
                names += (names.empty() ? "" : ", ") + std::string(key.str());
                (void)node;
            }
        }
        return refuse.whole("no profile '" + name +
                            "'; the file has: " + (names.empty() ? std::string("none") : names));
    }
    const std::string path = "profiles." + name;
    if (!chosen->is_table()) {
        return refuse.at(chosen->source(), path + " is " + typeName(*chosen) + ", not a table");
    }
    if (name.size() > static_cast<size_t>(PROFILE_NAME_MAX)) {
        return refuse.at(chosen->source(), "the name '" + name + "' is longer than " +
                                               std::to_string(PROFILE_NAME_MAX) + " characters");
    }
    // Starting from the built-in settings is what gives the optional keys their values when the
    // table leaves them out.
    Profile_t p = profileBuiltIn();
    if (!readProfile(*chosen->as_table(), path, refuse, &p)) {
        return false;
    }
    p.name = name;
    p.file = file;
    *profile = p;
    return true;
}

// Where a field holds 0 for "not set", prints the limit that applies in its place and says where
// it comes from, so the operator sees the figure in force.
void profilePrint(FILE *out, const Profile_t &p) {
    if (p.name.empty()) {
        std::fprintf(out, "Built-in settings (no profile)\n");
    } else {
        std::fprintf(out, "Profile %s from %s%s%s\n", p.name.c_str(), p.file.c_str(),
                     p.description.empty() ? "" : ": ", p.description.c_str());
    }
    std::fprintf(out, "  vtrip               %0.4f V\n", p.vtrip);
    std::fprintf(out, "  vmin                %0.4f V\n", p.vmin);
    std::fprintf(out, "  stage currents     ");
    for (double current : p.currents) {
        std::fprintf(out, " %0.4f", current);
    }
    std::fprintf(out, " A\n");
    std::fprintf(out, "  charge voltage      %0.2f V\n", p.charge_voltage);
    std::fprintf(out, "  hotel voltage       %0.1f V\n", p.hotel_voltage);
    std::fprintf(out, "  hotel current       %0.1f A\n", p.hotel_current);
    if (p.supply_max_current > 0) {
        std::fprintf(out, "  supply max current  %0.1f A\n", p.supply_max_current);
    } else {
        std::fprintf(out, "  supply max current  %0.1f A (the most the supply accepts)\n",
                     scpiCurrentMax());
    }
    if (p.max_temp_c > 0) {
        std::fprintf(out, "  max temperature     %0.1f °C\n", p.max_temp_c);
    } else {
        std::fprintf(out, "  max temperature     %0.1f °C (the station's charge window)\n",
                     READING_LIMITS.charge_temp_high_c);
    }
    std::fprintf(out, "  min temperature     %0.1f °C\n", p.min_temp_c);
}

// Keeps the pointer and not a copy, and sets it before profileRestore, which reads the settings
// through it. The hotel voltage and current go to the station here only; profileRestore leaves
// them alone, so a later reset does not bring them back.
void profileApply(const Profile_t *profile, Station_t *station) {
    station->autocharger->profile = profile;
    profileRestore(station->autocharger);
    station->nominal_voltage = profile->hotel_voltage;
    station->nominal_current = profile->hotel_current;
}

void profileRestore(AutoCharger_t *ac) {
    const Profile_t built_in = profileBuiltIn();
    // built_in is a named local because p may refer to it until the function returns. The marks of
    // 0 are copied as they are, so whoever reads the auto-charger's fields must still resolve
    // them.
    const Profile_t &p = ac->profile != nullptr ? *ac->profile : built_in;
    ac->vtrip = p.vtrip;
    ac->vmin = p.vmin;
    for (size_t i = 0; i < std::size(p.currents); i++) {
        ac->currents[i] = p.currents[i];
    }
    ac->charge_voltage = p.charge_voltage;
    ac->supply_max_current = p.supply_max_current;
    ac->max_temp_c = p.max_temp_c;
    ac->min_temp_c = p.min_temp_c;
}
