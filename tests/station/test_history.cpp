// The pack history against a file in a temporary folder: rows read back as a person's query
// reads them, runs adding to one file, older layouts migrated, and a file that cannot be written
// told once while the rows are counted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "fixtures.h"
#include "history.h"
#include "sqlite_rows.h"

namespace {

class HistoryTest : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = tmp_.path();
        path_ = tmp_.file("history.sqlite");
        clockUseVirtual(1765000000L, nullptr, nullptr);  // 2025-12-06T05:46:40Z
    }
    void TearDown() override {
        historyClose();
        clockUseReal();
    }

    std::vector<std::vector<std::string>> query(const std::string &sql) const {
        return sqliteRows(path_, sql);
    }
    void exec(const std::string &sql) const {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    TempDir tmp_;
    std::string dir_, path_;
};

// How many times needle is in text.
int timesIn(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

// A pack's refresh: fresh unless told otherwise.
struct Reading {
    double capacity, min_v, max_v, temp, current;
    bool fresh = true;
};

SmartBattery_t slotWith(int address, const Reading &r) {
    SmartBattery_t slot{};
    slot.address = address;
    slot.batt_alive = 1;
    slot.fresh = r.fresh;
    slot.summary.capacity = r.capacity;
    slot.summary.min_volt = r.min_v;
    slot.summary.max_volt = r.max_v;
    slot.summary.max_temp = r.temp;
    slot.summary.pack_I = r.current;
    return slot;
}

// What the procedure knows of the energy of the pack last run, as its outcome line gives it: the
// counter read fresh as the pack began and again later. Taken by the next outcome.
bool run_energy_known = false;
double run_energy_wh = 0.0;

void takeRunEnergy(PackOutcome_t *end) {
    end->energy_known = run_energy_known;
    end->energy_wh = run_energy_wh;
    run_energy_known = false;
}

// One pack through a procedure: it begins on its first reading, the others follow an alarm apart.
void runPack(int address, const std::vector<Reading> &readings) {
    run_energy_known = false;
    for (size_t i = 0; i < readings.size(); i++) {
        if (i > 0 && readings[i].fresh && readings[0].fresh) {
            run_energy_known = true;
            run_energy_wh = readings[i].capacity - readings[0].capacity;
        }
        const SmartBattery_t slot = slotWith(address, readings[i]);
        if (i == 0) {
            historyBegin(slot);
        } else {
            const bool f = readings[i].fresh;
            historyBattery(slot, BattReadings_t{true, f, true});
        }
        clockSleepMs(30000);
    }
}

PackOutcome_t outcome(int pack, const char *procedure, const char *word, int stage = -1,
                      const char *error = "", const char *profile = "", const char *model = "") {
    PackOutcome_t o;
    o.pack = pack;
    o.profile = profile;
    o.supply_model = model;
    o.procedure = procedure;
    o.outcome = word;
    o.stage = stage;
    o.error = error;
    o.ended = clockNow();
    takeRunEnergy(&o);
    return o;
}

constexpr const char *kColumns =
    "SELECT station, pack, procedure, profile, started, ended, outcome, stage, error, "
    "round(energy_wh, 3), max_cell_v, min_cell_v, round(max_spread_v, 3), "
    "max_temp_c, max_current_a, readings, start_min_cell_v, supply_model, duration_s FROM charges "
    "ORDER BY id";

// Each kind of end read back as written. Readings that were not fresh count for nothing: their
// wild values would otherwise be the extremes. A pack that never began (never on line) has no
// start and no statistics, and still has its row.
TEST_F(HistoryTest, OutcomesWrittenAndReadBack) {
    ASSERT_TRUE(historyOpen(path_, "site/bay-3"));
    const struct {
        int pack;
        std::vector<Reading> readings;
        PackOutcome_t end;
        std::vector<std::string> row;
    } cases[] = {
        {0x0A,
         {{100.0, 3.50, 3.55, 20.5, -5.0},
          {999.0, 0.10, 9.99, 99.0, -99.0, false},
          {150.0, 3.80, 3.90, 24.0, -4.0},
          {210.5, 4.05, 4.20, 23.0, -2.0}},
         outcome(0x0A, "charge", "vtrip", 2, "", "standard"),
         {"bay-3", "0A", "charge", "standard", "2025-12-06T05:46:40Z", "2025-12-06T05:48:40Z",
          "vtrip", "2", "NULL", "110.5", "4.2", "3.5", "0.15", "24.0", "5.0", "3", "3.5", "xfr",
          "120.0"}},
        {0x01,
         {{50.0, 3.60, 3.62, 30.0, -5.0}, {60.0, 3.70, 3.71, 61.5, -5.0}},
         outcome(0x01, "charge", "error", 1, "Over Temp", "cold store", "scpi"),
         {"bay-3", "01", "charge", "cold store", "2025-12-06T05:48:40Z", "2025-12-06T05:49:40Z",
          "error", "1", "Over Temp", "10.0", "3.71", "3.6", "0.02", "61.5", "5.0", "2", "3.6",
          "scpi", "60.0"}},
        {0xFF,
         {},
         outcome(0xFF, "charge", "never_on_line"),
         {"bay-3", "FF", "charge", "NULL", "NULL", "2025-12-06T05:49:40Z", "never_on_line", "NULL",
          "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "0", "NULL", "xfr", "NULL"}},
        // Not read as it began: its energy is not known, as on its outcome line, however its later
        // readings went.
        {0x02,
         {{80.0, 3.90, 3.98, 22.0, 1.5, false}, {75.0, 3.30, 3.40, 21.0, 5.0}},
         outcome(0x02, "discharge", "vmin"),
         {"bay-3", "02", "discharge", "NULL", "2025-12-06T05:49:40Z", "2025-12-06T05:50:40Z",
          "vmin", "NULL", "NULL", "NULL", "3.4", "3.3", "0.1", "21.0", "5.0", "1", "3.3", "xfr",
          "60.0"}},
    };
    for (const auto &c : cases) {
        runPack(c.pack, c.readings);
        PackOutcome_t end = c.end;
        end.ended = clockNow();
        takeRunEnergy(&end);
        EXPECT_TRUE(historyWrite(end));
    }
    const auto rows = query(kColumns);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i], cases[i].row) << "row " << i;
    }
    // A written pack's statistics are spent: its next row without a begin has none.
    EXPECT_TRUE(historyWrite(outcome(0x0A, "charge", "stopped")));
    EXPECT_EQ(query("SELECT started, readings FROM charges WHERE id = 5"),
              (std::vector<std::vector<std::string>>{{"NULL", "0"}}));
}

// A second run opens the same file and adds to it; the layout is recorded and the journal is the
// write-ahead log, so the report can read while the station writes.
TEST_F(HistoryTest, SecondRunAddsToTheFirst) {
    for (int run = 0; run < 2; run++) {
        ASSERT_TRUE(historyOpen(path_, ""));
        for (int pack : {1, 2}) {
            runPack(pack, {{10.0 * run, 3.5, 3.6, 20, 5}, {10.0 * run + 90, 4.1, 4.2, 25, 5}});
            EXPECT_TRUE(historyWrite(outcome(pack, "charge", "vtrip", 2)));
        }
        historyClose();
    }
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const auto rows = query("SELECT station, pack, energy_wh FROM charges ORDER BY id");
    const std::vector<std::vector<std::string>> expected = {
        {host, "01", "90.0"}, {host, "02", "90.0"}, {host, "01", "90.0"}, {host, "02", "90.0"}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(query("PRAGMA user_version")[0][0], std::to_string(HISTORY_SCHEMA_VERSION));
    EXPECT_EQ(query("PRAGMA journal_mode")[0][0], "wal");
    EXPECT_EQ(query("PRAGMA integrity_check")[0][0], "ok");
}

// A file of the first layout keeps its rows and gains what came after; a file of a layout newer
// than the program is left as it is, and its rows are counted lost rather than written into a
// layout not understood.
TEST_F(HistoryTest, OlderLayoutMigratedNewerRefused) {
    exec(
        "CREATE TABLE charges (id INTEGER PRIMARY KEY, station TEXT NOT NULL, pack TEXT NOT NULL,"
        " procedure TEXT NOT NULL, profile TEXT, started TEXT, ended TEXT NOT NULL,"
        " outcome TEXT NOT NULL, stage INTEGER, error TEXT, energy_wh REAL, max_cell_v REAL,"
        " min_cell_v REAL, max_spread_v REAL, max_temp_c REAL, max_current_a REAL,"
        " readings INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO charges (station, pack, procedure, ended, outcome, energy_wh, readings)"
        " VALUES ('old', '03', 'charge', '2024-01-01T00:00:00Z', 'vtrip', 321.5, 40);"
        "PRAGMA user_version = 1;");
    ASSERT_TRUE(historyOpen(path_, "x/old"));
    runPack(3, {{0, 3.4, 3.5, 20, 5}, {300, 4.1, 4.2, 25, 5}});
    EXPECT_TRUE(historyWrite(outcome(3, "charge", "vtrip", 2)));
    historyClose();
    const std::vector<std::vector<std::string>> expected = {{"old", "321.5", "NULL"},
                                                            {"old", "300.0", "3.4"}};
    EXPECT_EQ(query("SELECT station, energy_wh, start_min_cell_v FROM charges ORDER BY id"),
              expected);
    EXPECT_EQ(query("PRAGMA user_version")[0][0], std::to_string(HISTORY_SCHEMA_VERSION));
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name IN ('charges_pack', "
                    "'charges_pack_written')")[0][0],
              "2");

    exec("PRAGMA user_version = 99");
    CaptureStd capture;
    EXPECT_FALSE(historyOpen(path_, "x/old"));
    EXPECT_FALSE(historyWrite(outcome(3, "charge", "vtrip", 2)));
    historyClose();
    const std::string err = capture.err();
    EXPECT_NE(err.find("version 99"), std::string::npos) << err;
    EXPECT_NE(err.find("1 row was lost"), std::string::npos) << err;
    EXPECT_EQ(query("PRAGMA user_version")[0][0], "99");
    EXPECT_EQ(query("SELECT count(*) FROM charges")[0][0], "2");
}

// A history that cannot be opened is told once, not at every row; the rows are kept, and written
// late, told once, when it can be (the folder appears); a row still unwritten at the end is lost,
// told with the count.
TEST_F(HistoryTest, UnwritableFileToldOnceItsRowsKeptUntilItCanBe) {
    const std::string missing = dir_ + "/later/history.sqlite";
    CaptureStd capture;
    EXPECT_FALSE(historyOpen(missing, ""));
    for (int pack = 1; pack <= 3; pack++) {
        EXPECT_FALSE(historyWrite(outcome(pack, "charge", "vtrip", 2)));
    }
    EXPECT_EQ(historyRowsKept(), 3);
    ASSERT_EQ(mkdir((dir_ + "/later").c_str(), 0700), 0);
    std::vector<int> written;
    EXPECT_TRUE(historyWrite(outcome(4, "charge", "vtrip", 2), &written));
    EXPECT_EQ(written, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(historyRowsKept(), 0);
    EXPECT_EQ(sqliteRows(missing, "SELECT pack FROM charges ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"01"}, {"02"}, {"03"}, {"04"}}));

    // Now the file is there but no longer writable.
    ASSERT_EQ(chmod((dir_ + "/later").c_str(), 0500), 0);
    ASSERT_EQ(chmod(missing.c_str(), 0400), 0);
    EXPECT_EQ(historyClose(), 0);
    const bool root = geteuid() == 0;  // root writes whatever the modes say
    EXPECT_EQ(historyOpen(missing, ""), root);
    EXPECT_EQ(historyWrite(outcome(5, "charge", "vtrip", 2)), root);
    EXPECT_EQ(historyClose(), root ? 0 : 1);
    chmod((dir_ + "/later").c_str(), 0700);
    const std::string err = capture.err();
    EXPECT_EQ(timesIn(err, "cannot open pack history"), root ? 1 : 2) << err;
    EXPECT_EQ(err.find("cannot write pack history"), std::string::npos) << err;
    EXPECT_EQ(timesIn(err, "rows are kept until it can be written"), root ? 1 : 2) << err;
    EXPECT_EQ(timesIn(err, "is written again: 3 rows were written late"), 1) << err;
    if (!root) {
        EXPECT_NE(err.find("1 row was lost"), std::string::npos) << err;
    }
}

// Another program holding the file locked across the end of a charge: the rows are kept, the
// failure told once, and they are written at a later alarm, told once as written late; at an
// end with the lock still held, only the rows unwritten are lost, told with their count.
TEST_F(HistoryTest, LockedFileRowsKeptAndWrittenAtALaterAlarm) {
    ASSERT_TRUE(historyOpen(path_, "s/t"));
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    CaptureStd capture;
    for (int pack = 1; pack <= 3; pack++) {
        EXPECT_FALSE(historyWrite(outcome(pack, "charge", "vtrip", 2)));
    }
    clockSleepMs(30000);
    EXPECT_TRUE(historyWriteKept().empty());  // still held
    EXPECT_EQ(historyRowsKept(), 3);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(historyWriteKept().empty());  // tried once per alarm: the next alarm's turn
    clockSleepMs(30000);
    EXPECT_EQ(historyWriteKept(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(query("SELECT count(*) FROM charges")[0][0], "3");

    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(historyWrite(outcome(4, "charge", "vtrip", 2)));
    EXPECT_FALSE(historyWrite(outcome(5, "charge", "vtrip", 2)));
    EXPECT_EQ(historyClose(), 2);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const std::string err = capture.err();
    EXPECT_EQ(timesIn(err, "cannot write pack history"), 2) << err;  // once per failure
    EXPECT_EQ(timesIn(err, "rows are kept and written when it can be"), 2) << err;
    EXPECT_EQ(timesIn(err, "3 rows were written late"), 1) << err;
    EXPECT_EQ(timesIn(err, "2 rows were lost"), 1) << err;
    EXPECT_EQ(query("SELECT count(*) FROM charges")[0][0], "3");
}

// A wall clock that steps changes neither a charge's length (the monotonic clock's) nor which of
// a pack's charges is its latest (the order written): the row written last is the latest.
TEST_F(HistoryTest, WallClockStepsNeitherLengthenNorReorderCharges) {
    ASSERT_TRUE(historyOpen(path_, "s/t"));
    runPack(7, {{0, 3.4, 3.45, 20, 5}, {300, 4.1, 4.2, 25, 5}});
    EXPECT_TRUE(historyWrite(outcome(7, "charge", "vtrip", 2)));
    // A day forward during the next charge, then a day and a half back before the third.
    runPack(7, {{0, 3.4, 3.45, 20, 5}});
    clockStepWall(86400);
    historyBattery(slotWith(7, {280, 4.1, 4.2, 25, 5}), BattReadings_t{true, true, true});
    clockSleepMs(30000);
    EXPECT_TRUE(historyWrite(outcome(7, "charge", "vtrip", 2)));
    clockStepWall(-86400 - 43200);
    runPack(7, {{0, 3.4, 3.45, 20, 5}, {200, 4.1, 4.2, 25, 5}});
    EXPECT_TRUE(historyWrite(outcome(7, "charge", "vtrip", 2)));
    EXPECT_EQ(query("SELECT round(duration_s), ended > started FROM charges ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"60.0", "1"}, {"60.0", "1"}, {"60.0", "1"}}));
    PackHistory_t h;
    ASSERT_TRUE(historyPackSummary(7, &h));
    EXPECT_DOUBLE_EQ(h.last_wh, 200);  // ended earliest on the wall clock, written last
    EXPECT_DOUBLE_EQ(h.best_wh, 300);
}

// The pack's published history: its charges, its latest and best full charge (to vtrip from a
// low start; a top-up or a charge that ended otherwise is not one), and its flag, with why in
// the report's words, for an energy fallen more than the set share below the best, full charges
// falling steadily, charges that keep ending in faults, or a spread grown past the set value.
TEST_F(HistoryTest, SummaryFlagsTheFallTheTrendTheFaultsAndTheSpread) {
    struct Row {
        const char *outcome;
        double energy, start_min, spread;
    };
    const struct {
        const char *name;
        std::vector<Row> rows;
        PackHistory_t expected;
    } cases[] = {
        {"steady",
         {{"vtrip", 300, 3.4, 0.05}, {"vtrip", 290, 3.4, 0.05}},
         {2, true, 290, 300, false, ""}},
        {"fallen past the share",
         {{"vtrip", 300, 3.4, 0.05}, {"vtrip", 280, 3.5, 0.05}, {"vtrip", 239, 3.4, 0.05}},
         {3, true, 239, 300, true, "energy 20.3% below best"}},
        {"a top-up and an error are not full charges",
         {{"vtrip", 300, 3.4, 0.05}, {"vtrip", 50, 3.95, 0.05}, {"error", 20, 3.4, 0.05}},
         {3, true, 300, 300, false, ""}},
        {"falling steadily, not yet past the share",
         {{"vtrip", 300, 3.4, 0.05},
          {"vtrip", 294, 3.4, 0.05},
          {"vtrip", 288, 3.4, 0.05},
          {"vtrip", 282, 3.4, 0.05},
          {"vtrip", 276, 3.4, 0.05},
          {"vtrip", 270, 3.4, 0.05},
          {"vtrip", 264, 3.4, 0.05}},
         {7, true, 264, 300, true,
          "energy falling 2.0% of best per charge over its last 6 full charges"}},
        {"one sharp drop, held since: no trend",
         {{"vtrip", 300, 3.4, 0.05},
          {"vtrip", 300, 3.4, 0.05},
          {"vtrip", 264, 3.4, 0.05},
          {"vtrip", 264, 3.4, 0.05},
          {"vtrip", 264, 3.4, 0.05}},
         {5, true, 264, 300, false, ""}},
        {"charges that keep ending in faults",
         {{"vtrip", 300, 3.4, 0.05},
          {"over_current", 20, 3.4, 0.05},
          {"vtrip", 300, 3.4, 0.05},
          {"not_charging", 30, 3.4, 0.05}},
         {4, true, 300, 300, true,
          "2 of its last 3 charges ended in faults (over_current, "
          "not_charging)"}},
        {"one fault among the last three",
         {{"vtrip", 300, 3.4, 0.05}, {"stopped", 20, 3.4, 0.05}, {"not_fresh", 30, 3.4, 0.05}},
         {3, true, 300, 300, false, ""}},
        {"spread grown",
         {{"vtrip", 300, 3.4, 0.05}, {"vtrip", 300, 3.4, 0.2}},
         {2, true, 300, 300, true, "spread 0.200 V"}},
        {"no full charge yet", {{"stopped", 100, 3.4, 0.05}}, {1, false, 0, 0, false, ""}},
    };
    ASSERT_TRUE(historyOpen(path_, "s/t"));
    int pack = 0x10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Row &r : c.rows) {
            runPack(pack,
                    {{0, r.start_min, r.start_min + r.spread, 20, 5}, {r.energy, 4.1, 4.1, 20, 5}});
            EXPECT_TRUE(historyWrite(outcome(pack, "charge", r.outcome, 2)));
        }
        runPack(pack, {{0, 3.0, 3.0, 20, 5}, {500, 3.3, 3.3, 20, 5}});  // not a charge
        EXPECT_TRUE(historyWrite(outcome(pack, "discharge", "vmin")));
        PackHistory_t h;
        ASSERT_TRUE(historyPackSummary(pack, &h));
        EXPECT_EQ(h.charges, c.expected.charges);
        EXPECT_EQ(h.has_energy, c.expected.has_energy);
        EXPECT_DOUBLE_EQ(h.last_wh, c.expected.last_wh);
        EXPECT_DOUBLE_EQ(h.best_wh, c.expected.best_wh);
        EXPECT_EQ(h.flagged, c.expected.flagged);
        EXPECT_EQ(h.why, c.expected.why);
        pack++;
    }
}

}  // namespace
