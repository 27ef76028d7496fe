// Supervision: the supply's safe point and limits, the packs the procedure holds off until a
// fresh reading confirms it, the battery link and the supply. A pack held off that still reports
// itself on is commanded again; one that goes on ignoring its commands, a battery link that shows
// nothing, or a supply that does not answer, stops the procedure with the supply at its safe
// point (the hotel voltage, the hotel current as its limit).
#include "supervision.h"

#include <cstdio>

#include "clock.h"
#include "error.h"
#include "procedure.h"
#include "scpi.h"
#include "serial.h"
#include "smart_battery.h"
#include "station.h"

namespace {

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

}  // namespace

void setLimit(Station_t *st, double amps) {
    if (supplyCapped(st) && amps > st->nominal_current) {
        amps = st->nominal_current;
    }
    const double most = supplyMaxCurrent(&st->autocharger);
    if (amps > most) {
        amps = most;  // the supply refuses more, and would keep the limit it had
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
    goToSafePoint(st);
    ac->state = CHARGER_IDLE;
    autoGiveOutcome(st);
    publishProcedure(st);
}
