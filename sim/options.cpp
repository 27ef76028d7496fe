/*
 * Turns the command line into a SimCli_t and holds the usage text. simParseArgs walks argv with
 * getopt_long over a table of long options and sends numbers, pack lists and endpoints through
 * small parsers that refuse a value with anything left over. Results gather in a local SimCli_t
 * that is copied to the caller only when the whole line was accepted, so a failure leaves the
 * caller's copy as it was. File paths and fault texts are stored as given and first tried later,
 * when the program starts up. getopt's global scanning state is used, so two parses must not run
 * at the same time.
 */
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <sstream>

// Ends with the heading for the control commands because main prints SIM_INJECT_HELP straight
// after it. The defaults are written out by hand here, so a changed default must be changed in
// this text too.
const char *const SIM_USAGE =
    "usage: chargesim [options]\n"
    "Simulates the charging station's power supply and smart battery packs.\n"
    "\n"
    "  --charger tcp:PORT|tcp:HOST:PORT|pty:PATH\n"
    "                        where the power supply listens (default tcp:3002 on 127.0.0.1;\n"
    "                        tcp:0 picks a free port)\n"
    "  --battery tcp:PORT|tcp:HOST:PORT|pty:PATH\n"
    "                        where the battery bus listens (default pty:./ser10: a\n"
    "                        pseudo-terminal whose slave is linked at ./ser10)\n"
    "  --packs LIST          pack bus addresses in hex, comma separated (default 01,02,03)\n"
    "  --time-scale X        physics runs X times faster than the clock (default 1)\n"
    "  --reply-delay MS      delay before a reply, milliseconds (default 50)\n"
    "  --watchdog S          pack watchdog time, clock seconds (default 120)\n"
    "  --hotel-load A        station load on the supply output, amperes (default 1)\n"
    "  --soc X               initial state of charge of the packs, 0..1 (default 0.45)\n"
    "  --capacity AH         capacity of each pack, ampere-hours (default 12)\n"
    "  --discharge-load A    load of a discharging pack, amperes (default 5)\n"
    "  --seed N              seed of the cell spread and garbage bytes (default 1)\n"
    "  --charger-off         start with the supply output off\n"
    "  --supply-model MODEL  the texts the supply speaks: xfr (the station's own, default),\n"
    "                        scpi (standard SCPI forms) or ack (addressed, answers OK)\n"
    "  --supply-address N    the ack supply's address on its line, 0..255 (default 6)\n"
    "  --pty-cooked          leave a pty link in its default (cooked) settings instead of\n"
    "                        making it raw, so that the client's own line setup is tested\n"
    "  --trace FILE          append a CSV trace of the physical state to FILE\n"
    "  --trace-period S      seconds between trace rows (default 1)\n"
    "  --frames FILE         append every frame received and every reply sent, with its\n"
    "                        time, to FILE\n"
    "  --messages FILE       append every message printed, with its time, to FILE\n"
    "  --fault FAULT         inject a fault at start (repeatable); FAULT as on stdin\n"
    "  --control FIFO        also read injection commands from FIFO (created if missing)\n"
    "  --help                this text\n"
    "\n"
    "Records are appended, never truncated; times in them are wall-clock seconds since 1970\n"
    "with milliseconds.\n"
    "\n"
    "Control commands, typed on stdin or written to the control FIFO:\n";

namespace {

// The whole text must be a number: for "1.5x" from_chars stops at the x, end differs from last and
// the result is false. from_chars ignores the locale and takes no leading blank or plus sign, but
// it does accept "inf" and "nan", which the range test in number has to catch.
bool toDouble(const char *text, double *value) {
    std::string s(text);
    const char *first = s.data(), *last = s.data() + s.size();
    auto [end, ec] = std::from_chars(first, last, *value);
    return ec == std::errc() && end == last && first != last;
}

// Base 16 takes bare digits: "0A" gives 10, while "0x0A" stops at the x and fails. A value too
// large for int fails through ec. A minus sign is accepted, so callers check the range themselves.
bool toInt(const std::string &s, int base, int *value) {
    const char *first = s.data(), *last = s.data() + s.size();
    auto [end, ec] = std::from_chars(first, last, *value, base);
    return ec == std::errc() && end == last && first != last;
}

// Keeps the addresses in the order given: "01,0A" gives 1 and 10. *out is written only when the
// whole list is good.
bool parsePacks(const std::string &text, std::vector<int> *out) {
    std::vector<int> list;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        int address = 0;
        if (!toInt(item, 16, &address) || address < 1 || address > 255) {
            return false;
        }
        // Compared as numbers, so "1,01" counts as a duplicate and is refused.
        for (int seen : list) {
            if (seen == address) {
                return false;
            }
        }
        list.push_back(address);
    }
    // An empty text yields no items at all, so the loop above never gets to refuse it.
    if (list.empty()) {
        return false;
    }
    *out = list;
    return true;
}

// Values start at 256, above any character code, so none can be mistaken for the '?' that
// getopt_long returns on an error.
enum {
    OPT_CHARGER = 256,
    OPT_BATTERY,
    OPT_PACKS,
    OPT_TIME_SCALE,
    OPT_REPLY_DELAY,
    OPT_WATCHDOG,
    OPT_HOTEL,
    OPT_SOC,
    OPT_CAPACITY,
    OPT_DISCHARGE,
    OPT_SEED,
    OPT_CHARGER_OFF,
    OPT_TRACE,
    OPT_TRACE_PERIOD,
    OPT_FRAMES,
    OPT_FAULT,
    OPT_CONTROL,
    OPT_HELP,
    OPT_PTY_COOKED,
    OPT_MESSAGES,
    OPT_SUPPLY_MODEL,
    OPT_SUPPLY_ADDRESS,
};

// With a null flag pointer getopt_long returns the last field of the matching row, and the
// all-zero row ends the table. It also accepts unambiguous abbreviations such as --cap for
// --capacity, so a new name sharing a prefix can make a shortened form stop working.
const option LONG_OPTIONS[] = {
    {"charger", required_argument, nullptr, OPT_CHARGER},
    {"battery", required_argument, nullptr, OPT_BATTERY},
    {"packs", required_argument, nullptr, OPT_PACKS},
    {"time-scale", required_argument, nullptr, OPT_TIME_SCALE},
    {"reply-delay", required_argument, nullptr, OPT_REPLY_DELAY},
    {"watchdog", required_argument, nullptr, OPT_WATCHDOG},
    {"hotel-load", required_argument, nullptr, OPT_HOTEL},
    {"soc", required_argument, nullptr, OPT_SOC},
    {"capacity", required_argument, nullptr, OPT_CAPACITY},
    {"discharge-load", required_argument, nullptr, OPT_DISCHARGE},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"charger-off", no_argument, nullptr, OPT_CHARGER_OFF},
    {"supply-model", required_argument, nullptr, OPT_SUPPLY_MODEL},
    {"supply-address", required_argument, nullptr, OPT_SUPPLY_ADDRESS},
    {"trace", required_argument, nullptr, OPT_TRACE},
    {"trace-period", required_argument, nullptr, OPT_TRACE_PERIOD},
    {"frames", required_argument, nullptr, OPT_FRAMES},
    {"fault", required_argument, nullptr, OPT_FAULT},
    {"control", required_argument, nullptr, OPT_CONTROL},
    {"help", no_argument, nullptr, OPT_HELP},
    {"pty-cooked", no_argument, nullptr, OPT_PTY_COOKED},
    {"messages", required_argument, nullptr, OPT_MESSAGES},
    {nullptr, 0, nullptr, 0},
};

// A number option within [lo, hi].
bool number(const char *arg, double lo, double hi, double *out) {
    double v = 0;
    // Written as a negated "inside" test so that NaN, for which every comparison is false, is
    // refused as well.
    if (!toDouble(arg, &v) || !(v >= lo && v <= hi)) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

bool simParseEndpoint(const std::string &text, SimEndpoint_t *out) {
    // The tcp branch sets neither the tcp flag nor, without a host part, the host, so both rely on
    // the initial values in SimEndpoint_t.
    SimEndpoint_t ep;
    if (text.rfind("pty:", 0) == 0) {
        ep.tcp = false;
        ep.path = text.substr(4);
        if (ep.path.empty()) {
            return false;
        }
        *out = ep;
        return true;
    }
    if (text.rfind("tcp:", 0) != 0) {
        return false;
    }
    std::string rest = text.substr(4);
    // The last colon separates the port, so a host part may itself contain colons.
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        ep.host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
        if (ep.host == "localhost") {
            ep.host = "127.0.0.1";
        }
    }
    // Port 0 passes, as it asks for a free port. "tcp::3002" has a colon but an empty host and is
    // refused.
    if (ep.host.empty() || !toInt(rest, 10, &ep.port) || ep.port < 0 || ep.port > 65535) {
        return false;
    }
    *out = ep;
    return true;
}

// Returns 0, or -1 with *error set. A repeated option overrides its earlier value, except --fault,
// which accumulates. --help does not stop the scan, so a bad option after it still fails.
int simParseArgs(int argc, char **argv, SimCli_t *out, std::string *error) {
    SimCli_t cli;
    simParseEndpoint("tcp:3002", &cli.charger);
    simParseEndpoint("pty:./ser10", &cli.battery);
    bool pty_cooked = false;
    optind = 0;  // restart scanning: the parser may run more than once in a process
    // Keeps getopt_long from printing its own messages; the caller reports *error instead.
    opterr = 0;
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, "", LONG_OPTIONS, &index);
        if (c == -1) {
            break;
        }
        // Null for options that take no value. Their cases leave ok true, so the "bad value"
        // message below never appends a null pointer.
        const char *arg = optarg;
        bool ok = true;
        double v = 0;
        switch (c) {
            case OPT_CHARGER:
                ok = simParseEndpoint(arg, &cli.charger);
                break;
            case OPT_BATTERY:
                ok = simParseEndpoint(arg, &cli.battery);
                break;
            case OPT_PACKS:
                ok = parsePacks(arg, &cli.sim.addresses);
                break;
            case OPT_TIME_SCALE:
                ok = number(arg, 0.001, 1e6, &cli.sim.time_scale);
                break;
            case OPT_REPLY_DELAY:
                ok = number(arg, 0, 60000, &cli.sim.reply_delay_ms);
                break;
            case OPT_WATCHDOG:
                ok = number(arg, 0.001, 1e9, &cli.sim.watchdog_s);
                break;
            case OPT_HOTEL:
                ok = number(arg, 0, 100, &cli.sim.hotel_load_a);
                break;
            case OPT_SOC:
                // Goes past 1 because a cell a little above full counts as overcharged in the
                // model.
                ok = number(arg, 0, 1.1, &cli.sim.initial_soc);
                break;
            case OPT_CAPACITY:
                ok = number(arg, 0.01, 1e5, &cli.sim.capacity_ah);
                break;
            case OPT_DISCHARGE:
                ok = number(arg, 0, 100, &cli.sim.discharge_load_a);
                break;
            case OPT_SEED:
                // The range is checked before the cast, which would be undefined for a value that
                // does not fit. The comparison refuses fractions: 1.5 casts to 1, which is not
                // equal. If number fails, v is still 0 and the cast below stays defined.
                ok = number(arg, 0, 4294967295.0, &v) && v == static_cast<unsigned>(v);
                cli.sim.seed = static_cast<unsigned>(v);
                break;
            case OPT_CHARGER_OFF:
                cli.sim.charger_on = false;
                break;
            case OPT_SUPPLY_MODEL:
                ok = simDialectFind(arg, &cli.sim.supply_model);
                break;
            case OPT_SUPPLY_ADDRESS:
                // toInt stores straight into the field, even 300, but that is the local copy,
                // which is dropped when ok is false.
                ok = toInt(arg, 10, &cli.sim.supply_address) && cli.sim.supply_address >= 0 &&
                     cli.sim.supply_address <= 255;
                break;
            case OPT_TRACE:
                cli.trace_path = arg;
                break;
            case OPT_TRACE_PERIOD:
                ok = number(arg, 0.01, 86400, &cli.trace_period_s);
                break;
            case OPT_FRAMES:
                cli.frames_path = arg;
                break;
            case OPT_FAULT:
                // Only collected here; run hands them to simInject in this order before the links
                // open, and the first one refused ends the program.
                cli.faults.push_back(arg);
                break;
            case OPT_CONTROL:
                cli.control_path = arg;
                break;
            case OPT_HELP:
                cli.help = true;
                break;
            case OPT_PTY_COOKED:
                pty_cooked = true;
                break;
            case OPT_MESSAGES:
                cli.messages_path = arg;
                break;
            default: {
                const char *word = argv[optind - 1];
                *error = optopt ? std::string("option needs a value: ") + word
                                : std::string("unknown option: ") + word;
                return -1;
            }
        }
        if (!ok) {
            *error = std::string("bad value for --") + LONG_OPTIONS[index].name + ": " + arg;
            return -1;
        }
    }
    // getopt_long moves plain words behind the options, so they show up here only after all
    // options have been read.
    if (optind < argc) {
        *error = std::string("unexpected argument: ") + argv[optind];
        return -1;
    }
    // Must come after the loop: --charger and --battery replace the whole endpoint, which would
    // wipe a pty_raw set earlier.
    cli.charger.pty_raw = cli.battery.pty_raw = !pty_cooked;  // whichever order the options came
    *out = cli;
    return 0;
}
