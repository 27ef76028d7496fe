// Automated charging: the auto-charger record, the station it works on, the automated-charging
// menu and the alarm step that runs the charging, balancing and discharging procedure every
// 30 seconds.
#pragma once

#include "scpi.h"
#include "smart_battery.h"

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

// Number of charging stages.
constexpr int AUTO_NUM_STAGES = 3;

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
};

// The equipment and everything known about it, owned by the console for the whole run.
struct Station_t {
    SmartBattery_t sm_batts[BATT_SLOTS];  // the roster, indexed by bus address
    SCPIState_t scpi;                     // the supply's last snapshot
    AutoCharger_t autocharger;
    int xfr_port;            // supply port
    int batt_port;           // battery port
    double nominal_voltage;  // hotel supply voltage
    double nominal_current;  // hotel supply current
};

// The station as a run starts: roster empty, supply snapshot zero, auto-charger defaults, the
// hotel settings at their defaults, no port open.
void initStation(Station_t *station);

// Restores the defaults, empties the selection, marks every roster slot not live, state Idle.
void initAutoCharger(AutoCharger_t *autocharger, SmartBattery_t *sm_batts);
void printAutoChargerInfo(AutoCharger_t *autocharger);

// Display name of a state value ("Unknown" outside the enumeration).
const char *autoChargerStateName(int state);

// 1 when the battery must come off charge (error code, highest cell at vtrip, over-current).
int checkBattFaults(int batt_port, int xfr_port, SmartBattery_t *sm_batt,
                    AutoCharger_t *autocharger);

// The 30-second alarm step: refresh every live battery, run one state step, trace the state.
void autoAlarmStep(Station_t *station);

// The automated-charging menu: true when it took the key.
void printAutomatedChargingMenu();
bool autoMenuKey(Station_t *station, char key);
