// The telemetry record: one CSV row for every battery refresh and every supply status refresh,
// beside the transmit logs, so that a charge can be reviewed, plotted and kept. A reading that
// failed leaves its fields empty and is named in the row's status; it never repeats the last
// values as if they were fresh. Every row is written whole at once, so a killed program loses
// nothing already refreshed.
#pragma once

#include "reading_texts.h"

// Opens "<prefix>_<seconds>.csv" for appending and writes its header; false after the report.
bool telemetryOpen(const char *prefix, long seconds);
void telemetryClose();
// The open record's file name; empty when none is open.
std::string telemetryName();

// The record as a sink of the readings (readings.h): the procedure's state and stage go on every
// row from now on; each refresh is one row.
void telemetryProcedure(const ProcedureReading_t &procedure);
void telemetryBattery(const SmartBattery_t &slot, BattReadings_t readings);
void telemetrySupply(const SCPIState_t &scpi, const SupplyReadings_t &readings);
