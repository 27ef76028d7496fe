// The soak: days of virtual time of whole charges of three simulated packs with seeded random
// faults, and its figures: wall time, charges, alarms, faults, memory and descriptors per day.
//
//   build/bench_soak [days] [seed]      (default: 30 days, seed 1)
//
// It passes when no check failed: no crash; every charge back at Idle within a bounded number
// of alarms, with every pack off at Idle; every transmit log equal to what the far end
// received; at the end of every day the heap in use within 128 kB and the anonymous resident
// memory (RssAnon, which keeps freed heap) within 2 MB of their values after day 1, and the
// same number of descriptors open. VmRSS and VmHWM are printed, not judged: their file-backed pages
// come and go with the page cache. Exit status 0 when it passes, 1 when a check failed, 2 on a
// crash. The run goes on in a child process so that a crash is reported with its seed.
#include "soak.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int runAndReport(FILE *report, const SoakOptions &base) {
    SoakOptions opt = base;
    opt.on_sample = [report](const SoakSample &d) {
        std::fprintf(
            report,
            "day %5.1f: VmRSS %5ld kB  VmHWM %5ld kB  RssAnon %5ld kB  heap %5ld kB  fds %3d  "
            "charges %6ld  alarms %7ld  faults %6ld\n",
            d.day, d.rss_kb, d.hwm_kb, d.anon_kb, d.heap_kb, d.fds, d.charges, d.alarms, d.faults);
        std::fflush(report);
    };
    SoakResult r = runSoak(opt);

    std::fprintf(report, "\nseed %u, %g days of virtual time\n", opt.seed, opt.days);
    std::fprintf(report, "wall time          %.1f s\n", r.wall_s);
    std::fprintf(report, "charges completed  %ld (longest %d alarms)\n", r.charges,
                 r.longest_charge);
    std::fprintf(report, "alarms             %ld\n", r.alarms);
    std::fprintf(report, "faults injected    %ld\n", r.faults);
    for (const auto &[kind, n] : r.faults_by_kind) {
        std::fprintf(report, "  %-16s %ld\n", kind.c_str(), n);
    }
    std::fprintf(report,
                 "transmit logs      charger %ld records %ld bytes, battery %ld records "
                 "%ld bytes, all equal to what the far ends received unless listed\n",
                 r.log_records[0], r.log_bytes[0], r.log_records[1], r.log_bytes[1]);
    if (!r.samples.empty()) {
        const SoakSample &first = r.samples.front(), &last = r.samples.back();
        std::fprintf(
            report,
            "memory             after day 1: VmRSS %ld kB, RssAnon %ld kB, heap %ld kB; final: "
            "VmRSS %ld kB, RssAnon %ld kB, heap %ld kB; peak VmHWM %ld kB\n",
            first.rss_kb, first.anon_kb, first.heap_kb, last.rss_kb, last.anon_kb, last.heap_kb,
            last.hwm_kb);
        std::fprintf(report, "descriptors        %d after day 1, %d final\n", first.fds, last.fds);
    }
    for (const std::string &f : r.failures) {
        std::fprintf(report, "\nFAILED: %s\n", f.c_str());
    }
    std::fprintf(report, "\n%s: %zu failed checks\n", r.failures.empty() ? "PASS" : "FAIL",
                 r.failures.size());
    std::fflush(report);
    return r.failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    SoakOptions opt;
    if (argc > 3 || (argc > 1 && std::strcmp(argv[1], "-h") == 0)) {
        std::fprintf(stderr, "usage: %s [days] [seed]\n", argv[0]);
        return 2;
    }
    if (argc > 1) {
        opt.days = std::atof(argv[1]);
    }
    if (argc > 2) {
        opt.seed = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    }
    if (!(opt.days > 0)) {
        std::fprintf(stderr, "days must be a positive number\n");
        return 2;
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        // The soak sends the program's console to a file of its own; the figures go here.
        FILE *report = fdopen(dup(1), "w");
        std::_Exit(runAndReport(report, opt));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 2;
        }
    }
    if (WIFSIGNALED(status)) {
        std::printf("\nFAIL: the soak crashed with signal %d (%s), seed %u, %g days\n",
                    WTERMSIG(status), strsignal(WTERMSIG(status)), opt.seed, opt.days);
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
