// The one place every reading and event passes: it hands each to the telemetry record, the pack
// history and the MQTT publisher, whichever are open.
#include "readings.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

#include "history.h"
#include "mqtt.h"
#include "telemetry.h"

namespace {

FILE *event_echo = nullptr;
long events_announced = 0;  // so that the loop knows when an alarm printed over a prompt

// Each pack's history published after its row was written.
void publishHistories(const std::vector<int> &packs) {
    for (int pack : packs) {
        PackHistory_t summary;
        if (historyPackSummary(pack, &summary)) {
            mqttPackHistory(pack, summary);
        }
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
    telemetryClose();
    (void)historyClose();  // it tells the rows lost itself
    mqttClose();
}

void readingsBattery(const SmartBattery_t &slot, BattReadings_t readings) {
    telemetryBattery(slot, readings);
    historyBattery(slot, readings);
    mqttBattery(slot, readings);
}

void readingsSupply(const SCPIState_t &scpi, const SupplyReadings_t &readings) {
    telemetrySupply(scpi, readings);
    mqttSupply(scpi, readings);
}

void readingsProcedure(const ProcedureReading_t &procedure) {
    telemetryProcedure(procedure);
    mqttProcedure(procedure);
    // Every alarm passes here: rows the history could not take are tried again.
    if (historyRowsKept() > 0) {
        publishHistories(historyWriteKept());
    }
}

void readingsRoster(const SmartBattery_t *sm_batts) {
    std::vector<int> live;
    for (int i = 0; i < BATT_SLOTS; i++) {
        if (sm_batts[i].batt_alive) {
            live.push_back(i);
        }
    }
    mqttRoster(live);
}

void readingsPackVersion(int address, const char *version) {
    mqttPackVersion(address, version);
}

void readingsPackBegin(const SmartBattery_t &slot) {
    historyBegin(slot);
}

void readingsPackOutcome(const PackOutcome_t &outcome) {
    mqttPackOutcome(outcome);
    std::vector<int> written;
    (void)historyWrite(outcome, &written);  // a row not written now is kept, and told
    publishHistories(written);
}

void readingsEvent(const char *text) {
    mqttEvent(text);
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
