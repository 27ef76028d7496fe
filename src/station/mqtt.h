// The MQTT publisher: every reading and event of the station, as retained JSON messages under a
// prefix, with Home Assistant discovery and an availability topic. Read-only: it subscribes to
// nothing. A broker that is down, goes away or comes back never stops or slows the station.
#pragma once

#include "readings.h"

// Starts publishing (the library's network thread connects and reconnects by itself); false after
// the report when the options cannot be used.
bool mqttOpen(const PublisherOptions_t &options);
// Says "offline", disconnects within a bounded time and stops the network thread.
void mqttClose();

void mqttBattery(const SmartBattery_t &slot, BattReadings_t readings);
void mqttSupply(const SCPIState_t &scpi, const SupplyReadings_t &readings);
void mqttProcedure(const ProcedureReading_t &procedure);
void mqttEvent(const char *text);
