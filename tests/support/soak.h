// The soak: days of virtual time of whole charges of three simulated packs, one after another,
// with seeded random faults of the packs and the supply, and the checks that must hold over
// the whole run: every charge back at Idle within a bounded number of alarms, the transmit
// logs equal to what the far ends received, memory and open descriptors flat from day to day.
// Shared by bench/soak.cpp (the long run) and the short run among the unit tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

struct SoakOptions {
    double days = 30;  // of virtual time; a fraction runs part of a day
    unsigned seed = 1;
    // Chance, at each alarm, that one fault is injected.
    double fault_chance = 0.08;
    // A charge still running after this many alarms never ends (a normal one takes 15 to 30).
    int max_alarms_per_charge = 300;
    // Virtual time between two samples of memory and descriptors: a day for the long run, less
    // for a short one.
    double sample_days = 1;
    // Growth allowed after the first sample: of the heap in use, which a leak raises, and of the
    // anonymous resident memory (VmRSS less the mapped files, whose pages come and go with the
    // page cache), which also holds the freed heap that malloc keeps after a long charge's
    // buffers, up to a megabyte. Descriptors may not grow at all.
    long heap_margin_kb = 128;
    long anon_margin_kb = 2048;
    // Charges to run at most (0: as many as the days hold).
    long charges = 0;
    // Each pack's state of charge before a charge: from use in service down to this share for
    // every pack alike; below 0, a random share for each pack, set without use.
    double start_soc = -1;
    // Injected once, before the first charge (e.g. "pack 02 age 0.01": a pack that ages).
    std::vector<std::string> setup;
    // Injected before the charge of the given number (from 1), after its work was set.
    std::map<long, std::vector<std::string>> before_charge;
    // The pack history the charges add to (empty: none).
    std::string history_file;
    // Called at every sample.
    std::function<void(const struct SoakSample &)> on_sample;
};

// Taken between the charges, at the first gap of each new sampling period.
struct SoakSample {
    double day;                    // virtual days since the start
    long rss_kb;                   // VmRSS
    long hwm_kb;                   // VmHWM
    long anon_kb;                  // RssAnon
    long heap_kb;                  // allocated and not freed, as malloc counts it
    int fds;                       // entries of /proc/self/fd
    long charges, alarms, faults;  // totals so far
};

struct SoakResult {
    double wall_s = 0;
    long charges = 0;        // charges that ended at Idle
    long alarms = 0;         // alarm steps, charges and rests
    long faults = 0;         // fault injections
    int longest_charge = 0;  // in alarms
    std::map<std::string, long> faults_by_kind;
    long log_records[2] = {0, 0};  // transmit log records checked: charger, battery
    long log_bytes[2] = {0, 0};
    std::vector<SoakSample> samples;
    // Every failed check, each naming the seed, the charge and what was injected in it.
    std::vector<std::string> failures;
};

SoakResult runSoak(const SoakOptions &opt);

// A field of /proc/self/status in kB (VmRSS, VmHWM, RssAnon), from /proc/self/status; -1 when not
// found.
long procStatusKb(const char *field);
// Number of descriptors this process holds open.
int openDescriptors();

// The records "S<seconds>: <text>" of a transmit log whose frames end with `end`, their texts
// concatenated into *texts. Records must follow one another with times within [from_s, to_s]
// that never go back; false with *why otherwise.
bool readTransmitLog(const std::string &log, char end, long from_s, long to_s, std::string *texts,
                     long *records, std::string *why);

// A port's transmit log "<prefix>_<seconds>.log", opened on the port for the object's lifetime;
// take() returns it whole and empties it.
class TransmitLog {
   public:
    TransmitLog(int port, const std::string &prefix);
    ~TransmitLog();
    TransmitLog(const TransmitLog &) = delete;
    TransmitLog &operator=(const TransmitLog &) = delete;
    std::string take();

   private:
    int port_;
    int fd_;
    std::string path_;
};
