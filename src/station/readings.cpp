// The one place every reading and event passes: it hands each to the telemetry record and to the
// MQTT publisher, whichever are open.
#include "readings.h"

#include "mqtt.h"
#include "telemetry.h"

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
}
