// Placeholder until the publisher is built: publishing is refused.
#include "mqtt.h"

#include "error.h"

bool mqttOpen(const PublisherOptions_t &) {
    REPORT("err: this build has no MQTT publishing\n");
    return false;
}
void mqttClose() {}
void mqttBattery(const SmartBattery_t &, BattReadings_t) {}
void mqttSupply(const SCPIState_t &, const SupplyReadings_t &) {}
void mqttProcedure(const ProcedureReading_t &) {}
void mqttEvent(const char *) {}
