// The programmable DC power supply: SCPI command lines in, short text replies out.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "model.h"

namespace {

// Upper-case header without the optional leading ':' and argument text, from one line whose
// '\r' and ';' endings have been removed.
struct ScpiLine {
    std::string header;
    std::string arg;
};

ScpiLine splitLine(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ';' ||
                             line.back() == ' ')) {
        line.pop_back();
    }
    size_t start = line.find_first_not_of(" \n");
    line.erase(0, start == std::string::npos ? line.size() : start);
    if (!line.empty() && line[0] == ':') {
        line.erase(0, 1);
    }
    ScpiLine out;
    size_t space = line.find(' ');
    out.header = line.substr(0, space);
    if (space != std::string::npos) {
        out.arg = line.substr(space + 1);
    }
    for (char &c : out.header) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// A number at the start of the argument; a unit letter after it (36.00V) is allowed.
bool parseNumber(const std::string &arg, double *value) {
    size_t start = arg.find_first_not_of(' ');
    if (start == std::string::npos) {
        return false;
    }
    const char *first = arg.data() + start, *last = arg.data() + arg.size();
    if (*first == '+') {
        first++;
    }
    auto [end, ec] = std::from_chars(first, last, *value);
    return ec == std::errc() && end != first;
}

std::string fixed2(double value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

int conditionRegister(const SimSupply_t &s) {
    int cond = 0;
    if (s.output_on) {
        cond |= s.cc ? SIM_COND_CC : SIM_COND_CV;
    }
    if (s.ovp_tripped) {
        cond |= SIM_COND_OVP;
    }
    return cond;
}

void reply(Sim *sim, double now_s, const std::string &text) {
    simSendReply(sim, &sim->charger_out, &sim->supply.faults,
                 now_s + sim->opt.reply_delay_ms / 1000.0, now_s + SIM_SUPPLY_LATE_S,
                 text + "\r\n");
}

}  // namespace

int simSupplyCondition(const SimSupply_t &s) {
    return conditionRegister(s);
}

void simChargerLine(Sim *sim, double now_s, const std::string &line) {
    SimSupply_t &s = sim->supply;
    ScpiLine cmd = splitLine(line);
    double value = 0;
    if (cmd.header == "SYST:SET") {
        s.remote = cmd.arg.rfind("REM", 0) == 0;
    } else if (cmd.header == "*RST") {
        s.output_on = false;
        s.ovp_tripped = false;
        s.vset = s.iset = 0;
        s.ovp = 45.0;
    } else if (cmd.header == "OUTP:STAT" && !cmd.arg.empty()) {
        bool on = cmd.arg == "ON" || cmd.arg == "1";
        s.output_on = on;
        if (on) {
            s.ovp_tripped = false;
        }
    } else if (cmd.header == "VOLT:PROT:LEV" && parseNumber(cmd.arg, &value)) {
        s.ovp = value;
    } else if (cmd.header == "VOLT" && parseNumber(cmd.arg, &value)) {
        s.vset = std::max(0.0, value);
    } else if (cmd.header == "CURR" && parseNumber(cmd.arg, &value)) {
        s.iset = std::max(0.0, value);
    } else if (cmd.header == "MEAS:VOLT?") {
        reply(sim, now_s, fixed2(s.vout_sensed >= 0 ? s.vout_sensed : s.vout));
    } else if (cmd.header == "VOLT?") {
        reply(sim, now_s, fixed2(s.vset));
    } else if (cmd.header == "MEAS:CURR?") {
        reply(sim, now_s, fixed2(s.iout_sensed >= 0 ? s.iout_sensed : s.iout));
    } else if (cmd.header == "CURR?") {
        reply(sim, now_s, "ISET " + fixed2(s.iset));
    } else if (cmd.header == "OUTP:STAT?") {
        reply(sim, now_s, s.output_on ? "ON" : "OFF");
    } else if (cmd.header == "STAT:OPER:COND?") {
        reply(sim, now_s, std::to_string(conditionRegister(s)));
    } else if (cmd.header == "*IDN?") {
        reply(sim, now_s, "CHARGESIM,XFR,1.0");
    }
    // Anything else is ignored, as an instrument ignores a command it does not know.
    simSolveSupply(sim);
}
