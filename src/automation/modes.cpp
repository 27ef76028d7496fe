// Balancing and discharging: each pack is put into the battery's own mode and turned off when
// its lowest cell has fallen to vmin; the supply is not involved.
#include "modes.h"

#include <cstdio>

#include "error.h"
#include "procedure.h"
#include "smart_battery.h"
#include "station.h"
#include "supervision.h"

namespace {

// Puts one battery into balancing or discharging through its own slot; the watchdog, the
// recorded state and the procedure's hold follow only an acknowledged command.
void enterBatteryMode(Station_t *st, SmartBattery_t *slot, BattState_t mode,
                      const char *mode_name) {
    const int addr = slot->address;
    printBattInfo(slot);
    std::printf("Putting battery %02Xh=#%d into %s state\n", addr, addr, mode_name);
    joinRun(st, addr);
    // The watchdog first: a pack is never in a mode that moves current without one.
    st->autocharger->runs[addr].watchdog_armed = 1;
    if (!watchdogTaken(slot->port, addr, BATT_WD_ENABLE)) {
        announceEvent("battery %02X did not take the watchdog command -- not put into %s\n", addr,
                      mode_name);
        endPack(st, addr, PACK_END_NOT_CHARGING);
        return;
    }
    if (battSetState(slot->port, addr, mode) == 0) {
        slot->summary.state = mode;
        holdOn(st, addr, false);
    } else {
        endPack(st, addr, PACK_END_NOT_CHARGING);
    }
    feedArmedPacks(st);  // the packs already in their mode keep their watchdog fed meanwhile
}

}  // namespace

void stepBalanceStart(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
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
    beginProcedure(st->autocharger, AUTO_PROC_DISCHARGE);
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slot->batt_alive ||
            (st->autocharger->selected_only && !st->autocharger->batts[addr])) {
            continue;
        }
        if (!slotFilled(slot, addr)) {
            REPORT("err: batt %02Xh has no port, not discharging it\n", addr);
            continue;
        }
        enterBatteryMode(st, slot, BATT_STATE_DISCHARGE, "Discharge");
    }
    st->autocharger->state = CHARGER_DISCHARGE;
}

void cutOffAtVmin(Station_t *st, BattState_t mode, const char *activity) {
    AutoCharger_t *ac = st->autocharger;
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
        // The charge window's upper end holds for balancing and discharging too.
        const std::string hot = stale ? std::string() : outsideTempWindow(ac, *slot, true);
        if (!hot.empty()) {
            announceEvent("\nbattery %02X %s -- cutting off %s\n", addr, hot.c_str(), activity);
        }
        if (stale || !hot.empty() || ac->vmin >= slot->summary.min_volt) {
            announceEvent("Cutting off %s of battery %02Xh\n", activity, addr);
            if (slotFilled(slot, addr)) {
                joinRun(st, addr);
                run.claimed = 1;
                if (run.held_on || run.end == PACK_END_NONE) {
                    endPack(st, addr,
                            stale ? (run.refused[0] != '\0' ? PACK_END_REFUSED : PACK_END_NOT_FRESH)
                            : !hot.empty() ? PACK_END_OVER_TEMP
                                           : PACK_END_VMIN);
                }
                holdOff(st, addr);
                (void)battSetState(slot->port, slot->address, BATT_STATE_OFF);  // until read off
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
