// The 30-second alarm step: refresh of the live batteries and one step of the charging,
// balancing and discharging procedure; and the fault test of a battery on charge.
//
// The procedure acts on what the equipment confirmed in this alarm: a pack counts as on or off
// from its fresh readings, not from what was sent to it; a pack held off that still reports
// itself on is commanded again, and one that goes on ignoring its commands, a battery link that
// shows nothing, or a supply that does not answer, stops the procedure with the supply at its
// safe point (the hotel voltage, the hotel current as its limit).
#include <cstdio>
#include <string>

#include "charger.h"
#include "clock.h"
#include "error.h"
#include "scpi.h"
#include "serial.h"
#include "smart_battery.h"
#include "station.h"
#include "util.h"

namespace {

// Charger set points of the procedure itself.
constexpr double kStartVolts = 35.5;
constexpr double kIdleCurrent = 5.0;
constexpr double kMinStageCurrent = 0.2;
constexpr double kOutputOffBelow = 0.1;
constexpr int kStartPauseMs = 1000;
// Alarms in a row a pack may report itself on while held off before the supply goes to its safe
// point and the procedure stops.
constexpr int kRefusalLimit = 3;

// What the procedure is doing, for the sinks of the readings: as an alarm begins (the state its
// refresh is recorded under) and as it ends.
void publishProcedure(const Station_t *st) {
    const AutoCharger_t *ac = &st->autocharger;
    ProcedureReading_t reading;
    reading.state = autoChargerStateName(ac->state);
    // The stage only while charging: the start begins stage 0, and past the stages it means none.
    reading.stage = ac->state == CHARGER_START    ? 0
                    : ac->state == CHARGER_STAGES ? ac->current_state
                                                  : -1;
    // A procedure asked for and not begun yet is already the one named.
    const AutoProcedure_t procedure = ac->state == CHARGER_START             ? AUTO_PROC_CHARGE
                                      : ac->state == CHARGER_BALANCE_START   ? AUTO_PROC_BALANCE
                                      : ac->state == CHARGER_DISCHARGE_START ? AUTO_PROC_DISCHARGE
                                                                             : ac->procedure;
    reading.procedure = procedure == AUTO_PROC_NONE ? "" : autoProcedureName(procedure);
    reading.running = ac->running != 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (ac->batts[addr]) {
            reading.selection.push_back(addr);
        }
    }
    reading.hotel_voltage = st->nominal_voltage;
    reading.hotel_current = st->nominal_current;
    readingsProcedure(reading);
}

bool stageIndexValid(const AutoCharger_t *ac) {
    return ac->current_state >= 0 && ac->current_state < AUTO_NUM_STAGES;
}

// The status block; false when the supply answered none of its queries.
bool printStatusBlock(Station_t *st) {
    std::printf("\n\n");
    printAutoChargerInfo(&st->autocharger);
    const bool answered = printChargerInfo(st->xfr_port, &st->scpi);
    printAllBattInfo(st->sm_batts);
    return answered;
}

// The status block of a charging step: a supply that answers nothing there is not answering.
void chargeStatusBlock(Station_t *st) {
    if (!printStatusBlock(st)) {
        st->autocharger.supply_failed = 1;
    }
}

// A selected address is commanded through its roster slot only once start-up or the manual
// entry has filled that slot; an untouched slot has port 0 (the terminal) and address 00h.
bool slotFilled(const SmartBattery_t *slot, int addr) {
    return slot->port > 0 && slot->address == addr;
}

// The charger's current limit for n batteries at the given per-battery current.
double chargeLimit(const Station_t *st, int n, double stage_current) {
    return n * stage_current + st->nominal_current;
}

// While a pack that may be charging cannot be seen or ignores its off command, the supply's
// current limit never exceeds the hotel current.
bool supplyCapped(const Station_t *st) {
    const AutoCharger_t *ac = &st->autocharger;
    if (ac->battery_lost) {
        return true;
    }
    for (const PackRun_t &run : ac->runs) {
        if (run.claimed && run.refusals >= kRefusalLimit) {
            return true;
        }
    }
    return false;
}

void setLimit(Station_t *st, double amps) {
    if (supplyCapped(st) && amps > st->nominal_current) {
        amps = st->nominal_current;
    }
    scpiSetCurrent(st->xfr_port, amps);
}

// The supply's safe point: the hotel voltage with the hotel current as its limit; the output off
// when the hotel current is below a tenth of an ampere.
void goToSafePoint(Station_t *st) {
    const bool off = st->nominal_current < kOutputOffBelow;
    announceEvent("Supply to the safe point: %0.2f V, %0.2f A%s\n", st->nominal_voltage,
                  st->nominal_current, off ? ", output off" : "");
    scpiSetVolts(st->xfr_port, st->nominal_voltage);
    scpiSetCurrent(st->xfr_port, st->nominal_current);
    if (off) {
        scpiDisableOutput(st->xfr_port);
    }
}

void endPack(Station_t *st, int addr, PackEnd_t why) {
    PackRun_t &run = st->autocharger.runs[addr];
    run.end = why;
    run.end_stage = st->autocharger.current_state;
    run.end_error = st->sm_batts[addr].summary.error;
}

// The procedure holds the pack off from now on; a fresh reading must confirm it.
void holdOff(Station_t *st, int addr) {
    AutoCharger_t *ac = &st->autocharger;
    PackRun_t &run = ac->runs[addr];
    run.held_on = 0;
    run.confirmed_off = 0;
    ac->on_charge[addr] = 0;
}

// The pack takes part in the procedure from now on: its energy counter as it begins.
void joinRun(Station_t *st, int addr) {
    PackRun_t &run = st->autocharger.runs[addr];
    const SmartBattery_t &slot = st->sm_batts[addr];
    if (!run.in_run) {
        run.in_run = 1;
        run.end = PACK_END_NONE;
        readingsPackBegin(slot);
    }
    if (!run.energy_known && slot.fresh) {
        run.energy_known = 1;
        run.energy_start = slot.summary.capacity;
        run.energy_last = slot.summary.capacity;
    }
}

// A new procedure begins: no pack takes part yet and nothing has ended. What each pack is held in
// and whether it confirmed it carries over, so a pack still in doubt stays watched.
void beginProcedure(AutoCharger_t *ac, AutoProcedure_t procedure) {
    for (PackRun_t &run : ac->runs) {
        run.in_run = 0;
        run.end = PACK_END_NONE;
        run.end_stage = 0;
        run.end_error = BATT_ERROR_CLEAR;
        run.energy_known = 0;
    }
    ac->procedure = procedure;
    ac->running = 1;
}

// Why a selected pack may not go on charge now, with the end it gets for it; empty when it may.
std::string notChargeable(const Station_t *st, int addr, PackEnd_t *why) {
    const SmartBattery_t &slot = st->sm_batts[addr];
    if (!slot.batt_alive || !slotFilled(&slot, addr)) {
        *why = PACK_END_NEVER_ON_LINE;
        return "not on line";
    }
    if (!slot.fresh) {
        *why = PACK_END_NOT_FRESH;
        return "telemetry not fresh";
    }
    if (slot.summary.error != BATT_ERROR_CLEAR) {
        *why = PACK_END_ERROR;
        return std::string("error state=") + battErrorName(slot.summary.error);
    }
    if (st->autocharger.runs[addr].refusals >= kRefusalLimit) {
        *why = PACK_END_IGNORED;
        return "ignores its commands";
    }
    return "";
}

// Commands one pack on charge; true when it acknowledged: only then is it counted on charge.
bool putOnCharge(Station_t *st, int addr) {
    AutoCharger_t *ac = &st->autocharger;
    PackRun_t &run = ac->runs[addr];
    joinRun(st, addr);
    run.claimed = 1;
    if (battSetState(st->batt_port, addr, BATT_STATE_CHARGE) != 0) {
        announceEvent("battery %02X did not take the charge command -- not counted on charge\n",
                      addr);
        holdOff(st, addr);
        endPack(st, addr, PACK_END_NOT_CHARGING);
        return false;
    }
    battSetWatchdog(st->batt_port, addr, BATT_WD_ENABLE);
    run.held_on = 1;
    run.confirmed_off = 0;
    run.refusals = 0;
    run.end = PACK_END_NONE;
    ac->on_charge[addr] = 1;
    return true;
}

// Puts on charge, for the stage that starts, every selected pack that is live, fresh and free of
// errors; the others are named and left off. Returns how many took the command; each one that
// did raises the current limit by its share, with `pause_ms` after each pack commanded.
int startStage(Station_t *st, int pause_ms) {
    AutoCharger_t *ac = &st->autocharger;
    const double stage_current = ac->currents[ac->current_state];
    ac->num_batts_on_charge = 0;
    for (int addr = 0; addr < BATT_SLOTS && !clockStopRequested(); addr++) {
        if (!ac->batts[addr]) {
            continue;
        }
        PackEnd_t why = PACK_END_NONE;
        const std::string reason = notChargeable(st, addr, &why);
        if (!reason.empty()) {
            announceEvent("battery %02X %s -- not put on charge\n", addr, reason.c_str());
            PackRun_t &run = ac->runs[addr];
            run.in_run = 1;
            if (run.end != why) {  // still in the error it came off for: that stage stays
                endPack(st, addr, why);
            }
            continue;
        }
        if (putOnCharge(st, addr)) {
            ac->num_batts_on_charge++;
            setLimit(st, chargeLimit(st, ac->num_batts_on_charge, stage_current));
        }
        if (pause_ms > 0) {
            msleep(pause_ms);
        }
    }
    return ac->num_batts_on_charge;
}

// Whether a selected battery on charge must come off in this stage, and why: its refresh failed,
// its readings show a fault, or it is not charging. An address that is not live is never
// refreshed and is judged on its records as they are.
bool mustComeOff(Station_t *st, int addr) {
    SmartBattery_t *slot = &st->sm_batts[addr];
    // A battery already taken off in this stage has given up its share of the current once.
    if (!st->autocharger.on_charge[addr]) {
        return false;
    }
    if (slot->batt_alive && !slot->fresh) {
        announceEvent("\nbattery %02X telemetry not fresh -- taking off charge\n", addr);
        endPack(st, addr, PACK_END_NOT_FRESH);
        return true;
    }
    if (checkBattFaults(st->batt_port, st->xfr_port, slot, &st->autocharger) != 0) {
        const BattSummary_t &sum = slot->summary;
        endPack(st, addr,
                sum.error != BATT_ERROR_CLEAR           ? PACK_END_ERROR
                : sum.max_volt >= st->autocharger.vtrip ? PACK_END_VTRIP
                                                        : PACK_END_OVER_CURRENT);
        return true;
    }
    // A live pack that reports it is not charging (it never took the command, or switched itself
    // off: its watchdog, an error come and gone between two alarms) would hold the stage open for
    // ever; it comes off like a tripped one.
    if (slot->batt_alive && slot->summary.state != BATT_STATE_CHARGE) {
        announceEvent("\nbattery %02X state=%s, not charging -- taking off charge\n", addr,
                      battStateName(slot->summary.state));
        endPack(st, addr, PACK_END_NOT_CHARGING);
        return true;
    }
    return false;
}

void stepStart(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_START\n");
    beginProcedure(ac, AUTO_PROC_CHARGE);
    ac->num_batts_to_charge = 0;
    ac->num_batts_on_charge = 0;
    ac->current_state = 0;
    int chargeable = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        ac->on_charge[addr] = 0;
        PackEnd_t why = PACK_END_NONE;
        if (ac->batts[addr]) {
            ac->num_batts_to_charge++;
            chargeable += notChargeable(st, addr, &why).empty() ? 1 : 0;
        }
    }
    // Nothing to charge: the supply is not raised for nobody.
    if (chargeable == 0) {
        startStage(st, 0);  // names each selected pack and why it stays off
        announceEvent("No selected battery can go on charge -- stopping\n");
        ac->state = CHARGER_STOP;
        return;
    }
    scpiSetVolts(st->xfr_port, kStartVolts);
    setLimit(st, kIdleCurrent);
    scpiEnableOutput(st->xfr_port);
    startStage(st, kStartPauseMs);
    chargeStatusBlock(st);
    if (ac->num_batts_on_charge == 0) {
        announceEvent("No battery took the charge command -- stopping\n");
        ac->state = CHARGER_STOP;
        return;
    }
    ac->state = CHARGER_STAGES;
}

void stepStages(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_STAGES\n");
    if (!stageIndexValid(ac)) {
        REPORT_ASSERTION();
        ac->state = CHARGER_STOP;
        return;
    }
    double stage_current = ac->currents[ac->current_state];
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (!ac->batts[addr] || !mustComeOff(st, addr)) {
            continue;
        }
        holdOff(st, addr);
        if (ac->num_batts_on_charge > 0) {
            ac->num_batts_on_charge--;
        }
        int n = ac->num_batts_on_charge;
        std::printf("Reducing charging current by %0.1f Amps to %0.1f Amps\n", stage_current,
                    stage_current * n);
        setLimit(st, n > 0 ? chargeLimit(st, n, stage_current) : kIdleCurrent);
        // The loop index, equal to the slot's address in every filled slot, so that an
        // unfilled slot never makes this address pack 00h.
        std::printf("Taking batt %02Xh=#%d off of charge\n", addr, addr);
        battSetState(st->batt_port, addr, BATT_STATE_OFF);
    }
    if (ac->num_batts_on_charge > 0) {
        chargeStatusBlock(st);
        return;
    }
    ac->current_state++;
    if (ac->current_state >= AUTO_NUM_STAGES ||
        ac->currents[ac->current_state] < kMinStageCurrent) {
        ac->state = CHARGER_STOP;
        return;
    }
    setLimit(st, kIdleCurrent);
    if (startStage(st, 0) == 0) {
        announceEvent("No battery can go on charge in stage %d -- stopping\n", ac->current_state);
        ac->state = CHARGER_STOP;
        return;
    }
    chargeStatusBlock(st);
}

void stepStop(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_STOP\n");
    scpiSetVolts(st->xfr_port, st->nominal_voltage);
    setLimit(st, kIdleCurrent);
    if (st->nominal_current < kOutputOffBelow) {
        scpiDisableOutput(st->xfr_port);
    }
    ac->num_batts_on_charge = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        ac->on_charge[addr] = 0;
        // Every selected pack, and any other the procedure holds on (a discharge takes them all).
        if (!ac->batts[addr] && !(run.claimed && run.held_on)) {
            continue;
        }
        if (run.claimed) {
            autoHoldOff(st, addr);
        }
        battSetState(st->batt_port, addr, BATT_STATE_OFF);
    }
    chargeStatusBlock(st);
    autoGiveOutcome(st);
    ac->state = CHARGER_POST;
}

// Puts one battery into balancing or discharging through its own slot; the watchdog, the
// recorded state and the procedure's hold follow only an acknowledged command.
void enterBatteryMode(Station_t *st, SmartBattery_t *slot, BattState_t mode,
                      const char *mode_name) {
    const int addr = slot->address;
    printBattInfo(slot);
    std::printf("Putting battery %02Xh=#%d into %s state\n", addr, addr, mode_name);
    joinRun(st, addr);
    if (battSetState(slot->port, addr, mode) == 0) {
        battSetWatchdog(slot->port, addr, BATT_WD_ENABLE);
        slot->summary.state = mode;
        PackRun_t &run = st->autocharger.runs[addr];
        run.claimed = 1;
        run.held_on = 1;
        run.confirmed_off = 0;
        run.refusals = 0;
    } else {
        endPack(st, addr, PACK_END_NOT_CHARGING);
    }
}

void stepBalanceStart(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_BALANCE_START\n");
    beginProcedure(ac, AUTO_PROC_BALANCE);
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (!ac->batts[addr]) {
            continue;
        }
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slotFilled(slot, addr)) {
            REPORT("err: batt %02Xh has never been on line, not balancing it\n", addr);
            ac->runs[addr].in_run = 1;
            endPack(st, addr, PACK_END_NEVER_ON_LINE);
            continue;
        }
        enterBatteryMode(st, slot, BATT_STATE_BALANCE, "Balancing");
    }
    ac->state = CHARGER_BALANCE;
}

void stepDischargeStart(Station_t *st) {
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_DISCHARGE_START\n");
    beginProcedure(&st->autocharger, AUTO_PROC_DISCHARGE);
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slot->batt_alive || (st->autocharger.selected_only && !st->autocharger.batts[addr])) {
            continue;
        }
        if (!slotFilled(slot, addr)) {
            REPORT("err: batt %02Xh has no port, not discharging it\n", addr);
            continue;
        }
        enterBatteryMode(st, slot, BATT_STATE_DISCHARGE, "Discharge");
    }
    st->autocharger.state = CHARGER_DISCHARGE;
}

// Turns off every live battery in the given mode whose lowest cell has fallen to vmin; a pack the
// procedure holds in the mode that reports another state left it by itself. When no pack is left
// in the mode, the procedure's outcome is given.
void cutOffAtVmin(Station_t *st, BattState_t mode, const char *activity) {
    AutoCharger_t *ac = &st->autocharger;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        PackRun_t &run = ac->runs[addr];
        if (run.claimed && run.held_on && slot->fresh && slot->summary.state != mode) {
            announceEvent("\nbattery %02X state=%s, no longer in %s\n", addr,
                          battStateName(slot->summary.state), activity);
            holdOff(st, addr);
            endPack(
                st, addr,
                slot->summary.error != BATT_ERROR_CLEAR ? PACK_END_ERROR : PACK_END_NOT_CHARGING);
        }
        if (!slot->batt_alive || slot->summary.state != mode) {
            continue;
        }
        printBattInfo(slot);
        // A pack whose readings did not arrive cannot be watched, so it does not go on.
        const bool stale = !slot->fresh;
        if (stale) {
            announceEvent("\nbattery %02X telemetry not fresh -- cutting off %s\n", addr, activity);
        }
        if (stale || ac->vmin >= slot->summary.min_volt) {
            announceEvent("Cutting off %s of battery %02Xh\n", activity, addr);
            if (slotFilled(slot, addr)) {
                joinRun(st, addr);
                run.claimed = 1;
                if (run.held_on || run.end == PACK_END_NONE) {
                    endPack(st, addr, stale ? PACK_END_NOT_FRESH : PACK_END_VMIN);
                }
                holdOff(st, addr);
                battSetState(slot->port, slot->address, BATT_STATE_OFF);
            } else {
                REPORT("err: batt %02Xh has no port, not turned off\n", addr);
            }
        }
    }
    bool any_on = false;
    for (const PackRun_t &run : ac->runs) {
        any_on = any_on || (run.claimed && run.held_on);
    }
    if (ac->running && !any_on) {
        announceEvent("\nEvery pack is cut off: the %s is over\n", activity);
        autoGiveOutcome(st);
    }
}

// Holds every pack the procedure commanded to the state it holds it in. A fresh reading that
// shows a pack held off still charging, balancing or discharging gets the pack commanded off
// again; when it goes on refusing, the supply goes to its safe point and the procedure stops.
void confirmHeldStates(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        const SmartBattery_t &slot = st->sm_batts[addr];
        if (!run.claimed || run.held_on || !slot.fresh) {
            continue;
        }
        if (slot.summary.state == BATT_STATE_OFF) {
            if (run.refusals > 0) {
                announceEvent("battery %02X is off now\n", addr);
            }
            run.confirmed_off = 1;
            run.refusals = 0;
            continue;
        }
        run.confirmed_off = 0;
        run.refusals++;
        announceEvent(
            "\nbattery %02X reports %s although it was turned off -- turning it off again\n", addr,
            battStateName(slot.summary.state));
        battSetState(st->batt_port, addr, BATT_STATE_OFF);
        if (run.refusals == kRefusalLimit) {
            announceEvent(
                "\n*** battery %02Xh IGNORES ITS COMMANDS: still %s after %d alarms -- "
                "supply to the safe point, %s stopped ***\n",
                addr, battStateName(slot.summary.state), kRefusalLimit,
                autoProcedureName(ac->procedure));
            if (run.in_run) {
                endPack(st, addr, PACK_END_IGNORED);
            }
            goToSafePoint(st);
            if (ac->running && ac->state != CHARGER_POST) {
                ac->state = CHARGER_STOP;
            }
        }
    }
}

// The battery link is lost when its port is, or when no pack the procedure holds on gave a fresh
// reading in this alarm: the supply goes to its safe point and the procedure stops. Once packs
// are read again, confirmHeldStates turns off any that still reports itself on.
void checkBatteryLink(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    const bool port_lost = portLost(st->batt_port);
    int held_on = 0, seen = 0, claimed_seen = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        const PackRun_t &run = ac->runs[addr];
        const bool fresh = st->sm_batts[addr].fresh != 0;
        claimed_seen += run.claimed && fresh ? 1 : 0;
        if (run.claimed && run.held_on) {
            held_on++;
            seen += fresh ? 1 : 0;
        }
    }
    if (ac->battery_lost && !port_lost && claimed_seen > 0) {
        ac->battery_lost = 0;
        announceEvent("\nBattery link is back: the packs are read again\n");
    }
    if (held_on == 0 || (!port_lost && seen > 0)) {
        return;
    }
    announceEvent(
        "\n*** BATTERY LINK LOST: no pack on %s could be read -- supply to the safe point, "
        "%s stopped ***\n",
        autoProcedureName(ac->procedure), autoProcedureName(ac->procedure));
    ac->battery_lost = 1;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        if (run.claimed && run.held_on) {
            endPack(st, addr, PACK_END_BATTERY_LOST);
            holdOff(st, addr);
        }
    }
    ac->num_batts_on_charge = 0;
    // The stop, at once: the supply at the hotel voltage with no more than the hotel current.
    ac->state = CHARGER_STOP;
}

// A supply that failed a command or answered none of its queries while it charged packs: every
// pack on charge is commanded off and the charge stops. It is asked again at every alarm until
// it answers; then its set points go again.
void checkSupply(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    const bool failed = ac->supply_failed || portLost(st->xfr_port);
    if (!failed || ac->supply_lost) {
        return;
    }
    ac->supply_lost = 1;
    if (!ac->running || ac->procedure != AUTO_PROC_CHARGE) {
        announceEvent("\n*** SUPPLY NOT ANSWERING ***\n");
        return;
    }
    announceEvent("\n*** SUPPLY NOT ANSWERING: taking every pack off charge, charge stopped ***\n");
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        if (!(run.claimed && run.held_on)) {
            continue;
        }
        std::printf("Taking batt %02Xh=#%d off of charge\n", addr, addr);
        endPack(st, addr, PACK_END_SUPPLY_LOST);
        holdOff(st, addr);
        battSetState(st->batt_port, addr, BATT_STATE_OFF);
    }
    ac->num_batts_on_charge = 0;
    if (ac->state != CHARGER_POST) {
        ac->state = CHARGER_STOP;
    }
}

// A supply found not answering is asked again; when it answers, its set points go again: those
// of the stop about to run, or else the safe point.
void retrySupply(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    double volts = 0;
    if (!ac->supply_lost || portLost(st->xfr_port) || scpiGetVOut(st->xfr_port, &volts) != 1) {
        return;
    }
    ac->supply_lost = 0;
    announceEvent("\nThe supply answers again\n");
    if (ac->state != CHARGER_STOP) {
        goToSafePoint(st);
    }
}

}  // namespace

void autoHoldOff(Station_t *st, int addr) {
    if (addr < 0 || addr >= BATT_SLOTS) {
        REPORT_ASSERTION();
        return;
    }
    PackRun_t &run = st->autocharger.runs[addr];
    if (!run.claimed && !run.in_run) {
        return;
    }
    if (run.held_on) {
        endPack(st, addr, PACK_END_STOPPED);
    }
    run.claimed = 1;
    holdOff(st, addr);
}

void autoReleasePack(Station_t *st, int addr) {
    if (addr < 0 || addr >= BATT_SLOTS) {
        return;
    }
    AutoCharger_t *ac = &st->autocharger;
    PackRun_t &run = ac->runs[addr];
    if (!run.claimed) {
        return;
    }
    announceEvent("Battery %02Xh is commanded by hand: the %s leaves it to the operator\n", addr,
                  autoProcedureName(ac->procedure));
    if (ac->on_charge[addr] && ac->num_batts_on_charge > 0) {
        ac->num_batts_on_charge--;
    }
    if (run.in_run) {
        endPack(st, addr, PACK_END_BY_HAND);
    }
    holdOff(st, addr);
    run.claimed = 0;
    run.refusals = 0;
}

bool autoProcedureRunning(const Station_t *st) {
    return st->autocharger.running != 0;
}

void autoSafeStop(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    if (!ac->running) {
        return;
    }
    // One try per frame, and they go out although a stop was asked for.
    clockBeginFinalFrames();
    announceEvent("\nEnding the %s before the program ends\n", autoProcedureName(ac->procedure));
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        if (!run.claimed || (!run.held_on && run.confirmed_off)) {
            continue;
        }
        autoHoldOff(st, addr);
        std::printf("Turning battery %02Xh=#%d off\n", addr, addr);
        battSetState(st->batt_port, addr, BATT_STATE_OFF);
    }
    ac->num_batts_on_charge = 0;
    goToSafePoint(st);
    ac->state = CHARGER_IDLE;
    autoGiveOutcome(st);
    publishProcedure(st);
}

int checkBattFaults(int batt_port, int xfr_port, SmartBattery_t *sm_batt,
                    AutoCharger_t *autocharger) {
    (void)batt_port;
    (void)xfr_port;
    const BattSummary_t &sum = sm_batt->summary;
    int fail = 0;
    if (sum.error != BATT_ERROR_CLEAR) {
        announceEvent("\nbattery %02X error state=%s -- taking off charge\n", sm_batt->address,
                      battErrorName(sum.error));
        fail = 1;
    } else if (sum.state != BATT_STATE_CHARGE) {
        return 0;
    }
    if (sum.max_volt >= autocharger->vtrip) {
        announceEvent("\nbattery %02X max_volt=%f >= vtrip=%f -- taking off charge\n",
                      sm_batt->address, sum.max_volt, autocharger->vtrip);
        fail = 1;
    }
    if (!stageIndexValid(autocharger)) {
        REPORT_ASSERTION();
        return fail;
    }
    double limit = -1.1 * autocharger->currents[autocharger->current_state] - 0.5;
    if (sum.pack_I < limit) {
        announceEvent("\nbattery %02X I=%f < max=%f -- taking off charge\n", sm_batt->address,
                      sum.pack_I, limit);
        fail = 1;
    }
    return fail;
}

void autoAlarmStep(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    publishProcedure(st);
    int live = 0;
    for (const SmartBattery_t &slot : st->sm_batts) {
        live += slot.batt_alive ? 1 : 0;
    }
    // A refresh takes seconds per pack: the operator sees which one it is at.
    for (int addr = 0, done = 0; addr < BATT_SLOTS; addr++) {
        st->sm_batts[addr].fresh = 0;  // fresh only from this alarm's own refresh
        if (st->sm_batts[addr].batt_alive) {
            progressShow("refreshing packs: %02X (%d of %d)", addr, ++done, live);
            updateBattInfo(st->batt_port, addr, &st->sm_batts[addr]);
        }
    }
    progressErase();
    // A stop asked for during the refresh is the safe stop's to finish: nothing read now is whole.
    if (clockStopRequested()) {
        return;
    }
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        if (run.energy_known && st->sm_batts[addr].fresh) {
            run.energy_last = st->sm_batts[addr].summary.capacity;
        }
    }
    ac->supply_failed = 0;
    retrySupply(st);
    checkBatteryLink(st);
    confirmHeldStates(st);
    switch (ac->state) {
        case CHARGER_IDLE:
            TRACE(TRACE_IO, "autocharger.state = CHARGER_IDLE\n");
            break;
        case CHARGER_START:
            stepStart(st);
            break;
        case CHARGER_STAGES:
            stepStages(st);
            break;
        case CHARGER_STOP:
            stepStop(st);
            break;
        case CHARGER_POST:
            TRACE(TRACE_CMD, "autocharger.state = CHARGER_POST\n");
            ac->state = CHARGER_IDLE;
            autoAnnounceRest();
            break;
        case CHARGER_BALANCE_START:
            stepBalanceStart(st);
            break;
        case CHARGER_BALANCE:
            TRACE(TRACE_CMD, "autocharger.state = CHARGER_BALANCE\n");
            cutOffAtVmin(st, BATT_STATE_BALANCE, "balancing");
            break;
        case CHARGER_DISCHARGE_START:
            stepDischargeStart(st);
            break;
        case CHARGER_DISCHARGE:
            cutOffAtVmin(st, BATT_STATE_DISCHARGE, "discharge");
            break;
    }
    if (!clockStopRequested()) {
        checkSupply(st);
    }
    publishProcedure(st);
    TRACE(TRACE_STATE, "AutoCharger State=%s\n", autoChargerStateName(ac->state));
}
