// Wall time of a whole automated charge, key '4' to rest in Idle, in virtual time against the
// simulated station, for a few pack counts, with both ports on serial lines (pseudo-terminals)
// and on TCP (terminal-server links). Each is run several times; the median is the figure.
// The console output goes to /dev/null.
//
//   build/bench_charge [-v] [--runs N] [pack counts...]      (default: 5 runs of 3 and 255)
//
// -v keeps the console output (on standard output) instead of discarding it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "charger.h"
#include "clock.h"
#include "sim_station.h"

namespace {

constexpr int kMaxSteps = 5000;

struct Result {
    int steps;
    double virtual_hours;
    double wall_s;
    bool finished;
};

Result wholeCharge(int packs, FarEnd::Kind link) {
    SimOptions opt;
    opt.addresses.clear();
    for (int a = 1; a <= packs; a++) {
        opt.addresses.push_back(a);
    }
    opt.time_scale = 10;
    // A refresh round of 255 packs lasts about half an hour: longer than any pack watchdog,
    // which would then end the charge with watchdog errors instead of full packs.
    opt.watchdog_s = 1e7;

    Station st(opt, false, link);
    st.putOnLine(opt.addresses);
    auto start = std::chrono::steady_clock::now();
    autoMenuKey(&st.station, '4');
    int steps = 0;
    while (steps < kMaxSteps) {
        st.alarm();
        steps++;
        if (st.station.autocharger->state == CHARGER_IDLE) {
            break;
        }
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {steps, clockVirtualMs() / 3.6e6, wall, st.station.autocharger->state == CHARGER_IDLE};
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> counts;
    bool verbose = false;
    int runs = 5;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "-v") {
            verbose = true;
        } else if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            counts.push_back(std::atoi(argv[i]));
        }
    }
    if (counts.empty()) {
        counts = {3, 255};
    }
    std::fflush(stdout);
    int console = dup(1);
    int null = verbose ? dup(1) : open("/dev/null", O_WRONLY);
    FILE *report = fdopen(console, "w");
    for (FarEnd::Kind link : {FarEnd::SERIAL, FarEnd::TCP}) {
        for (int packs : counts) {
            if (packs < 1 || packs > 255) {
                std::fprintf(report, "pack count %d outside 1..255\n", packs);
                continue;
            }
            std::vector<double> walls;
            Result r{};
            for (int run = 0; run < runs; run++) {
                dup2(null, 1);
                dup2(null, 2);
                r = wholeCharge(packs, link);
                std::fflush(stdout);
                std::fflush(stderr);
                walls.push_back(r.wall_s);
            }
            std::sort(walls.begin(), walls.end());
            std::fprintf(report,
                         "%-6s %3d packs: %s after %d alarm steps, %.1f h of virtual time, "
                         "%.3f s wall (median of %d, %.3f-%.3f)\n",
                         link == FarEnd::TCP ? "tcp" : "serial", packs,
                         r.finished ? "idle" : "NOT idle", r.steps, r.virtual_hours,
                         walls[walls.size() / 2], runs, walls.front(), walls.back());
            std::fflush(report);
        }
    }
    return 0;
}
