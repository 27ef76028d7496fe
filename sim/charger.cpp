// The programmable DC power supply: SCPI command lines in, short text replies out.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <vector>

#include "model.h"

namespace {

// Upper-case header without the optional leading ':' and argument text, from one line whose
// '\r' and ';' endings have been removed.
struct ScpiLine {
    std::string header;
    std::string arg;
};

// For example, " :volt 36.00V;\r\n" comes out as header "VOLT" and argument "36.00V". A line of
// blanks gives two empty strings, which match no command.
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
    // Only the header is folded to upper case. The argument keeps its case, so simChargerLine
    // accepts "ON" and "REM" but not "on" or "rem".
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
    // std::from_chars takes a leading minus but refuses a plus, so the plus is stepped over here.
    if (*first == '+') {
        first++;
    }
    auto [end, ec] = std::from_chars(first, last, *value);
    // The end need not reach last: "36.00V" stores 36 and stops at the V. Text with no number at
    // its start stops at first and is refused.
    return ec == std::errc() && end != first;
}

std::string fixed2(double value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

int conditionRegister(const SimSupply_t &s) {
    int cond = 0;
    // The CC and CV bits exclude each other and are both clear while the output is off. The OVP
    // bit is set independently of them.
    if (s.output_on) {
        cond |= s.cc ? SIM_COND_CC : SIM_COND_CV;
    }
    if (s.ovp_tripped) {
        cond |= SIM_COND_OVP;
    }
    return cond;
}

// What a frame asks of the supply, in any dialect.
enum SupplyAsk_t {
    ASK_SELECT,  // ack: the address of the supply the line speaks to from now on
    ASK_REMOTE,
    ASK_RESET,
    ASK_OUTPUT,  // on or off, from the argument
    ASK_PROTECTION,
    ASK_VOLTS,
    ASK_CURRENT,
    ASK_VOUT,
    ASK_VSET,
    ASK_IOUT,
    ASK_ISET,
    ASK_OUTPUT_STATE,
    ASK_CONDITION,
    ASK_TRIP,
    ASK_IDENTITY,
};

struct Header_t {
    const char *header;  // upper case, without the leading ':' the station's own allows
    SupplyAsk_t ask;
};

// Each dialect: its line ends, whether commands are answered OK, and its headers.
struct Dialect_t {
    const char *name;
    char frame_end;
    const char *reply_end;
    bool acknowledged;
    std::vector<Header_t> headers;
    const char *iset_prefix;
    const char *on, *off;  // the output state's words
    bool hex_condition;    // the condition (fault register) in two hexadecimal digits
    const char *identity;  // null: *IDN? is not answered
    bool trip_query;       // the trip has a query of its own and is not in the register
};

const Dialect_t kDialects[] = {
    {"xfr",
     '\r',
     "\r\n",
     false,
     {{"SYST:SET", ASK_REMOTE},
      {"*RST", ASK_RESET},
      {"OUTP:STAT", ASK_OUTPUT},
      {"VOLT:PROT:LEV", ASK_PROTECTION},
      {"VOLT", ASK_VOLTS},
      {"CURR", ASK_CURRENT},
      {"MEAS:VOLT?", ASK_VOUT},
      {"VOLT?", ASK_VSET},
      {"MEAS:CURR?", ASK_IOUT},
      {"CURR?", ASK_ISET},
      {"OUTP:STAT?", ASK_OUTPUT_STATE},
      {"STAT:OPER:COND?", ASK_CONDITION},
      {"*IDN?", ASK_IDENTITY}},
     "ISET ",
     "ON",
     "OFF",
     false,
     "CHARGESIM,XFR,1.0",
     false},
    {"scpi",
     '\n',
     "\n",
     false,
     {{"SYST:REM", ASK_REMOTE},
      {"*RST", ASK_RESET},
      {"OUTP", ASK_OUTPUT},
      {"VOLT:PROT", ASK_PROTECTION},
      {"VOLT", ASK_VOLTS},
      {"CURR", ASK_CURRENT},
      {"MEAS:VOLT?", ASK_VOUT},
      {"VOLT?", ASK_VSET},
      {"MEAS:CURR?", ASK_IOUT},
      {"CURR?", ASK_ISET},
      {"OUTP?", ASK_OUTPUT_STATE},
      {"STAT:OPER:COND?", ASK_CONDITION},
      {"VOLT:PROT:TRIP?", ASK_TRIP},
      {"*IDN?", ASK_IDENTITY}},
     "",
     "1",
     "0",
     false,
     "CHARGESIM,SCPI-PSU,0,1.0",
     true},
    {"ack",
     '\r',
     "\r",
     true,
     {{"ADR", ASK_SELECT},
      {"RMT", ASK_REMOTE},
      {"RST", ASK_RESET},
      {"OUT", ASK_OUTPUT},
      {"OVP", ASK_PROTECTION},
      {"PV", ASK_VOLTS},
      {"PC", ASK_CURRENT},
      {"MV?", ASK_VOUT},
      {"PV?", ASK_VSET},
      {"MC?", ASK_IOUT},
      {"PC?", ASK_ISET},
      {"OUT?", ASK_OUTPUT_STATE},
      {"FLT?", ASK_CONDITION}},
     "",
     "ON",
     "OFF",
     true,
     nullptr,
     false},
};

const Dialect_t &dialectOf(const Sim *sim) {
    return kDialects[sim->opt.supply_model];
}

void reply(Sim *sim, double now_s, const std::string &text) {
    simSendReply(sim, &sim->charger_out, &sim->supply.faults,
                 now_s + sim->opt.reply_delay_ms / 1000.0, now_s + SIM_SUPPLY_LATE_S,
                 text + dialectOf(sim).reply_end);
}

// The fault register of the ack supply: its over-voltage bit.
int faultRegister(const SimSupply_t &s) {
    return s.ovp_tripped ? 0x08 : 0;
}

// Carries out one command; false when its argument is not one it takes.
bool command(SimSupply_t &s, SupplyAsk_t ask, const std::string &arg) {
    double value = 0;
    switch (ask) {
        case ASK_REMOTE:  // "SYST:REM" is remote by its header alone
            s.remote = arg.empty() || arg.rfind("REM", 0) == 0;
            return true;
        case ASK_RESET:
            s.output_on = false;
            s.ovp_tripped = false;
            s.vset = s.iset = 0;
            s.ovp = 45.0;
            return true;
        case ASK_OUTPUT: {
            if (arg != "ON" && arg != "1" && arg != "OFF" && arg != "0") {
                return false;
            }
            const bool on = arg == "ON" || arg == "1";
            s.output_on = on;
            if (on) {
                s.ovp_tripped = false;
            }
            return true;
        }
        case ASK_PROTECTION:
            if (!parseNumber(arg, &value)) {
                return false;
            }
            s.ovp = value;
            return true;
        case ASK_VOLTS:
            if (!parseNumber(arg, &value)) {
                return false;
            }
            s.vset = std::max(0.0, value);
            return true;
        case ASK_CURRENT:
            if (!parseNumber(arg, &value)) {
                return false;
            }
            s.iset = std::max(0.0, value);
            return true;
        default:
            return false;
    }
}

// The answer to one query.
std::string answer(const Dialect_t &d, const SimSupply_t &s, SupplyAsk_t ask) {
    char text[8];
    switch (ask) {
        case ASK_VOUT:
            return fixed2(s.vout_sensed >= 0 ? s.vout_sensed : s.vout);
        case ASK_VSET:
            return fixed2(s.vset);
        case ASK_IOUT:
            return fixed2(s.iout_sensed >= 0 ? s.iout_sensed : s.iout);
        case ASK_ISET:
            return d.iset_prefix + fixed2(s.iset);
        case ASK_OUTPUT_STATE:
            return s.output_on ? d.on : d.off;
        case ASK_CONDITION:
            if (d.hex_condition) {
                snprintf(text, sizeof text, "%02X", faultRegister(s));
                return text;
            }
            // The standard forms keep the trip out of the operation register: it is read by
            // its own query.
            return std::to_string(d.trip_query ? conditionRegister(s) & ~SIM_COND_OVP
                                               : conditionRegister(s));
        case ASK_TRIP:
            return s.ovp_tripped ? "1" : "0";
        default:
            return d.identity != nullptr ? d.identity : "";
    }
}

}  // namespace

bool simDialectFind(std::string_view name, SimDialect_t *dialect) {
    for (int i = 0; i < static_cast<int>(std::size(kDialects)); ++i) {
        if (name == kDialects[i].name) {
            *dialect = static_cast<SimDialect_t>(i);
            return true;
        }
    }
    return false;
}

const char *simDialectName(SimDialect_t dialect) {
    return kDialects[dialect].name;
}

char simChargerFrameEnd(const Sim *sim) {
    return dialectOf(sim).frame_end;
}

int simSupplyCondition(const SimSupply_t &s) {
    return conditionRegister(s);
}

void simChargerLine(Sim *sim, double now_s, const std::string &line) {
    SimSupply_t &s = sim->supply;
    const Dialect_t &d = dialectOf(sim);
    ScpiLine cmd = splitLine(line);
    const Header_t *found = nullptr;
    for (const Header_t &h : d.headers) {
        if (cmd.header == h.header) {
            found = &h;
        }
    }
    // An addressed line: only the supply selected by the last address command hears the rest.
    if (found != nullptr && found->ask == ASK_SELECT) {
        int address = -1;
        const char *first = cmd.arg.data(), *last = first + cmd.arg.size();
        auto [end, ec] = std::from_chars(first, last, address);
        s.addressed = ec == std::errc() && end == last && address == sim->opt.supply_address;
        if (s.addressed) {
            reply(sim, now_s, "OK");
        }
        return;
    }
    if (d.acknowledged && !s.addressed) {
        return;
    }
    const bool query = !cmd.header.empty() && cmd.header.back() == '?';
    if (found == nullptr || (found->ask == ASK_IDENTITY && d.identity == nullptr)) {
        // An instrument ignores a command it does not know; one that acknowledges says so.
        if (d.acknowledged) {
            reply(sim, now_s, "E01");
        }
    } else if (query) {
        reply(sim, now_s, answer(d, s, found->ask));
    } else {
        const bool taken = command(s, found->ask, cmd.arg);
        if (d.acknowledged) {
            reply(sim, now_s, taken ? "OK" : "E02");
        }
    }
    simSolveSupply(sim);
}
