// The charge in stages. The start puts every selected pack that is live, fresh and free of errors
// on charge, raising the supply's limit by one pack's share each; each stage step takes off the
// packs that tripped (vtrip, over-current, an error code, readings not fresh, not charging) and
// lowers the limit; when none is left the next stage starts or the charge stops.
#include "stages.h"

#include <cstdio>
#include <string>

#include "clock.h"
#include "error.h"
#include "procedure.h"
#include "scpi.h"
#include "smart_battery.h"
#include "station.h"
#include "supervision.h"
#include "util.h"

namespace {

constexpr double kMinStageCurrent = 0.2;
constexpr int kStartPauseMs = 1000;

// The status block; false when the supply answered none of its queries.
bool printStatusBlock(Station_t *st) {
    std::printf("\n\n");
    printAutoChargerInfo(st->autocharger);
    const bool answered =
        printChargerInfo(st->xfr_port, &st->scpi, &st->autocharger->supply_read, true);
    printAllBattInfo(st->sm_batts);
    return answered;
}

// The status block of a charging step: a supply that answers nothing there is not answering.
// The packs were read before this step commanded them: where that differs, the block says so.
void chargeStatusBlock(Station_t *st) {
    if (!printStatusBlock(st)) {
        st->autocharger->supply_failed = 1;
    }
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        const SmartBattery_t &slot = st->sm_batts[addr];
        if (st->autocharger->on_charge[addr] && slot.fresh &&
            slot.summary.state != BATT_STATE_CHARGE) {
            std::printf("battery %02Xh: read %s before it was commanded to Charge\n", addr,
                        battStateName(slot.summary.state));
        }
    }
    // Where the charge is, in one line that stays in view below the block.
    std::printf("%s %s\n", localTimeText(clockNow()).c_str(), autoStatusText(st).c_str());
}

// A pack whose only error is its watchdog's (left armed by an earlier run) is turned off, which
// clears it, and read again: it may then go on charge. Any other error keeps it off.
void clearWatchdogErrors(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!ac->batts[addr] || !slot->fresh || !slotFilled(slot, addr) ||
            slot->summary.error != BATT_ERROR_WD_TIMEOUT) {
            continue;
        }
        announceEvent("battery %02X error state=%s -- turning it off to clear it\n", addr,
                      battErrorName(slot->summary.error));
        (void)battSetState(st->batt_port, addr, BATT_STATE_OFF);  // the reading below tells
        slot->fresh = 0;
        updateBattInfo(st->batt_port, addr, slot);
        judgePackReading(st, addr);
        if (slot->fresh && slot->summary.error == BATT_ERROR_CLEAR) {
            announceEvent("battery %02X is clear of its watchdog error\n", addr);
        }
    }
}

// The start of a charge when the supply did not take one of its commands: the charge stops with
// no pack put on, and the supply counts as failed in this alarm.
void supplyRefusedStart(Station_t *st, const char *what) {
    announceEvent("The supply did not take %s -- no pack put on charge, stopping\n", what);
    st->autocharger->supply_failed = 1;
    st->autocharger->state = CHARGER_STOP;
}

// The charger's current limit for n batteries at the given per-battery current. setLimit holds
// it to the supply's maximum; the operator is told once per stage when it asks for more.
double chargeLimit(Station_t *st, int n, double stage_current) {
    AutoCharger_t *ac = st->autocharger;
    const double asked = n * stage_current + st->nominal_current;
    bool at_maximum = false;
    const double most = limitHeld(st, asked, &at_maximum);
    if (at_maximum && !ac->limit_capped_told) {
        ac->limit_capped_told = 1;
        announceEvent(
            "Current limit %0.1f A for %d packs at %0.1f A is above the supply's maximum %0.1f A "
            "-- sending %0.1f A, %0.2f A a pack\n",
            asked, n, stage_current, most, most, (most - st->nominal_current) / n);
    }
    return asked;
}

// Why a selected pack may not go on charge now, with the end it gets for it; empty when it may.
std::string notChargeable(const Station_t *st, int addr, PackEnd_t *why) {
    const SmartBattery_t &slot = st->sm_batts[addr];
    if (!slot.batt_alive || !slotFilled(&slot, addr)) {
        *why = PACK_END_NEVER_ON_LINE;
        return "not on line";
    }
    if (!slot.fresh) {
        const bool refused = st->autocharger->runs[addr].refused[0] != '\0';
        *why = refused ? PACK_END_REFUSED : PACK_END_NOT_FRESH;
        return refused ? "reading refused" : "telemetry not fresh";
    }
    if (slot.summary.error != BATT_ERROR_CLEAR) {
        *why = PACK_END_ERROR;
        return std::string("error state=") + battErrorName(slot.summary.error);
    }
    const std::string outside = outsideTempWindow(st->autocharger, slot, false);
    if (!outside.empty()) {
        *why = PACK_END_OVER_TEMP;
        return outside;
    }
    const PackRun_t &run = st->autocharger->runs[addr];
    if (run.refusals >= kRefusalLimit) {
        *why = PACK_END_IGNORED;
        return "ignores its commands";
    }
    // Released to the operator in this charge: taken back only by a new charge.
    if (run.in_run && run.end == PACK_END_BY_HAND) {
        *why = PACK_END_BY_HAND;
        return "is commanded by hand";
    }
    return "";
}

// Commands one pack on charge, its watchdog armed first, so that it is never on charge without
// one; true when it acknowledged both: only then is it counted on charge.
bool putOnCharge(Station_t *st, int addr) {
    AutoCharger_t *ac = st->autocharger;
    PackRun_t &run = ac->runs[addr];
    const SmartBattery_t &slot = st->sm_batts[addr];
    joinRun(st, addr);
    run.claimed = 1;
    run.watchdog_armed = 1;
    if (!watchdogTaken(st->batt_port, addr, BATT_WD_ENABLE)) {
        announceEvent("battery %02X did not take the watchdog command -- not put on charge\n",
                      addr);
        // Held off: the next alarms command it again until a fresh reading shows it off.
        if (slot.summary.state != BATT_STATE_OFF) {
            (void)battSetState(st->batt_port, addr, BATT_STATE_OFF);
        }
        holdOff(st, addr);
        endPack(st, addr, PACK_END_NOT_CHARGING);
        return false;
    }
    if (battSetState(st->batt_port, addr, BATT_STATE_CHARGE) != 0) {
        announceEvent("battery %02X did not take the charge command -- not counted on charge\n",
                      addr);
        holdOff(st, addr);
        endPack(st, addr, PACK_END_NOT_CHARGING);
        return false;
    }
    holdOn(st, addr, true);
    return true;
}

// Puts on charge, for the stage that starts, every selected pack that is live, fresh and free of
// errors; the others are named and left off. Returns how many took the command; each one that
// did raises the current limit by its share, with `pause_ms` after each pack commanded.
int startStage(Station_t *st, int pause_ms) {
    AutoCharger_t *ac = st->autocharger;
    ac->limit_capped_told = 0;
    const double stage_current = ac->currents[ac->current_state];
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
            setLimit(st, chargeLimit(st, ac->num_batts_on_charge, stage_current));
        }
        if (pause_ms > 0) {
            msleep(pause_ms);
        }
        // The packs already on charge are read meanwhile, each before half its watchdog runs out.
        feedArmedPacks(st, stageJudgeSummary);
    }
    return ac->num_batts_on_charge;
}

// Whether a selected battery on charge must come off in this stage, and why: its refresh failed,
// its readings show a fault, or it is not charging. An address that is not live is never
// refreshed and is judged on its records as they are.
bool mustComeOff(Station_t *st, int addr) {
    SmartBattery_t *slot = &st->sm_batts[addr];
    // A battery already taken off in this stage has given up its share of the current once.
    if (!st->autocharger->on_charge[addr]) {
        return false;
    }
    const bool refused = st->autocharger->runs[addr].refused[0] != '\0';
    if (slot->batt_alive && !slot->fresh) {
        announceEvent("\nbattery %02X %s -- taking off charge\n", addr,
                      refused ? "reading refused" : "telemetry not fresh");
        endPack(st, addr, refused ? PACK_END_REFUSED : PACK_END_NOT_FRESH);
        return true;
    }
    if (checkBattFaults(st->batt_port, st->xfr_port, slot, st->autocharger) != 0) {
        const BattSummary_t &sum = slot->summary;
        const PackEnd_t end = sum.error != BATT_ERROR_CLEAR            ? PACK_END_ERROR
                              : sum.max_volt >= st->autocharger->vtrip ? PACK_END_VTRIP
                                                                       : PACK_END_OVER_CURRENT;
        // An over-current as another pack dropped out: its share went into this one.
        const int dropped = st->autocharger->dropped_out;
        if (end == PACK_END_OVER_CURRENT && dropped >= 0 && dropped != addr) {
            announceEvent("battery %02X drew more as battery %02X dropped out of the charge\n",
                          addr, dropped);
        }
        if (end == PACK_END_ERROR) {
            st->autocharger->dropped_out = addr;
        }
        endPack(st, addr, end);
        return true;
    }
    // The charge window: outside it the pack comes off as a pack in error does.
    const std::string outside =
        slot->batt_alive ? outsideTempWindow(st->autocharger, *slot, false) : std::string();
    if (!outside.empty()) {
        announceEvent("\nbattery %02X %s -- taking off charge\n", addr, outside.c_str());
        endPack(st, addr, PACK_END_OVER_TEMP);
        return true;
    }
    // A live pack that reports it is not charging (it never took the command, or switched itself
    // off: its watchdog, an error come and gone between two alarms) would hold the stage open for
    // ever; it comes off like a tripped one.
    if (slot->batt_alive && slot->summary.state != BATT_STATE_CHARGE) {
        announceEvent("\nbattery %02X state=%s, not charging -- taking off charge\n", addr,
                      battStateName(slot->summary.state));
        st->autocharger->dropped_out = addr;
        endPack(st, addr, PACK_END_NOT_CHARGING);
        return true;
    }
    return false;
}

// The off command of a pack's end. It is held off until read off whatever the reply; but an off
// command that is not acknowledged is a fault (another program on the bus, a pack that no longer
// hears it): a pack charged to vtrip then does not end as charged, in the stage it ended in.
void commandOff(Station_t *st, int addr) {
    PackRun_t &run = st->autocharger->runs[addr];
    if (battSetState(st->batt_port, addr, BATT_STATE_OFF) != 0 && run.end == PACK_END_VTRIP) {
        announceEvent("\nbattery %02X did not acknowledge its off command\n", addr);
        const int stage = run.end_stage;
        endPack(st, addr, PACK_END_OFF_UNACKED);
        run.end_stage = stage;
    }
}

// Takes a pack that must come off out of the stage: the limit lowered by its share, then the off
// command; it is held off until a reading shows it off.
void takeOffInStage(Station_t *st, int addr, double stage_current) {
    AutoCharger_t *ac = st->autocharger;
    holdOff(st, addr);
    const int n = ac->num_batts_on_charge;
    std::printf("Reducing charging current by %0.1f Amps to %0.1f Amps\n", stage_current,
                stage_current * n);
    setLimit(st, n > 0 ? chargeLimit(st, n, stage_current) : kIdleCurrent);
    // The loop index, equal to the slot's address in every filled slot, so that an
    // unfilled slot never makes this address pack 00h.
    std::printf("Taking batt %02Xh=#%d off of charge\n", addr, addr);
    commandOff(st, addr);
}

}  // namespace

void stageJudgeSummary(Station_t *st, int addr) {
    AutoCharger_t *ac = st->autocharger;
    if (!ac->running || ac->procedure != AUTO_PROC_CHARGE ||
        (ac->state != CHARGER_STAGES && ac->state != CHARGER_START) || !stageIndexValid(ac) ||
        !ac->batts[addr]) {
        return;
    }
    progressErase();  // the refresh's progress line gives way to what is told
    if (mustComeOff(st, addr)) {
        takeOffInStage(st, addr, ac->currents[ac->current_state]);
        ac->runs[addr].off_unread = 1;
    }
}

void stepStart(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_START\n");
    beginProcedure(ac, AUTO_PROC_CHARGE);
    ac->num_batts_to_charge = 0;
    ac->current_state = 0;
    clearStage(ac);
    clearWatchdogErrors(st);
    int chargeable = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackEnd_t why = PACK_END_NONE;
        if (ac->batts[addr]) {
            ac->num_batts_to_charge++;
            chargeable += notChargeable(st, addr, &why).empty() ? 1 : 0;
        }
    }
    // More packs on line than the bus can read within half their watchdog: none would be fed.
    if (chargeable > 0 && autoPacksOnLine(st) > autoPacksFed(st)) {
        announceEvent(
            "No charge begun: %d packs on line, more than the %d the bus can read within half "
            "their watchdog -- stopping\n",
            autoPacksOnLine(st), autoPacksFed(st));
        ac->state = CHARGER_STOP;
        return;
    }
    // Nothing to charge: the supply is not raised for nobody.
    if (chargeable == 0) {
        startStage(st, 0);  // names each selected pack and why it stays off
        announceEvent("No selected battery can go on charge -- stopping\n");
        ac->state = CHARGER_STOP;
        return;
    }
    // No pack goes on charge behind a supply that did not take the charge voltage or turn its
    // output on: it is asked again at every alarm, and the charge stops.
    if (!sendVolts(st, ac->charge_voltage)) {
        supplyRefusedStart(st, "the charge voltage");
        return;
    }
    setLimit(st, kIdleCurrent);
    if (scpiEnableOutput(st->xfr_port) != 0) {
        supplyRefusedStart(st, "the output on command");
        return;
    }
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
    AutoCharger_t *ac = st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_STAGES\n");
    if (!stageIndexValid(ac)) {
        REPORT_ASSERTION();
        ac->state = CHARGER_STOP;
        return;
    }
    double stage_current = ac->currents[ac->current_state];
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (ac->batts[addr] && mustComeOff(st, addr)) {
            takeOffInStage(st, addr, stage_current);
        }
    }
    if (ac->num_batts_on_charge > 0) {
        // The supply holds this stage's limit for the packs still on charge, whatever changed
        // it meanwhile (a pack released by hand, a set point it did not take, a doubt lifted).
        holdLimit(st, chargeLimit(st, ac->num_batts_on_charge, stage_current));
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
    AutoCharger_t *ac = st->autocharger;
    TRACE(TRACE_CMD, "autocharger.state = CHARGER_STOP\n");
    bool taken = sendVolts(st, st->nominal_voltage);
    taken = setLimit(st, ac->stop_at_safe_point ? st->nominal_current : kIdleCurrent) && taken;
    ac->stop_at_safe_point = 0;
    if (st->nominal_current < kOutputOffBelow) {
        taken = scpiDisableOutput(st->xfr_port) == 0 && taken;
    }
    // A stop the supply did not take: it is asked again at every alarm, and put at its safe
    // point once it answers.
    if (!taken) {
        ac->supply_failed = 1;
    }
    clearStage(ac);
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        // Every selected pack, and any other the procedure holds on (a discharge takes them all).
        if (!ac->batts[addr] && !heldOn(run)) {
            continue;
        }
        if (run.claimed) {
            autoHoldOff(st, addr);
        }
        // A pack claimed is held off until read off; one never claimed was not put on.
        commandOff(st, addr);
        feedArmedPacks(st);  // those not commanded yet keep their watchdog fed meanwhile
    }
    chargeStatusBlock(st);
    autoGiveOutcome(st);
    ac->state = CHARGER_POST;
}
