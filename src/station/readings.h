// The readings of the station and the events of a procedure, handed from one place to every sink
// that keeps or publishes them: the telemetry record (telemetry.h), the pack history (history.h)
// and the MQTT publisher (mqtt.h). The sinks never know one another; the menus and the procedure
// know only this.
#pragma once

#include <cstdio>
#include <string>

#include "reading_texts.h"

// Opens the telemetry record "<prefix>_<seconds>.csv" and returns its name; empty, after the
// report, when it cannot be opened: the run goes on without it.
std::string readingsOpenRecord(const char *prefix, long seconds);
// Starts publishing (the pack history's entities announced when one is kept); false after the
// report when the options cannot be used (a broker that is down is not a failure: the publisher
// connects when it can).
bool readingsOpenPublisher(const PublisherOptions_t &options);
// Opens the pack history at path (empty: none), for the station the MQTT prefix names (empty:
// the host name). false, after the report, when it cannot: the run goes on without it.
bool readingsOpenHistory(const std::string &path, const std::string &prefix);
// Closes every sink: the record's file, the publisher's connection (saying "offline").
void readingsClose();

// Every refresh, every change of the procedure, every event, to every open sink.
void readingsBattery(const SmartBattery_t &slot, BattReadings_t readings);
void readingsSupply(const SCPIState_t &scpi, const SupplyReadings_t &readings);
void readingsProcedure(const ProcedureReading_t &procedure);
// The roster as discovered or entered: the publisher withdraws what it announced of other packs.
void readingsRoster(const SmartBattery_t *sm_batts);
// A pack's version text as it reported it.
void readingsPackVersion(int address, const char *version);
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
// How many events were announced since the start.
long readingsEventsAnnounced();
// Every event from now on also goes, one line each, to this stream (null: none): a headless run
// shows them on its own output.
void readingsEchoEvents(FILE *stream);
