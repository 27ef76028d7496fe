// The pack history's cost to the alarm step and its size: a year of daily charges of 16 packs
// written through the readings' own path (readingsPackBegin, readingsBattery, readingsPackOutcome)
// into a file in a temporary folder, in virtual time. Each row is timed as the alarm pays for it:
// its write, in a transaction of its own and on the disk before it returns, and the pack's
// summary read back for publishing. Prints one line of figures for bench/report.py.
//   bench_history [days] [packs]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clock.h"
#include "history.h"
#include "readings.h"

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

long fileKb(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : 0;
}

}  // namespace

int main(int argc, char **argv) {
    const int days = argc > 1 ? std::atoi(argv[1]) : 365;
    const int packs = argc > 2 ? std::atoi(argv[2]) : 16;
    constexpr int kReadings = 40;  // a charge of 20 minutes, a reading every 30 s
    char templ[] = "/tmp/bench_history_XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = templ, path = dir + "/history.sqlite";
    clockUseVirtual(1767225600L, nullptr, nullptr);  // 2026-01-01
    readingsOpenHistory(path, "bench/station");

    std::vector<double> row_ms, reading_us;
    const auto start = std::chrono::steady_clock::now();
    for (int day = 0; day < days; day++) {
        for (int addr = 1; addr <= packs; addr++) {
            SmartBattery_t slot{};
            slot.address = addr;
            slot.batt_alive = 1;
            slot.fresh = 1;
            slot.summary.capacity = 1000.0 + day * 10;
            slot.summary.min_volt = 3.40;
            slot.summary.max_volt = 3.43;
            slot.summary.max_temp = 22.0;
            slot.summary.pack_I = -5.0;
            readingsPackBegin(slot);
            for (int r = 0; r < kReadings; r++) {
                slot.summary.capacity += 8.0;
                slot.summary.min_volt += 0.018;
                slot.summary.max_volt += 0.019;
                slot.summary.max_temp += 0.2;
                const auto t = std::chrono::steady_clock::now();
                readingsBattery(slot, BattReadings_t{true, true, true});
                reading_us.push_back(msSince(t) * 1000);
            }
            PackOutcome_t outcome;
            outcome.pack = addr;
            outcome.procedure = "charge";
            outcome.outcome = "vtrip";
            outcome.stage = 2;
            outcome.ended = clockNow();
            outcome.energy_known = true;
            outcome.energy_wh = kReadings * 8.0;
            const auto t = std::chrono::steady_clock::now();
            readingsPackOutcome(outcome);
            row_ms.push_back(msSince(t));
        }
        clockStepWall(86400);
    }
    const double total_s = msSince(start) / 1000;
    const long wal_kb = fileKb(path + "-wal");
    const long lost = historyRowsLost();
    readingsClose();
    const long file_kb = fileKb(path);
    std::filesystem::remove_all(dir);

    auto at = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    const size_t rows = row_ms.size();
    std::printf(
        "history rows=%zu days=%d packs=%d row_med_ms=%.3f row_p99_ms=%.3f row_max_ms=%.3f "
        "reading_med_us=%.3f reading_max_us=%.1f file_kb=%ld wal_kb=%ld bytes_per_row=%.0f "
        "lost=%ld total_s=%.1f\n",
        rows, days, packs, at(row_ms, 0.5), at(row_ms, 0.99), at(row_ms, 1.0), at(reading_us, 0.5),
        at(reading_us, 1.0), file_kb, wal_kb,
        static_cast<double>(file_kb) * 1024 / static_cast<double>(rows), lost, total_s);
    return lost == 0 ? 0 : 1;
}
