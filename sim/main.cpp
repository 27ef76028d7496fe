// chargesim: hosts the simulated equipment on real transports in real time.
// One thread, one poll loop: bytes in are handed to the model with the clock time, the model's
// due replies go out at their due times, and the records are appended as they come.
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
#include "records.h"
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

constexpr double NEVER = 1e300;
constexpr double MAX_WAIT_S = 0.2;  // the loop looks at the stop flag at least this often

struct Records {
    FILE *trace = nullptr;
    FILE *frames = nullptr;
    FILE *messages = nullptr;
};

// A source of injection commands (stdin or the control FIFO), read a line at a time.
struct ControlSource {
    int fd = -1;
    std::string pending;
};

// What a descriptor in the poll set is, so that its readiness goes to the right handler.
enum class PollRole {
    ChargerListener,  // a client knocks at the supply's TCP port
    BatteryListener,  // a client knocks at the battery bus's TCP port
    ChargerData,      // bytes from the supply's client or pty
    BatteryData,      // bytes from the battery bus's client or pty
    Stdin,            // commands typed on standard input
    ControlFifo,      // commands written to the control FIFO
};

enum { SOURCE_STDIN, SOURCE_FIFO };

// Everything the poll loop's handlers work on.
struct Host {
    Sim *sim = nullptr;
    SimLinkIo_t links[2];                  // indexed by SimLink_t
    const SimEndpoint_t *eps[2]{};         // where each link listens
    double reopen_at[2] = {NEVER, NEVER};  // a restarted link listens again at this clock time
    ControlSource sources[2];
    Records rec;
    double origin = 0;  // monotonic seconds at start: the model's clock counts from here

    double now() const { return monotonicSeconds() - origin; }
    // Wall-clock epoch seconds of a model clock time (read now, so a set clock is followed).
    double epochOf(double clock_s) const { return recordWallSeconds() - (now() - clock_s); }
};

// A message for the operator: as it is on standard output, and stamped in the messages file.
void say(Host *host, const std::string &text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
    if (!host->rec.messages) {
        return;
    }
    std::string stamp = recordStamp(recordWallSeconds());
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        fprintf(host->rec.messages, "%s %s\n", stamp.c_str(),
                text.substr(start, end - start).c_str());
        start = end + 1;
    }
    fflush(host->rec.messages);
}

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

void runCommand(Host *host, const std::string &line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        return;
    }
    std::string message;
    if (line == "status") {
        say(host, packStatus(host->sim) + "ok: status\n");
    } else if (simInject(host->sim, line, &message) == 0) {
        say(host, "ok: " + line + "\n" + message);
    } else {
        say(host, "error: " + line + ": " + message + "\n");
    }
}

// Reads what the source has; runs each complete line. Returns false at end of input.
bool readControl(Host *host, ControlSource *src) {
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
        runCommand(host, line);
    }
    return true;
}

void writeFrames(Host *host) {
    std::vector<SimFrame> frames = simTakeFrames(host->sim);
    if (!host->rec.frames || frames.empty()) {
        return;
    }
    for (SimFrame &f : frames) {
        f.time_s = host->epochOf(f.time_s);
        fputs(simFrameLogLine(f).c_str(), host->rec.frames);
    }
    fflush(host->rec.frames);
}

void disconnect(Host *host, SimLink_t which) {
    (which == SIM_LINK_CHARGER ? simChargerDisconnect : simBatteryDisconnect)(host->sim);
}

// Carries out a transport fault the model asked for.
void linkFault(Host *host, SimLink_t which) {
    SimLinkFault fault = simTakeLinkFault(host->sim, which);
    SimLinkIo_t *link = &host->links[which];
    char text[160];
    switch (fault.kind) {
        case SIM_LINK_NONE:
            return;
        case SIM_LINK_DROP:
        case SIM_LINK_RESET: {
            bool drop = fault.kind == SIM_LINK_DROP;
            if (drop ? linkDrop(link) : linkReset(link)) {
                disconnect(host, which);
                snprintf(text, sizeof text, "%s: connection %s\n", link->name.c_str(),
                         drop ? "dropped" : "reset");
            } else {
                snprintf(text, sizeof text, "%s: %s ignored: not a TCP link\n", link->name.c_str(),
                         drop ? "drop" : "rst");
            }
            break;
        }
        case SIM_LINK_RESTART:
            linkClose(link);
            disconnect(host, which);
            host->reopen_at[which] = host->now() + fault.seconds;
            snprintf(text, sizeof text, "%s: link closed for %g s\n", link->name.c_str(),
                     fault.seconds);
            break;
    }
    say(host, text);
}

// Opens a restarted link again once its time has come; retries each second while it fails.
void reopenDue(Host *host, SimLink_t which) {
    if (host->now() < host->reopen_at[which]) {
        return;
    }
    host->reopen_at[which] = NEVER;
    std::string error;
    SimLinkIo_t *link = &host->links[which];
    if (linkReopen(link, *host->eps[which], &error) == 0) {
        say(host, linkDescribe(*link, *host->eps[which]) + "\n");
    } else {
        say(host, link->name + ": cannot open again: " + error + "\n");
        host->reopen_at[which] = host->now() + 1;
    }
}

// Sends what the equipment has due by clock time t.
void sendDue(Host *host, double t) {
    std::string out = simChargerTransmit(host->sim, t);
    if (!out.empty()) {
        linkWrite(&host->links[SIM_LINK_CHARGER], out);
    }
    out = simBatteryTransmit(host->sim, t);
    if (!out.empty()) {
        linkWrite(&host->links[SIM_LINK_BATTERY], out);
    }
}

// Every due time up to now gets a write of its own, so a reply at line speed leaves a byte
// per write even when the loop woke late.
void sendAllDue(Host *host, double now) {
    for (int guard = 0; guard < 100000; guard++) {
        double due = simNextDue(host->sim);
        if (due > now) {
            break;
        }
        sendDue(host, due);
    }
    sendDue(host, now);
}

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
        disconnect(host, which);
    }
}

void onStdin(Host *host) {
    if (!readControl(host, &host->sources[SOURCE_STDIN])) {
        host->sources[SOURCE_STDIN].fd = -1;  // stdin ended: go on without it
    }
}

void onControlFifo(Host *host) {
    readControl(host, &host->sources[SOURCE_FIFO]);  // held open for writing: never ends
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

bool openRecords(const SimCli_t &cli, Sim *sim, Records *rec) {
    std::string error;
    if (!cli.trace_path.empty() &&
        !(rec->trace = recordOpenTrace(cli.trace_path, simTraceHeader(sim), &error))) {
        fprintf(stderr, "chargesim: %s\n", error.c_str());
        return false;
    }
    for (auto [path, file] : {std::pair{&cli.frames_path, &rec->frames},
                              std::pair{&cli.messages_path, &rec->messages}}) {
        if (!path->empty() && !(*file = recordOpenAppend(*path, &error))) {
            fprintf(stderr, "chargesim: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

void closeRecords(Records *rec) {
    for (FILE *f : {rec->trace, rec->frames, rec->messages}) {
        if (f) {
            fclose(f);
        }
    }
    *rec = Records{};
}

void loop(Host *host, const SimCli_t &cli) {
    Sim *sim = host->sim;
    SimLinkIo_t *links = host->links;
    double next_trace = 0;
    while (!g_stop) {
        double now = host->now();
        double next = std::min({simNextDue(sim), host->rec.trace ? next_trace : NEVER,
                                host->reopen_at[0], host->reopen_at[1]});
        double wait = std::clamp(next - now, 0.0, MAX_WAIT_S);
        timespec timeout{0, static_cast<long>(wait * 1e9)};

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
        watch(host->sources[SOURCE_STDIN].fd, PollRole::Stdin);
        watch(host->sources[SOURCE_FIFO].fd, PollRole::ControlFifo);
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            perror("chargesim: poll");
            break;
        }
        for (size_t k = 0; k < fds.size(); k++) {
            if (fds[k].revents) {
                handle(host, roles[k]);
            }
        }
        for (SimLink_t which : {SIM_LINK_CHARGER, SIM_LINK_BATTERY}) {
            linkFault(host, which);
            reopenDue(host, which);
        }
        now = host->now();
        sendAllDue(host, now);
        writeFrames(host);
        if (host->rec.trace && now >= next_trace) {
            fputs(simTraceRow(sim, host->epochOf(now)).c_str(), host->rec.trace);
            fflush(host->rec.trace);
            next_trace += cli.trace_period_s;
            if (next_trace <= now) {
                next_trace = now + cli.trace_period_s;
            }
        }
    }
}

int run(const SimCli_t &cli) {
    Host host;
    host.origin = monotonicSeconds();
    double started = recordWallSeconds();
    host.sim = simCreate(cli.sim);
    Sim *sim = host.sim;
    for (const std::string &fault : cli.faults) {
        std::string message;
        if (simInject(sim, fault, &message) != 0) {
            fprintf(stderr, "chargesim: --fault %s: %s\n", fault.c_str(), message.c_str());
            simDestroy(sim);
            return 2;
        }
    }
    if (!openRecords(cli, sim, &host.rec)) {
        closeRecords(&host.rec);
        simDestroy(sim);
        return 1;
    }

    SimLinkIo_t *links = host.links;
    links[SIM_LINK_CHARGER].name = "charger";
    links[SIM_LINK_BATTERY].name = "battery";
    host.eps[SIM_LINK_CHARGER] = &cli.charger;
    host.eps[SIM_LINK_BATTERY] = &cli.battery;
    for (int i = 0; i < 2; i++) {
        std::string error;
        if (linkOpen(&links[i], *host.eps[i], &error) != 0) {
            fprintf(stderr, "chargesim: %s: %s\n", links[i].name.c_str(), error.c_str());
            linkClose(&links[0]);
            closeRecords(&host.rec);
            simDestroy(sim);
            return 1;
        }
    }

    ControlSource *sources = host.sources;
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

    std::string hello = "started " + recordStamp(started) + "\n";
    for (int i = 0; i < 2; i++) {
        hello += linkDescribe(links[i], *host.eps[i]) + "\n";
    }
    say(&host, hello + "ready\n");

    loop(&host, cli);

    linkClose(&links[0]);
    linkClose(&links[1]);
    if (sources[SOURCE_FIFO].fd >= 0) {
        close(sources[SOURCE_FIFO].fd);
    }
    if (made_fifo) {
        unlink(cli.control_path.c_str());
    }
    closeRecords(&host.rec);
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
