// Operator console: start-up, the main loop, the top menu, the battery and supply menus, and the
// dispatch of keys to the current menu.
#pragma once

#include <string>

#include "charger.h"

enum MENU_t : int {
    MENU_TOP = 0,
    MENU_BATT = 1,
    MENU_CHARGER = 2,
    MENU_AUTO = 3,
    MENU_NUM = 4,
};

// Size of the device-name fields of the command line.
constexpr int DEVNAME_LEN = 128;

// The console's own record: the station it drives and the menu the operator is in.
struct Console_t {
    Station_t station;
    int menu;  // MENU_t
};

// The whole program: start-up, the loop, shutdown. The result is main's.
int consoleMain(int argc, char **argv);

// Reads the options into the two device names and DEBUG_LEVEL; -1 after printing the usage, with
// what was wrong in *problem when given.
int parseCommandLine(int argc, char **argv, char *cdevname, char *bdevname,
                     std::string *problem = nullptr);
// What the command line asks before the program waits for return: the usage for -h or --help
// and the version for --version (0), or a bad option named on standard error with the usage
// (-1); -2 when the run goes on.
int earlyCommandLine(int argc, char **argv);

// One key from standard input within 100 ms, or 0.
char getKeyBoard();
void printTopMenu();
// "Command '%c' not recognized..." for a key the current menu does not know.
void printNotRecognized(char key);

// Hands one key to the current menu. A menu takes its own keys; the keys every menu shares are
// handled here: 'T'/'t' back to the top menu, '?' reprints the current menu, line ends do
// nothing, any other key is not recognized. Sets *quit for the top menu's quit key.
void dispatchKey(Console_t *con, char key, bool *quit);

// Battery menu and supply menu: true when the menu took the key.
void printBattMenu();
bool battMenuKey(Station_t *station, char key);
void printChargerMenu();
bool supplyMenuKey(Station_t *station, char key);
