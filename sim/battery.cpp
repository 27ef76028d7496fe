// The smart battery bus: command frames in, fixed-column replies out.
// A reply starts with six characters of our own (an echo of the frame: "#", the address, the
// two command characters and a blank) and carries its status or answer from position 6 on.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model.h"

namespace {

constexpr const char *STATE_LETTERS = "fdcb";

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string header(int address, const std::string &cmd) {
    char buf[8];
    std::string two = (cmd + "  ").substr(0, 2);
    snprintf(buf, sizeof buf, "#%02X%s ", address & 0xFF, two.c_str());
    return buf;
}

// Another pack's address for a reply that names the wrong sender: the next pack on the bus, or
// the next address when the pack is alone.
int otherAddress(const Sim *sim, int address) {
    for (size_t i = 0; i < sim->packs.size(); i++) {
        if (sim->packs[i].address == address && sim->packs.size() > 1) {
            return sim->packs[(i + 1) % sim->packs.size()].address;
        }
    }
    return address % 255 + 1;
}

void sendReply(Sim *sim, SimPack_t *pack, double now_s, std::string bytes) {
    if (sim->mute) {
        return;
    }
    if (bytes.size() >= 3 && bytes[0] == '#' && simConsumeFault(&pack->faults.wrong_address)) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02X", otherAddress(sim, pack->address) & 0xFF);
        bytes.replace(1, 2, hex);
    }
    simSendReply(sim, &sim->battery_out, &pack->faults, now_s + sim->opt.reply_delay_ms / 1000.0,
                 now_s + SIM_LATE_S, std::move(bytes));
}

void status(Sim *sim, SimPack_t *pack, double now_s, const std::string &hdr, bool ok) {
    sendReply(sim, pack, now_s, hdr + (ok ? "1" : "0") + "\r\n");
}

// A reading as the pack reports it: rewritten, when a relay rewrites it, else its own.
double reported(const SimPack_t &pack, const std::string &name, double own) {
    const auto it = pack.faults.rewrite.find(name);
    return it == pack.faults.rewrite.end() ? own : it->second;
}

double reportedCell(const SimPack_t &pack, int i) {
    return reported(pack, "cell" + std::to_string(i + 1), simCellVolts(pack, i));
}

double reportedTemp(const SimPack_t &pack, int i) {
    return reported(pack, "temp" + std::to_string(i + 1), pack.temps[i]);
}

std::string cellsReply(const SimPack_t &pack) {
    std::string out;
    for (int i = 0; i < SIM_CELLS; i++) {
        out += simFormatField(reportedCell(pack, i), 5, 2);
    }
    return out;
}

std::string tempsReply(const SimPack_t &pack) {
    std::string out;
    for (int i = 0; i < SIM_TEMPS; i++) {
        out += simFormatField(reportedTemp(pack, i), 6, 1);
    }
    return out;
}

bool parseDouble(const std::string &text, double *value) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) {
        return false;
    }
    const char *first = text.data() + start, *last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value);
    return ec == std::errc() && end != first;
}

void setState(Sim *sim, SimPack_t *pack, double now_s, const std::string &hdr, char letter) {
    if (letter == '\0' || !strchr(STATE_LETTERS, letter)) {
        status(sim, pack, now_s, hdr, false);
        return;
    }
    if (simConsumeFault(&pack->faults.ignore_state)) {
        status(sim, pack, now_s, hdr, true);  // a disobedient pack: says yes, changes nothing
        return;
    }
    if (pack->error == 'm') {
        pack->error = '-';  // a watchdog timeout is latched until the host commands a state
    }
    if (letter != 'f' && pack->error != '-') {
        status(sim, pack, now_s, hdr, false);  // a pack in error stays off
        return;
    }
    pack->state = letter;
    status(sim, pack, now_s, hdr, true);
}

void crash(Sim *sim, SimPack_t *pack, double now_s, const std::string &hdr) {
    status(sim, pack, now_s, hdr, true);
    pack->deaf_until_s = now_s + sim->opt.reply_delay_ms / 1000.0 + SIM_REBOOT_S;
    pack->state = 'f';
    pack->watchdog_on = false;
    pack->streaming = false;
    pack->current = 0;
}

void discovery(Sim *sim, double now_s) {
    std::vector<int> found;
    for (const SimPack_t &pack : sim->packs) {
        if (pack.faults.silent == 0 && pack.deaf_until_s <= now_s) {
            found.push_back(pack.address);
        }
    }
    if (found.empty()) {
        return;
    }
    std::sort(found.begin(), found.end());
    std::string list;
    for (size_t i = 0; i < found.size(); i++) {
        char entry[8];
        snprintf(entry, sizeof entry, "%02X%s", found[i], i + 1 < found.size() ? " " : "");
        list += entry;
    }
    simQueue(&sim->battery_out, now_s + sim->opt.reply_delay_ms / 1000.0, list + "\r\n");
}

// The answer of a telemetry query, q0 (summary), q1 (cells) or q2 (temperatures).
std::string query(const SimPack_t &pack, char which, const std::string &hdr) {
    if (which == '0') {
        return simPackSummary(pack);
    }
    return hdr + (which == '1' ? cellsReply(pack) : tempsReply(pack)) + "\r\n";
}

void command(Sim *sim, SimPack_t *pack, double now_s, const std::string &cmd) {
    std::string hdr = header(pack->address, cmd);
    char c0 = cmd.empty() ? '\0' : cmd[0];
    char c1 = cmd.size() > 1 ? cmd[1] : '\0';
    std::string rest = cmd.size() > 2 ? cmd.substr(2) : "";
    if (c0 == '?' && c1 == '8') {
        int hi = rest.size() >= 3 ? hexDigit(rest[1]) : -1;
        int lo = rest.size() >= 3 ? hexDigit(rest[2]) : -1;
        int to = hi < 0 || lo < 0 ? 0 : hi * 16 + lo;
        bool ok = to > 0 && (to == pack->address || !simFindPack(sim, to));
        status(sim, pack, now_s, hdr, ok);
        if (ok) {
            pack->address = to;
        }
    } else if (c0 == 'b') {
        setState(sim, pack, now_s, hdr, c1);
    } else if (c0 == 'e' && c1 == '0') {
        char energy[16];
        snprintf(energy, sizeof energy, "%.2f",
                 std::clamp(pack->energy_wh, -9999999.0, 99999999.0));
        sendReply(sim, pack, now_s, hdr + energy + "\r\n");
    } else if (c0 == 'e' && c1 == '8') {
        double value = 0;
        bool ok = parseDouble(rest, &value);
        if (ok) {
            pack->energy_wh = value;
        }
        status(sim, pack, now_s, hdr, ok);
    } else if (c0 == 's' && (c1 == '0' || c1 == '1')) {
        pack->streaming = c1 == '1';
        pack->next_stream_s = now_s + SIM_STREAM_S;
        status(sim, pack, now_s, hdr, true);
    } else if (c0 == 'm' && (c1 == '0' || c1 == '1')) {
        pack->master = c1 == '1';
        status(sim, pack, now_s, hdr, true);
    } else if (c0 == 'm' && c1 == '2') {
        sendReply(sim, pack, now_s, hdr + (pack->master ? "1" : "0") + "\r\n");
    } else if (c0 == 'w' && (c1 == 'e' || c1 == 'f')) {
        pack->watchdog_on = c1 == 'e';
        status(sim, pack, now_s, hdr, true);
    } else if (c0 == 'z' && c1 == '0') {
        // The escape fault clears the screen and turns the text red on a terminal that obeys.
        const char *escapes = simConsumeFault(&pack->faults.escape) ? "\x1b[2J\x1b[31m" : "";
        char text[64];
        snprintf(text, sizeof text, "chargesim %spack fw 1.4 sn %05d", escapes,
                 10000 + pack->address);
        sendReply(sim, pack, now_s, hdr + text + "\r\n");
    } else if (c0 == 'p' && c1 == '3') {
        crash(sim, pack, now_s, hdr);
    } else if (c0 == 'q' && (c1 == '0' || c1 == '1' || c1 == '2')) {
        // Two packs at one address: the other one's answer comes first, under this address.
        const SimPack_t *twin =
            pack->faults.twin != 0 ? simFindPack(sim, pack->faults.twin) : nullptr;
        if (twin != nullptr && !sim->mute) {
            std::string other = query(*twin, c1, header(twin->address, cmd));
            other.replace(0, hdr.size(), hdr);
            simQueue(&sim->battery_out, now_s + sim->opt.reply_delay_ms / 1000.0, other);
        }
        sendReply(sim, pack, now_s, query(*pack, c1, hdr));
    }
    // A command the pack does not know gets no answer.
}

// Address 00 reaches every pack; only the master answers, so replies do not collide. A new
// address for all packs at once is refused unless only one pack is on the bus.
void broadcast(Sim *sim, double now_s, const std::string &cmd) {
    SimPack_t *master = nullptr;
    for (SimPack_t &pack : sim->packs) {
        if (pack.master && pack.deaf_until_s <= now_s && !master) {
            master = &pack;
        }
    }
    if (cmd.rfind("?8", 0) == 0 && sim->packs.size() > 1) {
        if (master) {
            status(sim, master, now_s, header(0, cmd), false);
        }
        return;
    }
    for (SimPack_t &pack : sim->packs) {
        if (pack.deaf_until_s > now_s) {
            continue;
        }
        pack.last_frame_s = now_s;
        sim->mute = &pack != master;
        command(sim, &pack, now_s, cmd);
        sim->mute = false;
    }
}

}  // namespace

// A number in a field of `width` characters: right-aligned in width - 1 characters with as many
// of `decimals` as fit, then a blank, so it always ends before the next field starts.
std::string simFormatField(double value, int width, int decimals) {
    char buf[64];
    if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) {
        value = 0;  // never "-0.00"
    }
    for (int d = decimals; d >= 0; d--) {
        int n = snprintf(buf, sizeof buf, "%*.*f ", width - 1, d, value);
        if (n == width) {
            return buf;
        }
    }
    // Too large for the field: the largest value that fits, with the value's sign.
    std::string nines(static_cast<size_t>(width - (value < 0 ? 2 : 1)), '9');
    return (value < 0 ? "-" : "") + nines + " ";
}

SimPack_t *simFindPack(Sim *sim, int address) {
    for (SimPack_t &pack : sim->packs) {
        if (pack.address == address) {
            return &pack;
        }
    }
    return nullptr;
}

std::string simPackSummary(const SimPack_t &pack) {
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i < SIM_CELLS; i++) {
        lo = std::min(lo, reportedCell(pack, i));
        hi = std::max(hi, reportedCell(pack, i));
    }
    double hot = -1e9;
    for (int i = 0; i < SIM_TEMPS; i++) {
        hot = std::max(hot, reportedTemp(pack, i));
    }
    // Time field: estimated time to full while charging, to empty while discharging.
    double mean_soc = 0, cap = 0;
    for (int i = 0; i < SIM_CELLS; i++) {
        mean_soc += pack.soc[i] / SIM_CELLS;
        cap += pack.cap_ah[i] / SIM_CELLS;
    }
    double hours = 0;
    if (pack.current > 0.01) {
        hours = std::max(0.0, 1 - mean_soc) * cap / pack.current;
    } else if (pack.current < -0.01) {
        hours = std::max(0.0, mean_soc) * cap / -pack.current;
    }
    long secs = std::min(static_cast<long>(hours * 3600), 99L * 3600 + 59 * 60 + 59);
    char time_text[64];
    snprintf(time_text, sizeof time_text, "%02ld:%02ld:%02ld ", secs / 3600, secs / 60 % 60,
             secs % 60);

    std::string out = header(pack.address, "q0");
    out += pack.state;
    out += pack.error;
    out += ' ';
    out += simFormatField(reported(pack, "volts", simPackVolts(pack)), 6, 2);
    out += simFormatField(reported(pack, "current", -pack.current), 6, 2);
    out += simFormatField(hot, 6, 1);
    out += simFormatField(lo, 5, 2);
    out += simFormatField(hi, 5, 2);
    out += static_cast<char>('0' + pack.water_leak);
    out += ' ';
    out += simFormatField(pack.energy_wh, 9, 1);
    out += time_text;
    out += pack.master ? 'm' : 's';
    out += "\r\n";
    return out;
}

void simStream(Sim *sim, double now_s) {
    for (SimPack_t &pack : sim->packs) {
        while (pack.streaming && pack.next_stream_s <= now_s) {
            simQueue(&sim->battery_out, pack.next_stream_s, simPackSummary(pack));
            pack.next_stream_s += SIM_STREAM_S;
        }
    }
}

void simBatteryLine(Sim *sim, double now_s, const std::string &line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "!?") == 0) {
        discovery(sim, now_s);
        return;
    }
    size_t hash = text.rfind('#');
    if (hash == std::string::npos || text.size() < hash + 3) {
        return;
    }
    int hi = hexDigit(text[hash + 1]), lo = hexDigit(text[hash + 2]);
    if (hi < 0 || lo < 0) {
        return;
    }
    std::string cmd = text.substr(hash + 3);
    int address = hi * 16 + lo;
    if (address == 0) {
        broadcast(sim, now_s, cmd);
        return;
    }
    SimPack_t *pack = simFindPack(sim, address);
    if (!pack || pack->deaf_until_s > now_s) {
        return;
    }
    pack->last_frame_s = now_s;
    command(sim, pack, now_s, cmd);
}
