// The MQTT publisher: every reading and event of the station, as retained JSON messages under a
// prefix, with Home Assistant discovery and an availability topic. Nothing on the broker commands
// the station: its one subscription finds the discovery configs of its node that the broker
// keeps, to withdraw those no longer announced. A broker that is down, goes away or comes back
// never stops or slows the station.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reading_texts.h"

// Starts publishing (the publisher's own thread connects and reconnects); false after the report
// when the options cannot be used.
bool mqttOpen(const PublisherOptions_t &options);
// Says "offline", disconnects and ends the publisher's thread, within a bounded time.
void mqttClose();

void mqttBattery(const SmartBattery_t &slot, BattReadings_t readings);
void mqttSupply(const SCPIState_t &scpi, const SupplyReadings_t &readings);
void mqttProcedure(const ProcedureReading_t &procedure);
void mqttEvent(const char *text);
// A pack's outcome, retained under PREFIX/pack/AA/outcome, whether or not a history is kept.
void mqttPackOutcome(const PackOutcome_t &outcome);
// The packs on line now (after the start-up's discovery, after the battery menu's entry): the
// configs of every other pack, and the configs of this node not announced any more (a history
// turned off), are removed from the broker with an empty retained payload.
void mqttRoster(const std::vector<int> &live);
// Whether a pack history is kept, so that its entities are announced (before the packs' first
// readings).
void mqttHistoryKept(bool kept);
// A pack's version text (the battery menu's '8'): its device's sw_version from now on.
void mqttPackVersion(int address, const std::string &version);
// A pack's history after each of its rows, retained under PREFIX/pack/AA/history.
void mqttPackHistory(int address, const PackHistory_t &history);
// Messages dropped since the publisher opened: for a broker that does not keep up, or not taken
// by the library.
long mqttDropped();
// Messages handed to the library and not yet written (or, for the availability topic, not yet
// confirmed by the broker): what the cap of 300 bounds.
int mqttWaiting();

// What is published, built without the library (mqtt_format.cpp): each payload is one JSON
// object stamped with `time` (epoch seconds). Numbers carry the telemetry record's digits; a
// reading that did not arrive is null.
struct MqttMessage_t {
    std::string topic;
    std::string payload;
};

// text as a JSON string, quotes included: control characters escaped, and every byte that is not
// part of valid UTF-8 replaced by U+FFFD.
std::string mqttJsonString(std::string_view text);

std::string mqttPackPayload(const SmartBattery_t &slot, BattReadings_t readings, long time);
std::string mqttSupplyPayload(const SCPIState_t &scpi, const SupplyReadings_t &readings, long time);
std::string mqttProcedurePayload(const ProcedureReading_t &procedure, long time);
// An event: its text, the pack it names ("battery 0A ...", "Battery 0Ah ...") and its kind, a
// word from what the text says ("taken_off", "outcome", "supply_fault", ..., "other").
std::string mqttEventPayload(std::string_view text, long time);
struct MqttEventKind_t {
    int pack = -1;  // -1: none named
    const char *kind = "other";
};
MqttEventKind_t mqttEventKind(std::string_view text);

// "PREFIX/pack/AA/outcome", and its payload: the pack's latest outcome as the history records it.
std::string mqttPackOutcomeTopic(const std::string &prefix, int address);
std::string mqttPackOutcomePayload(const PackOutcome_t &outcome, long time);

// "PREFIX/pack/AA", the address in two upper-case hexadecimal digits.
std::string mqttPackTopic(const std::string &prefix, int address);

// "PREFIX/pack/AA/history", and its payload: the pack's count of charges, its last and best
// energy per full charge (null before the first), and whether it is flagged as ageing.
std::string mqttPackHistoryTopic(const std::string &prefix, int address);
std::string mqttPackHistoryPayload(const PackHistory_t &history, long time);

// Home Assistant discovery configs (retained, under homeassistant/): a pack's entities for an
// address 0..255 (its readings, its last outcome, and its history when one is kept), the
// supply's and the procedure's for -1. Their unique ids are built from the prefix, the address
// and the field, so they stay the same from one run to the next.
struct MqttDiscovery_t {
    bool history = true;          // a pack history is kept: its entities are announced
    std::string pack_version;     // the pack's version text, when read; empty: none
    std::string program_version;  // the program's, for the origin and the station's device
};
std::vector<MqttMessage_t> mqttDiscovery(const std::string &prefix, int address,
                                         const MqttDiscovery_t &what = {});

// The broker's credentials from the first line "user:password" of a file only its owner may
// read or write (a regular file, none of mode 077); false after the report otherwise. The
// password is never shown.
bool mqttReadCredentials(const std::string &path, std::string *user, std::string *password);
