// Supervision: a pack that may be charging is either held by the running procedure or commanded
// off, and while any pack's state is in doubt the supply stays at its safe point (the hotel
// voltage, the hotel current as its limit). Here are the supply's limits and safe point, the trip
// test of a pack on charge, the packs held off until a fresh reading confirms it, the packs on
// charge that no procedure holds (orphans) or that the operator commanded by hand, the battery
// link and the supply.
#include "supervision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "clock.h"
#include "error.h"
#include "plausible.h"
#include "procedure.h"
#include "scpi.h"
#include "serial.h"
#include "smart_battery.h"
#include "station.h"

namespace {

// How far the supply's output may read from its set point, and for how many alarms in a row,
// before the charge stops. Limiting its current, the supply holds the bus at the packs' own
// voltage, below the set point: the margin leaves room for packs down to 3 V a cell.
constexpr double kSupplyVoltMargin = 10.0;
constexpr int kSupplyFarLimit = 2;

// A pack claimed that may be on and has not been seen off: held off and not read off since, or
// on charge and not read (from its reading on, before the stage takes it off).
bool inDoubt(const PackRun_t &run) {
    return run.claimed && !run.confirmed_off &&
           (run.unseen_off || (!run.held_on && run.refusals > 0));
}

bool anyInDoubt(const AutoCharger_t *ac) {
    return std::any_of(std::begin(ac->runs), std::end(ac->runs), inDoubt);
}

// While a pack that may be charging cannot be seen, has not been seen off, or ignores its off
// command, the supply's current limit never exceeds the hotel current.
bool supplyCapped(const Station_t *st) {
    return st->autocharger->battery_lost || anyInDoubt(st->autocharger);
}

bool isOnState(BattState_t state) {
    return state == BATT_STATE_CHARGE || state == BATT_STATE_BALANCE ||
           state == BATT_STATE_DISCHARGE;
}

// The trip tests of a pack on charge at the given stage current (none: no current test); each
// that fires writes its line.
int tripTests(const SmartBattery_t *slot, double vtrip, const double *stage_current) {
    const BattSummary_t &sum = slot->summary;
    int fail = 0;
    if (sum.error != BATT_ERROR_CLEAR) {
        announceEvent("\nbattery %02X error state=%s -- taking off charge\n", slot->address,
                      battErrorName(sum.error));
        fail = 1;
    } else if (sum.state != BATT_STATE_CHARGE) {
        return 0;
    }
    if (sum.max_volt >= vtrip) {
        announceEvent("\nbattery %02X max_volt=%f >= vtrip=%f -- taking off charge\n",
                      slot->address, sum.max_volt, vtrip);
        fail = 1;
    }
    if (stage_current == nullptr) {
        return fail;
    }
    const double limit = -1.1 * *stage_current - 0.5;
    if (sum.pack_I < limit) {
        announceEvent("\nbattery %02X I=%f < max=%f -- taking off charge\n", slot->address,
                      sum.pack_I, limit);
        fail = 1;
    }
    return fail;
}

// The supervision takes the pack back and commands it off; it is held off until a fresh reading
// confirms it. Its watchdog may be armed, by this program or one before it.
void takeOff(Station_t *st, int addr) {
    PackRun_t &run = st->autocharger->runs[addr];
    run.claimed = 1;
    run.by_hand = 0;
    run.watchdog_armed = 1;
    holdOff(st, addr);
    (void)battSetState(st->batt_port, addr, BATT_STATE_OFF);  // held off until read off
}

// The procedure over, a pack confirmed off needs its watchdog no more: left armed, it would
// latch a watchdog error that keeps the pack from the next charge.
void disarmWatchdog(Station_t *st, int addr) {
    PackRun_t &run = st->autocharger->runs[addr];
    if (watchdogTaken(st->batt_port, addr, BATT_WD_DISABLE)) {
        run.watchdog_armed = 0;
    }
}

// What the supply's readings of this alarm say is wrong with it during a charge; empty when
// nothing is.
std::string supplyFault(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    const SupplyReadings_t &r = ac->supply_read;
    auto read = [&r](SupplyReading_t which) { return r.made[which] && r.arrived[which]; };
    SCPIState_t &scpi = st->scpi;
    char text[160];
    if (read(SUPPLY_OUTPUT) && scpi.OutEnabled == 0) {
        // The refresh stops at an output found off: the condition register says why, and a
        // model that keeps its trip elsewhere is asked for it as well.
        if (scpiGetErr(st->xfr_port, &scpi.err) != 1) {
            return "its output is off";
        }
        int tripped = 0;
        const bool trip_apart =
            !scpiTripInCondition() && scpiGetTrip(st->xfr_port, scpi.err, &tripped) == 1 && tripped;
        std::snprintf(text, sizeof text, "its output is off (%s %d%s)", scpiConditionName(),
                      scpi.err, trip_apart ? ", its protection tripped" : "");
        return text;
    }
    int tripped = 0;
    if (read(SUPPLY_COND) && scpiGetTrip(st->xfr_port, scpi.err, &tripped) == 1 && tripped) {
        std::snprintf(text, sizeof text, "a protection tripped (%s %d)", scpiConditionName(),
                      scpi.err);
        return text;
    }
    // A supply that lost its set points (a reset, a power loss) is not driven on as if nothing
    // happened; nor one giving more than its own limit.
    if (read(SUPPLY_VSET) && read(SUPPLY_ISET)) {
        const std::string lost =
            supplySetPointsLost(scpi.VSet, ac->volts_sent, scpi.ISet, ac->limit_sent);
        if (!lost.empty()) {
            return lost;
        }
    }
    if (read(SUPPLY_IOUT)) {
        const std::string over =
            supplyOverLimit(scpi.IOut, read(SUPPLY_ISET) ? scpi.ISet : ac->limit_sent);
        if (!over.empty()) {
            return over;
        }
    }
    if (!read(SUPPLY_VOUT) || !read(SUPPLY_VSET)) {
        return "";
    }
    if (std::fabs(scpi.VOut - scpi.VSet) <= kSupplyVoltMargin) {
        ac->supply_far_alarms = 0;
        return "";
    }
    if (++ac->supply_far_alarms < kSupplyFarLimit) {
        return "";
    }
    std::snprintf(text, sizeof text, "its output reads %0.2f V with %0.2f V set, for %d alarms",
                  scpi.VOut, scpi.VSet, ac->supply_far_alarms);
    return text;
}

// What the supply gives beyond the packs read charging and the hotel current, when it is beyond
// the margin for the alarms the table sets: something the console does not supervise is
// charging. Empty otherwise, and while a pack on charge was not read (nothing to add up).
std::string unknownLoad(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    const SupplyReadings_t &r = ac->supply_read;
    if (!r.made[SUPPLY_IOUT] || !r.arrived[SUPPLY_IOUT]) {
        return "";
    }
    double packs = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        const SmartBattery_t &slot = st->sm_batts[addr];
        if (ac->on_charge[addr] && !slot.fresh) {
            return "";
        }
        if (slot.batt_alive && slot.fresh && slot.summary.pack_I < 0) {
            packs -= slot.summary.pack_I;  // charge current reads negative
        }
    }
    const double beyond = st->scpi.IOut - packs - st->nominal_current;
    if (beyond <= READING_LIMITS.unknown_load) {
        ac->unknown_load_alarms = 0;
        return "";
    }
    if (++ac->unknown_load_alarms < READING_LIMITS.unknown_load_alarms) {
        return "";
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "the supply gives %0.2f A, %0.2f A more than the packs read charging (%0.2f A) "
                  "and the hotel current (%0.2f A), for %d alarms",
                  st->scpi.IOut, beyond, packs, st->nominal_current, ac->unknown_load_alarms);
    return text;
}

// Every pack the procedure holds on is taken off charge, for why the charge stops.
void takeEveryPackOff(Station_t *st, PackEnd_t why) {
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (!heldOn(st->autocharger->runs[addr])) {
            continue;
        }
        std::printf("Taking batt %02Xh=#%d off of charge\n", addr, addr);
        endPack(st, addr, why);
        holdOff(st, addr);
        (void)battSetState(st->batt_port, addr, BATT_STATE_OFF);  // held off until read off
    }
}

// Whether the supply's limit may be above the hotel current (not known counts as above).
bool limitAboveHotel(const Station_t *st) {
    return st->autocharger->limit_sent < 0 || st->autocharger->limit_sent > st->nominal_current;
}

}  // namespace

double limitHeld(const Station_t *st, double amps, bool *at_maximum) {
    if (supplyCapped(st) && amps > st->nominal_current) {
        amps = st->nominal_current;
    }
    const double most = supplyMaxCurrent(st->autocharger);
    if (at_maximum != nullptr) {
        *at_maximum = amps > most;
    }
    return amps > most ? most : amps;
}

bool setLimit(Station_t *st, double amps) {
    AutoCharger_t *ac = st->autocharger;
    amps = limitHeld(st, amps);
    const int sent = scpiSetCurrent(st->xfr_port, amps);
    if (sent != 0) {
        // Told only of a limit that went out: once a stop is asked for, none does.
        if (sent == -2) {
            announceEvent("The current limit %0.2f A was not sent: the supply does not accept it\n",
                          amps);
        } else if (!clockExchangesRefused()) {
            announceEvent("The supply did not take the current limit %0.2f A\n", amps);
        }
        ac->limit_sent = -1;  // what it holds now is not known
        return false;
    }
    ac->limit_sent = amps;
    return true;
}

void holdLimit(Station_t *st, double amps) {
    const double held = limitHeld(st, amps);
    if (st->autocharger->limit_sent < 0 || std::fabs(st->autocharger->limit_sent - held) > 0.005) {
        setLimit(st, amps);
    }
}

bool goToSafePoint(Station_t *st) {
    const bool off = st->nominal_current < kOutputOffBelow;
    announceEvent("Supply to the safe point: %0.2f V, %0.2f A%s\n", st->nominal_voltage,
                  st->nominal_current, off ? ", output off" : "");
    const bool volts = sendVolts(st, st->nominal_voltage);
    const bool amps = scpiSetCurrent(st->xfr_port, st->nominal_current) == 0;
    st->autocharger->limit_sent = amps ? st->nominal_current : -1;
    const bool output = !off || scpiDisableOutput(st->xfr_port) == 0;
    return volts && amps && output;
}

bool sendVolts(Station_t *st, double volts) {
    const bool taken = scpiSetVolts(st->xfr_port, volts) == 0;
    st->autocharger->volts_sent = taken ? volts : -1;
    return taken;
}

int checkBattFaults(int batt_port, int xfr_port, SmartBattery_t *sm_batt,
                    AutoCharger_t *autocharger) {
    (void)batt_port;
    (void)xfr_port;
    if (!stageIndexValid(autocharger)) {
        const int fail = tripTests(sm_batt, autocharger->vtrip, nullptr);
        REPORT_ASSERTION();
        return fail;
    }
    return tripTests(sm_batt, autocharger->vtrip,
                     &autocharger->currents[autocharger->current_state]);
}

namespace {

// A telemetry query with the fixed wait: the frame's pacing and the 2 s wait.
constexpr double kFixedQueryMs = 2060;
// Up to this many packs are refreshed in the order of their addresses.
constexpr int kInOrderPacks = 4;
// What the alarm step needs besides the refresh: its commands and the supply's status.
constexpr long long kStepReserveMs = 2000;

// How long a telemetry query takes: the fixed wait's, or as measured in the line mode.
double queryMs(const AutoCharger_t *ac) {
    return battReplyMode() == BATT_REPLY_FIXED || ac->query_ms <= 0 ? kFixedQueryMs : ac->query_ms;
}

// Whether a full refresh of the packs on line takes longer than the alarm period.
bool refreshInTurn(const Station_t *st, double *full_ms) {
    *full_ms = autoPacksOnLine(st) * 3 * queryMs(st->autocharger);
    return *full_ms > static_cast<double>(AUTO_ALARM_PERIOD_MS);
}

// A pack's last frame, its cells and temperatures read in turn left out when nothing came after
// them: that reading moves no pack behind the others in the next alarm's summaries.
long long lastFrameOutOfTurn(const AutoCharger_t *ac, int addr) {
    const long long last = battLastFrameMs(addr);
    return last == ac->turn_after_ms[addr] ? ac->turn_before_ms[addr] : last;
}

// Runs one query, timing it for the mean; true when it arrived whole.
template <typename Query>
bool timed(AutoCharger_t *ac, Query query) {
    const long long from = clockMonoMs();
    const bool whole = query();
    const double took = static_cast<double>(clockMonoMs() - from);
    ac->query_ms = ac->query_ms <= 0 ? took : 0.8 * ac->query_ms + 0.2 * took;
    return whole;
}

// Right after a pack's summary is read: the judgements that must not wait for the rest of the
// refresh, on the pack as fresh as read so far. A pack not read is judged then only once another
// pack answered in this refresh: while none has, the bus may be gone, which the judgement of the
// battery link after the refresh decides for every pack at once.
void judgeSummary(Station_t *st, int addr, bool fresh_so_far, bool bus_answered,
                  PackHook_t after_summary) {
    SmartBattery_t &slot = st->sm_batts[addr];
    st->autocharger->runs[addr].off_unread = 0;  // read after any off command sent to it
    slot.fresh = fresh_so_far ? 1 : 0;
    judgePackReading(st, addr);  // a reading that cannot be true is not one
    if (after_summary != nullptr && (fresh_so_far || bus_answered)) {
        after_summary(st, addr);
    }
    slot.fresh = 0;  // the refresh of the pack sets it once done
}

// The longest a pack goes without a frame from alarm to alarm: every summary, one pack in full
// and the rest of the step.
double alarmRoundMs(const AutoCharger_t *ac, int packs) {
    return (packs + 2) * queryMs(ac) + static_cast<double>(kStepReserveMs);
}

// A long step's turn of its own work: a pack's two commands and the start's pause.
constexpr double kTurnQueries = 3;
constexpr long long kTurnPauseMs = 1000;
constexpr long long kFeedMarginMs = 2000;

// What half the watchdog leaves once a long step's turn is done.
double afterTurnMs(const AutoCharger_t *ac) {
    return static_cast<double>(AUTO_PACK_WATCHDOG_MS) / 2 - kTurnQueries * queryMs(ac) -
           static_cast<double>(kTurnPauseMs);
}

// A long step feeds a pack before its next turn when the feeding of the others could take it
// past half its watchdog.
double feedDueMs(const AutoCharger_t *ac) {
    return afterTurnMs(ac) - static_cast<double>(kFeedMarginMs);
}

}  // namespace

int autoPacksOnLine(const Station_t *st) {
    int live = 0;
    for (const SmartBattery_t &slot : st->sm_batts) {
        live += slot.batt_alive ? 1 : 0;
    }
    return live;
}

// The most packs whose alarm round and a long step's turn fit in half the watchdog: so many
// packs a start can still put on charge one by one.
int autoPacksFed(const Station_t *st) {
    const AutoCharger_t *ac = st->autocharger;
    const double spare = afterTurnMs(ac) - alarmRoundMs(ac, 0);
    return std::max(static_cast<int>(std::floor(spare / queryMs(ac))), 0);
}

void autoTellBusPlan(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    double full_ms = 0;
    if (ac->in_turn_told || !refreshInTurn(st, &full_ms) ||
        (battReplyMode() == BATT_REPLY_LINE && ac->query_ms <= 0)) {
        return;
    }
    ac->in_turn_told = 1;
    const int live = autoPacksOnLine(st);
    std::printf(
        "%d packs: a full refresh takes %.0f s; each pack's summary is read every alarm, its "
        "cells and temperatures in turn\n",
        live, std::floor(full_ms / 1000));
    if (live > autoPacksFed(st)) {
        std::printf(
            "%d packs: a pack on charge would go %.0f s without a frame, more than half its "
            "watchdog (%lld s): no charge is begun with more than %d packs on line%s\n",
            live, std::ceil(alarmRoundMs(ac, live) / 1000), AUTO_PACK_WATCHDOG_MS / 2000,
            autoPacksFed(st),
            battReplyMode() == BATT_REPLY_FIXED ? " -- -bus-reply line reads them in time" : "");
    }
}

void feedArmedPacks(Station_t *st, PackHook_t after_summary) {
    AutoCharger_t *ac = st->autocharger;
    std::array<bool, BATT_SLOTS> fed{};  // once each: a pack whose frame fails is not asked again
    // The pack longest without a frame first, until none is due.
    while (!clockExchangesRefused()) {
        int oldest = -1;
        for (int addr = 0; addr < BATT_SLOTS; addr++) {
            const long long last = battLastFrameMs(addr);
            if (!st->sm_batts[addr].batt_alive || !ac->runs[addr].watchdog_armed || fed[addr] ||
                last < 0 || static_cast<double>(clockMonoMs() - last) < feedDueMs(ac)) {
                continue;
            }
            if (oldest < 0 || last < battLastFrameMs(oldest)) {
                oldest = addr;
            }
        }
        if (oldest < 0) {
            return;
        }
        fed[oldest] = true;
        SmartBattery_t *slot = &st->sm_batts[oldest];
        BattReadings_t read{};
        slot->bus_fault = 0;
        read.summary = timed(ac, [&] { return refreshBattSummary(st->batt_port, oldest, slot); });
        ac->runs[oldest].off_unread = 0;
        refreshBattDone(slot, read, false);
        judgePackReading(st, oldest);
        if (after_summary != nullptr && read.summary) {
            after_summary(st, oldest);
        }
    }
}

void refreshPacks(Station_t *st, PackHook_t after_summary) {
    AutoCharger_t *ac = st->autocharger;
    const long long start = clockMonoMs();
    const int live = autoPacksOnLine(st);
    for (SmartBattery_t &slot : st->sm_batts) {
        slot.fresh = 0;  // fresh only from this refresh
        slot.bus_fault = 0;
    }
    const int port = st->batt_port;
    bool answered = false;  // a pack's summary arrived in this refresh
    double full_ms = 0;
    // Up to four packs in the order of their addresses, as ever; more, the pack that has gone
    // longest without a frame first: a long step before this refresh (a start, a stage's start)
    // fed the packs in its own order. The reading in turn moves no pack: each keeps its place.
    std::vector<int> order;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (st->sm_batts[addr].batt_alive) {
            order.push_back(addr);
        }
    }
    if (live > kInOrderPacks) {
        std::stable_sort(order.begin(), order.end(), [ac](int a, int b) {
            return lastFrameOutOfTurn(ac, a) < lastFrameOutOfTurn(ac, b);
        });
    }
    // Up to four packs, when they fit, pack by pack as ever; more, every summary first, whether
    // or not the period then leaves time for every pack's cells and temperatures.
    const bool in_turn = refreshInTurn(st, &full_ms);
    if (live <= kInOrderPacks && !in_turn) {
        // A refresh takes seconds per pack: the operator sees which one it is at.
        int done = 0;
        for (const int addr : order) {
            SmartBattery_t *slot = &st->sm_batts[addr];
            progressShow("refreshing packs: %02X (%d of %d)", addr, ++done, live);
            BattReadings_t read{};
            read.cells = timed(ac, [&] { return refreshBattCells(port, addr, slot); });
            read.summary = timed(ac, [&] { return refreshBattSummary(port, addr, slot); });
            judgeSummary(st, addr, read.cells && read.summary, answered, after_summary);
            answered = answered || read.summary;
            read.temps = timed(ac, [&] { return refreshBattTemps(port, addr, slot); });
            refreshBattDone(slot, read, true);
            judgePackReading(st, addr);
        }
        progressErase();
        return;
    }
    autoTellBusPlan(st);
    std::array<BattReadings_t, BATT_SLOTS> read{};
    std::array<bool, BATT_SLOTS> rest_read{};
    int done = 0;
    for (const int addr : order) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        progressShow("reading the packs' summaries: %02X (%d of %d)", addr, ++done, live);
        read[addr].summary = timed(ac, [&] { return refreshBattSummary(port, addr, slot); });
        judgeSummary(st, addr, read[addr].summary && !slot->rest_failed, answered, after_summary);
        answered = answered || read[addr].summary;
    }
    // The cells and temperatures in the time left, in turn from where the last alarm stopped.
    const double pair_ms = 2 * queryMs(ac);
    done = 0;
    for (int tried = 0; tried < BATT_SLOTS && done < live; tried++) {
        const long long spent = clockMonoMs() - start;
        if (done > 0 && static_cast<double>(spent + kStepReserveMs) + pair_ms >
                            static_cast<double>(AUTO_ALARM_PERIOD_MS)) {
            break;
        }
        const int addr = ac->turn_next >= 0 && ac->turn_next < BATT_SLOTS ? ac->turn_next : 0;
        ac->turn_next = (addr + 1) % BATT_SLOTS;
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slot->batt_alive) {
            continue;
        }
        progressShow("reading cells and temperatures: %02X", addr);
        ac->turn_before_ms[addr] = battLastFrameMs(addr);
        read[addr].cells = timed(ac, [&] { return refreshBattCells(port, addr, slot); });
        read[addr].temps = timed(ac, [&] { return refreshBattTemps(port, addr, slot); });
        ac->turn_after_ms[addr] = battLastFrameMs(addr);
        rest_read[addr] = true;
        done++;
    }
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (st->sm_batts[addr].batt_alive) {
            refreshBattDone(&st->sm_batts[addr], read[addr], rest_read[addr]);
            judgePackReading(st, addr);
        }
    }
    progressErase();
}

namespace {

// The most current a pack can carry as it was read: what the supply could give, the larger of the
// limits it held in this alarm when both are known, else its maximum; a discharging pack feeds its
// own load, bounded by the maximum alone.
double currentMost(const Station_t *st, int addr) {
    const AutoCharger_t *ac = st->autocharger;
    const double most = supplyMaxCurrent(ac);
    const bool own_load = st->sm_batts[addr].summary.state == BATT_STATE_DISCHARGE;
    const double limit = std::max(ac->limit_read, ac->limit_sent);
    const bool known = ac->limit_read >= 0 && ac->limit_sent >= 0;
    return !own_load && known && limit < most ? limit : most;
}

// The field a refusal names: its text up to the value.
std::string refusedField(const std::string &why) {
    return why.substr(0, why.find(" = "));
}

// A pack charged to vtrip that then reports an error of its own protection (its off command
// came late, or never) was not charged well: its outcome becomes the error, told at once (and
// again with the outcome, when that is still to come).
void judgeEndedPacks(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        const SmartBattery_t &slot = st->sm_batts[addr];
        if (!run.in_run || run.end != PACK_END_VTRIP || !slot.fresh ||
            slot.summary.error == BATT_ERROR_CLEAR || slot.summary.error == BATT_ERROR_WD_TIMEOUT) {
            continue;
        }
        const int stage = run.end_stage;
        endPack(st, addr, PACK_END_ERROR);
        run.end_stage = stage;
        announceEvent(
            "\nbattery %02X reports error=%s after it ended -- its outcome is the error\n", addr,
            battErrorName(slot.summary.error));
    }
}

}  // namespace

void judgePackReading(Station_t *st, int addr) {
    SmartBattery_t &slot = st->sm_batts[addr];
    PackRun_t &run = st->autocharger->runs[addr];
    std::string why;
    if (slot.bus_fault) {
        why = "more than one reply to one frame (two packs at one address)";
    } else if (slot.fresh) {
        // Cells and temperatures never read yet hold no reading to judge.
        const bool rest_read = slot.rest_read_at != 0;
        why =
            readingRefusal(slot.summary, slot.volts, slot.temps, rest_read, currentMost(st, addr));
    }
    if (!why.empty()) {
        // Not a reading: the pack counts as not read, and so is taken off and kept off.
        slot.fresh = 0;
        if (refusedField(why) != refusedField(run.refused)) {
            announceEvent("\n*** battery %02X READING REFUSED: %s -- taken as not read ***\n", addr,
                          why.c_str());
        }
        std::snprintf(run.refused, sizeof run.refused, "%s", why.c_str());
    } else if (slot.fresh && run.refused[0] != '\0') {
        announceEvent("battery %02X readings are believed again\n", addr);
        run.refused[0] = '\0';
    }
}

void confirmHeldStates(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    judgeEndedPacks(st);
    bool newly_in_doubt = false;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        const SmartBattery_t &slot = st->sm_batts[addr];
        // One taken off during this refresh was read before its off command: judged next alarm.
        if (!run.claimed || run.held_on || run.off_unread) {
            continue;
        }
        if (slot.fresh && slot.summary.state == BATT_STATE_OFF) {
            if (run.refusals > 0) {
                announceEvent("battery %02X is off now\n", addr);
            }
            run.confirmed_off = 1;
            run.refusals = 0;
            if (run.watchdog_armed && (!ac->running || !run.in_run)) {
                disarmWatchdog(st, addr);
            }
            continue;
        }
        if (run.confirmed_off && !slot.fresh) {
            continue;  // seen off already; a reading that did not arrive does not undo it
        }
        // Held off, and not seen off in this alarm: it may be charging.
        run.confirmed_off = 0;
        run.refusals++;
        newly_in_doubt = newly_in_doubt || run.refusals == 1;
        if (slot.fresh) {
            announceEvent(
                "\nbattery %02X reports %s although it was turned off -- turning it off again\n",
                addr, battStateName(slot.summary.state));
        } else if (run.refusals == 1) {
            announceEvent(
                "\nbattery %02X has not been read off since it was turned off -- turning it off "
                "again until a reading shows it off\n",
                addr);
        }
        // Counted by the readings, not by the acknowledgement: a pack may acknowledge and go on.
        (void)battSetState(st->batt_port, addr, BATT_STATE_OFF);
        if (run.refusals != kRefusalLimit) {
            continue;
        }
        if (slot.fresh) {
            announceEvent(
                "\n*** battery %02Xh IGNORES ITS COMMANDS: still %s after %d alarms -- "
                "supply to the safe point, %s stopped ***\n",
                addr, battStateName(slot.summary.state), kRefusalLimit,
                autoProcedureName(ac->procedure));
        } else {
            announceEvent(
                "\n*** battery %02Xh NOT CONFIRMED OFF: not read for %d alarms since it was turned "
                "off -- supply to the safe point, %s stopped ***\n",
                addr, kRefusalLimit, autoProcedureName(ac->procedure));
        }
        if (run.in_run && ac->running) {
            endPack(st, addr,
                    slot.fresh               ? PACK_END_IGNORED
                    : run.refused[0] != '\0' ? PACK_END_REFUSED
                                             : PACK_END_UNCONFIRMED);
        }
        // Once stopped, the supply stays where it is put while the pack is in doubt.
        if (ac->running || limitAboveHotel(st)) {
            goToSafePoint(st);
        }
        if (ac->running && ac->state != CHARGER_POST) {
            ac->state = CHARGER_STOP;
        }
    }
    // A pack in doubt: the limit drops to the hotel current now, not at the next change.
    if (newly_in_doubt && limitAboveHotel(st)) {
        setLimit(st, st->nominal_current);
    }
}

namespace {

// One pack read just now: turned off when it reports Charge, Balance or Discharge and no
// procedure holds it (true), or joined to the running balance or discharge it is in.
bool orphanOff(Station_t *st, int addr) {
    AutoCharger_t *ac = st->autocharger;
    PackRun_t &run = ac->runs[addr];
    const SmartBattery_t &slot = st->sm_batts[addr];
    if (!slot.fresh || !isOnState(slot.summary.state) || run.claimed || run.by_hand) {
        return false;
    }
    // A balance or discharge watches every pack in its mode that it concerns, also one whose
    // acknowledgement was lost.
    const bool mode_of_run =
        ac->running &&
        ((ac->procedure == AUTO_PROC_BALANCE && slot.summary.state == BATT_STATE_BALANCE &&
          ac->batts[addr]) ||
         (ac->procedure == AUTO_PROC_DISCHARGE && slot.summary.state == BATT_STATE_DISCHARGE &&
          (!ac->selected_only || ac->batts[addr])));
    if (mode_of_run) {
        joinRun(st, addr);
        holdOn(st, addr, false);
        return false;
    }
    announceEvent("\nbattery %02X reports %s and no procedure holds it -- turning it off\n", addr,
                  battStateName(slot.summary.state));
    takeOff(st, addr);
    return true;
}

// The sweep's look at each pack, right after its own reading.
void sweepPack(Station_t *st, int addr) {
    (void)orphanOff(st, addr);  // counted by the sweep from the packs it claimed
}

}  // namespace

int checkOrphans(Station_t *st) {
    int found = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        found += orphanOff(st, addr) ? 1 : 0;
    }
    if (found > 0) {
        goToSafePoint(st);
    }
    return found;
}

void checkByHand(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    const bool charging = ac->running && ac->procedure == AUTO_PROC_CHARGE && stageIndexValid(ac);
    const double stage_current = ac->currents[charging ? ac->current_state : 0];
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!run.by_hand || run.claimed || !slot->batt_alive ||
            slot->summary.state != BATT_STATE_CHARGE) {
            continue;
        }
        // The last reading showed it on charge: it is tested as any pack on charge is.
        if (!slot->fresh) {
            announceEvent(
                "\nbattery %02X was commanded to charge by hand, telemetry not fresh -- taking off "
                "charge\n",
                addr);
        } else if (tripTests(slot, ac->vtrip, &stage_current) == 0) {
            continue;
        }
        announceEvent("Battery %02Xh commanded by hand is taken back and turned off\n", addr);
        takeOff(st, addr);
    }
}

void judgeSupply(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    if (!ac->running || ac->procedure != AUTO_PROC_CHARGE || ac->state != CHARGER_STAGES ||
        ac->supply_lost) {
        ac->supply_far_alarms = 0;
        ac->unknown_load_alarms = 0;
        return;
    }
    const std::string fault = supplyFault(st);
    const std::string load = fault.empty() ? unknownLoad(st) : std::string();
    if (fault.empty() && load.empty()) {
        return;
    }
    if (!fault.empty()) {
        announceEvent(
            "\n*** SUPPLY FAULT: %s -- taking every pack off charge, charge stopped ***\n",
            fault.c_str());
    } else {
        announceEvent(
            "\n*** LOAD NOT SUPERVISED: %s -- something the console does not read is charging: "
            "supply to the safe point, every pack off charge, charge stopped ***\n",
            load.c_str());
    }
    // The limit down first, so that the last pack on is not given the others' current.
    goToSafePoint(st);
    takeEveryPackOff(st, fault.empty() ? PACK_END_UNKNOWN_LOAD : PACK_END_SUPPLY_FAULT);
    ac->supply_far_alarms = 0;
    ac->unknown_load_alarms = 0;
    ac->stop_at_safe_point = 1;
    ac->state = CHARGER_STOP;
}

// The battery link is lost when its port is, or when no pack the procedure holds on gave a fresh
// reading in this alarm: the supply goes to its safe point and the procedure stops. Once packs
// are read again, confirmHeldStates turns off any that still reports itself on.
void checkBatteryLink(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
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
    AutoCharger_t *ac = st->autocharger;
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
    // The hotel current first, should it still hear, then the packs off.
    if (!portLost(st->xfr_port) && limitAboveHotel(st)) {
        (void)setLimit(st, st->nominal_current);  // told when not taken; it is not answering
    }
    takeEveryPackOff(st, PACK_END_SUPPLY_LOST);
    if (ac->state != CHARGER_POST) {
        ac->state = CHARGER_STOP;
    }
}

// A supply found not answering is asked again; when it answers, its set points go again: those
// of the stop about to run, or else the safe point.
void retrySupply(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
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

bool autoProcedureRunning(const Station_t *st) {
    return st->autocharger->running != 0 || anyInDoubt(st->autocharger);
}

void autoSafeStop(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    if (!autoProcedureRunning(st)) {
        return;
    }
    // One try per frame, and they go out although a stop was asked for.
    clockBeginFinalFrames();
    if (ac->running) {
        announceEvent("\nEnding the %s before the program ends\n",
                      autoProcedureName(ac->procedure));
    } else {
        announceEvent("\nTurning off the packs not seen off before the program ends\n");
    }
    // The supply first, so that the last pack on is not given the others' current.
    goToSafePoint(st);
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackRun_t &run = ac->runs[addr];
        if (!run.claimed || (!run.held_on && run.confirmed_off)) {
            continue;
        }
        autoHoldOff(st, addr);
        std::printf("Turning battery %02Xh=#%d off\n", addr, addr);
        // The last word to it: its own watchdog, and the safe stop run after the program, are
        // what remains if it did not take it.
        (void)battSetState(st->batt_port, addr, BATT_STATE_OFF);
    }
    if (ac->running) {
        ac->state = CHARGER_IDLE;
        autoGiveOutcome(st);
    }
    publishProcedure(st);
}

bool autoPacksInDoubt(const Station_t *st) {
    for (const PackRun_t &run : st->autocharger->runs) {
        if (run.claimed && !run.held_on && (!run.confirmed_off || run.watchdog_armed)) {
            return true;
        }
    }
    return false;
}

int autoSweepOrphans(Station_t *st) {
    // The supply at its safe point before any pack is read, and each orphan turned off right
    // after its own reading: one left charging is fed the hotel current at most, for the time
    // of one pack's reading, not the whole bus's.
    goToSafePoint(st);
    std::array<char, BATT_SLOTS> claimed{};
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        claimed[addr] = st->autocharger->runs[addr].claimed;
    }
    refreshPacks(st, sweepPack);
    int found = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        found += !claimed[addr] && st->autocharger->runs[addr].claimed ? 1 : 0;
    }
    return found;
}

namespace {

// The safe point, sent and read back: 0, or AUTO_SAFE_SUPPLY.
int supplyToSafePoint(Station_t *st) {
    int failed = 0;
    const bool off = st->nominal_current < kOutputOffBelow;
    const bool sent = goToSafePoint(st);
    double iset = -1;
    const bool read_back =
        scpiGetISet(st->xfr_port, &iset) == 1 && std::fabs(iset - st->nominal_current) < 0.005;
    if (sent && read_back) {
        std::printf("Supply at the safe point: %0.2f V, %0.2f A%s (read back)\n",
                    st->nominal_voltage, st->nominal_current, off ? ", output off" : "");
    } else {
        std::printf("Supply NOT confirmed at the safe point (%0.2f V, %0.2f A): %s\n",
                    st->nominal_voltage, st->nominal_current,
                    !sent ? "a set point was not sent" : "its current limit did not read back");
        failed |= AUTO_SAFE_SUPPLY;
    }
    return failed;
}

}  // namespace

int autoMakeSafe(Station_t *st) {
    int failed = 0;
    // The supply first, so that no current is pushed while the packs are turned off.
    if (st->xfr_port < 0) {
        std::printf("Supply NOT put at its safe point: its port is not open\n");
        failed |= AUTO_SAFE_SUPPLY;
    } else {
        failed |= supplyToSafePoint(st);
    }
    if (st->batt_port < 0) {
        std::printf("No pack turned off: the battery port is not open\n");
        return failed | AUTO_SAFE_PACKS;
    }
    // A discovery that failed leaves no slot live: told below as no pack answering.
    (void)battSync(st->batt_port, st->sm_batts);
    int packs = 0;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slot->batt_alive) {
            continue;
        }
        slot->port = st->batt_port;
        packs++;
        (void)battSetState(st->batt_port, addr, BATT_STATE_OFF);  // read back below
        const bool disarmed = watchdogTaken(st->batt_port, addr, BATT_WD_DISABLE);
        slot->fresh = 0;
        updateBattInfo(st->batt_port, addr, slot);
        judgePackReading(st, addr);  // a reading that cannot be true confirms nothing
        if (slot->fresh && slot->summary.state == BATT_STATE_OFF) {
            std::printf("battery %02Xh: off%s\n", addr,
                        disarmed ? ", watchdog disabled" : ", watchdog NOT disabled");
        } else {
            std::printf("battery %02Xh: NOT confirmed off (%s)\n", addr,
                        slot->fresh ? battStateName(slot->summary.state) : "not read");
            failed |= AUTO_SAFE_PACKS;
        }
    }
    if (packs == 0) {
        std::printf("No pack answered on the battery bus: none could be turned off\n");
        failed |= AUTO_SAFE_PACKS;
    }
    return failed;
}
