// The station as the console knows it, below the menus: its record, refreshing and showing the
// battery roster and the supply, the entries the operator types at prompts. Every refresh is handed
// on to the sinks of readings.h, in the same folder.
#pragma once

#include <string_view>

#include "readings.h"
#include "scpi.h"
#include "smart_battery.h"

struct AutoCharger_t;  // the automated charging's record, the automation's own

// The equipment and everything known about it, owned by the console for the whole run.
struct Station_t {
    SmartBattery_t sm_batts[BATT_SLOTS];  // the roster, indexed by bus address
    SCPIState_t scpi;                     // the supply's last snapshot
    AutoCharger_t *autocharger;           // kept beside the station by its owner
    int xfr_port;                         // supply port
    int batt_port;                        // battery port
    double nominal_voltage;               // hotel supply voltage
    double nominal_current;               // hotel supply current
};

// Battery roster: the list of live batteries, choosing one, refreshing and showing a slot.
// The live batteries' numbers, "01h 0Ah ", as many whole entries as fit in size bytes with the
// terminating NUL (BATT_LIST_LEN bytes hold every slot).
constexpr size_t BATT_LIST_LEN = BATT_SLOTS * 4 + 1;
void getBattNumsStr(char *str, size_t size, const SmartBattery_t *sm_batts);
void printBattsOnLine(SmartBattery_t *sm_batts);
int getBattNum(SmartBattery_t *sm_batts);
int updateBattInfo(int batt_port, int batt, SmartBattery_t *sm_batt);
// One pack's refresh in parts, for a refresh that reads them in an order of its own: each query
// stores into the slot and says whether it arrived whole; refreshBattDone, once per pack and
// refresh, says what was read (rest_read: whether its cells and temperatures were asked for),
// sets fresh and hands the readings of this refresh on to the sinks, the others marked not read.
bool refreshBattCells(int batt_port, int batt, SmartBattery_t *slot);
bool refreshBattSummary(int batt_port, int batt, SmartBattery_t *slot);
bool refreshBattTemps(int batt_port, int batt, SmartBattery_t *slot);
void refreshBattDone(SmartBattery_t *slot, BattReadings_t read, bool rest_read);
void printBattInfo(SmartBattery_t *sm_batt);
void printAllBattInfo(SmartBattery_t *sm_batt);
void enableAllBatts(SmartBattery_t *sm_batts);

// Supply status: refresh of the snapshot (which readings were made and arrived in *made, when
// given) and its display, where a reading not read in this refresh is marked "(not read)".
// printChargerInfo is true when the supply answered at least one query. With stop_when_silent
// (the alarm's status block) the first query that heard nothing ends the refresh, so that a
// silent supply does not hold the battery bus for every query's retries.
int updateChargerInfo(int xfr_port, SCPIState_t *scpi, SupplyReadings_t *made = nullptr,
                      bool stop_when_silent = false);
bool printChargerInfo(int xfr_port, SCPIState_t *scpi, SupplyReadings_t *made = nullptr,
                      bool stop_when_silent = false);

// Prints a prompt after discarding whatever was typed before it appeared (at the terminal and
// in the standard input stream), so a line typed ahead never becomes this entry's value.
void prompt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The prompt shown by the command running now: whether there is one, showing it again under
// what was printed over it, and forgetting it when the command ends.
bool promptOpen();
void promptShowAgain();
void promptClose();
// Discards what was typed and not read yet, without waiting.
void discardTypedAhead();
// Whether the standard input stream holds bytes already read from the descriptor (lines that
// arrived with an entry's): they are taken before waiting on the descriptor again.
bool stdinBuffered();

// Entries typed at prompts, read from the standard input stream. With fresh set, whatever
// earlier prompts left unread is dropped first, so it never becomes this entry; an entry that
// is not a number is dropped with the rest of what was typed. true when a number was read.
bool entryHex(unsigned *value, bool fresh = true);
// The magnitude of a hexadecimal entry scanned 64 bits wide, narrowed as entryHex narrows it;
// negative when its text began with '-'.
unsigned hexNarrow(unsigned long long magnitude, bool negative);
// A hexadecimal entry's text (an optional sign, an optional "0x", hex digits) as entryHex reads it;
// false when it holds no number.
bool readHexEntry(std::string_view text, unsigned *value);
bool entryInt(int *value, bool fresh = true);
bool entryDouble(double *value, bool fresh = true);
// After an entry of several numbers on one line: true, with the line end taken, when the line the
// last entry came from ends there (blanks aside, or nothing follows it); false when more follows.
// Only what the stream already holds is looked at: it never waits for input.
bool entryLineEnded();
// Discards, without waiting, what is already waiting on standard input.
void flushStdin();
