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

void autoNoteLoopPause(Station_t *st, long long paused_ms) {
    announceEvent(
        "\nThe console was paused for %lld s: every reading from before the pause is "
        "stale\n",
        paused_ms / 1000);
    for (SmartBattery_t &slot : st->sm_batts) {
        slot.fresh = 0;
    }
    st->autocharger->paused_in_step = 1;
}

void autoAlarmStep(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    publishProcedure(st);
    ac->supply_read = SupplyReadings_t{};
    ac->paused_in_step = 0;
    ac->dropped_out = -1;
    ac->limit_read = ac->limit_sent;
    // Supervision first: a pack on charge is judged as soon as its summary is read.
    refreshPacks(st, stageJudgeSummary);
    // A stop asked for during the refresh is the safe stop's to finish: nothing read now is whole.
    if (clockStopRequested()) {
        return;
    }
    // Readings taken before a pause of the program describe packs that went on without it.
    if (ac->paused_in_step != 0) {
        for (SmartBattery_t &slot : st->sm_batts) {
            slot.fresh = 0;
        }
    }
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        if (run.energy_known && st->sm_batts[addr].fresh) {
            run.energy_last = st->sm_batts[addr].summary.capacity;
            run.energy_end_known = 1;
        }
    }
    ac->supply_failed = 0;
    retrySupply(st);
    // The packs held off in an earlier alarm first: those the link's loss holds off now are
    // judged at the next.
    confirmHeldStates(st);
    checkBatteryLink(st);
    checkOrphans(st);
    checkByHand(st);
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
        judgeSupply(st);
    }
    publishProcedure(st);
    TRACE(TRACE_STATE, "AutoCharger State=%s\n", autoChargerStateName(ac->state));
}
