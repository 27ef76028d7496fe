// Operator console: start-up, the main loop, the top menu, the battery and supply menus, and the
// dispatch of keys to the current menu.
#pragma once

#include <string>
#include <vector>

#include "charger.h"
#include "profile.h"
#include "readings.h"

enum MENU_t : int {
    MENU_TOP = 0,
    MENU_BATT = 1,
    MENU_CHARGER = 2,
    MENU_AUTO = 3,
    MENU_NUM = 4,
};

// A device name on the command line is shorter than this.
constexpr int DEVNAME_LEN = 128;

// Time between two alarm steps.
constexpr long long ALARM_PERIOD_MS = AUTO_ALARM_PERIOD_MS;

// What the command line asks of the run.
struct RunOptions_t {
    std::string cdev = "tcp:localhost:3002";  // -cdev: the supply's port
    std::string bdev = "/dev/ser10";          // -bdev: the battery bus's port
    int debug = 0;                            // -debug: the trace level
    AutoProcedure_t batch = AUTO_PROC_NONE;   // -batch: the procedure of a headless run
    std::vector<int> packs;                   // -packs: its packs; empty: every pack found
    double max_hours = 0.0;                   // -max-hours: its time limit; 0: none
    PublisherOptions_t publisher;             // -mqtt and its companions
    std::string profile;                      // -profile: the charge profile; empty: built-in
    std::string profiles_file = PROFILE_DEFAULT_FILE;  // -profiles: where the profiles are
    bool check = false;      // -check: print the settings the run would use, and end
    bool safe_stop = false;  // -safe-stop: leave the station safe and end
    std::string history = "history.sqlite";        // -history: the pack history's file; empty: none
    BattReplyMode_t bus_reply = BATT_REPLY_FIXED;  // -bus-reply: how a pack's reply is waited for
    std::string supply = scpiModelName(0);         // -supply: the supply's model
    int supply_address = 6;  // -supply-address: its address on an addressed line
    bool supply_address_given = false;
};

// What became of the command line.
enum CommandLine_t : int {
    CMDLINE_RUN = 0,   // read: the run goes on
    CMDLINE_ANSWERED,  // help or the version printed: the program ends with 0
    CMDLINE_REFUSED,   // what was wrong and the usage printed on standard error: it ends with -1
};

// How a headless run ended, its exit status. A start-up failure is -1 (255), as without -batch.
enum BatchExit_t : int {
    BATCH_DONE = 0,          // every pack of the procedure ended normally (vtrip, vmin)
    BATCH_PACK_FAULT = 1,    // a pack was taken off for an error, or did not keep its command
    BATCH_LINK_LOST = 2,     // a pack's readings, the battery link or the supply link were lost
    BATCH_SIGNAL = 3,        // stopped safely by SIGINT, SIGTERM or SIGHUP
    BATCH_TIME_LIMIT = 4,    // stopped safely at the -max-hours limit
    BATCH_SUPPLY_FAULT = 5,  // the supply was at fault (its output, protection, set points or
                             // current), or fed a load the station does not read
    BATCH_RECORDS_LOST = 6,  // every pack ended normally, but records could not be written
    BATCH_NOT_BEGUN = -1,    // start-up failed (255): the packs named are not on line, or none is
};

// The console's own record: the station it drives and the menu the operator is in.
struct Console_t {
    Station_t station;
    AutoCharger_t autocharger;  // the station's automated charging
    int menu;                   // MENU_t
};

// The whole program: start-up, the loop, shutdown. The result is main's.
int consoleMain(int argc, char **argv);

// Reads the command line once into *run (reset first). Prints the help or the version, or what
// was wrong with the usage; touches nothing else.
CommandLine_t commandLineRead(int argc, char **argv, RunOptions_t *run);

// Waits until due_ms on the monotonic clock, a stop, or input on input_fd (-1: none), and sooner
// to reopen a lost port at its time (it is reopened then). 1 when input is waiting, else as
// clockWaitInput.
int waitUntilDue(int input_fd, long long due_ms);

// A headless run of the procedure asked for, on the station just started: no terminal, no keys;
// one status line per alarm and the events on standard output (the console's own text goes to
// "console_<seconds>.log" beside the telemetry record), then the outcome. Returns the exit status.
// A supply whose protection could not be set at start-up (supply_protected false): the procedure
// does not begin.
int batchRun(Station_t *station, const RunOptions_t &run, bool supply_protected = true);

// Opens one of the station's ports (9600 8N1 on a serial device) or its transmit log; false after
// the report of what failed. The log's opening is told to the operator.
bool openStationPort(const char *name, int *port);
bool openTransmitLog(int port, const char *prefix);

// charger -safe-stop: opens each port on its own, puts the supply at its safe point and turns
// every pack found off, saying what it did; returns the AutoSafeFailure_t bits of what it could
// not do (0: all done), the exit status.
int safeStopRun(Station_t *station, const char *cdevname, const char *bdevname);

// The console's loop: until the quit key or a stop, and then until the work in flight has ended
// (loop.cpp).
void runLoop(Console_t *con);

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
