// The auto-charger record: its defaults and its status display.
#include <algorithm>
#include <cstdio>
#include <string>

#include "charger.h"
#include "clock.h"
#include "profile.h"

namespace {

// Names the procedure's states, resets the charger record and turns that record into text.
// initStation clears the station and the record, links them and ends in initAutoCharger, which
// also works as a reset on its own: it drops the selection and the run but carries over what is
// still owed to each pack. The text functions change nothing in the record. The table is indexed
// by the AutoChargeState_t value, so its order must follow that enumeration.
constexpr const char *kStateNames[] = {
    "Idle",      "Start Charging",    "Stages of Charging",
    "Stopping",  "Post-Charge",       "Start Balancing",
    "Balancing", "Start Discharging", "Discharging",
};

}  // namespace

const char *autoChargerStateName(int state) {
    // Counted from the table: nine names accept states 0 to 8, while -1 or 9 gives "Unknown"
    // instead of reading outside it.
    constexpr int count = static_cast<int>(sizeof kStateNames / sizeof kStateNames[0]);
    if (state < 0 || state >= count) {
        return "Unknown";
    }
    return kStateNames[state];
}

const char *autoProcedureName(AutoProcedure_t procedure) {
    switch (procedure) {
        case AUTO_PROC_BALANCE:
            return "balance";
        case AUTO_PROC_DISCHARGE:
            return "discharge";
        // AUTO_PROC_NONE lands here too and reads as "charge".
        default:
            return "charge";
    }
}

void initStation(Station_t *station, AutoCharger_t *autocharger) {
    *station = Station_t{};
    *autocharger = AutoCharger_t{};
    // The assignment above cleared this pointer, so it is set again before anything goes through
    // station->autocharger.
    station->autocharger = autocharger;
    const Profile_t built_in = profileBuiltIn();
    station->nominal_voltage = built_in.hotel_voltage;
    station->nominal_current = built_in.hotel_current;
    station->autocharger->limit_sent = -1;  // the supply's limit is not known before it is set
    station->autocharger->volts_sent = -1;
    station->autocharger->limit_read = -1;
    // 0 is a valid pack address, so "none" has to be negative.
    station->autocharger->dropped_out = -1;
    initAutoCharger(station->autocharger, station->sm_batts);
}

void initAutoCharger(AutoCharger_t *autocharger, SmartBattery_t *sm_batts) {
    for (int i = 0; i < BATT_SLOTS; i++) {
        sm_batts[i].batt_alive = 0;
        autocharger->batts[i] = 0;
        autocharger->on_charge[i] = 0;
        // The procedure is forgotten, not what is known of the packs: one it held on, or turned
        // off and has not seen off, stays watched until a reading shows it off.
        const PackRun_t was = autocharger->runs[i];
        // A reference to the same slot: the copy in was must be taken before the next line wipes
        // it.
        PackRun_t &run = autocharger->runs[i];
        run = PackRun_t{};
        run.by_hand = was.by_hand;
        run.watchdog_armed = was.watchdog_armed;
        // A pack held off and confirmed off is let go. One held on stays claimed even if
        // confirmed_off is set, and its refusals start from 0; one held off but unconfirmed with 2
        // refusals keeps the 2. Since held_on is now 0, either counts as held off.
        if (was.claimed && !(was.confirmed_off && !was.held_on)) {
            run.claimed = 1;
            run.refusals = was.held_on ? 0 : was.refusals;
        }
    }
    autocharger->running = 0;
    autocharger->selected_only = 0;
    profileRestore(autocharger);
    autocharger->state = CHARGER_IDLE;
}

std::string autoStatusText(const Station_t *st) {
    const AutoCharger_t *ac = st->autocharger;
    std::string text = autoChargerStateName(ac->state);
    char part[128];
    if (ac->state == CHARGER_STAGES) {
        // current_state counts from 0, so index 0 is shown as stage 1.
        std::snprintf(part, sizeof part, ", stage %d of %d", ac->current_state + 1,
                      AUTO_NUM_STAGES);
        text += part;
    }
    if (ac->running) {
        // Whole seconds, never below zero: 3725 s prints as 01:02:05.
        const long long s = std::max(0LL, (clockMonoMs() - ac->started_ms) / 1000);
        std::snprintf(part, sizeof part, ", %02lld:%02lld:%02lld into the %s, %d pack%s on charge",
                      s / 3600, s / 60 % 60, s % 60, autoProcedureName(ac->procedure),
                      ac->num_batts_on_charge, ac->num_batts_on_charge == 1 ? "" : "s");
        text += part;
        // A limit of 0 is a known one and prints as 0.00 A; only a negative value means not known.
        if (ac->limit_sent >= 0) {
            std::snprintf(part, sizeof part, ", limit %0.2f A", ac->limit_sent);
        } else {
            std::snprintf(part, sizeof part, ", limit not known");
        }
        text += part;
    }
    return text;
}

void printAutoChargerInfo(AutoCharger_t *autocharger) {
    std::printf("\nAuto Charger Info:\n");
    std::printf("vtrip = %0.4f, vmin = %0.4f\n", autocharger->vtrip, autocharger->vmin);
    std::printf("Charge states: ");
    for (double current : autocharger->currents) {
        std::printf("%0.4f ", current);
    }
    std::printf("\nstate = %s\n", autoChargerStateName(autocharger->state));
    if (autocharger->profile != nullptr) {
        // Only with a profile: what it sets besides the values above.
        std::printf("profile = %s, charge voltage = %0.2f", autocharger->profile->name.c_str(),
                    autocharger->charge_voltage);
        // 0 means the profile sets no maximum of its own, so nothing is printed.
        if (autocharger->supply_max_current > 0) {
            std::printf(", supply max current = %0.1f", autocharger->supply_max_current);
        }
        if (autocharger->max_temp_c > 0) {
            std::printf(", max temperature = %0.1f", autocharger->max_temp_c);
        }
        std::printf("\n");
    }
    std::printf("Batts to Charge: ");
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (autocharger->batts[addr]) {
            std::printf("%02Xh ", addr);
        }
    }
    std::printf("\n\n");
}
