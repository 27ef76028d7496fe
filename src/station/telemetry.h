// The telemetry record: one CSV row for every battery refresh and every supply status refresh,
// beside the transmit logs, so that a charge can be reviewed, plotted and kept. A reading that
// failed leaves its fields empty and is named in the row's status; it never repeats the last
// values as if they were fresh. Every row is written whole at once, so a killed program loses
// nothing already refreshed.
#pragma once

#include "scpi.h"
#include "smart_battery.h"

// Opens "<prefix>_<seconds>.csv" for appending and writes its header; false after the report.
bool telemetryOpen(const char *prefix, long seconds);
void telemetryClose();

// What the automated charging is doing, written on every row from now on; the stage (0 to 2)
// only while charging, -1 leaving its column empty.
void telemetrySetAuto(const char *state_name, int stage);

// Which readings of a battery refresh arrived whole.
struct BattReadings_t {
    bool summary;
    bool cells;
    bool temps;
};
void telemetryBattery(const SmartBattery_t &slot, BattReadings_t readings);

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
void telemetrySupply(const SCPIState_t &scpi, const SupplyReadings_t &readings);
