// What one reading of the station is, the records the readings and the procedure travel in from
// readings.cpp to its sinks, and each reading's text with the record's digits, so that the
// telemetry record and the messages agree to the digit. Below readings.cpp and every sink.
#pragma once

#include <string>
#include <vector>

#include "scpi.h"
#include "smart_battery.h"

// The number of charge stages: every array and loop over the stages, in every layer, is sized
// from it.
constexpr int CHARGE_STAGES = 3;

// Which readings of a battery refresh arrived whole.
struct BattReadings_t {
    bool summary;
    bool cells;
    bool temps;
};

// Which readings of a supply refresh were made, and which of those arrived.
enum SupplyReading_t : int {
    SUPPLY_VOUT,
    SUPPLY_VSET,
    SUPPLY_IOUT,
    SUPPLY_ISET,
    SUPPLY_OUTPUT,
    SUPPLY_COND,
    SUPPLY_READINGS,
};
struct SupplyReadings_t {
    bool made[SUPPLY_READINGS];
    bool arrived[SUPPLY_READINGS];
};

// One reading as every sink writes it: its column's name in the telemetry record (the member's
// name in a message), and its value with the record's digits: a name for the states, a number
// otherwise ("nan" or "inf" when it is not finite).
struct ReadingText_t {
    const char *name;
    std::string text;
    bool is_name;
};
// A pack's summary, in the record's column order.
std::vector<ReadingText_t> readingsSummaryTexts(const BattSummary_t &summary);
// One cell's voltage, one temperature.
std::string readingsCellText(double volts);
std::string readingsTempText(double celsius);
// The supply's readings, in the record's column order, each with the reading it is.
struct SupplyText_t {
    SupplyReading_t which;
    ReadingText_t reading;
};
std::vector<SupplyText_t> readingsSupplyTexts(const SCPIState_t &scpi);

// What the automated charging is doing, as of the latest alarm.
struct ProcedureReading_t {
    std::string state;           // the state's display name
    int stage = -1;              // the charging stage (from 0); -1 outside a charge
    std::string procedure;       // "charge", "balance", "discharge", or "" before any
    bool running = false;        // the procedure has the equipment in hand
    std::vector<int> selection;  // the selected bus addresses, in order
    double hotel_voltage = 0.0;
    double hotel_current = 0.0;
    // The charge profile the settings came from (empty: the built-in settings, not told), and
    // the values in force.
    std::string profile;
    double vtrip = 0.0;
    double vmin = 0.0;
    double stage_currents[CHARGE_STAGES] = {};
    double charge_voltage = 0.0;
    double supply_max_current = 0.0;  // the most the limit goes to
    double max_temp_c = 0.0;          // 0: no limit
};

// The settings of a procedure, in the outcome record's column order.
enum ProcedureSetting_t : int {
    SETTING_VTRIP,
    SETTING_VMIN,
    SETTING_STAGE_CURRENTS,
    SETTING_CHARGE_VOLTAGE,
    SETTING_HOTEL_VOLTAGE,
    SETTING_HOTEL_CURRENT,
    SETTING_SUPPLY_MAX_CURRENT,
    SETTING_MAX_TEMP_C,
};
// One setting as the outcome record and the procedure's message tell it: its name (the message's
// member), its columns in the record (its name, or one per stage for the stage currents), and
// their values with its digits; an empty text for a limit that is not set (max_temp_c 0).
struct SettingText_t {
    ProcedureSetting_t which;
    const char *name;
    std::vector<std::string> columns;
    std::vector<std::string> texts;
};
std::vector<SettingText_t> readingsSettingTexts(const ProcedureReading_t &procedure);

// Where the readings are published, when they are (-mqtt and its companions).
struct PublisherOptions_t {
    std::string host;  // empty: no publishing
    int port = 1883;
    std::string prefix;     // empty: "charger/<host name>"
    std::string auth_file;  // first line "user:password"; refused when others may read it
    std::string ca_file;    // TLS with this CA when not empty
    bool history = false;   // a pack history is kept: its entities are announced
};

// How a pack's part in a procedure ended, as the pack history records it.
struct PackOutcome_t {
    int pack = 0;              // bus address
    std::string procedure;     // "charge", "balance", "discharge"
    std::string profile;       // empty: none
    std::string supply_model;  // the supply's model's name; empty: the first, xfr
    std::string outcome;       // one fixed word per kind of end ("vtrip" for a charge to vtrip)
    int stage = -1;            // -1: the end has no stage
    std::string error;         // the pack's error name; empty: none
    long ended = 0;            // wall-clock seconds
    // The energy of its outcome line: the change of its counter, when read as it began and later.
    bool energy_known = false;
    double energy_wh = 0.0;
};

// What a dashboard shows of a pack's history, as the pack history reads it after each of its
// rows.
struct PackHistory_t {
    long charges = 0;         // rows of the charge procedure
    bool has_energy = false;  // at least one full charge was recorded
    double last_wh = 0.0;     // the latest full charge's energy
    double best_wh = 0.0;     // the best full charge's energy
    bool flagged = false;
    std::string why;  // why it is flagged, in the report's words; empty when it is not
};

// A number with the given printf digits ("nan" or "inf" when it is not finite).
std::string readingsNumberText(double value, const char *fmt);
