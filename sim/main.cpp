// chargesim: hosts the simulated equipment on real transports in real time.
// One thread, one poll loop: bytes in are handed to the model with the clock time, the model's
// due replies go out, and the records are written as they come.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link.h"
#include "options.h"
#include "sim.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Records {
    FILE *trace = nullptr;
    FILE *frames = nullptr;
};

// A source of injection commands (stdin or the control FIFO), read a line at a time.
struct ControlSource {
    int fd = -1;
    std::string pending;
};

std::string packStatus(Sim *sim) {
    std::string out;
    for (const SimPackView &p : simPacks(sim)) {
        char line[200];
        snprintf(line, sizeof line,
                 "pack %02X state=%c error=%c V=%.2f I=%.2f cells=%.3f..%.3f T=%.1f E=%.1fWh "
                 "soc=%.3f wd=%s %s\n",
                 p.address, p.state, p.error, p.pack_v, p.pack_i, p.min_cell, p.max_cell,
                 p.max_temp, p.energy_wh, p.soc, p.watchdog_on ? "on" : "off",
                 p.master ? "master" : "slave");
        out += line;
    }
    SimChargerView c = simCharger(sim);
    char line[200];
    snprintf(line, sizeof line,
             "charger %s vset=%.2f iset=%.2f ovp=%.2f output=%s vout=%.2f iout=%.2f cond=%d\n",
             c.remote ? "remote" : "local", c.vset, c.iset, c.ovp, c.output_on ? "on" : "off",
             c.vout, c.iout, c.cond);
    return out + line;
}

void runCommand(Sim *sim, const std::string &line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        return;
    }
    std::string message;
    if (line == "status") {
        fputs(packStatus(sim).c_str(), stdout);
        puts("ok: status");
    } else if (simInject(sim, line, &message) == 0) {
        printf("ok: %s\n", line.c_str());
        if (!message.empty()) {
            fputs(message.c_str(), stdout);
            puts("status                 print the packs and the supply");
        }
    } else {
        printf("error: %s: %s\n", line.c_str(), message.c_str());
    }
    fflush(stdout);
}

// Reads what the source has; runs each complete line. Returns false at end of input.
bool readControl(Sim *sim, ControlSource *src) {
    char buf[512];
    ssize_t n = read(src->fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    src->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = src->pending.find('\n')) != std::string::npos) {
        std::string line = src->pending.substr(0, nl);
        src->pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        runCommand(sim, line);
    }
    return true;
}

void writeFrames(Sim *sim, Records *rec) {
    for (const SimFrame &f : simTakeFrames(sim)) {
        if (rec->frames) {
            fputs(simFrameLogLine(f).c_str(), rec->frames);
        }
    }
    if (rec->frames) {
        fflush(rec->frames);
    }
}

void handleDrop(Sim *sim, SimLinkIo_t *link, SimLink_t which) {
    if (!simTakeDrop(sim, which)) {
        return;
    }
    if (linkDrop(link)) {
        (which == SIM_LINK_CHARGER ? simChargerDisconnect : simBatteryDisconnect)(sim);
        printf("%s: connection dropped\n", link->name.c_str());
    } else {
        printf("%s: drop ignored: not a TCP link\n", link->name.c_str());
    }
    fflush(stdout);
}

// What a descriptor in the poll set is, so that its readiness goes to the right handler.
enum class PollRole {
    ChargerListener,  // a client knocks at the supply's TCP port
    BatteryListener,  // a client knocks at the battery bus's TCP port
    ChargerData,      // bytes from the supply's client or pty
    BatteryData,      // bytes from the battery bus's client or pty
    Stdin,            // injection commands typed on standard input
    ControlFifo,      // injection commands written to the control FIFO
};

enum { SOURCE_STDIN, SOURCE_FIFO };

// Everything the poll loop's handlers work on.
struct Host {
    Sim *sim;
    SimLinkIo_t *links;  // indexed by SimLink_t
    ControlSource *sources;
    Records *rec;
    double origin;  // monotonic seconds at start: the model's clock counts from here

    double now() const { return monotonicSeconds() - origin; }
};

void onListener(Host *host, SimLink_t which) {
    linkAccept(&host->links[which]);
}

void onData(Host *host, SimLink_t which) {
    bool closed = false;
    std::string bytes = linkRead(&host->links[which], &closed);
    double now = host->now();
    if (!bytes.empty()) {
        (which == SIM_LINK_CHARGER ? simChargerReceive : simBatteryReceive)(host->sim, now, bytes);
    }
    if (closed) {
        (which == SIM_LINK_CHARGER ? simChargerDisconnect : simBatteryDisconnect)(host->sim);
    }
}

void onStdin(Host *host) {
    if (!readControl(host->sim, &host->sources[SOURCE_STDIN])) {
        host->sources[SOURCE_STDIN].fd = -1;  // stdin ended: go on without it
    }
}

void onControlFifo(Host *host) {
    readControl(host->sim, &host->sources[SOURCE_FIFO]);  // held open for writing: never ends
}

void handle(Host *host, PollRole role) {
    switch (role) {
        case PollRole::ChargerListener:
            onListener(host, SIM_LINK_CHARGER);
            break;
        case PollRole::BatteryListener:
            onListener(host, SIM_LINK_BATTERY);
            break;
        case PollRole::ChargerData:
            onData(host, SIM_LINK_CHARGER);
            break;
        case PollRole::BatteryData:
            onData(host, SIM_LINK_BATTERY);
            break;
        case PollRole::Stdin:
            onStdin(host);
            break;
        case PollRole::ControlFifo:
            onControlFifo(host);
            break;
    }
}

int run(const SimCli_t &cli) {
    Sim *sim = simCreate(cli.sim);
    for (const std::string &fault : cli.faults) {
        std::string message;
        if (simInject(sim, fault, &message) != 0) {
            fprintf(stderr, "chargesim: --fault %s: %s\n", fault.c_str(), message.c_str());
            simDestroy(sim);
            return 2;
        }
    }
    Records rec;
    if (!cli.trace_path.empty() && !(rec.trace = fopen(cli.trace_path.c_str(), "w"))) {
        fprintf(stderr, "chargesim: cannot write %s: %s\n", cli.trace_path.c_str(),
                strerror(errno));
        return 1;
    }
    if (!cli.frames_path.empty() && !(rec.frames = fopen(cli.frames_path.c_str(), "w"))) {
        fprintf(stderr, "chargesim: cannot write %s: %s\n", cli.frames_path.c_str(),
                strerror(errno));
        return 1;
    }

    SimLinkIo_t links[2];
    links[SIM_LINK_CHARGER].name = "charger";
    links[SIM_LINK_BATTERY].name = "battery";
    const SimEndpoint_t *eps[2] = {&cli.charger, &cli.battery};
    for (int i = 0; i < 2; i++) {
        std::string error;
        if (linkOpen(&links[i], *eps[i], &error) != 0) {
            fprintf(stderr, "chargesim: %s: %s\n", links[i].name.c_str(), error.c_str());
            linkClose(&links[0]);
            return 1;
        }
    }

    ControlSource sources[2];
    sources[SOURCE_STDIN].fd = STDIN_FILENO;
    bool made_fifo = false;
    if (!cli.control_path.empty()) {
        if (mkfifo(cli.control_path.c_str(), 0600) == 0) {
            made_fifo = true;
        } else if (errno != EEXIST) {
            fprintf(stderr, "chargesim: cannot make FIFO %s: %s\n", cli.control_path.c_str(),
                    strerror(errno));
        }
        // Opened for writing as well, so the FIFO never reports end of input between writers.
        sources[SOURCE_FIFO].fd = open(cli.control_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }

    for (int i = 0; i < 2; i++) {
        printf("%s\n", linkDescribe(links[i], *eps[i]).c_str());
    }
    printf("ready\n");
    fflush(stdout);

    Host host{sim, links, sources, &rec, monotonicSeconds()};
    double next_trace = 0;
    if (rec.trace) {
        fputs(simTraceHeader(sim).c_str(), rec.trace);
    }
    while (!g_stop) {
        double now = host.now();
        double next = std::min(simNextDue(sim), rec.trace ? next_trace : 1e300);
        int timeout_ms = static_cast<int>(std::ceil(std::clamp(next - now, 0.0, 0.2) * 1000));

        std::vector<pollfd> fds;
        std::vector<PollRole> roles;
        auto watch = [&](int fd, PollRole role) {
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
                roles.push_back(role);
            }
        };
        watch(links[SIM_LINK_CHARGER].net.listen_fd, PollRole::ChargerListener);
        watch(links[SIM_LINK_BATTERY].net.listen_fd, PollRole::BatteryListener);
        watch(linkDataFd(links[SIM_LINK_CHARGER]), PollRole::ChargerData);
        watch(linkDataFd(links[SIM_LINK_BATTERY]), PollRole::BatteryData);
        watch(sources[SOURCE_STDIN].fd, PollRole::Stdin);
        watch(sources[SOURCE_FIFO].fd, PollRole::ControlFifo);
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
            perror("chargesim: poll");
            break;
        }
        for (size_t k = 0; k < fds.size(); k++) {
            if (fds[k].revents) {
                handle(&host, roles[k]);
            }
        }
        now = host.now();
        writeFrames(sim, &rec);
        handleDrop(sim, &links[SIM_LINK_CHARGER], SIM_LINK_CHARGER);
        handleDrop(sim, &links[SIM_LINK_BATTERY], SIM_LINK_BATTERY);
        std::string out = simChargerTransmit(sim, now);
        if (!out.empty()) {
            linkWrite(&links[SIM_LINK_CHARGER], out);
        }
        out = simBatteryTransmit(sim, now);
        if (!out.empty()) {
            linkWrite(&links[SIM_LINK_BATTERY], out);
        }
        if (rec.trace && now >= next_trace) {
            fputs(simTraceRow(sim, now).c_str(), rec.trace);
            fflush(rec.trace);
            next_trace += cli.trace_period_s;
            if (next_trace <= now) {
                next_trace = now + cli.trace_period_s;
            }
        }
    }

    linkClose(&links[0]);
    linkClose(&links[1]);
    if (sources[SOURCE_FIFO].fd >= 0) {
        close(sources[SOURCE_FIFO].fd);
    }
    if (made_fifo) {
        unlink(cli.control_path.c_str());
    }
    if (rec.trace) {
        fclose(rec.trace);
    }
    if (rec.frames) {
        fclose(rec.frames);
    }
    simDestroy(sim);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    SimCli_t cli;
    std::string error;
    if (simParseArgs(argc, argv, &cli, &error) != 0) {
        fprintf(stderr, "chargesim: %s\n%s", error.c_str(), "Try 'chargesim --help'.\n");
        return 2;
    }
    if (cli.help) {
        fputs(SIM_USAGE, stdout);
        fputs(SIM_INJECT_HELP, stdout);
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);  // in the background a read of the terminal fails instead
    return run(cli);
}
