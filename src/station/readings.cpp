// The one place every reading and event passes: it hands each to the telemetry record, the pack
// history and the MQTT publisher, whichever are open.
#include "readings.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "history.h"
#include "mqtt.h"
#include "telemetry.h"

namespace {

FILE *event_echo = nullptr;

std::string number(double value, const char *fmt) {
    char text[400];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

}  // namespace

std::vector<ReadingText_t> readingsSummaryTexts(const BattSummary_t &s) {
    return {
        {"state", battStateName(s.state), true},
        {"error", battErrorName(s.error), true},
        {"mode", battModeName(s.mode), true},
        {"pack_v", number(s.pack_V, "%.2f"), false},
        {"pack_i", number(s.pack_I, "%.2f"), false},
        {"max_temp", number(s.max_temp, "%.2f"), false},
        {"min_volt", number(s.min_volt, "%.3f"), false},
        {"max_volt", number(s.max_volt, "%.3f"), false},
        {"water_leak", std::to_string(s.water_leak), false},
        {"capacity", number(s.capacity, "%.2f"), false},
        {"batt_time", std::to_string(s.time), false},
    };
}

std::string readingsCellText(double volts) {
    return number(volts, "%.3f");
}

std::string readingsTempText(double celsius) {
    return number(celsius, "%.2f");
}

std::vector<SupplyText_t> readingsSupplyTexts(const SCPIState_t &scpi) {
    return {
        {SUPPLY_VOUT, {"vout", number(scpi.VOut, "%.4f"), false}},
        {SUPPLY_IOUT, {"iout", number(scpi.IOut, "%.4f"), false}},
        {SUPPLY_VSET, {"vset", number(scpi.VSet, "%.4f"), false}},
        {SUPPLY_ISET, {"iset", number(scpi.ISet, "%.4f"), false}},
        {SUPPLY_OUTPUT, {"output", std::to_string(scpi.OutEnabled), false}},
        {SUPPLY_COND, {"cond", std::to_string(scpi.err), false}},
    };
}

void readingsOpenRecord(const char *prefix, long seconds) {
    telemetryOpen(prefix, seconds);
}

bool readingsOpenPublisher(const PublisherOptions_t &options) {
    return options.host.empty() || mqttOpen(options);
}

void readingsOpenHistory(const std::string &path, const std::string &prefix) {
    historyOpen(path, prefix);
}

void readingsClose() {
    telemetryClose();
    historyClose();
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
}

void readingsPackBegin(const SmartBattery_t &slot) {
    historyBegin(slot);
}

void readingsPackOutcome(const PackOutcome_t &outcome) {
    PackHistory_t summary;
    if (historyWrite(outcome) && historyPackSummary(outcome.pack, &summary)) {
        mqttPackHistory(outcome.pack, summary);
    }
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
