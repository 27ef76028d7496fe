// The simulator's entry points: framing of the two byte streams, reply queues, views, records.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "model.h"

namespace {

// Turns bytes arriving on two links into lines for the simulated supply and packs, and hands back
// the bytes whose time to be sent has come. Receive and transmit calls first bring the physics up
// to the caller's clock, so that clock must not run backwards. Received bytes gather per link
// until a terminator; replies wait in a queue per link until a transmit call finds them due. Both
// directions append to one frame list, which grows until the host takes it. The pack, charger and
// trace functions only read the state left by the last advance.
constexpr size_t MAX_FRAME = 512;  // a longer line without terminator is noise: keep its tail

// True while the equipment of a link is gone; a gone period whose time is up ends here.
bool linkGone(Sim *sim, SimLink_t link, double now_s) {
    // Held by reference so that the expiry is written back. The end is exclusive: at now_s equal
    // to until_s the link is already back.
    SimGone_t &gone = sim->gone[link];
    if (gone.on && now_s >= gone.until_s) {
        gone = SimGone_t{};
    }
    return gone.on;
}

void receive(Sim *sim, double now_s, std::string_view bytes, SimLink_t link) {
    simAdvance(sim, now_s);
    bool charger = link == SIM_LINK_CHARGER;
    std::string &buf = charger ? sim->charger_in : sim->battery_in;
    char terminator = charger ? simChargerFrameEnd(sim) : '\n';
    bool deaf = linkGone(sim, link, now_s);
    bool &lost = sim->in_lost[link];
    for (char c : bytes) {
        buf += c;
        // Sticky across calls: one byte arriving while the link is gone spoils its whole frame,
        // even if the rest comes after the link returns. Such a frame is logged but gets no
        // answer.
        lost = lost || deaf;
        if (c == terminator) {
            // Logged as received on the link, but a frame that was not heard whole is dropped.
            sim->frames.push_back({now_s, link, buf});
            std::string line;
            // Empties the buffer before the handler runs, so the next byte starts a new frame.
            line.swap(buf);
            if (lost) {
                lost = false;
            } else if (charger) {
                simChargerLine(sim, now_s, line);
            } else {
                simBatteryLine(sim, now_s, line);
            }
        } else if (buf.size() > MAX_FRAME) {
            // The terminator is tested first, so a frame can reach 513 bytes: 512 kept plus its
            // terminator.
            buf.erase(0, buf.size() - MAX_FRAME);
        }
    }
}

// Takes what is due on a link's queue and records each reply that has completely gone.
std::string transmit(Sim *sim, SimLink_t link, double now_s) {
    std::deque<SimPending_t> *queue =
        link == SIM_LINK_CHARGER ? &sim->charger_out : &sim->battery_out;
    if (linkGone(sim, link, now_s)) {
        queue->clear();  // streamed lines and floods are lost with the equipment
        return "";
    }
    std::vector<std::string> done;
    // A slowed reply leaves one byte per gap, so `out` can carry bytes whose frame is recorded
    // only in a later call, with its last byte.
    std::string out = simTakeDue(queue, now_s, &done);
    for (std::string &text : done) {
        sim->frames.push_back({now_s, link, std::move(text), SIM_TX});
    }
    return out;
}

// `format` must take exactly one double; text beyond 31 characters is cut.
std::string fmt(const char *format, double value) {
    char buf[32];
    snprintf(buf, sizeof buf, format, value);
    return buf;
}

}  // namespace

Sim *simCreate(const SimOptions &opt) {
    Sim *sim = new Sim;
    sim->opt = opt;
    // simAdvance divides by the scale: a negative one would step the clock backwards and its loop
    // would never reach now_s.
    if (sim->opt.time_scale <= 0) {
        sim->opt.time_scale = 1;
    }
    // Packs draw from this one sequence in address order, so adding an address at the end leaves
    // the earlier packs' cells unchanged.
    sim->rng = opt.seed;
    bool first = true;
    for (int address : opt.addresses) {
        SimPack_t pack;
        pack.address = address;
        pack.master = first;
        first = false;
        simPackInit(&pack, sim->opt, &sim->rng);
        sim->packs.push_back(pack);
    }
    if (opt.charger_on) {
        // The supply already powers the station at the hotel voltage.
        sim->supply.output_on = true;
        sim->supply.vset = 35.5;
        sim->supply.iset = 5.0;
    }
    // Gives the views a valid operating point before the first timed call.
    simSolveSupply(sim);
    return sim;
}

void simDestroy(Sim *sim) {
    delete sim;
}

void simChargerReceive(Sim *sim, double now_s, std::string_view bytes) {
    receive(sim, now_s, bytes, SIM_LINK_CHARGER);
}

void simBatteryReceive(Sim *sim, double now_s, std::string_view bytes) {
    receive(sim, now_s, bytes, SIM_LINK_BATTERY);
}

std::string simChargerTransmit(Sim *sim, double now_s) {
    simAdvance(sim, now_s);
    return transmit(sim, SIM_LINK_CHARGER, now_s);
}

std::string simBatteryTransmit(Sim *sim, double now_s) {
    simAdvance(sim, now_s);
    // Must come before transmit, so that whatever it queues can leave in this same call.
    simStream(sim, now_s);
    return transmit(sim, SIM_LINK_BATTERY, now_s);
}

// Looking at the front of each queue is enough: simQueue keeps them in due order, except that a
// partly sent reply stays in front and holds back the rest. The result may already be past.
double simNextDue(const Sim *sim) {
    double due = std::numeric_limits<double>::max();
    if (!sim->charger_out.empty()) {
        due = std::min(due, sim->charger_out.front().due_s);
    }
    if (!sim->battery_out.empty()) {
        due = std::min(due, sim->battery_out.front().due_s);
    }
    for (const SimPack_t &pack : sim->packs) {
        if (pack.streaming) {
            due = std::min(due, pack.next_stream_s);
        }
    }
    return due;
}

void simChargerDisconnect(Sim *sim) {
    sim->charger_in.clear();
    // Without this, a spoiled half frame from the old client would cost the next one its first
    // frame.
    sim->in_lost[SIM_LINK_CHARGER] = false;
    sim->charger_out.clear();
}

void simBatteryDisconnect(Sim *sim) {
    sim->battery_in.clear();
    sim->in_lost[SIM_LINK_BATTERY] = false;
    sim->battery_out.clear();
}

std::vector<SimPackView> simPacks(const Sim *sim) {
    std::vector<SimPackView> out;
    for (const SimPack_t &pack : sim->packs) {
        SimPackView v{};
        v.address = pack.address;
        v.state = pack.state;
        v.error = pack.error;
        v.pack_v = simPackVolts(pack);
        // Inside the model charging current is positive; the view flips it, so 2 A into a pack
        // reads -2.
        v.pack_i = -pack.current;
        v.min_cell = 10;
        v.max_cell = 0;
        for (int i = 0; i < SIM_CELLS; i++) {
            v.cells[i] = simCellVolts(pack, i);
            v.min_cell = std::min(v.min_cell, v.cells[i]);
            v.max_cell = std::max(v.max_cell, v.cells[i]);
            v.soc += pack.soc[i] / SIM_CELLS;
        }
        std::copy(pack.temps, pack.temps + SIM_TEMPS, v.temps);
        v.max_temp = *std::max_element(pack.temps, pack.temps + SIM_TEMPS);
        v.energy_wh = pack.energy_wh;
        v.watchdog_on = pack.watchdog_on;
        v.master = pack.master;
        v.water_leak = pack.water_leak;
        out.push_back(v);
    }
    return out;
}

SimChargerView simCharger(const Sim *sim) {
    const SimSupply_t &s = sim->supply;
    // Filled by position: the order must follow the fields of SimChargerView.
    return SimChargerView{s.remote,    s.vset, s.iset, s.ovp,
                          s.output_on, s.vout, s.iout, simSupplyCondition(s)};
}

SimLinkFault simTakeLinkFault(Sim *sim, SimLink_t link) {
    SimLinkFault fault = sim->link_fault[link];
    sim->link_fault[link] = SimLinkFault{};
    return fault;
}

bool simTakeDrop(Sim *sim, SimLink_t link) {
    if (sim->link_fault[link].kind != SIM_LINK_DROP) {
        return false;
    }
    sim->link_fault[link] = SimLinkFault{};
    return true;
}

std::vector<SimFrame> simTakeFrames(Sim *sim) {
    std::vector<SimFrame> out;
    out.swap(sim->frames);
    return out;
}

std::string simFrameLogLine(const SimFrame &frame) {
    char head[48];
    snprintf(head, sizeof head, "%.3f %s %s ", frame.time_s,
             frame.link == SIM_LINK_CHARGER ? "charger" : "battery",
             frame.dir == SIM_TX ? "tx" : "rx");
    std::string out = head;
    // Unsigned matters: as a negative char, byte 0x80 would widen and print as \xFFFFFF80.
    for (unsigned char c : frame.text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            // Doubled so that a received backslash followed by "r" can't be confused with an
            // escaped carriage return.
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\n";
}

// Column order must match simTraceRow: two leading columns, seven per pack, six for the supply, so
// two packs give 22. recordOpenTrace compares this text with the file's last header, so a changed
// set of packs starts a new one.
std::string simTraceHeader(const Sim *sim) {
    std::string out = "time,sim_s";
    for (const SimPack_t &pack : sim->packs) {
        char p[8];
        snprintf(p, sizeof p, "p%02X_", pack.address);
        for (const char *col : {"v", "i", "min_cell", "max_cell", "temp", "state", "error"}) {
            out += std::string(",") + p + col;
        }
    }
    return out + ",vset,iset,ovp,output,vout,iout\n";
}

std::string simTraceRow(const Sim *sim, double time_col) {
    std::string out = fmt("%.3f", time_col);
    auto col = [&out](const std::string &text) {
        out += ',';
        out += text;
    };
    // Scaled physics time, unlike the first column: at a time scale of 60, one clock second adds
    // 60 here.
    col(fmt("%.1f", sim->phys_s));
    for (const SimPackView &v : simPacks(sim)) {
        col(fmt("%.3f", v.pack_v));
        col(fmt("%.3f", v.pack_i));
        col(fmt("%.4f", v.min_cell));
        col(fmt("%.4f", v.max_cell));
        col(fmt("%.2f", v.max_temp));
        col(std::string(1, v.state));
        col(std::string(1, v.error));
    }
    SimChargerView c = simCharger(sim);
    col(fmt("%.2f", c.vset));
    col(fmt("%.2f", c.iset));
    col(fmt("%.2f", c.ovp));
    col(c.output_on ? "1" : "0");
    col(fmt("%.3f", c.vout));
    col(fmt("%.3f", c.iout));
    return out + "\n";
}
