// The running procedure's record: what it holds each pack in and what the equipment confirmed,
// the count of packs on charge derived from it, and what the procedure tells the sinks of the
// readings. Shared by the files of the alarm step; below all of them.
#pragma once

#include <string>

#include "charger.h"

// Charger set points of the procedure itself.
constexpr double kIdleCurrent = 5.0;
constexpr double kOutputOffBelow = 0.1;
// Alarms in a row a pack may report itself on while held off before the supply goes to its safe
// point and the procedure stops.
constexpr int kRefusalLimit = 3;

// A selected address is commanded through its roster slot only once start-up or the manual
// entry has filled that slot; an untouched slot has port 0 (the terminal) and address 00h.
bool slotFilled(const SmartBattery_t *slot, int addr);
bool stageIndexValid(const AutoCharger_t *ac);

// Sets a pack's watchdog; true when the pack acknowledged (its status "1", which this command
// reads as 1 where the state command reads it as 0).
bool watchdogTaken(int batt_port, int addr, int mode);
// Records why and in which stage the pack's part in the procedure ended.
void endPack(Station_t *st, int addr, PackEnd_t why);
// The procedure holds the pack off from now on; a fresh reading must confirm it.
void holdOff(Station_t *st, int addr);
// The procedure holds the pack on (charging in this stage when `charging`), as it acknowledged.
void holdOn(Station_t *st, int addr, bool charging);
// No pack is counted on charge: a charge begins or ends.
void clearStage(AutoCharger_t *ac);
// The pack takes part in the procedure from now on: its energy counter as it begins.
void joinRun(Station_t *st, int addr);
// A new procedure begins: no pack takes part yet and nothing has ended. What each pack is held in
// and whether it confirmed it carries over, so a pack still in doubt stays watched.
void beginProcedure(AutoCharger_t *ac, AutoProcedure_t procedure);
// Whether the procedure holds the pack charging, balancing or discharging.
bool heldOn(const PackRun_t &run);

// The most current the supply is ever asked for: the profile's supply_max_current, else the most
// the supply accepts.
double supplyMaxCurrent(const AutoCharger_t *ac);

// Why a fresh pack may not be (or stay) on charge for its temperatures: any it reports outside
// the charge window (the profile's min_temp_c and max_temp_c, else the station's own); with
// `upper_only` (balance, discharge) only its upper end counts. Empty when inside.
std::string outsideTempWindow(const AutoCharger_t *ac, const SmartBattery_t &slot, bool upper_only);

// What the procedure is doing and the settings in force, as the sinks of the readings and the
// outcome record take them; published to the sinks.
ProcedureReading_t procedureReading(const Station_t *st);
void publishProcedure(const Station_t *st);
