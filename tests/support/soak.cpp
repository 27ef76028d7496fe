#include "soak.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "charger.h"
#include "clock.h"
#include "fixtures.h"
#include "history.h"
#include "serial.h"
#include "sim_station.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

constexpr long long kDayMs = 86400LL * 1000;
const std::vector<int> kPacks = {1, 2, 3};
// Idle alarms between two charges, at most: the packs rest and are refreshed.
constexpr int kMostRestAlarms = 10;
// Alarms allowed for a stop asked for after a charge that did not end.
constexpr int kStopAlarms = 10;
// Console text kept in a failure report.
constexpr size_t kConsoleTail = 2500;
// Injections kept in a failure report, the latest.
constexpr size_t kHistoryTail = 25;

std::string readFile(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Control characters shown, so that a mismatch report can be read.
std::string visible(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The last lines of a run's console, for a failure report.
std::string consoleTail(const CaptureStd &console) {
    const std::string text = console.outSoFar();
    return text.size() > kConsoleTail ? text.substr(text.size() - kConsoleTail) : text;
}

// What may go wrong, how often relative to the others, and for how long: a reply fault lasts
// for up to `most` replies; a held one (an error code, a silent supply) for up to `most` alarms.
struct FaultKind {
    const char *name;
    int weight;
    enum Target { PACK_REPLIES, PACK_ERROR, SUPPLY_REPLIES, SUPPLY_HELD } target;
    const char *fault;
    int most;
};

const FaultKind kFaults[] = {
    {"pack silent", 4, FaultKind::PACK_REPLIES, "silent", 9},
    {"pack late", 3, FaultKind::PACK_REPLIES, "late", 4},
    {"pack garbage", 3, FaultKind::PACK_REPLIES, "garbage", 4},
    {"pack short", 1, FaultKind::PACK_REPLIES, "short", 3},
    {"pack nul", 1, FaultKind::PACK_REPLIES, "nul", 3},
    {"pack long", 1, FaultKind::PACK_REPLIES, "long", 3},
    {"pack xoff", 1, FaultKind::PACK_REPLIES, "xoff", 3},
    {"pack ctrlc", 1, FaultKind::PACK_REPLIES, "ctrlc", 3},
    {"pack wrongaddr", 1, FaultKind::PACK_REPLIES, "wrongaddr", 3},
    {"pack error", 3, FaultKind::PACK_ERROR, nullptr, 6},
    {"supply silent", 3, FaultKind::SUPPLY_HELD, "silent", 8},
    {"supply late", 1, FaultKind::SUPPLY_REPLIES, "late", 4},
    {"supply garbage", 1, FaultKind::SUPPLY_REPLIES, "garbage", 4},
};
const char kErrorLetters[] = "VvICcTWHhm";

// The seeded fault schedule: faults struck at alarms and the commands that end the held ones.
class Faults {
   public:
    Faults(unsigned seed, double chance) : rng_(seed), chance_(chance) {}

    // Below n, from the run's own sequence, so a seed gives the same run everywhere.
    int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    // Before an alarm: ends the held faults whose time has come, then perhaps strikes a new one.
    void beforeAlarm(Sim *sim, long alarm, SoakResult *r, std::vector<std::string> *history) {
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->first <= alarm) {
                inject(sim, it->second, alarm, r, history);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        if (static_cast<double>(rng_()) / rng_.max() >= chance_) {
            return;
        }
        int total = 0;
        for (const FaultKind &k : kFaults) {
            total += k.weight;
        }
        int pick = below(total);
        const FaultKind *kind = kFaults;
        while (pick >= kind->weight) {
            pick -= kind->weight;
            kind++;
        }
        char pack[4];
        std::snprintf(pack, sizeof pack, "%02X", kPacks[below(static_cast<int>(kPacks.size()))]);
        const int n = 1 + below(kind->most);
        const std::string count = std::to_string(n);
        switch (kind->target) {
            case FaultKind::PACK_REPLIES:
                inject(sim, std::string("pack ") + pack + " " + kind->fault + " " + count, alarm, r,
                       history);
                break;
            case FaultKind::PACK_ERROR:
                inject(sim, std::string("pack ") + pack + " error " + kErrorLetters[below(10)],
                       alarm, r, history);
                held_.emplace_back(alarm + n, std::string("pack ") + pack + " error -");
                break;
            case FaultKind::SUPPLY_REPLIES:
                inject(sim, std::string("charger ") + kind->fault + " " + count, alarm, r, history);
                break;
            case FaultKind::SUPPLY_HELD:
                inject(sim, std::string("charger ") + kind->fault, alarm, r, history);
                held_.emplace_back(alarm + n, "charger ok");
                break;
        }
        r->faults++;
        r->faults_by_kind[kind->name]++;
    }

    // Any injection, recorded with its alarm for the failure reports.
    static void inject(Sim *sim, const std::string &command, long alarm, SoakResult *r,
                       std::vector<std::string> *history) {
        std::string message;
        if (simInject(sim, command, &message) != 0) {
            r->failures.push_back("soak bug: injection '" + command + "' refused: " + message);
        }
        history->push_back("alarm " + std::to_string(alarm) + ": " + command);
    }

   private:
    std::mt19937 rng_;
    double chance_;
    std::vector<std::pair<long, std::string>> held_;
};

// The far end must have received exactly what a port's transmit log says was sent.
void compareLog(const std::string &log, char end, const std::vector<std::string> &frames,
                long from_s, long to_s, int which, SoakResult *r, std::string *problem) {
    const char *name = which == 0 ? "charger" : "battery";
    std::string texts, why;
    long records = 0;
    if (!readTransmitLog(log, end, from_s, to_s, &texts, &records, &why)) {
        *problem += std::string(name) + " transmit log unreadable: " + why + "\n";
        return;
    }
    r->log_records[which] += records;
    r->log_bytes[which] += static_cast<long>(texts.size());
    std::string received;
    for (const std::string &f : frames) {
        received += f;
    }
    if (texts == received) {
        return;
    }
    size_t at = 0;
    while (at < texts.size() && at < received.size() && texts[at] == received[at]) {
        at++;
    }
    const size_t from = at > 40 ? at - 40 : 0;
    *problem += std::string(name) + " transmit log (" + std::to_string(texts.size()) +
                " bytes) differs from what the far end received (" +
                std::to_string(received.size()) + " bytes) at byte " + std::to_string(at) +
                ":\n  logged:   " + visible(texts.substr(from, 100)) +
                "\n  received: " + visible(received.substr(from, 100)) + "\n";
}

long heapKb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

}  // namespace

TransmitLog::TransmitLog(int port, const std::string &prefix) : port_(port) {
    fd_ = openLogFile(port, prefix.c_str());
    if (fd_ < 0) {
        throw std::runtime_error("openLogFile failed for " + prefix);
    }
    path_ = prefix + "_" + std::to_string(logFileSeconds(port)) + ".log";
}

TransmitLog::~TransmitLog() {
    closeLogFile(port_);
}

std::string TransmitLog::take() {
    std::string text = readFile(path_);
    if (ftruncate(fd_, 0) != 0) {
        std::perror("ftruncate");
    }
    return text;
}

long procStatusKb(const char *field) {
    const std::string status = readFile("/proc/self/status");
    const std::string key = std::string("\n") + field + ":";
    size_t at = status.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

int openDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                n++;
            }
        }
        closedir(d);
        n--;  // the listing's own
    }
    return n;
}

bool readTransmitLog(const std::string &log, char end, long from_s, long to_s, std::string *texts,
                     long *records, std::string *why) {
    // "S<digits>: " at p: its seconds and where its text starts.
    auto header = [&log](size_t p, long *sec, size_t *text) {
        if (p >= log.size() || log[p] != 'S') {
            return false;
        }
        size_t q = p + 1;
        while (q < log.size() && log[q] >= '0' && log[q] <= '9') {
            q++;
        }
        if (q == p + 1 || log.compare(q, 2, ": ") != 0) {
            return false;
        }
        *sec = std::strtol(log.c_str() + p + 1, nullptr, 10);
        *text = q + 2;
        return true;
    };
    texts->clear();
    *records = 0;
    long last = from_s;
    for (size_t pos = 0; pos < log.size();) {
        long sec = 0;
        size_t start = 0;
        if (!header(pos, &sec, &start)) {
            *why = "no record header at byte " + std::to_string(pos) + ": " +
                   visible(log.substr(pos, 60));
            return false;
        }
        if (sec < last || sec > to_s) {
            *why = "record time " + std::to_string(sec) + " outside " + std::to_string(last) +
                   ".." + std::to_string(to_s) + " at byte " + std::to_string(pos);
            return false;
        }
        last = sec;
        // The text runs to a frame end that the next record's header follows, or to the end.
        size_t stop = start;
        for (;;) {
            size_t t = log.find(end, stop);
            if (t == std::string::npos) {
                stop = log.size();
                break;
            }
            stop = t + 1;
            long next_sec;
            size_t next_text;
            if (stop == log.size() || header(stop, &next_sec, &next_text)) {
                break;
            }
        }
        texts->append(log, start, stop - start);
        (*records)++;
        pos = stop;
    }
    return true;
}

SoakResult runSoak(const SoakOptions &opt) {
    const auto wall_start = std::chrono::steady_clock::now();
    SoakResult r;
    TempDir dir;
    Faults faults(opt.seed, opt.fault_chance);
    const std::string seed_text = "seed " + std::to_string(opt.seed);

    SimOptions sim_opt;
    sim_opt.addresses = kPacks;
    sim_opt.time_scale = 10;  // a charge in about a quarter of an hour of virtual time
    sim_opt.seed = opt.seed;
    {
        // The program's console (standard output and error) into a file for the run, emptied
        // at every charge, so that a failure can show how its charge went and a long run stays
        // small.
        CaptureStd console(dir.file("console.txt"));
        Station st(sim_opt, false);
        st.putOnLine(kPacks);
        TransmitLog charger_log(st.station.xfr_port, dir.file("charger"));
        TransmitLog battery_log(st.station.batt_port, dir.file("battery"));
        console.empty();

        const long long end_ms = std::llround(opt.days * kDayMs);
        const long long period_ms = std::max(1LL, std::llround(opt.sample_days * kDayMs));
        long long sample_at_ms = period_ms;
        std::vector<std::string> history;  // injections of the charge under way

        auto sample = [&] {
            while (sample_at_ms <= clockVirtualMs() && sample_at_ms <= end_ms) {
                SoakSample d{static_cast<double>(sample_at_ms) / kDayMs,
                             procStatusKb("VmRSS"),
                             procStatusKb("VmHWM"),
                             procStatusKb("RssAnon"),
                             heapKb(),
                             openDescriptors(),
                             r.charges,
                             r.alarms,
                             r.faults};
                r.samples.push_back(d);
                if (opt.on_sample) {
                    opt.on_sample(d);
                }
                sample_at_ms += period_ms;
            }
        };
        auto alarm = [&] {
            faults.beforeAlarm(st.sim, r.alarms, &r, &history);
            st.alarm();
            r.alarms++;
        };
        auto failure = [&](long charge, const std::string &what) {
            std::string text = seed_text + ", charge " + std::to_string(charge) + ", day " +
                               std::to_string(clockVirtualMs() / kDayMs + 1) + ": " + what;
            text += "injected in this charge (latest " + std::to_string(kHistoryTail) + "):\n";
            for (size_t i = history.size() > kHistoryTail ? history.size() - kHistoryTail : 0;
                 i < history.size(); i++) {
                text += "  " + history[i] + "\n";
            }
            text += "console, last lines:\n" + consoleTail(console);
            r.failures.push_back(text);
        };

        for (const std::string &command : opt.setup) {
            Faults::inject(st.sim, command.c_str(), r.alarms, &r, &history);
        }
        if (!opt.history_file.empty()) {
            historyOpen(opt.history_file, "soak/station");
        }
        for (long charge = 1;
             clockVirtualMs() < end_ms && (opt.charges == 0 || charge <= opt.charges); charge++) {
            const long from_s = clockNow();
            // Work for the charge: each pack starts from its own state of charge, or all from
            // the same after use in service.
            for (int a : kPacks) {
                char command[40];
                if (opt.start_soc >= 0) {
                    std::snprintf(command, sizeof command, "pack %02X use %.2f", a, opt.start_soc);
                } else {
                    std::snprintf(command, sizeof command, "pack %02X soc %.2f", a,
                                  0.2 + faults.below(41) / 100.0);
                }
                Faults::inject(st.sim, command, r.alarms, &r, &history);
            }
            if (const auto it = opt.before_charge.find(charge); it != opt.before_charge.end()) {
                for (const std::string &command : it->second) {
                    Faults::inject(st.sim, command, r.alarms, &r, &history);
                }
            }
            autoMenuKey(&st.station, '4');
            int steps = 0;
            while (st.station.autocharger->state != CHARGER_IDLE &&
                   steps < opt.max_alarms_per_charge) {
                alarm();
                steps++;
            }
            if (st.station.autocharger->state == CHARGER_IDLE) {
                r.charges++;
                r.longest_charge = std::max(r.longest_charge, steps);
                // The stop commands every selected pack off; a pack still charging with the
                // supply left on for the hotel load would go on charging unwatched.
                for (const SimPackView &p : simPacks(st.sim)) {
                    if (p.state != 'f') {
                        failure(charge, "pack " + std::to_string(p.address) + " left in state " +
                                            std::string(1, p.state) + " at Idle\n");
                    }
                }
            } else {
                failure(charge, "not back at Idle after " + std::to_string(steps) +
                                    " alarms, state " +
                                    autoChargerStateName(st.station.autocharger->state) + "\n");
                autoMenuKey(&st.station, '5');
                for (int i = 0; i < kStopAlarms && st.station.autocharger->state != CHARGER_IDLE;
                     i++) {
                    alarm();
                }
                if (st.station.autocharger->state != CHARGER_IDLE) {
                    failure(charge, "a stop did not bring it back to Idle either; run ended\n");
                    break;
                }
            }
            for (int rest = 1 + faults.below(kMostRestAlarms); rest > 0; rest--) {
                alarm();
            }

            std::string problem;
            compareLog(charger_log.take(), '\r', st.charger_frames, from_s, clockNow(), 0, &r,
                       &problem);
            compareLog(battery_log.take(), '\n', st.battery_frames, from_s, clockNow(), 1, &r,
                       &problem);
            if (!problem.empty()) {
                failure(charge, problem);
            }
            // Nothing of one charge is kept for the next: a long run stays the size of one.
            std::vector<std::string>().swap(st.charger_frames);
            std::vector<long long>().swap(st.charger_times);
            std::vector<std::string>().swap(st.battery_frames);
            std::vector<long long>().swap(st.battery_times);
            simTakeFrames(st.sim);
            std::vector<std::string>().swap(history);
            console.empty();
            // Sampled between charges, when nothing of one is held: what is left is the
            // program's, the model's and the station's own.
            sample();
        }
        historyClose();
    }

    // Flat from the first sample on: the first day pays for every buffer a run needs. Under
    // AddressSanitizer the allocator keeps freed memory in quarantine and the heap figure reads
    // 0, so memory is judged only in a plain build (the sanitizer's own leak check runs there).
    if (!r.samples.empty() && !kSanitizedBuild) {
        const SoakSample &base = r.samples.front();
        auto at = [](double day) {
            char text[32];
            std::snprintf(text, sizeof text, "day %.2f", day);
            return std::string(text);
        };
        for (const SoakSample &d : r.samples) {
            if (d.anon_kb > base.anon_kb + opt.anon_margin_kb ||
                d.heap_kb > base.heap_kb + opt.heap_margin_kb) {
                r.failures.push_back(seed_text + ": memory grew by " + at(d.day) + ": RssAnon " +
                                     std::to_string(d.anon_kb) + " kB, heap " +
                                     std::to_string(d.heap_kb) + " kB against " +
                                     std::to_string(base.anon_kb) + " and " +
                                     std::to_string(base.heap_kb) + " kB at " + at(base.day));
            }
            if (d.fds != base.fds) {
                r.failures.push_back(seed_text + ": " + std::to_string(d.fds) +
                                     " descriptors open at " + at(d.day) + ", " +
                                     std::to_string(base.fds) + " at " + at(base.day));
            }
        }
    }
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    return r;
}
