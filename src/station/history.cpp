// The pack history in SQLite: the file's layout and its migrations, the statistics gathered per
// pack while it takes part in a procedure, and the row written with its outcome.
#include "history.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <iterator>

#include "clock.h"
#include "error.h"
#include "sink.h"
#include "util.h"

namespace {

// Each step brings a file from the version of its index to the next one. A new layout is a new
// step at the end; a step once released is never changed.
constexpr const char *kMigrations[] = {
    // 0 -> 1: the charges.
    "CREATE TABLE charges ("
    " id INTEGER PRIMARY KEY,"
    " station TEXT NOT NULL,"
    " pack TEXT NOT NULL,"
    " procedure TEXT NOT NULL,"
    " profile TEXT,"
    " started TEXT,"
    " ended TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " stage INTEGER,"
    " error TEXT,"
    " energy_wh REAL,"
    " max_cell_v REAL,"
    " min_cell_v REAL,"
    " max_spread_v REAL,"
    " max_temp_c REAL,"
    " max_current_a REAL,"
    " readings INTEGER NOT NULL DEFAULT 0);",
    // 1 -> 2: the lowest cell as the pack began, which tells a full charge from a top-up, and
    // the index of a pack's rows in time.
    "ALTER TABLE charges ADD COLUMN start_min_cell_v REAL;"
    "CREATE INDEX charges_pack ON charges (station, pack, ended);",
    // 2 -> 3: the supply's model, and the charge's length on the monotonic clock, which a step
    // of the wall clock does not change. A pack's rows are in the order they were written by
    // their id (the write sequence), which the second index keeps, whatever the wall clock said.
    "ALTER TABLE charges ADD COLUMN supply_model TEXT;"
    "ALTER TABLE charges ADD COLUMN duration_s REAL;"
    "CREATE INDEX charges_pack_written ON charges (station, pack);",
};
static_assert(std::size(kMigrations) == HISTORY_SCHEMA_VERSION);

constexpr const char *kInsert =
    "INSERT INTO charges (station, pack, procedure, profile, started, ended, outcome, stage, "
    "error, energy_wh, max_cell_v, min_cell_v, max_spread_v, max_temp_c, max_current_a, "
    "readings, start_min_cell_v, supply_model, duration_s) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The pack's count of charges, its latest and best full charge, and its latest charge's spread.
constexpr const char *kSummary =
    "SELECT"
    " (SELECT count(*) FROM charges WHERE station = ?1 AND pack = ?2 AND procedure = 'charge'),"
    " (SELECT energy_wh FROM charges WHERE station = ?1 AND pack = ?2 AND procedure = 'charge'"
    "  AND outcome = 'vtrip' AND energy_wh IS NOT NULL AND start_min_cell_v <= ?3"
    "  ORDER BY id DESC LIMIT 1),"
    " (SELECT max(energy_wh) FROM charges WHERE station = ?1 AND pack = ?2"
    "  AND procedure = 'charge' AND outcome = 'vtrip' AND start_min_cell_v <= ?3),"
    " (SELECT max_spread_v FROM charges WHERE station = ?1 AND pack = ?2"
    "  AND procedure = 'charge' AND max_spread_v IS NOT NULL ORDER BY id DESC LIMIT 1)";

// The pack's charges, the latest first: its full charges' energies and its recent ends.
constexpr const char *kRecent =
    "SELECT outcome, error, energy_wh, start_min_cell_v FROM charges WHERE station = ?1 AND "
    "pack = ?2 AND procedure = 'charge' ORDER BY id DESC";
// Ends that tell nothing against the pack: it charged to its limit, or the operator or the
// program stopped it, or took it by hand.
constexpr const char *kNotFaults[] = {"vtrip", "vmin", "stopped", "by_hand", "none"};

// A wait for another writer of the file (a second station, a person's query holding a write),
// through the clock seam, bounded so that the station is never held up for long.
constexpr int kBusyStepMs = 20;
constexpr int kBusySteps = 25;
// Rows kept while the file cannot be written, at most; past it the oldest is lost.
constexpr size_t kMostKept = 4096;
// The rows kept are tried again at most this often by the alarms.
constexpr long long kKeptRetryMs = 20000;

// What a pack's readings showed since it joined the procedure.
struct PackStats_t {
    bool begun = false;
    long started = 0;
    long long started_mono_ms = 0;
    long readings = 0;  // fresh ones; every statistic below is of those only
    double start_min_cell = 0;
    double max_cell = 0, min_cell = 0, max_spread = 0, max_temp = 0, max_current = 0;
};

// A row not written yet: the outcome, the pack's statistics, and the length of its part.
struct KeptRow_t {
    PackOutcome_t end;
    PackStats_t stats;
    double duration_s = -1;  // negative: the pack never began
    bool late = false;       // its first try failed: told when it is written
};

struct History_t {
    std::string path;  // empty: no history kept
    std::string station;
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *summary = nullptr;
    sqlite3_stmt *recent = nullptr;
    std::deque<KeptRow_t> kept;  // in the order of their outcomes
    long lost = 0;               // rows given up: past the bound of those kept
    long long kept_tried_ms = -kKeptRetryMs;
    bool reported = false;  // the failure was told; told again only after it worked once more
    PackStats_t packs[BATT_SLOTS];
};
History_t history;

int busyWait(void *, int count) {
    if (count >= kBusySteps) {
        return 0;
    }
    clockSleepMs(kBusyStepMs);
    return 1;
}

std::string isoTime(long seconds) {
    const time_t t = seconds;
    tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string stationName(const std::string &prefix) {
    if (!prefix.empty()) {
        return prefix.substr(prefix.rfind('/') + 1);
    }
    return hostName();
}

bool exec(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int userVersion(sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        version = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return version;
}

// Brings the file to the present layout, all steps in one transaction; empty when it is there,
// otherwise why not.
std::string migrate(sqlite3 *db) {
    if (!exec(db, "BEGIN IMMEDIATE")) {
        return sqlite3_errmsg(db);
    }
    // Read again inside the transaction: another station may have migrated it meanwhile.
    const int version = userVersion(db);
    std::string why;
    if (version < 0 || version > HISTORY_SCHEMA_VERSION) {
        why = "its layout (version " + std::to_string(version) + ") is not this program's";
    }
    for (int v = version; why.empty() && v < HISTORY_SCHEMA_VERSION; ++v) {
        if (!exec(db, kMigrations[v])) {
            why = sqlite3_errmsg(db);
        }
    }
    const std::string set = "PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA_VERSION);
    if (why.empty() && version < HISTORY_SCHEMA_VERSION && !exec(db, set.c_str())) {
        why = sqlite3_errmsg(db);
    }
    if (why.empty() && !exec(db, "COMMIT")) {
        why = sqlite3_errmsg(db);
    }
    if (!why.empty()) {
        exec(db, "ROLLBACK");
    }
    return why;
}

void release() {
    sqlite3_finalize(history.insert);
    sqlite3_finalize(history.summary);
    sqlite3_finalize(history.recent);
    history.recent = nullptr;
    sqlite3_close(history.db);
    history.insert = nullptr;
    history.summary = nullptr;
    history.db = nullptr;
}

// Opens the file; empty when open, otherwise why not.
std::string connect() {
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(history.path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return why;
    }
    history.db = db;
    sqlite3_busy_handler(db, busyWait, nullptr);
    std::string why;
    const int version = userVersion(db);
    if (version < 0) {
        why = sqlite3_errmsg(db);
    } else if (version > HISTORY_SCHEMA_VERSION) {
        // Left as it is: a newer program's rows are not written into a layout not understood.
        why = "its layout (version " + std::to_string(version) + ") is newer than this program's";
    } else if (sqlite3_db_readonly(db, "main") == 1) {
        why = "the file is read-only";
    }
    // Readers (the report, a person's query) never block the station's writes in WAL; every
    // committed row is on the disk before the write returns, so a power cut keeps it.
    if (why.empty() &&
        (!exec(db, "PRAGMA journal_mode = WAL") || !exec(db, "PRAGMA synchronous = FULL"))) {
        why = sqlite3_errmsg(db);
    }
    // Brought up to date only when it is behind: a file of this layout takes no write lock here.
    if (why.empty() && version < HISTORY_SCHEMA_VERSION) {
        why = migrate(db);
    }
    if (why.empty() && (sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT,
                                           &history.insert, nullptr) != SQLITE_OK ||
                        sqlite3_prepare_v3(db, kSummary, -1, SQLITE_PREPARE_PERSISTENT,
                                           &history.summary, nullptr) != SQLITE_OK ||
                        sqlite3_prepare_v3(db, kRecent, -1, SQLITE_PREPARE_PERSISTENT,
                                           &history.recent, nullptr) != SQLITE_OK)) {
        why = sqlite3_errmsg(db);
    }
    if (!why.empty()) {
        release();
    }
    return why;
}

// The file could not be written: the first failure since it last worked is told, with why.
void fail(const std::string &why) {
    if (!history.reported) {
        history.reported = true;
        REPORT(
            "err: cannot write pack history '%s': %s; its rows are kept and written when it can "
            "be\n",
            history.path.c_str(), why.c_str());
    }
}

void bindText(sqlite3_stmt *stmt, int index, const std::string &text) {
    if (text.empty()) {
        sqlite3_bind_null(stmt, index);
    } else {
        sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
}

void bindReal(sqlite3_stmt *stmt, int index, bool known, double value) {
    if (known && std::isfinite(value)) {
        sqlite3_bind_double(stmt, index, value);
    } else {
        sqlite3_bind_null(stmt, index);
    }
}

// One row, autocommitted: its own transaction. Empty when written, otherwise why not.
std::string insert(const KeptRow_t &row) {
    const PackOutcome_t &end = row.end;
    const PackStats_t &s = row.stats;
    sqlite3_stmt *stmt = history.insert;
    char pack[8];
    std::snprintf(pack, sizeof pack, "%02X", end.pack & 0xff);
    const bool read = s.readings > 0;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    bindText(stmt, 1, history.station);
    bindText(stmt, 2, pack);
    bindText(stmt, 3, end.procedure);
    bindText(stmt, 4, end.profile);
    bindText(stmt, 5, s.begun ? isoTime(s.started) : std::string());
    bindText(stmt, 6, isoTime(end.ended));
    bindText(stmt, 7, end.outcome);
    if (end.stage >= 0) {
        sqlite3_bind_int(stmt, 8, end.stage);
    }
    bindText(stmt, 9, end.error);
    bindReal(stmt, 10, end.energy_known, end.energy_wh);
    bindReal(stmt, 11, read, s.max_cell);
    bindReal(stmt, 12, read, s.min_cell);
    bindReal(stmt, 13, read, s.max_spread);
    bindReal(stmt, 14, read, s.max_temp);
    bindReal(stmt, 15, read, s.max_current);
    sqlite3_bind_int64(stmt, 16, s.readings);
    bindReal(stmt, 17, read, s.start_min_cell);
    bindText(stmt, 18, end.supply_model.empty() ? std::string("xfr") : end.supply_model);
    bindReal(stmt, 19, row.duration_s >= 0, row.duration_s);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errstr(rc));
}

// Writes the rows kept, oldest first, each in its own transaction, until one fails; the packs of
// those written are added to *written. A file that could not be opened is tried again first:
// the disk may be back.
void writeKept(std::vector<int> *written) {
    if (history.path.empty() || history.kept.empty()) {
        return;
    }
    std::string why = history.db == nullptr ? connect() : std::string();
    long late = 0;
    while (why.empty() && !history.kept.empty()) {
        why = insert(history.kept.front());
        if (!why.empty()) {
            break;
        }
        late += history.kept.front().late ? 1 : 0;
        if (written != nullptr) {
            written->push_back(history.kept.front().end.pack);
        }
        history.kept.pop_front();
    }
    if (late > 0) {
        REPORT("pack history '%s' is written again: %ld row%s written late\n", history.path.c_str(),
               late, late == 1 ? " was" : "s were");
    }
    if (!why.empty()) {
        for (KeptRow_t &row : history.kept) {
            row.late = true;
        }
        fail(why);
    } else {
        history.reported = false;
    }
}

}  // namespace

bool historyOpen(const std::string &path, const std::string &prefix) {
    historyClose();
    history.path = path;
    history.station = stationName(prefix);
    if (path.empty()) {
        return true;
    }
    const std::string why = connect();
    if (!why.empty()) {
        history.reported = true;
        REPORT(
            "err: cannot open pack history '%s': %s; the run goes on, its rows are kept until it "
            "can be written\n",
            path.c_str(), why.c_str());
        return false;
    }
    return true;
}

long historyClose() {
    writeKept(nullptr);
    const long lost = history.lost + static_cast<long>(history.kept.size());
    if (lost > 0) {
        REPORT("pack history '%s': %ld row%s lost\n", history.path.c_str(), lost,
               lost == 1 ? " was" : "s were");
    }
    release();
    history.path.clear();
    history.kept.clear();
    history.kept_tried_ms = -kKeptRetryMs;
    history.lost = 0;
    history.reported = false;
    for (PackStats_t &s : history.packs) {
        s = PackStats_t{};
    }
    return lost;
}

bool historyKept() {
    return !history.path.empty();
}

void historyBegin(const SmartBattery_t &slot) {
    PackStats_t &s = history.packs[slot.address & 0xff];
    s = PackStats_t{};
    s.begun = true;
    s.started = clockNow();
    s.started_mono_ms = clockMonoMs();
    if (slot.fresh) {
        historyBattery(slot, BattReadings_t{true, true, true});
    }
}

void historyBattery(const SmartBattery_t &slot, BattReadings_t readings) {
    PackStats_t &s = history.packs[slot.address & 0xff];
    if (!s.begun || !readings.summary || !readings.cells || !readings.temps) {
        return;
    }
    const BattSummary_t &sum = slot.summary;
    const double spread = sum.max_volt - sum.min_volt;
    const double current = std::fabs(sum.pack_I);
    if (s.readings++ == 0) {
        s.start_min_cell = sum.min_volt;
        s.max_cell = sum.max_volt;
        s.min_cell = sum.min_volt;
        s.max_spread = spread;
        s.max_temp = sum.max_temp;
        s.max_current = current;
    }
    s.max_cell = std::max(s.max_cell, sum.max_volt);
    s.min_cell = std::min(s.min_cell, sum.min_volt);
    s.max_spread = std::max(s.max_spread, spread);
    s.max_temp = std::max(s.max_temp, sum.max_temp);
    s.max_current = std::max(s.max_current, current);
}

bool historyWrite(const PackOutcome_t &end, std::vector<int> *written) {
    PackStats_t &stats = history.packs[end.pack & 0xff];
    KeptRow_t row;
    row.end = end;
    row.stats = stats;
    if (stats.begun) {
        row.duration_s = static_cast<double>(clockMonoMs() - stats.started_mono_ms) / 1000.0;
    }
    stats = PackStats_t{};
    if (history.path.empty()) {
        return false;
    }
    if (history.kept.size() >= kMostKept) {
        history.kept.pop_front();
        history.lost++;
    }
    history.kept.push_back(row);
    std::vector<int> packs;
    writeKept(&packs);
    if (written != nullptr) {
        written->insert(written->end(), packs.begin(), packs.end());
    }
    return history.kept.empty();  // kept in order: the new row is the last to go
}

std::vector<int> historyWriteKept() {
    // An alarm passes here as it begins and as it ends: one try of the held file per alarm.
    std::vector<int> packs;
    const long long now = clockMonoMs();
    if (now - history.kept_tried_ms >= kKeptRetryMs) {
        history.kept_tried_ms = now;
        writeKept(&packs);
    }
    return packs;
}

namespace {

// The least-squares slope of values against 0, 1, 2, ...
double slope(const std::vector<double> &values) {
    const double n = static_cast<double>(values.size());
    const double mean_x = (n - 1) / 2;
    double mean_y = 0;
    for (double v : values) {
        mean_y += v / n;
    }
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < values.size(); i++) {
        sxy += (static_cast<double>(i) - mean_x) * (values[i] - mean_y);
        sxx += (static_cast<double>(i) - mean_x) * (static_cast<double>(i) - mean_x);
    }
    return sxx > 0 ? sxy / sxx : 0;
}

std::string columnText(sqlite3_stmt *stmt, int column) {
    const unsigned char *text = sqlite3_column_text(stmt, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

// The pack's trend and its recent faults, from its latest charges: why it is flagged for them,
// in the report's words, added to *why.
void judgeRecent(const std::string &pack, const PackHistory_t &h, std::vector<std::string> *why) {
    sqlite3_stmt *stmt = history.recent;
    sqlite3_reset(stmt);
    bindText(stmt, 1, history.station);
    bindText(stmt, 2, pack);
    std::vector<double> full;  // the latest first
    std::vector<std::string> faults;
    int recent = 0;
    while ((full.size() < static_cast<size_t>(HISTORY_TREND_CHARGES) ||
            recent < HISTORY_FAULT_WINDOW) &&
           sqlite3_step(stmt) == SQLITE_ROW) {
        const std::string outcome = columnText(stmt, 0);
        if (recent < HISTORY_FAULT_WINDOW) {
            recent++;
            if (std::none_of(std::begin(kNotFaults), std::end(kNotFaults),
                             [&](const char *word) { return outcome == word; })) {
                const std::string error = columnText(stmt, 1);
                faults.push_back(outcome == "error" && !error.empty() ? error : outcome);
            }
        }
        if (outcome == "vtrip" && sqlite3_column_type(stmt, 2) != SQLITE_NULL &&
            sqlite3_column_type(stmt, 3) != SQLITE_NULL &&
            sqlite3_column_double(stmt, 3) <= HISTORY_LOW_START_V &&
            full.size() < static_cast<size_t>(HISTORY_TREND_CHARGES)) {
            full.push_back(sqlite3_column_double(stmt, 2));
        }
    }
    sqlite3_reset(stmt);
    std::reverse(full.begin(), full.end());
    int falls = 0;
    for (size_t i = 1; i < full.size(); i++) {
        falls += full[i] < full[i - 1] ? 1 : 0;
    }
    const double change = h.best_wh > 0 ? (h.last_wh - h.best_wh) / h.best_wh : 0;
    char text[160];
    // Steadily: most of its steps down, and already half the fall that flags by itself.
    if (h.has_energy && h.best_wh > 0 && full.size() >= static_cast<size_t>(HISTORY_TREND_LEAST) &&
        change <= -HISTORY_FLAG_DROP / 2 && falls * 2 > static_cast<int>(full.size()) - 1) {
        const double per_charge = slope(full) / h.best_wh;
        if (per_charge < -HISTORY_FLAG_TREND) {
            std::snprintf(text, sizeof text,
                          "energy falling %.1f%% of best per charge over its last %zu full "
                          "charges",
                          -per_charge * 100, full.size());
            why->push_back(text);
        }
    }
    if (static_cast<int>(faults.size()) >= HISTORY_FAULT_CHARGES) {
        std::string names;
        for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
            if (names.find(*it) == std::string::npos) {
                names += (names.empty() ? "" : ", ") + *it;
            }
        }
        std::snprintf(text, sizeof text, "%zu of its last %d charges ended in faults (",
                      faults.size(), recent);
        why->push_back(text + names + ")");
    }
}

}  // namespace

bool historyPackSummary(int address, PackHistory_t *out) {
    sqlite3_stmt *stmt = history.summary;
    if (stmt == nullptr) {
        return false;
    }
    char pack[8];
    std::snprintf(pack, sizeof pack, "%02X", address & 0xff);
    sqlite3_reset(stmt);
    bindText(stmt, 1, history.station);
    bindText(stmt, 2, pack);
    sqlite3_bind_double(stmt, 3, HISTORY_LOW_START_V);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        sqlite3_reset(stmt);
        return false;
    }
    PackHistory_t h;
    h.charges = sqlite3_column_int64(stmt, 0);
    h.has_energy = sqlite3_column_type(stmt, 1) != SQLITE_NULL;
    h.last_wh = sqlite3_column_double(stmt, 1);
    h.best_wh = sqlite3_column_double(stmt, 2);
    const bool has_spread = sqlite3_column_type(stmt, 3) != SQLITE_NULL;
    const double spread = sqlite3_column_double(stmt, 3);
    sqlite3_reset(stmt);
    std::vector<std::string> why;
    char text[64];
    if (h.has_energy && h.best_wh > 0 && h.last_wh < h.best_wh * (1 - HISTORY_FLAG_DROP)) {
        std::snprintf(text, sizeof text, "energy %.1f%% below best",
                      (h.best_wh - h.last_wh) / h.best_wh * 100);
        why.push_back(text);
    }
    judgeRecent(pack, h, &why);
    if (has_spread && spread > HISTORY_FLAG_SPREAD_V) {
        std::snprintf(text, sizeof text, "spread %.3f V", spread);
        why.push_back(text);
    }
    for (const std::string &reason : why) {
        h.why += (h.why.empty() ? "" : "; ") + reason;
    }
    h.flagged = !why.empty();
    *out = h;
    return true;
}

long historyRowsKept() {
    return static_cast<long>(history.kept.size());
}

long historyRowsLost() {
    return history.lost;
}

namespace {

// The histories of the packs whose rows were written, as the other sinks get them.
void addChanges(const std::vector<int> &written, PackHistoryChanges_t *changes) {
    for (int pack : written) {
        PackHistory_t summary;
        if (historyPackSummary(pack, &summary)) {
            changes->push_back({pack, summary});
        }
    }
}

// Every alarm passes here: rows the file could not take are tried again.
void writeKeptRows(const ProcedureReading_t &, PackHistoryChanges_t *changes) {
    if (historyRowsKept() > 0) {
        addChanges(historyWriteKept(), changes);
    }
}

void writeOutcome(const PackOutcome_t &outcome, PackHistoryChanges_t *changes) {
    std::vector<int> written;
    (void)historyWrite(outcome, &written);  // a row not written now is kept, and told
    addChanges(written, changes);
}

}  // namespace

const ReadingsSink_t HISTORY_SINK = {
    .battery = historyBattery,
    .procedure = writeKeptRows,
    .pack_begin = historyBegin,
    .pack_outcome = writeOutcome,
    .close = [] { (void)historyClose(); },  // it tells the rows lost itself
};
