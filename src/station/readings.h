// The readings of the station and the events of a procedure, handed from one place to every sink
// that keeps or publishes them: the telemetry record (telemetry.h), the pack history (history.h)
// and the MQTT publisher (mqtt.h). The sinks never know one another; the menus and the procedure
// know only this.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "scpi.h"
#include "smart_battery.h"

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
    int stage = -1;              // the charging stage (0 to 2); -1 outside a charge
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
    double stage_currents[3] = {};
    double charge_voltage = 0.0;
    double supply_max_current = 0.0;  // the most the limit goes to
    double max_temp_c = 0.0;          // 0: no limit
};

// Where the readings are published, when they are (-mqtt and its companions).
struct PublisherOptions_t {
    std::string host;  // empty: no publishing
    int port = 1883;
    std::string prefix;     // empty: "charger/<host name>"
    std::string auth_file;  // first line "user:password"; refused when others may read it
    std::string ca_file;    // TLS with this CA when not empty
};

// How a pack's part in a procedure ended, as the pack history records it.
struct PackOutcome_t {
    int pack = 0;           // bus address
    std::string procedure;  // "charge", "balance", "discharge"
    std::string profile;    // empty: none
    std::string outcome;    // one fixed word per kind of end ("vtrip" for a charge to vtrip)
    int stage = -1;         // -1: the end has no stage
    std::string error;      // the pack's error name; empty: none
    long ended = 0;         // wall-clock seconds
};

// Opens the telemetry record "<prefix>_<seconds>.csv"; the run goes on without it when it cannot.
void readingsOpenRecord(const char *prefix, long seconds);
// Starts publishing; false after the report when the options cannot be used (a broker that is
// down is not a failure: the publisher connects when it can).
bool readingsOpenPublisher(const PublisherOptions_t &options);
// Opens the pack history at path (empty: none), for the station the MQTT prefix names (empty:
// the host name); the run goes on without it when it cannot.
void readingsOpenHistory(const std::string &path, const std::string &prefix);
// Closes every sink: the record's file, the publisher's connection (saying "offline").
void readingsClose();

// Every refresh, every change of the procedure, every event, to every open sink.
void readingsBattery(const SmartBattery_t &slot, BattReadings_t readings);
void readingsSupply(const SCPIState_t &scpi, const SupplyReadings_t &readings);
void readingsProcedure(const ProcedureReading_t &procedure);
// A pack joins a procedure (its latest refresh counts when it was fresh), and its outcome once
// known: its row in the pack history, and its history published.
void readingsPackBegin(const SmartBattery_t &slot);
void readingsPackOutcome(const PackOutcome_t &outcome);
// One event line, without line ends: a pack taken off, a link lost or back, a command ignored,
// an outcome line.
void readingsEvent(const char *text);

// Prints a line of the procedure on the console exactly as formatted, and hands it, without its
// line ends, to the sinks as an event.
void announceEvent(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Every event from now on also goes, one line each, to this stream (null: none): a headless run
// shows them on its own output.
void readingsEchoEvents(FILE *stream);
