// The 30-second alarm step: refresh of the live batteries and one step of the charging,
// balancing and discharging procedure; and the fault test of a battery on charge.
#include <cstdio>

#include "charger.h"
#include "display.h"
#include "error.h"
#include "scpi.h"
#include "smart_battery.h"
#include "telemetry.h"
#include "util.h"

namespace {

// Charger set points of the procedure itself.
constexpr double kStartVolts = 35.5;
constexpr double kIdleCurrent = 5.0;
constexpr double kMinStageCurrent = 0.2;
constexpr double kOutputOffBelow = 0.1;
constexpr int kStartPauseMs = 1000;

bool stageIndexValid(const AutoCharger_t *ac) {
    return ac->current_state >= 0 && ac->current_state < AUTO_NUM_STAGES;
}

void printStatusBlock(Station_t *st) {
    std::printf("\n\n");
    printAutoChargerInfo(&st->autocharger);
    printChargerInfo(st->xfr_port, &st->scpi);
    printAllBattInfo(st->sm_batts);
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

// Whether a selected battery on charge must come off in this stage: its refresh failed, its
// readings show a fault, or it is not charging. An address that is not live is never refreshed and
// is judged on its records as they are.
bool mustComeOff(Station_t *st, int addr) {
    SmartBattery_t *slot = &st->sm_batts[addr];
    // A battery already taken off in this stage has given up its share of the current once.
    if (!st->autocharger.on_charge[addr]) {
        return false;
    }
    if (slot->batt_alive && !slot->fresh) {
        std::printf("\nbattery %02X telemetry not fresh -- taking off charge\n", addr);
        return true;
    }
    if (checkBattFaults(st->batt_port, st->xfr_port, slot, &st->autocharger) != 0) {
        return true;
    }
    // A live pack that reports it is not charging (it never took the command, or switched itself
    // off: its watchdog, an error come and gone between two alarms) would hold the stage open for
    // ever; it comes off like a tripped one.
    if (slot->batt_alive && slot->summary.state != BATT_STATE_CHARGE) {
        std::printf("\nbattery %02X state=%s, not charging -- taking off charge\n", addr,
                    battStateName(slot->summary.state));
        return true;
    }
    return false;
}

void stepStart(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_START\n");
    scpiSetVolts(st->xfr_port, kStartVolts);
    scpiSetCurrent(st->xfr_port, kIdleCurrent);
    scpiEnableOutput(st->xfr_port);
    ac->num_batts_to_charge = 0;
    ac->num_batts_on_charge = 0;
    ac->current_state = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        ac->on_charge[addr] = 0;
        if (!ac->batts[addr]) {
            continue;
        }
        ac->num_batts_to_charge++;
        ac->num_batts_on_charge++;
        ac->on_charge[addr] = 1;
        battSetState(st->batt_port, addr, BATT_STATE_CHARGE);
        battSetWatchdog(st->batt_port, addr, BATT_WD_ENABLE);
        scpiSetCurrent(st->xfr_port, chargeLimit(st, ac->num_batts_on_charge, ac->currents[0]));
        msleep(kStartPauseMs);
    }
    printStatusBlock(st);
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
        ac->on_charge[addr] = 0;
        if (ac->num_batts_on_charge > 0) {
            ac->num_batts_on_charge--;
        }
        int n = ac->num_batts_on_charge;
        std::printf("Reducing charging current by %0.1f Amps to %0.1f Amps\n", stage_current,
                    stage_current * n);
        scpiSetCurrent(st->xfr_port, n > 0 ? chargeLimit(st, n, stage_current) : kIdleCurrent);
        // The loop index, equal to the slot's address in every filled slot, so that an
        // unfilled slot never makes this address pack 00h.
        std::printf("Taking batt %02Xh=#%d off of charge\n", addr, addr);
        battSetState(st->batt_port, addr, BATT_STATE_OFF);
    }
    if (ac->num_batts_on_charge > 0) {
        printStatusBlock(st);
        return;
    }
    ac->current_state++;
    if (ac->current_state >= AUTO_NUM_STAGES ||
        ac->currents[ac->current_state] < kMinStageCurrent) {
        ac->state = CHARGER_STOP;
        return;
    }
    stage_current = ac->currents[ac->current_state];
    ac->num_batts_on_charge = 0;
    scpiSetCurrent(st->xfr_port, kIdleCurrent);
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (!ac->batts[addr]) {
            continue;
        }
        ac->num_batts_on_charge++;
        ac->on_charge[addr] = 1;
        battSetState(st->batt_port, addr, BATT_STATE_CHARGE);
        battSetWatchdog(st->batt_port, addr, BATT_WD_ENABLE);
        scpiSetCurrent(st->xfr_port, chargeLimit(st, ac->num_batts_on_charge, stage_current));
    }
    printStatusBlock(st);
}

void stepStop(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_STOP\n");
    scpiSetVolts(st->xfr_port, st->nominal_voltage);
    scpiSetCurrent(st->xfr_port, kIdleCurrent);
    if (st->nominal_current < kOutputOffBelow) {
        scpiDisableOutput(st->xfr_port);
    }
    ac->num_batts_on_charge = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        ac->on_charge[addr] = 0;
        if (ac->batts[addr]) {
            battSetState(st->batt_port, addr, BATT_STATE_OFF);
        }
    }
    printStatusBlock(st);
    ac->state = CHARGER_POST;
}

// Puts one battery into balancing or discharging through its own slot; the watchdog and the
// recorded state follow only an acknowledged command.
void enterBatteryMode(SmartBattery_t *slot, BattState_t mode, const char *mode_name) {
    printBattInfo(slot);
    std::printf("Putting battery %02Xh=#%d into %s state\n", slot->address, slot->address,
                mode_name);
    if (battSetState(slot->port, slot->address, mode) == 0) {
        battSetWatchdog(slot->port, slot->address, BATT_WD_ENABLE);
        slot->summary.state = mode;
    }
}

void stepBalanceStart(Station_t *st) {
    AutoCharger_t *ac = &st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_BALANCE_START\n");
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (!ac->batts[addr]) {
            continue;
        }
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slotFilled(slot, addr)) {
            REPORT("err: batt %02Xh has never been on line, not balancing it\n", addr);
            continue;
        }
        enterBatteryMode(slot, BATT_STATE_BALANCE, "Balancing");
    }
    ac->state = CHARGER_BALANCE;
}

void stepDischargeStart(Station_t *st) {
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_DISCHARGE_START\n");
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slot->batt_alive) {
            continue;
        }
        if (!slotFilled(slot, addr)) {
            REPORT("err: batt %02Xh has no port, not discharging it\n", addr);
            continue;
        }
        enterBatteryMode(slot, BATT_STATE_DISCHARGE, "Discharge");
    }
    st->autocharger.state = CHARGER_DISCHARGE;
}

// Turns off every live battery in the given mode whose lowest cell has fallen to vmin.
void cutOffAtVmin(Station_t *st, BattState_t mode, const char *activity) {
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slot->batt_alive || slot->summary.state != mode) {
            continue;
        }
        printBattInfo(slot);
        // A pack whose readings did not arrive cannot be watched, so it does not go on.
        const bool stale = !slot->fresh;
        if (stale) {
            std::printf("\nbattery %02X telemetry not fresh -- cutting off %s\n", addr, activity);
        }
        if (stale || st->autocharger.vmin >= slot->summary.min_volt) {
            std::printf("Cutting off %s of battery %02Xh\n", activity, addr);
            if (slotFilled(slot, addr)) {
                battSetState(slot->port, slot->address, BATT_STATE_OFF);
            } else {
                REPORT("err: batt %02Xh has no port, not turned off\n", addr);
            }
        }
    }
}

}  // namespace

int checkBattFaults(int batt_port, int xfr_port, SmartBattery_t *sm_batt,
                    AutoCharger_t *autocharger) {
    (void)batt_port;
    (void)xfr_port;
    const BattSummary_t &sum = sm_batt->summary;
    int fail = 0;
    if (sum.error != BATT_ERROR_CLEAR) {
        std::printf("\nbattery %02X error state=%s -- taking off charge\n", sm_batt->address,
                    battErrorName(sum.error));
        fail = 1;
    } else if (sum.state != BATT_STATE_CHARGE) {
        return 0;
    }
    if (sum.max_volt >= autocharger->vtrip) {
        std::printf("\nbattery %02X max_volt=%f >= vtrip=%f -- taking off charge\n",
                    sm_batt->address, sum.max_volt, autocharger->vtrip);
        fail = 1;
    }
    if (!stageIndexValid(autocharger)) {
        REPORT_ASSERTION();
        return fail;
    }
    double limit = -1.1 * autocharger->currents[autocharger->current_state] - 0.5;
    if (sum.pack_I < limit) {
        std::printf("\nbattery %02X I=%f < max=%f -- taking off charge\n", sm_batt->address,
                    sum.pack_I, limit);
        fail = 1;
    }
    return fail;
}

void autoAlarmStep(Station_t *st) {
    telemetrySetAuto(autoChargerStateName(st->autocharger.state), st->autocharger.current_state);
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        st->sm_batts[addr].fresh = 0;  // fresh only from this alarm's own refresh
        if (st->sm_batts[addr].batt_alive) {
            updateBattInfo(st->batt_port, addr, &st->sm_batts[addr]);
        }
    }
    AutoCharger_t *ac = &st->autocharger;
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
    TRACE(TRACE_STATE, "AutoCharger State=%s\n", autoChargerStateName(ac->state));
}
