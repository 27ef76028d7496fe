// The pack history: one row per pack per procedure in an SQLite file that every run adds to, so
// that a pack's charges can be compared across months (scripts/pack-history). A pack's
// statistics are gathered here from its readings between the moment it joins a procedure and
// the row written with its outcome. Writing never holds up the station: a file that cannot be
// opened or written (another program holds it locked, the disk is full) is reported once, its
// rows are kept and written at a later alarm or at the end, and the procedure goes on.
#pragma once

#include <string>
#include <vector>

#include "reading_texts.h"

// The file's layout (PRAGMA user_version); older files are brought to it when opened.
constexpr int HISTORY_SCHEMA_VERSION = 3;

// The thresholds of a pack's flag, shared with the report's defaults: its latest energy per full
// charge (a charge to vtrip from a low start) more than this share below its best; its full
// charges falling steadily (over its last HISTORY_TREND_CHARGES, at least HISTORY_TREND_LEAST,
// most steps down, the fitted line more than HISTORY_FLAG_TREND of the best per charge, and the
// latest half of HISTORY_FLAG_DROP below the best); HISTORY_FAULT_CHARGES of its last
// HISTORY_FAULT_WINDOW charges ended in faults; or its latest largest cell spread above this
// many volts. A start is low when its lowest cell is at most HISTORY_LOW_START_V.
constexpr double HISTORY_FLAG_DROP = 0.20;
constexpr double HISTORY_FLAG_TREND = 0.005;
constexpr int HISTORY_TREND_CHARGES = 6;
constexpr int HISTORY_TREND_LEAST = 4;
constexpr int HISTORY_FAULT_CHARGES = 2;
constexpr int HISTORY_FAULT_WINDOW = 3;
constexpr double HISTORY_FLAG_SPREAD_V = 0.15;
constexpr double HISTORY_LOW_START_V = 3.60;

// Opens (creating or migrating) the history at path for a station named after the MQTT prefix's
// last part, or the host name when prefix is empty; an empty path keeps no history. false after
// the report when it cannot be opened: the run goes on, and its rows are kept until it can.
bool historyOpen(const std::string &path, const std::string &prefix);
// Writes the rows kept, if it can, and closes the file; the rows still unwritten are lost, told
// with their number, which it returns.
long historyClose();
// Whether a history is kept at all (a file was named).
bool historyKept();

// A pack joins a procedure: its statistics start from its latest refresh when that was fresh,
// its started time is now.
void historyBegin(const SmartBattery_t &slot);
// A battery refresh; only fresh readings count, and only for a pack that has begun.
void historyBattery(const SmartBattery_t &slot, BattReadings_t readings);
// Takes the pack's row with its statistics and the time since it began on the monotonic clock,
// and writes it after the rows kept before it, each in a transaction of its own; true when it
// was written now, false when it is kept for later. The packs whose rows were written (the kept
// ones too) are added to *written. A pack that never began has no started time or statistics.
bool historyWrite(const PackOutcome_t &end, std::vector<int> *written = nullptr);
// Writes the rows kept, when there are any and the file takes them now (a later alarm); the
// packs whose rows were written, in order. Told once when rows are written late.
std::vector<int> historyWriteKept();
// The pack's history as published; false when there is no file or it cannot be read.
bool historyPackSummary(int address, PackHistory_t *out);

// Rows kept, not written yet; rows given up (more were kept than the bound).
long historyRowsKept();
long historyRowsLost();
