// Automated charging: the auto-charger record, the station it works on, the automated-charging
// menu and the alarm step that runs the charging, balancing and discharging procedure every
// 30 seconds.
#pragma once

#include "readings.h"
#include "scpi.h"
#include "smart_battery.h"
#include "station.h"

struct Profile_t;

enum AutoChargeState_t : int {
    CHARGER_IDLE = 0,
    CHARGER_START = 1,
    CHARGER_STAGES = 2,
    CHARGER_STOP = 3,
    CHARGER_POST = 4,
    CHARGER_BALANCE_START = 5,
    CHARGER_BALANCE = 6,
    CHARGER_DISCHARGE_START = 7,
    CHARGER_DISCHARGE = 8,
};

// Number of charging stages: the station's one count.
constexpr int AUTO_NUM_STAGES = CHARGE_STAGES;

// What the automated-charging menu accepts for each setting, and a charge profile too: vtrip and
// vmin, each stage current, the hotel voltage and current.
constexpr double AUTO_CELL_VOLTS_LOW = 3.2;
constexpr double AUTO_CELL_VOLTS_HIGH = 4.25;
constexpr double AUTO_STAGE_CURRENT_HIGH = 20.0;
constexpr double AUTO_HOTEL_VOLTS_HIGH = 35.5;
constexpr double AUTO_HOTEL_CURRENT_HIGH = 5.0;

// How a pack's part in a procedure ended: why it last came off, or how the procedure left it.
enum PackEnd_t : int {
    PACK_END_NONE = 0,       // still in the procedure, or never in one
    PACK_END_VTRIP,          // its highest cell reached vtrip
    PACK_END_VMIN,           // its lowest cell fell to vmin
    PACK_END_ERROR,          // it reported an error code
    PACK_END_OVER_CURRENT,   // it drew more than its stage allows
    PACK_END_NOT_FRESH,      // its readings did not arrive
    PACK_END_NOT_CHARGING,   // it did not take the charge command, or switched itself off
    PACK_END_BATTERY_LOST,   // the battery link was lost
    PACK_END_SUPPLY_LOST,    // the supply stopped answering
    PACK_END_IGNORED,        // it ignored its off commands
    PACK_END_NEVER_ON_LINE,  // selected, but never live, fresh and free of errors
    PACK_END_STOPPED,        // still in the procedure when it was stopped or the program ended
    PACK_END_BY_HAND,        // commanded by hand from the battery menu
    PACK_END_UNCONFIRMED,    // taken off, and no reading has shown it off since
    PACK_END_SUPPLY_FAULT,   // the supply's output was found off, tripped or far from its point
    PACK_END_OVER_TEMP,      // a temperature it reported was outside the charge window
    PACK_END_REFUSED,        // its readings could not be true, or two packs answered for it
    PACK_END_UNKNOWN_LOAD,   // the supply gave more than the packs on charge and the hotel took
    PACK_END_NOT_BEGUN,      // on line, and the procedure was stopped before it was put on
    PACK_END_OFF_UNACKED,    // it did not acknowledge the off command of its end
    PACK_END_COUNT,
};

// What the running procedure commanded a pack to do, and what the pack confirmed.
struct PackRun_t {
    char in_run;         // concerned by the running (or last) procedure
    char claimed;        // commanded by the procedure and not commanded by hand since
    char held_on;        // held charging, balancing or discharging; 0: held off
    char confirmed_off;  // a fresh reading showed it off since it was last held off
    int refusals;  // alarms in a row it was not seen off while held off (read on, or not read)
    char by_hand;  // commanded by hand from the battery menu in this run of the program
    char watchdog_armed;  // its watchdog may be armed by this program (or one before it)
    PackEnd_t end;
    int end_stage;  // the stage it ended in (charging)
    BattError_t end_error;
    char energy_known;      // energy_start holds its counter as the procedure began with it
    char energy_end_known;  // energy_last was read after that
    double energy_start;
    double energy_last;  // the counter at its latest fresh reading
    char off_unread;     // commanded off after its latest reading, which cannot confirm it off
    char unseen_off;     // held off while its latest reading was not fresh: in doubt at once
    char refused[128];   // why its latest reading was refused, as told once; empty: believed
};

// The procedure that runs (or ran last), for its outcome.
enum AutoProcedure_t : int {
    AUTO_PROC_NONE = 0,
    AUTO_PROC_CHARGE,
    AUTO_PROC_BALANCE,
    AUTO_PROC_DISCHARGE,
};

struct AutoCharger_t {
    double vtrip;                      // a charging battery whose highest cell reaches it stops
    double vmin;                       // balancing/discharging stops at this lowest cell
    double currents[AUTO_NUM_STAGES];  // per-battery charge current of each stage
    int current_state;                 // index of the stage now charging
    char batts[BATT_SLOTS];            // 1 = selected for charging or balancing
    char on_charge[BATT_SLOTS];        // 1 = commanded to charge in this stage, not yet taken off
    int num_batts_to_charge;
    int num_batts_on_charge;
    AutoChargeState_t state;
    // What the procedure holds each pack in, and what the equipment confirmed of it.
    PackRun_t runs[BATT_SLOTS];
    AutoProcedure_t procedure;  // the one running, or the last one
    char running;               // the procedure has commanded the equipment; its outcome is due
    long long started_ms;       // the monotonic clock as the procedure began
    char selected_only;         // a discharge takes only the selected packs, not every live one
    char battery_lost;          // the packs could not be read while one of them may be charging
    char supply_lost;           // the supply stopped answering; its set points go again when back
    char supply_failed;         // the supply failed a command or the status queries in this alarm
    char stop_at_safe_point;    // the stop keeps the supply at its safe point (a supply fault)
    double limit_sent;          // the current limit the supply took last; negative: not known
    double volts_sent;          // the voltage set point the supply took last; negative: not known
    double limit_read;          // limit_sent as this alarm's readings began to be taken
    int unknown_load_alarms;    // alarms in a row the supply gave more than the station accounts
    int dropped_out;            // a pack on charge found off or in error in this alarm; -1: none
    int supply_far_alarms;      // alarms in a row the supply's output read far from its point
    SupplyReadings_t supply_read;  // what this alarm's status block read of the supply
    // The settings' profile, which every reset restores (null: the built-in settings), and what
    // it sets besides the menu's values.
    const Profile_t *profile;
    double charge_voltage;      // the supply's voltage while charging
    double supply_max_current;  // the limit never goes above it; 0: the most the supply accepts
    double max_temp_c;          // the charge window's upper end; 0: the station's own
    double min_temp_c;          // the charge window's lower end
    char limit_capped_told;     // the stage's limit was held to the supply's maximum, and told
    // The refresh reading the packs' cells and temperatures in turn, when a full refresh of every
    // pack does not fit the alarm period.
    int turn_next;      // the next address whose cells and temperatures are read in turn
    double query_ms;    // a telemetry query's mean length as measured; 0 before any
    char in_turn_told;  // the operator was told that the packs are read in turn
    // Each pack's last frame before and after its cells and temperatures were last read in turn:
    // the refresh orders the packs by their last frame, that reading left out.
    long long turn_before_ms[BATT_SLOTS];
    long long turn_after_ms[BATT_SLOTS];
    char paused_in_step;  // the program was paused during this alarm's step: stale readings
};

// The station as a run starts, with autocharger (which outlives it) as its automated charging's
// record: roster empty, supply snapshot zero, auto-charger defaults, the hotel settings at their
// defaults, no port open.
void initStation(Station_t *station, AutoCharger_t *autocharger);

// Restores the defaults, empties the selection, marks every roster slot not live, state Idle.
void initAutoCharger(AutoCharger_t *autocharger, SmartBattery_t *sm_batts);
void printAutoChargerInfo(AutoCharger_t *autocharger);
// One line of where the procedure is, without the time of day and the packs' readings: its state,
// in a charge's stages which of the three, and while it runs the time since it began, the packs
// on charge and the supply's current limit. After each alarm's status block, and in a headless
// run's status line.
std::string autoStatusText(const Station_t *station);

// "charge", "balance" or "discharge".
const char *autoProcedureName(AutoProcedure_t procedure);

// Display name of a state value ("Unknown" outside the enumeration).
const char *autoChargerStateName(int state);

// 1 when the battery must come off charge (error code, highest cell at vtrip, over-current).
int checkBattFaults(int batt_port, int xfr_port, SmartBattery_t *sm_batt,
                    AutoCharger_t *autocharger);

// The alarm's period.
constexpr long long AUTO_ALARM_PERIOD_MS = 30000;
// A pack's watchdog: a pack on charge that gets no frame for this long turns itself off in error.
// The station keeps every pack whose watchdog may be armed within half of it.
constexpr long long AUTO_PACK_WATCHDOG_MS = 120000;

// The 30-second alarm step: refresh every live battery, run one state step, trace the state.
void autoAlarmStep(Station_t *station);
// The loop found itself paused for paused_ms (longer than the alarm period): says so once, and
// every reading from before the pause is stale, those of an alarm step in flight included.
void autoNoteLoopPause(Station_t *station, long long paused_ms);

// A pack commanded by hand from the battery menu: the procedure no longer claims it, so it never
// fights the operator.
void autoReleasePack(Station_t *station, int addr);

// True while a procedure has the equipment in hand (charging, balancing, discharging or about to
// stop), or a pack it turned off has not been seen off: quitting then first leaves the equipment
// safe with autoSafeStop.
bool autoProcedureRunning(const Station_t *station);
// Ends the running procedure at once, bounded, as the program ends: every pack it holds on, or
// has not seen off, is commanded off, the supply goes to the safe point, and the outcome is given.
void autoSafeStop(Station_t *station);
// Whether a pack turned off has not been read off yet, or is read off with its watchdog still
// armed: the station is not left until then.
bool autoPacksInDoubt(const Station_t *station);
// Says once, with the figures, when the packs on line cannot all be read in full every alarm and
// are read in turn, and when more are on line than the bus can keep fed with a frame within half
// their watchdog, which no charge is begun with (nothing before a query has been timed, with
// -bus-reply line).
void autoTellBusPlan(Station_t *station);
// How many packs on line the bus can keep fed so: their summaries, one pack in full and the rest
// of an alarm step within half the packs' watchdog.
int autoPacksFed(const Station_t *station);
// The packs on line now.
int autoPacksOnLine(const Station_t *station);
// Reads every live pack and turns off each one that reports itself charging, balancing or
// discharging with no procedure holding it, the supply then at its safe point: how many.
int autoSweepOrphans(Station_t *station);
// What autoMakeSafe could not do.
enum AutoSafeFailure_t : int {
    AUTO_SAFE_SUPPLY = 1,  // the supply did not take or read back its safe point
    AUTO_SAFE_PACKS = 2,   // a pack was not read off, or no pack answered
};
// Leaves the station safe after a run that could not: the supply at its safe point, read back,
// then every live pack commanded off, its watchdog disabled, and read off. Prints each step and
// returns the AutoSafeFailure_t bits of what it could not do (0: all done).
int autoMakeSafe(Station_t *station);
// The procedure commanded a pack off outside the alarm step (the menu's turning every pack off):
// it is held off from now on, and watched until it confirms it.
void autoHoldOff(Station_t *station, int addr);
// Tells the operator, with the time and the terminal's bell, that a charge came to rest in Idle.
void autoAnnounceRest();
// Whether the last procedure concerned the pack at addr (it took part, or was selected for a
// charge or balance), and how it ended for it.
bool autoPackConcerned(const Station_t *station, int addr, PackEnd_t *end);
// What an end says of the pack, from the best to the worst.
enum PackEndKind_t : int {
    PACK_ENDED_NORMALLY = 0,  // it reached vtrip or vmin
    PACK_ENDED_BY_FAULT,      // it, the supply, or a command failed; or it was stopped
    PACK_ENDED_UNSEEN,        // its readings or a link were lost
    PACK_ENDED_BY_SUPPLY,     // the supply was at fault, or fed a load the station does not read
};
PackEndKind_t autoPackEndKind(PackEnd_t end);
// The outcome record's file name, beside the transmit logs and named by their second; empty
// without them. It is written when a procedure ends.
std::string autoOutcomeRecordName(const Station_t *station);
// Gives the outcome of the running procedure: one line per pack it concerned, and the same rows
// in the outcome record; the procedure is then over.
void autoGiveOutcome(Station_t *station);

// The automated-charging menu: true when it took the key.
void printAutomatedChargingMenu();
bool autoMenuKey(Station_t *station, char key);
