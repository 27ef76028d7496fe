/*
 * Ties a station's two ports to a simulated charger and packs, with the virtual clock as the
 * engine. When the clock advances, onAdvance calls pump, which carries new bytes from the far ends
 * to the model or the scripted packs, sends back replies and records whole frames with their
 * times. The constructor opens the ports and installs the clock callback before it talks to the
 * supply, whose answers come through pump. Tests then drive a charge through beginCharge and alarm
 * and look at the recorded frames.
 */
#include "sim_station.h"

#include <poll.h>

#include <cstdio>
#include <stdexcept>

#include "charger.h"
#include "clock.h"
#include "far_end.h"
#include "fixtures.h"
#include "serial.h"
#include "supply_dialects.h"

namespace {

constexpr long kStartSec = 1700000000L;
constexpr int kAlarmMs = 30000;

// For address 10 the head is "#0Aq0 ", six characters that fill the columns before the state
// letter. Readings that PackScript does not hold are fixed here.
std::string summaryReply(int address, const PackScript &p) {
    char head[8];
    std::snprintf(head, sizeof head, "#%02Xq0 ", address);
    SummaryLine line;
    line.head = head;
    line.state = p.state;
    line.error = p.error;
    line.pack_V = "30.00";
    line.pack_I = fixedText(p.pack_I, 2);
    line.max_temp = fixedText(p.max_temp, 1);
    line.min_cell = fixedText(p.min_volt, 2);
    line.max_cell = fixedText(p.max_volt, 2);
    line.leak = '0';
    line.capacity = "100.00";
    line.hours = "01";
    line.minutes = "02";
    line.seconds = "03";
    line.mode = 's';
    return line.text() + "\r\n";
}

}  // namespace

// station is declared ahead of station_, so the object is created for the reference and station_
// then takes ownership of it.
Station::Station(const SimOptions &opt, bool scripted_packs, FarEnd::Kind link)
    : station(*new Station_t),
      station_(&station),
      autocharger_(std::make_unique<AutoCharger_t>()),
      scripted_(scripted_packs),
      charger_frame_end_(supplyFrameEnd(simDialectName(opt.supply_model))),
      charger_end_(link),
      battery_end_(link) {
    initStation(&station, autocharger_.get());
    sim = simCreate(opt);
    charger_end_.open(&station.xfr_port);
    battery_end_.open(&station.batt_port);
    clockUseVirtual(kStartSec, &Station::onAdvance, this);
    if (!scpiSelectModel(simDialectName(opt.supply_model), opt.supply_address)) {
        throw std::runtime_error("the driver has no supply model of the simulator's");
    }
    if (scpiBegin(station.xfr_port, &supply_identity) < 0) {
        throw std::runtime_error("the supply did not take its address");
    }
}

Station::~Station() {
    (void)scpiSelectModel(scpiModelName(0), 6);
    // The clock's callback holds a pointer to this object, so it is dropped before the ports, the
    // model and the members go.
    clockUseReal();
    closePort(station.xfr_port);
    closePort(station.batt_port);
    simDestroy(sim);
}

void Station::putOnLine(const std::vector<int> &addresses) {
    for (int a : addresses) {
        // The address doubles as the index into sm_batts and batts, so it must lie within both.
        SmartBattery_t &slot = station.sm_batts[a];
        slot.batt_alive = 1;
        slot.address = a;
        slot.port = station.batt_port;
        station.autocharger->batts[a] = 1;
    }
}

void Station::beginCharge() {
    CaptureStd quiet;
    autoMenuKey(&station, '4');
    alarm();
    alarm();
}

// A step that takes 1200 ms is followed by a sleep of 28800 ms; one that takes 30000 ms or more is
// followed by none.
void Station::alarm() {
    long long start = clockVirtualMs();
    autoAlarmStep(&station);
    long long spent = clockVirtualMs() - start;
    if (spent < kAlarmMs) {
        clockSleepMs(static_cast<int>(kAlarmMs - spent));
    }
}

void Station::inject(const std::string &command) {
    const double now = clockVirtualMs() / 1000.0;
    // Replies already due go out first, so that the fault touches just what comes after it.
    charger_end_.send(simChargerTransmit(sim, now));
    if (!scripted_) {
        battery_end_.send(simBatteryTransmit(sim, now));
    }
    std::string message;
    if (simInject(sim, command, &message) != 0) {
        throw std::runtime_error(command + ": " + message);
    }
}

void Station::hangUp(SimLink_t link) {
    (link == SIM_LINK_CHARGER ? charger_end_ : battery_end_).hangUp();
}

void Station::onAdvance(void *ctx) {
    static_cast<Station *>(ctx)->pump();
}

void Station::pump() {
    double now = clockVirtualMs() / 1000.0;
    // The model catches up on its physics at its next call; asking it only when a reply is
    // due keeps a station of many packs quick.
    bool due = simNextDue(sim) <= now;
    // One look at both far ends tells which of them has anything to read.
    pollfd ends[2] = {{charger_end_.fd(), POLLIN, 0}, {battery_end_.fd(), POLLIN, 0}};
    // The zero timeout makes this a look without waiting, and poll skips the descriptor -1 of a
    // link that has hung up.
    poll(ends, 2, 0);
    std::string in = ends[0].revents != 0 ? charger_end_.read() : std::string();
    if (!in.empty()) {
        simChargerReceive(sim, now, in);
        charger_in_ += in;
        // Input may stop in the middle of a frame; that part waits in charger_in_, and the frame
        // is timed when its end has been read.
        for (std::string &f : takeFrames(&charger_in_, charger_frame_end_)) {
            charger_frames.push_back(f);
            charger_times.push_back(clockVirtualMs());
        }
    }
    if (due) {
        charger_end_.send(simChargerTransmit(sim, now));
    }

    in = ends[1].revents != 0 ? battery_end_.read() : std::string();
    battery_in_ += in;
    if (!scripted_ && !in.empty()) {
        simBatteryReceive(sim, now, in);
    }
    for (std::string &f : takeFrames(&battery_in_, '\n')) {
        battery_frames.push_back(f);
        battery_times.push_back(clockVirtualMs());
        if (scripted_) {
            answerBattery(f);
        }
    }
    if (!scripted_ && due) {
        battery_end_.send(simBatteryTransmit(sim, now));
    }
    if (on_pump) {
        on_pump();
    }
}

// "#0Abc\n" reads as address 10 and command "bc": a pack that acknowledges and obeys goes to state
// 'c' and replies "#0Abc 1". Commands outside these branches get no reply.
void Station::answerBattery(const std::string &frame) {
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
        battery_end_.send(summaryReply(address, p));
    } else if (cmd == "q1") {
        battery_end_.send(head + " 3.70 3.71 3.72 3.73 3.74 3.75 3.76 3.77\r\n");
    } else if (cmd == "q2") {
        battery_end_.send(head + " 21.0  21.1  21.2  21.3  20.5\r\n");
    } else if (cmd == "bf" && p.silent_off) {
        // Tested before the general 'b' case, so the pack turns off whatever ack and obey say, and
        // the program hears nothing.
        p.state = 'f';
    } else if (cmd[0] == 'b' || cmd[0] == 'w') {
        if (p.ack && p.obey && cmd[0] == 'b') {
            p.state = cmd[1];
            if (p.stop_on_charge && cmd[1] == 'c') {
                clockRequestStop();  // a signal in the middle of the start
            }
        }
        // State commands acknowledge with "1" (0 for the program), watchdog ones alike.
        const bool ack = p.ack && (cmd[0] != 'w' || p.ack_watchdog);
        battery_end_.send(head + (ack ? "1" : "0") + "\r\n");
    }
}

std::vector<std::string> Station::chargerCommands() const {
    std::vector<std::string> out;
    for (const std::string &f : charger_frames) {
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

// Matches do not overlap: "aa" is counted twice in "aaaa". needle must hold at least one
// character, since the search moves on by its length.
int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        n++;
    }
    return n;
}
