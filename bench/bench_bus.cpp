// How closely the battery bus keeps the packs supervised, in virtual time against the in-process
// simulator (chargesim's packs, its 120 s watchdog, its 50 ms answer), with the fixed 2 s waits
// and with -bus-reply line. One line of key=value figures per case:
//
//   summaries packs=N mode=M charging=0|1 longest_s=...   the longest time between two summaries
//                                                         of one pack, over the alarms after the
//                                                         start (charging=0: no charge begun, the
//                                                         alarms refresh the packs on line)
//   trip packs=N mode=M trips=K longest_s=...             from the summary query of a pack past
//                                                         vtrip to its off command
//   unfed packs=N mode=M charging=0|1 longest_s=...       the longest an armed pack goes without a
//                                                         frame, the start step included
//   highest packs=N mode=M charging=0|1 cell_v=... vtrip_v=...   the highest cell any pack
//                                                         reaches in a whole charge at the
//                                                         physics' real pace
//
//   build/bench_bus [summaries|trip|unfed|highest ...]   (default: all of them)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "charger.h"
#include "clock.h"
#include "sim_station.h"

namespace {

FILE *results = stdout;  // the figures; the station's console text goes to /dev/null

const char *modeName(BattReplyMode_t mode) {
    return mode == BATT_REPLY_LINE ? "line" : "fixed";
}

int addressOf(const std::string &frame) {
    return frame.size() >= 5 && frame[0] == '#' ? std::stoi(frame.substr(1, 2), nullptr, 16) : -1;
}

// A station of n chargesim packs on line and selected, the console's output discarded.
struct Bench {
    Bench(int n, BattReplyMode_t mode, double time_scale, double initial_soc)
        : st(options(n, time_scale, initial_soc), false) {
        battSetReplyMode(mode);
        std::vector<int> addrs;
        for (int a = 1; a <= n; a++) {
            addrs.push_back(a);
        }
        st.putOnLine(addrs);
        // The state the procedure was in as each battery frame went out, frame for frame.
        st.on_pump = [this] {
            while (states.size() < st.battery_frames.size()) {
                states.push_back(st.station.autocharger->state);
            }
        };
        autoTellBusPlan(&st.station);
    }
    ~Bench() { battSetReplyMode(BATT_REPLY_FIXED); }
    static SimOptions options(int n, double time_scale, double initial_soc) {
        SimOptions opt;
        opt.addresses.clear();
        for (int a = 1; a <= n; a++) {
            opt.addresses.push_back(a);
        }
        opt.time_scale = time_scale;
        opt.initial_soc = initial_soc;
        return opt;
    }
    // Packs on charge: the charge was begun.
    bool charging() const { return st.station.autocharger->num_batts_on_charge > 0; }
    Station st;
    std::vector<int> states;
};

// The longest time between two summaries of one pack, over the frames from `from` on.
double longestBetweenSummaries(const Station &st, size_t from) {
    std::map<int, long long> last;
    long long longest = 0;
    for (size_t i = from; i < st.battery_frames.size(); i++) {
        const std::string &f = st.battery_frames[i];
        if (f.compare(3, 2, "q0") != 0) {
            continue;
        }
        const int a = addressOf(f);
        if (auto it = last.find(a); it != last.end()) {
            longest = std::max(longest, st.battery_times[i] - it->second);
        }
        last[a] = st.battery_times[i];
    }
    return longest / 1000.0;
}

// The longest time between two frames to one pack from its watchdog's arming on.
double longestUnfed(const Station &st) {
    std::map<int, long long> last;
    long long longest = 0;
    for (size_t i = 0; i < st.battery_frames.size(); i++) {
        const std::string &f = st.battery_frames[i];
        const int a = addressOf(f);
        if (a < 0) {
            continue;
        }
        if (auto it = last.find(a); it != last.end()) {
            longest = std::max(longest, st.battery_times[i] - it->second);
            it->second = st.battery_times[i];
        } else if (f.compare(3, 2, "we") == 0) {
            last[a] = st.battery_times[i];
        }
    }
    return longest / 1000.0;
}

// Over the alarms after the start; when no charge was begun, over the alarms of the station
// at rest once the start's stop is over.
void summaries(int n, BattReplyMode_t mode) {
    Bench b(n, mode, 1, 0.45);
    autoMenuKey(&b.st.station, '4');
    b.st.alarm();  // the start
    const bool charging = b.charging();
    while (!charging && b.st.station.autocharger->state != CHARGER_IDLE) {
        b.st.alarm();
    }
    const size_t from = b.st.battery_frames.size();
    for (int i = 0; i < 5; i++) {
        b.st.alarm();
    }
    std::fprintf(results, "summaries packs=%d mode=%s charging=%d longest_s=%.1f\n", n,
                 modeName(mode), charging ? 1 : 0, longestBetweenSummaries(b.st, from));
}

// Packs charged fast until some reach vtrip: each off command of a stage against the summary
// query before it.
void trip(int n, BattReplyMode_t mode) {
    Bench b(n, mode, 20, 0.8);
    autoMenuKey(&b.st.station, '4');
    for (int i = 0; i < 400 && b.st.station.autocharger->state != CHARGER_IDLE; i++) {
        b.st.alarm();
    }
    std::map<int, long long> summary_at;
    long long longest = 0;
    int trips = 0;
    for (size_t i = 0; i < b.st.battery_frames.size(); i++) {
        const std::string &f = b.st.battery_frames[i];
        const int a = addressOf(f);
        if (f.compare(3, 2, "q0") == 0) {
            summary_at[a] = b.st.battery_times[i];
        } else if (f.compare(3, 2, "bf") == 0 && i < b.states.size() &&
                   b.states[i] == CHARGER_STAGES && summary_at.count(a) != 0) {
            longest = std::max(longest, b.st.battery_times[i] - summary_at[a]);
            trips++;
        }
    }
    std::fprintf(results, "trip packs=%d mode=%s trips=%d longest_s=%.2f\n", n, modeName(mode),
                 trips, longest / 1000.0);
}

void unfed(int n, BattReplyMode_t mode) {
    Bench b(n, mode, 1, 0.45);
    autoMenuKey(&b.st.station, '4');
    for (int i = 0; i < 8; i++) {
        b.st.alarm();
    }
    std::fprintf(results, "unfed packs=%d mode=%s charging=%d longest_s=%.1f\n", n, modeName(mode),
                 b.charging() ? 1 : 0, longestUnfed(b.st));
}

// A whole charge at the physics' real pace from 85 % charged, the highest cell sampled at every
// advance of virtual time.
void highest(int n, BattReplyMode_t mode) {
    Bench b(n, mode, 1, 0.85);
    double top = 0;
    auto pump = b.st.on_pump;
    b.st.on_pump = [&] {
        pump();
        for (const SimPackView &p : simPacks(b.st.sim)) {
            top = std::max(top, p.max_cell);
        }
    };
    autoMenuKey(&b.st.station, '4');
    b.st.alarm();
    const bool charging = b.charging();
    for (int i = 0; i < 2000 && b.st.station.autocharger->state != CHARGER_IDLE; i++) {
        b.st.alarm();
    }
    std::fprintf(results, "highest packs=%d mode=%s charging=%d cell_v=%.3f vtrip_v=%.3f\n", n,
                 modeName(mode), charging ? 1 : 0, top, b.st.station.autocharger->vtrip);
    b.st.on_pump = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> which(argv + 1, argv + argc);
    if (which.empty()) {
        which = {"summaries", "trip", "unfed", "highest"};
    }
    std::fflush(stdout);
    results = fdopen(dup(1), "w");
    const int null =
        open(getenv("BENCH_BUS_CONSOLE") != nullptr ? getenv("BENCH_BUS_CONSOLE") : "/dev/null",
             O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 1);
    close(null);
    auto done = [] { std::fflush(results); };
    for (const std::string &w : which) {
        if (w == "summaries") {
            for (int n : {3, 12, 64, 255}) {
                summaries(n, BATT_REPLY_FIXED);
                done();
            }
            summaries(64, BATT_REPLY_LINE);
        } else if (w == "trip") {
            trip(3, BATT_REPLY_FIXED);
            trip(12, BATT_REPLY_FIXED);
            done();
            trip(64, BATT_REPLY_LINE);
        } else if (w == "unfed") {
            for (BattReplyMode_t mode : {BATT_REPLY_FIXED, BATT_REPLY_LINE}) {
                for (int n : {3, 16, 32, 64}) {
                    unfed(n, mode);
                    done();
                }
            }
        } else if (w == "highest") {
            for (BattReplyMode_t mode : {BATT_REPLY_FIXED, BATT_REPLY_LINE}) {
                for (int n : {16, 64}) {
                    highest(n, mode);
                    done();
                }
            }
        }
        done();
    }
    std::fclose(results);
    return 0;
}
