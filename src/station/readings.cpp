// The one place every reading and event passes: it hands each to the telemetry record and to the
// MQTT publisher, whichever are open.
#include "readings.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "mqtt.h"
#include "telemetry.h"

namespace {

FILE *event_echo = nullptr;

}  // namespace

void readingsOpenRecord(const char *prefix, long seconds) {
    telemetryOpen(prefix, seconds);
}

bool readingsOpenPublisher(const PublisherOptions_t &options) {
    return options.host.empty() || mqttOpen(options);
}

void readingsClose() {
    telemetryClose();
    mqttClose();
}

void readingsBattery(const SmartBattery_t &slot, BattReadings_t readings) {
    telemetryBattery(slot, readings);
    mqttBattery(slot, readings);
}

void readingsSupply(const SCPIState_t &scpi, const SupplyReadings_t &readings) {
    telemetrySupply(scpi, readings);
    mqttSupply(scpi, readings);
}

void readingsProcedure(const ProcedureReading_t &procedure) {
    telemetryProcedure(procedure);
    mqttProcedure(procedure);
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

void announceEvent(const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    std::fputs(text, stdout);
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
