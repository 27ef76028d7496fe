// The running procedure's record: per-pack holds and ends, the count on charge derived from
// them, and the procedure's reading for the sinks.
#include "procedure.h"

#include <cstdio>

#include "clock.h"
#include "error.h"
#include "plausible.h"
#include "profile.h"
#include "readings.h"
#include "scpi.h"
#include "smart_battery.h"
#include "station.h"

namespace {

// The count on charge is never kept by hand: it is the number of packs charging in this stage.
void countOnCharge(AutoCharger_t *ac) {
    int n = 0;
    for (char on : ac->on_charge) {
        n += on ? 1 : 0;
    }
    ac->num_batts_on_charge = n;
}

}  // namespace

// The port is tested as well as the address, because an address of 0 would by itself match slot 0
// whether or not a port was set.
bool slotFilled(const SmartBattery_t *slot, int addr) {
    return slot->port > 0 && slot->address == addr;
}

// `current_state` can stand past the last stage, so this has to hold before it is used as an index
// into `currents`.
bool stageIndexValid(const AutoCharger_t *ac) {
    return ac->current_state >= 0 && ac->current_state < AUTO_NUM_STAGES;
}

// An answer of exactly 1 counts as taken, unlike `battSetState`, whose acknowledged command
// returns 0.
bool watchdogTaken(int batt_port, int addr, int mode) {
    return battSetWatchdog(batt_port, addr, mode) == 1;
}

bool heldOn(const PackRun_t &run) {
    return run.claimed && run.held_on;
}

// Copies the stage and the pack's error as they stand now, so call it before either changes. It
// overwrites an earlier end and leaves the hold alone; a caller that must keep the first reason
// checks `run.end` or `held_on` beforehand.
void endPack(Station_t *st, int addr, PackEnd_t why) {
    PackRun_t &run = st->autocharger->runs[addr];
    run.end = why;
    run.end_stage = st->autocharger->current_state;
    run.end_error = st->sm_batts[addr].summary.error;
}

// Changes the record only: the off command is the caller's to send. The claim stays, and
// `confirmed_off` is cleared because a hold given up does not show that the pack is off.
void holdOff(Station_t *st, int addr) {
    AutoCharger_t *ac = st->autocharger;
    PackRun_t &run = ac->runs[addr];
    run.held_on = 0;
    run.confirmed_off = 0;
    // Not read as it is turned off: it may be on, and is in doubt from now on.
    run.unseen_off = st->sm_batts[addr].fresh ? 0 : 1;
    ac->on_charge[addr] = 0;
    countOnCharge(ac);
}

// Call it once the battery has acknowledged its mode, as it wipes the previous end and the
// refusals. Balancing and discharging pass `charging` as false, which keeps them out of
// `num_batts_on_charge`.
void holdOn(Station_t *st, int addr, bool charging) {
    AutoCharger_t *ac = st->autocharger;
    PackRun_t &run = ac->runs[addr];
    run.claimed = 1;
    run.held_on = 1;
    run.confirmed_off = 0;
    run.refusals = 0;
    run.unseen_off = 0;
    run.end = PACK_END_NONE;
    ac->on_charge[addr] = charging ? 1 : 0;
    countOnCharge(ac);
}

// Empties the stage's count but not the holds: a pack with `held_on` set remains held.
void clearStage(AutoCharger_t *ac) {
    for (char &on : ac->on_charge) {
        on = 0;
    }
    countOnCharge(ac);
}

// May be called repeatedly for a pack in one procedure; the end is reset and the sink told only
// the first time.
void joinRun(Station_t *st, int addr) {
    PackRun_t &run = st->autocharger->runs[addr];
    const SmartBattery_t &slot = st->sm_batts[addr];
    if (!run.in_run) {
        run.in_run = 1;
        run.end = PACK_END_NONE;
        readingsPackBegin(slot);
    }
    // Kept apart from the joining above, so a pack that joined on a stale reading gets its
    // starting energy at a later call with a fresh one. Both values start equal, so the change
    // begins at 0.
    if (!run.energy_known && slot.fresh) {
        run.energy_known = 1;
        run.energy_start = slot.summary.capacity;
        run.energy_last = slot.summary.capacity;
    }
}

// Has to come before the first `joinRun`, whose `in_run` it clears. Claims, holds and armed
// watchdogs are left as they are, since packs may still be on from before. Setting `running` is
// what lets `autoGiveOutcome` report, once.
void beginProcedure(AutoCharger_t *ac, AutoProcedure_t procedure) {
    for (PackRun_t &run : ac->runs) {
        run.in_run = 0;
        run.end = PACK_END_NONE;
        run.end_stage = 0;
        run.end_error = BATT_ERROR_CLEAR;
        run.energy_known = 0;
        run.energy_end_known = 0;
    }
    ac->procedure = procedure;
    ac->started_ms = clockMonoMs();
    ac->running = 1;
}

// The lower of the setting and the supply's own maximum wins, and a setting of 0 means none. With
// a 50 A supply, a setting of 20 gives 20 A, while 60 or 0 gives 50 A.
double supplyMaxCurrent(const AutoCharger_t *ac) {
    const double most = scpiCurrentMax();
    return ac->supply_max_current > 0 && ac->supply_max_current < most ? ac->supply_max_current
                                                                       : most;
}

std::string outsideTempWindow(const AutoCharger_t *ac, const SmartBattery_t &slot,
                              bool upper_only) {
    const double high = ac->max_temp_c > 0 ? ac->max_temp_c : READING_LIMITS.charge_temp_high_c;
    const double hot = packTempHigh(slot.summary, slot.temps);
    const double cold = packTempLow(slot.summary, slot.temps);
    char text[80];
    // The upper bound itself is already too hot, while the lower bound is still allowed: with a
    // window of 0 to 45 °C, 45.0 is refused and 0.0 is not. Heat is tested first and is the one
    // named if both fail.
    if (hot >= high) {
        std::snprintf(text, sizeof text, "max_temp=%0.1f >= max_temp_c=%0.1f", hot, high);
        return text;
    }
    if (!upper_only && cold < ac->min_temp_c) {
        std::snprintf(text, sizeof text, "min_temp=%0.1f < min_temp_c=%0.1f", cold, ac->min_temp_c);
        return text;
    }
    return "";
}

ProcedureReading_t procedureReading(const Station_t *st) {
    const AutoCharger_t *ac = st->autocharger;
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
    // Without a profile these fields keep the defaults of `ProcedureReading_t`.
    if (ac->profile != nullptr) {
        reading.profile = ac->profile->name;
        reading.vtrip = ac->vtrip;
        reading.vmin = ac->vmin;
        for (int i = 0; i < AUTO_NUM_STAGES; i++) {
            reading.stage_currents[i] = ac->currents[i];
        }
        reading.charge_voltage = ac->charge_voltage;
        reading.supply_max_current = supplyMaxCurrent(ac);
        reading.max_temp_c = ac->max_temp_c;
    }
    return reading;
}

void publishProcedure(const Station_t *st) {
    readingsProcedure(procedureReading(st));
}

void autoHoldOff(Station_t *st, int addr) {
    if (addr < 0 || addr >= BATT_SLOTS) {
        REPORT_ASSERTION();
        return;
    }
    PackRun_t &run = st->autocharger->runs[addr];
    if (!run.claimed && !run.in_run) {
        return;
    }
    // Only a pack still held is marked as stopped; one that already ended, for example at vtrip,
    // has `held_on` at 0 and keeps that reason.
    if (run.held_on) {
        endPack(st, addr, PACK_END_STOPPED);
    }
    // A pack can be in the run without a claim, as when its watchdog command failed, so the claim
    // is set here before the hold is dropped.
    run.claimed = 1;
    holdOff(st, addr);
}

void autoReleasePack(Station_t *st, int addr) {
    if (addr < 0 || addr >= BATT_SLOTS) {
        return;
    }
    AutoCharger_t *ac = st->autocharger;
    PackRun_t &run = ac->runs[addr];
    // Set before the claim is tested, so they also apply to a pack that the procedure never took.
    run.by_hand = 1;
    run.watchdog_armed = 1;  // the operator may have armed it
    if (!run.claimed) {
        return;
    }
    announceEvent("Battery %02Xh is commanded by hand: the %s leaves it to the operator\n", addr,
                  autoProcedureName(ac->procedure));
    // Replaces whatever end the pack had, so its outcome reads as commanded by hand even if it had
    // finished earlier.
    if (run.in_run) {
        endPack(st, addr, PACK_END_BY_HAND);
    }
    holdOff(st, addr);
    run.claimed = 0;
    run.refusals = 0;
}
