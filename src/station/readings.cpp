// The one place every reading and event passes: it hands each to the telemetry record, the MQTT
// publisher and the pack history, whichever are open, through each one's table of operations.
#include "readings.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

#include "history.h"
#include "mqtt.h"
#include "sink.h"
#include "telemetry.h"

namespace {

// Every sink, in the order each reading reaches them: the publisher's outcome message goes out
// before the history writes its row and the row's history is published.
const ReadingsSink_t *const kSinks[] = {&TELEMETRY_SINK, &MQTT_SINK, &HISTORY_SINK};

FILE *event_echo = nullptr;
long events_announced = 0;  // so that the loop knows when an alarm printed over a prompt

// Calls the operation on every sink that has it.
template <typename Op, typename... Args>
void toEach(Op ReadingsSink_t::*op, const Args &...args) {
    for (const ReadingsSink_t *sink : kSinks) {
        if (sink->*op != nullptr) {
            (sink->*op)(args...);
        }
    }
}

// The histories the sinks wrote, handed to every sink that publishes them.
void handOnHistories(const PackHistoryChanges_t &changes) {
    for (const PackHistoryChange_t &change : changes) {
        toEach(&ReadingsSink_t::pack_history, change.address, change.history);
    }
}

}  // namespace

std::string readingsOpenRecord(const char *prefix, long seconds) {
    return telemetryOpen(prefix, seconds) ? telemetryName() : std::string();
}

bool readingsOpenPublisher(const PublisherOptions_t &options) {
    PublisherOptions_t with = options;
    with.history = historyKept();
    return options.host.empty() || mqttOpen(with);
}

bool readingsOpenHistory(const std::string &path, const std::string &prefix) {
    const bool opened = historyOpen(path, prefix);
    mqttHistoryKept(historyKept());
    return opened;
}

void readingsClose() {
    toEach(&ReadingsSink_t::close);
}

void readingsBattery(const SmartBattery_t &slot, BattReadings_t readings) {
    toEach(&ReadingsSink_t::battery, slot, readings);
}

void readingsSupply(const SCPIState_t &scpi, const SupplyReadings_t &readings) {
    toEach(&ReadingsSink_t::supply, scpi, readings);
}

void readingsProcedure(const ProcedureReading_t &procedure) {
    PackHistoryChanges_t changes;
    toEach(&ReadingsSink_t::procedure, procedure, &changes);
    handOnHistories(changes);
}

void readingsRoster(const SmartBattery_t *sm_batts) {
    std::vector<int> live;
    for (int i = 0; i < BATT_SLOTS; i++) {
        if (sm_batts[i].batt_alive) {
            live.push_back(i);
        }
    }
    toEach(&ReadingsSink_t::roster, live);
}

void readingsPackVersion(int address, const char *version) {
    toEach(&ReadingsSink_t::pack_version, address, std::string(version));
}

void readingsPackBegin(const SmartBattery_t &slot) {
    toEach(&ReadingsSink_t::pack_begin, slot);
}

void readingsPackOutcome(const PackOutcome_t &outcome) {
    PackHistoryChanges_t changes;
    toEach(&ReadingsSink_t::pack_outcome, outcome, &changes);
    handOnHistories(changes);
}

void readingsEvent(const char *text) {
    toEach(&ReadingsSink_t::event, text);
    if (event_echo != nullptr) {
        std::fprintf(event_echo, "%s\n", text);
        std::fflush(event_echo);
    }
}

void readingsEchoEvents(FILE *stream) {
    event_echo = stream;
}

long readingsEventsAnnounced() {
    return events_announced;
}

void announceEvent(const char *fmt, ...) {
    // Measured first, then formatted whole: an event is never cut, however long the equipment's
    // or the operator's text in it.
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    if (n <= 0) {
        return;
    }
    events_announced++;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::string_view line(text);
    while (!line.empty() && (line.front() == '\n' || line.front() == ' ')) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    if (!line.empty()) {
        readingsEvent(std::string(line).c_str());
    }
}
