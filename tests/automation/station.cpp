/*
 * Runs the program's station against simulated equipment on virtual time, through two
 * pseudo-terminals whose far ends this class holds. The virtual clock calls back into pump, which
 * takes what the program sent, records the whole frames with their times and writes the replies.
 * The simulator answers for the charger; batteries are answered by it too, or by answerBattery
 * from the packs table when the station is scripted. A test puts packs on line, steps through
 * alarms and then examines the recorded frames.
 */
#include "station.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "charger.h"
#include "clock.h"
#include "fixtures.h"
#include "serial.h"

namespace {

constexpr long kStartSec = 1700000000L;
constexpr int kAlarmMs = 30000;

// Opens a port of the program through the port layer onto a pseudo-terminal, its serial form
// (a TCP link would hold back the paced characters behind Nagle's algorithm while virtual time
// races ahead); returns the far end, raw and non-blocking.
int openPty(int *port) {
    int far = -1, near = -1;
    char name[256];
    if (openpty(&far, &near, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    // Raw mode, so that the terminal neither echoes bytes nor translates the CR and LF that end
    // the frames.
    termios raw{};
    tcgetattr(far, &raw);
    cfmakeraw(&raw);
    tcsetattr(far, TCSANOW, &raw);
    if (openPort(name, port, B9600, 8, 1, "NONE") < 0) {
        throw std::runtime_error("openPort on a pseudo-terminal failed");
    }
    // Closed only after openPort has opened the same device by name, so the near side is never
    // without an open descriptor in between.
    close(near);
    // pump looks at both ports whether or not anything was sent, so a read must not wait for
    // bytes.
    fcntl(far, F_SETFL, fcntl(far, F_GETFL) | O_NONBLOCK);
    return far;
}

void put(int fd, const std::string &bytes) {
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) < 0) {
        std::perror("station write");
    }
}

// Moves the whole frames (ended by end) out of pending.
std::vector<std::string> takeFrames(std::string *pending, char end) {
    // With '\r' as the end, "A\rB\rC" gives "A\r" and "B\r" and leaves "C" pending until its own
    // end arrives.
    std::vector<std::string> frames;
    size_t pos;
    while ((pos = pending->find(end)) != std::string::npos) {
        frames.push_back(pending->substr(0, pos + 1));
        pending->erase(0, pos + 1);
    }
    return frames;
}

// Writes text into line at a fixed column.
void column(std::string *line, size_t pos, const char *fmt, double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, value);
    // Replaces as many characters as the text has, so the line keeps its length; 30.0 as "%5.2f"
    // at 9 fills columns 9 to 13.
    line->replace(pos, std::string(buf).size(), buf);
}

std::string summaryReply(int address, const PackScript &p) {
    // The reply has a fixed layout of 58 characters plus CR and LF. The blanks laid down here
    // remain as the separators between fields.
    std::string line(58, ' ');
    char head[8];
    std::snprintf(head, sizeof head, "#%02Xq0 ", address);
    line.replace(0, 6, head);
    line[6] = p.state;
    line[7] = p.error;
    column(&line, 9, "%5.2f", 30.0);
    column(&line, 15, "%5.2f", p.pack_I);
    column(&line, 21, "%5.1f", 21.0);
    column(&line, 27, "%4.2f", p.min_volt);
    column(&line, 32, "%4.2f", p.max_volt);
    line[37] = '0';
    column(&line, 39, "%8.2f", 100.0);
    line.replace(48, 9, "01 02 03 ");
    line[57] = 's';
    return line + "\r\n";
}

}  // namespace

Station::Station(const SimOptions &opt, bool scripted_packs)
    : station(*new Station_t), station_(&station), scripted_(scripted_packs) {
    initStation(&station);
    sim = simCreate(opt);
    charger_far_ = openPty(&station.xfr_port);
    battery_far_ = openPty(&station.batt_port);
    // The virtual clock comes last, because its callback uses the simulator and both far ends,
    // which must exist by then.
    clockUseVirtual(kStartSec, &Station::onAdvance, this);
}

Station::~Station() {
    // The callback is detached first, so pump cannot run on closed descriptors or a destroyed
    // simulator.
    clockUseReal();
    closePort(station.xfr_port);
    closePort(station.batt_port);
    close(charger_far_);
    close(battery_far_);
    simDestroy(sim);
}

// Fills the slots directly, without a search on the bus. In a scripted station a pack also needs
// its entry in packs, or it stays silent.
void Station::putOnLine(const std::vector<int> &addresses) {
    for (int a : addresses) {
        SmartBattery_t &slot = station.sm_batts[a];
        slot.batt_alive = 1;
        slot.address = a;
        slot.port = station.batt_port;
        station.autocharger.batts[a] = 1;
    }
}

void Station::alarm() {
    long long start = clockVirtualMs();
    autoAlarmStep(&station);
    long long spent = clockVirtualMs() - start;
    // Fills the alarm up to its period: a step that took 4200 ms is followed by 25800 ms of sleep.
    // A step longer than the period gets no sleep, so the next alarm starts later.
    if (spent < kAlarmMs) {
        clockSleepMs(static_cast<int>(kAlarmMs - spent));
    }
}

void Station::onAdvance(void *ctx) {
    static_cast<Station *>(ctx)->pump();
}

void Station::pump() {
    double now = clockVirtualMs() / 1000.0;
    // The model catches up on its physics at its next call; asking it only when a reply is
    // due keeps a station of many packs quick.
    bool due = simNextDue(sim) <= now;
    std::string in = drain(charger_far_);
    if (!in.empty()) {
        simChargerReceive(sim, now, in);
        // The simulator gets the bytes as they arrive, even part of a frame; this buffer serves
        // only the recording.
        charger_in_ += in;
        for (std::string &f : takeFrames(&charger_in_, '\r')) {
            charger_frames.push_back(f);
            charger_times.push_back(clockVirtualMs());
        }
    }
    if (due) {
        put(charger_far_, simChargerTransmit(sim, now));
    }

    in = drain(battery_far_);
    battery_in_ += in;
    if (!scripted_ && !in.empty()) {
        simBatteryReceive(sim, now, in);
    }
    for (std::string &f : takeFrames(&battery_in_, '\n')) {
        battery_frames.push_back(f);
        battery_times.push_back(clockVirtualMs());
        // Scripted replies go out within the same call, with no virtual delay, while simulated
        // ones wait until they are due.
        if (scripted_) {
            answerBattery(f);
        }
    }
    if (!scripted_ && due) {
        put(battery_far_, simBatteryTransmit(sim, now));
    }
}

void Station::answerBattery(const std::string &frame) {
    // The shortest frame accepted is like "#0Aq0\n": address 0x0A in characters 1 and 2, command
    // "q0" in 3 and 4.
    if (frame.size() < 6 || frame[0] != '#') {
        return;
    }
    int address = std::stoi(frame.substr(1, 2), nullptr, 16);
    auto it = packs.find(address);
    if (it == packs.end()) {
        return;  // nobody at this address
    }
    PackScript &p = it->second;
    std::string cmd = frame.substr(3, 2);
    std::string head = frame.substr(0, 5) + " ";
    if (cmd == "q0") {
        put(battery_far_, summaryReply(address, p));
    } else if (cmd == "q1") {
        // The cell voltages are fixed: a script's min_volt and max_volt show only in the summary
        // reply.
        put(battery_far_, head + " 3.70 3.71 3.72 3.73 3.74 3.75 3.76 3.77\r\n");
    } else if (cmd == "q2") {
        put(battery_far_, head + " 21.0  21.1  21.2  21.3  20.5\r\n");
    } else if (cmd[0] == 'b' || cmd[0] == 'w') {
        // An acknowledged 'b' command sets the state that the next q0 reply shows; a refused one
        // answers "0" and leaves it alone.
        if (p.ack && cmd[0] == 'b') {
            p.state = cmd[1];
        }
        // State commands acknowledge with "1" (0 for the program), watchdog ones alike.
        put(battery_far_, head + (p.ack ? "1" : "0") + "\r\n");
    }
}

std::vector<std::string> Station::chargerCommands() const {
    std::vector<std::string> out;
    for (const std::string &f : charger_frames) {
        // Queries carry a question mark, so what remains are the commands that set something, in
        // the order sent and still with their '\r'.
        if (f.find('?') == std::string::npos) {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<std::string> Station::batteryFrames(int address) const {
    char head[4];
    std::snprintf(head, sizeof head, "#%02X", address);
    std::vector<std::string> out;
    for (const std::string &f : battery_frames) {
        if (f.compare(0, 3, head) == 0) {
            out.push_back(f);
        }
    }
    return out;
}

// Matches do not overlap: "aa" is counted once in "aaa". The needle must not be empty, since the
// search moves on by its length.
int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        n++;
    }
    return n;
}
