// The sinks of the readings behind one table of operations each: the telemetry record, the MQTT
// publisher and the pack history each supply one, and readings.cpp hands every reading and event
// to each table in turn, so it never names a sink's own calls. A sink's table names only the
// operations it has a use for; the others stay null. Their opens are their own: each takes its
// own arguments. Private to the station layer.
#pragma once

#include <string>
#include <vector>

#include "reading_texts.h"

// A pack's history after a row of it was written, as a sink that writes rows hands it on to the
// sinks that publish it.
struct PackHistoryChange_t {
    int address;
    PackHistory_t history;
};
using PackHistoryChanges_t = std::vector<PackHistoryChange_t>;

struct ReadingsSink_t {
    void (*battery)(const SmartBattery_t &slot, BattReadings_t readings) = nullptr;
    void (*supply)(const SCPIState_t &scpi, const SupplyReadings_t &readings) = nullptr;
    // Every alarm passes here; the histories of rows written meanwhile are added to *changes.
    void (*procedure)(const ProcedureReading_t &procedure, PackHistoryChanges_t *changes) = nullptr;
    void (*event)(const char *text) = nullptr;
    void (*roster)(const std::vector<int> &live) = nullptr;  // the bus addresses on line
    void (*pack_version)(int address, const std::string &version) = nullptr;
    void (*pack_begin)(const SmartBattery_t &slot) = nullptr;
    // The histories of rows written with it (and of rows kept before it) added to *changes.
    void (*pack_outcome)(const PackOutcome_t &outcome, PackHistoryChanges_t *changes) = nullptr;
    void (*pack_history)(int address, const PackHistory_t &history) = nullptr;
    void (*close)() = nullptr;
};

extern const ReadingsSink_t TELEMETRY_SINK;
extern const ReadingsSink_t MQTT_SINK;
extern const ReadingsSink_t HISTORY_SINK;
