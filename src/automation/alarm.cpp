// The 30-second alarm step: the refresh of the live batteries, the judgements of the supervision,
// one step of the charging, balancing or discharging procedure, and the state trace.
//
// The procedure acts on what the equipment confirmed in this alarm: a pack counts as on or off
// from its fresh readings, not from what was sent to it.
#include "charger.h"
#include "clock.h"
#include "error.h"
#include "modes.h"
#include "procedure.h"
#include "stages.h"
#include "station.h"
#include "supervision.h"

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
