// Operator console: start-up, the main loop, the menus and the battery roster display.
#pragma once

#include "charger.h"
#include "scpi.h"
#include "smart_battery.h"

enum MENU_t {
    MENU_TOP = 0,
    MENU_BATT = 1,
    MENU_CHARGER = 2,
    MENU_AUTO = 3,
    MENU_NUM = 4,
};

// Size of the device-name fields of the command line.
constexpr int DEVNAME_LEN = 128;

// Everything the console works on, owned by main for the whole run.
struct Console_t {
    SmartBattery_t sm_batts[BATT_SLOTS];  // the roster, indexed by bus address
    SCPIState_t scpi;
    AutoCharger_t autocharger;
    int xfr_port;            // charger port
    int batt_port;           // battery port
    int menu;                // MENU_t
    double nominal_voltage;  // hotel supply voltage
    double nominal_current;  // hotel supply current
};

// The whole program: start-up, the loop, shutdown. The result is main's.
int chargerMain(int argc, char **argv);

// Reads the options into the two device names and DEBUG_LEVEL; -1 after printing the usage.
int parseCommandLine(int argc, char **argv, char *cdevname, char *bdevname);

// One key from standard input within 100 ms, or 0.
char getKeyBoard();
// Discards, without waiting, what is already waiting on standard input.
void flushStdin();
void printTopMenu();
// "Command '%c' not recognized..." for a key the current menu does not know.
void printNotRecognized(char key);
// The keys every menu shares: 'T'/'t' back to the top menu, '?' reprints the current menu
// with print_menu, line ends do nothing, any other key is not recognized.
void menuCommonKey(Console_t *con, char key, void (*print_menu)());
// Display name of a battery's error code ("Unknown" outside the table).
const char *battErrorName(int error);

// Battery roster.
void getBattNumsStr(char *str, SmartBattery_t *sm_batts);
void printBattsOnLine(SmartBattery_t *sm_batts);
int getBattNum(SmartBattery_t *sm_batts);
int updateBattInfo(int batt_port, int batt, SmartBattery_t *sm_batt);
void printBattInfo(SmartBattery_t *sm_batt);
void printAllBattInfo(SmartBattery_t *sm_batt);
void enableAllBatts(SmartBattery_t *sm_batts);

// Battery menu.
void printBattMenu();
void battMenuKey(Console_t *con, char key);

// Charger menu and status.
void printChargerMenu();
void chargerMenuKey(Console_t *con, char key);
int updateChargerInfo(int xfr_port, SCPIState_t *scpi);
void printChargerInfo(int xfr_port, SCPIState_t *scpi);

// Entries typed at prompts, read from the standard input stream. With fresh set, whatever
// earlier prompts left unread is dropped first, so it never becomes this entry; an entry that
// is not a number is dropped with the rest of what was typed. true when a number was read.
bool entryHex(unsigned *value, bool fresh = true);
// A hexadecimal number scanned 64 bits wide, narrowed as entryHex narrows it.
unsigned hexNarrow(unsigned long long wide);
bool entryInt(int *value, bool fresh = true);
bool entryDouble(double *value, bool fresh = true);
