// The command line, read once into the run's options: the devices, the trace level, a headless
// run and publishing. Help, the version and a refusal are printed here; nothing else is touched.
// Every option is one row of kOptions: its word, its value's form and line in the help, the
// option it goes with, and how its value is read and checked.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "util.h"

namespace {

// The longest -max-hours taken: far beyond any charge, and its deadline in milliseconds stays
// well inside the monotonic clock's range.
constexpr double MAX_HOURS = 1e9;

// The caller picks the stream and the values: help passes stdout and fresh defaults, a refusal
// passes stderr and the options as read so far.
void usage(FILE *out, const RunOptions_t &run) {
    std::fprintf(
        out,
        "usage: charger [-cdev charger_dev_name] [-bdev batt_dev_name] [-debug debug_level]\n");
    std::fprintf(out, "eg.    charger -cdev tcp:localhost:3002 -bdev /dev/ser10 -debug 2\n");
    std::fprintf(out, "default cdev='%s'\n", run.cdev.c_str());
    std::fprintf(out, "default bdev='%s'\n", run.bdev.c_str());
    std::fprintf(out, "default debug level=%d\n", run.debug);
}

// The procedure a -batch value names.
AutoProcedure_t batchProcedure(std::string_view word) {
    for (AutoProcedure_t p : {AUTO_PROC_CHARGE, AUTO_PROC_BALANCE, AUTO_PROC_DISCHARGE}) {
        if (word == autoProcedureName(p)) {
            return p;
        }
    }
    return AUTO_PROC_NONE;
}

// Bus addresses in hex separated by commas ("01,02,03"), each once, in the order given: empty
// when taken, else why not. 00 is never a pack's address, so it is refused here, before the
// start-up sends anything; whether an address is on line is known only after discovery.
std::string readPacks(std::string_view text, std::vector<int> *packs) {
    packs->clear();
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (item.empty() || item.size() > 2 ||
            item.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            return "is not bus addresses in hex separated by commas";
        }
        const int addr = static_cast<int>(readDigits(item, 16));
        char name[8];
        std::snprintf(name, sizeof name, "%02X", addr);
        if (addr == 0) {
            return std::string("names ") + name + ", an address no pack can have";
        }
        if (std::find(packs->begin(), packs->end(), addr) != packs->end()) {
            return std::string("names pack ") + name + " twice";
        }
        packs->push_back(addr);
        if (comma == std::string_view::npos) {
            return "";
        }
        text.remove_prefix(comma + 1);
    }
}

// A trace level: a whole decimal number, its sign allowed (-1 is then read as an option word
// of its own), saturating; false for any other text, so a mistyped level is never taken as 0.
bool readLevel(std::string_view text, int *level) {
    const std::string_view digits = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    *level = saturateInt(readInt(text));
    return true;
}

// A positive number of hours in plain decimal ("12", "0.5") up to MAX_HOURS; 0 when the text is
// anything else, so that a limit is never taken that could not be kept.
double readHours(std::string_view text) {
    bool found = false;
    const double hours = readDecimal(text, &found);
    // Digits and points only, which shuts out signs, exponents and words: "1e3", "-2" and "inf"
    // all give 0 whatever readDecimal makes of them.
    const bool plain =
        !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
    return found && plain && std::isfinite(hours) && hours > 0 && hours <= MAX_HOURS ? hours : 0.0;
}

// "host", "host:port" or "[v6 address]:port"; false when the host is empty or the port is not
// a number from 1 to 65535.
bool readBroker(std::string_view text, PublisherOptions_t *publisher) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // The brackets are dropped: in "[::1]" the closing one is at 4, so 3 characters are taken
        // from position 1.
        host = text.substr(1, close - 1);
        // After the bracket comes either nothing or a colon and the port; "[::1]8883" is refused.
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
    } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // The split is at the last colon, so a second one is left in the host part and shows up in
        // the test below: "::1" splits into ":" and "1" and is refused.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return false;  // a v6 address goes in brackets
        }
    }
    if (host.empty()) {
        return false;
    }
    publisher->host = host;
    publisher->port = 1883;
    // Tells "no port given" from "port left empty", as port is empty in both. "broker" has no
    // colon and "[::1]" ends in its bracket, so both keep 1883; "broker:" goes on to the checks
    // and is refused.
    if (text.find(':') != std::string_view::npos && text.back() != ']') {
        // Five digits at most keep the number no larger than 99999 before the range is tested, so
        // a long run of digits cannot overflow the conversion.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        const unsigned long long number = readDigits(port, 10);
        if (number < 1 || number > 65535) {
            return false;
        }
        publisher->port = static_cast<int>(number);
    }
    return true;
}

// A topic prefix the broker takes: not empty, no wildcard, no empty level at either end.
bool goodPrefix(std::string_view prefix) {
    return !prefix.empty() && prefix.find_first_of("+#") == std::string_view::npos &&
           prefix.front() != '/' && prefix.back() != '/';
}

// Whether the supply driver has a model of this name.
bool modelKnown(std::string_view name) {
    for (int i = 0; i < scpiModelCount(); i++) {
        if (name == scpiModelName(i)) {
            return true;
        }
    }
    return false;
}

// -supply list: one line per model the driver speaks, with what it is.
void listModels() {
    for (int i = 0; i < scpiModelCount(); i++) {
        std::printf("%-6s %s\n", scpiModelName(i), scpiModelAbout(i));
    }
}

// One option of the command line. A row is all an option needs: its word is looked up here, its
// line of the help printed from here, its value read and checked here.
struct Option_t {
    std::string_view word;   // after the dash
    std::string_view alias;  // another word for it after the dash ("-help"), or empty
    std::string_view value;  // the value's form in the help; empty: the option takes none
    std::string_view help;   // what it does; a line end goes on at the help's column
    // The option this one goes with; the line is refused with it alone.
    std::string_view goes_with;
    // Stores the value in the run's options: empty when taken, else why not, said after "the
    // value of '-word' ". Null for the answers (help, version), which end the reading.
    std::string (*read)(std::string_view value, RunOptions_t *run);
};

std::string tooLong(std::string_view value) {
    return value.size() >= static_cast<size_t>(DEVNAME_LEN)
               ? "is longer than " + std::to_string(DEVNAME_LEN - 1) + " characters"
               : std::string();
}

constexpr Option_t kOptions[] = {
    {"cdev", "", "DEVICE", "the power supply's port: a serial device, or tcp:HOST:PORT", "",
     [](std::string_view value, RunOptions_t *run) {
         std::string why = tooLong(value);
         if (why.empty()) {
             run->cdev = value;
         }
         return why;
     }},
    {"bdev", "", "DEVICE", "the battery bus's port: a serial device, or tcp:HOST:PORT", "",
     [](std::string_view value, RunOptions_t *run) {
         std::string why = tooLong(value);
         if (why.empty()) {
             run->bdev = value;
         }
         return why;
     }},
    {"debug", "", "LEVEL", "traces on standard error up to LEVEL; 0 for none", "",
     [](std::string_view value, RunOptions_t *run) {
         return readLevel(value, &run->debug)
                    ? std::string()
                    : "is not a whole number: '" + std::string(value) + "'";
     }},
    {"batch", "", "PROCEDURE", "run charge, balance or discharge headless: no terminal, no keys",
     "",
     [](std::string_view value, RunOptions_t *run) {
         run->batch = batchProcedure(value);
         return run->batch == AUTO_PROC_NONE ? std::string("is not charge, balance or discharge")
                                             : std::string();
     }},
    {"packs", "", "01,02,03", "the packs of the headless run, in hex; every pack found if left out",
     "batch",
     [](std::string_view value, RunOptions_t *run) { return readPacks(value, &run->packs); }},
    {"max-hours", "", "H", "end the headless run safely after H hours", "batch",
     [](std::string_view value, RunOptions_t *run) {
         run->max_hours = readHours(value);
         if (run->max_hours > 0) {
             return std::string();
         }
         char most[32];
         std::snprintf(most, sizeof most, "%.0f", MAX_HOURS);
         return std::string("is not a positive number of hours up to ") + most;
     }},
    {"profile", "", "NAME", "start from the settings of charge profile NAME, not the built-in", "",
     [](std::string_view value, RunOptions_t *run) {
         if (value.empty() || value.size() > static_cast<size_t>(PROFILE_NAME_MAX) ||
             value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789-_.") != std::string_view::npos) {
             return "is not a profile name: 1 to " + std::to_string(PROFILE_NAME_MAX) +
                    " letters, digits, '-', '_' or '.'";
         }
         run->profile = value;
         return std::string();
     }},
    {"profiles", "", "FILE", "the charge profiles' file; /etc/charger/profiles.toml if left out",
     "profile",
     [](std::string_view value, RunOptions_t *run) {
         if (value.empty()) {
             return std::string("is not a file name");
         }
         run->profiles_file = value;
         return std::string();
     }},
    {"check", "", "", "print the settings the run would use and end; opens no port", "",
     [](std::string_view, RunOptions_t *run) {
         run->check = true;
         return std::string();
     }},
    {"mqtt", "", "HOST[:PORT]", "publish the readings to this MQTT broker (port 1883 if left out)",
     "",
     [](std::string_view value, RunOptions_t *run) {
         return readBroker(value, &run->publisher) ? std::string() : "is not host[:port]";
     }},
    {"mqtt-prefix", "", "PREFIX", "the topics' prefix; charger/<host name> if left out", "mqtt",
     [](std::string_view value, RunOptions_t *run) {
         if (!goodPrefix(value)) {
             return std::string("is not a topic prefix (no + or #, no / at either end)");
         }
         run->publisher.prefix = value;
         return std::string();
     }},
    {"mqtt-auth", "", "FILE", "the broker's user name and password, as user:password in FILE",
     "mqtt",
     [](std::string_view value, RunOptions_t *run) {
         run->publisher.auth_file = value;
         return std::string();
     }},
    {"mqtt-cafile", "", "FILE", "connect to the broker with TLS, checked against the CAs in FILE",
     "mqtt",
     [](std::string_view value, RunOptions_t *run) {
         run->publisher.ca_file = value;
         return std::string();
     }},
    {"history", "", "FILE|off", "the pack history's file; history.sqlite if left out, off for none",
     "",
     [](std::string_view value, RunOptions_t *run) {
         if (value.empty()) {
             return std::string("is empty (off keeps no history)");
         }
         run->history = value == "off" ? std::string() : std::string(value);
         return std::string();
     }},
    {"bus-reply", "", "MODE",
     "how a pack's reply is waited for: line, taken at its line end;\n"
     "fixed, read after the fixed 2 s wait (if left out)",
     "",
     [](std::string_view value, RunOptions_t *run) {
         if (value != "line" && value != "fixed") {
             return std::string("is not line or fixed");
         }
         run->bus_reply = value == "line" ? BATT_REPLY_LINE : BATT_REPLY_FIXED;
         return std::string();
     }},
    {"supply", "", "MODEL|list", "the power supply's model, xfr if left out; list names them", "",
     [](std::string_view value, RunOptions_t *run) {
         if (value != "list" && !modelKnown(value)) {
             return "is not a supply model (" + scpiModelNames() + ")";
         }
         run->supply = value;
         return std::string();
     }},
    {"supply-address", "", "N",
     "the supply's address on an addressed line, 0 to 255; 6 if left out", "supply",
     [](std::string_view value, RunOptions_t *run) {
         if (value.empty() || value.size() > 3 ||
             value.find_first_not_of("0123456789") != std::string_view::npos ||
             readDigits(value, 10) > 255) {
             return std::string("is not an address from 0 to 255");
         }
         run->supply_address = static_cast<int>(readDigits(value, 10));
         run->supply_address_given = true;
         return std::string();
     }},
    {"safe-stop", "", "",
     "leave the station safe after a crash: supply to its safe point,\n"
     "every pack off; opens no terminal, ends with what it could not do",
     "",
     [](std::string_view, RunOptions_t *run) {
         run->safe_stop = true;
         return std::string();
     }},
    {"h", "-help", "", "this text", "", nullptr},
    {"-version", "", "", "the program's version", "", nullptr},
};
constexpr size_t OPTION_COUNT = std::size(kOptions);

// The row of an option word (after its dash), or OPTION_COUNT.
size_t optionFind(std::string_view word) {
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        if (word == kOptions[i].word || (!kOptions[i].alias.empty() && word == kOptions[i].alias)) {
            return i;
        }
    }
    return OPTION_COUNT;
}

// -h and --help: the usage, then what each option does.
void help() {
    const RunOptions_t defaults;
    usage(stdout, defaults);
    std::printf("options:\n");
    for (const Option_t &o : kOptions) {
        std::string form = "-";
        form.append(o.word);
        if (!o.alias.empty()) {
            form.append(", -").append(o.alias);
        }
        if (!o.value.empty()) {
            form.append(" ").append(o.value);
        }
        std::string_view text = o.help;
        for (size_t end; (end = text.find('\n')) != std::string_view::npos;
             text.remove_prefix(end + 1)) {
            std::printf("  %-20s %.*s\n", form.c_str(), static_cast<int>(end), text.data());
            form.clear();
        }
        std::printf("  %-20s %.*s\n", form.c_str(), static_cast<int>(text.size()), text.data());
    }
}

// "'-a' goes with '-b'", or "'-a', '-b' and '-c' go with '-d'": every option that goes with the
// given row's, whichever of them was on the line.
std::string companionsText(size_t row) {
    std::vector<std::string_view> words;
    for (const Option_t &o : kOptions) {
        if (o.goes_with == kOptions[row].word) {
            words.push_back(o.word);
        }
    }
    std::string text;
    for (size_t i = 0; i < words.size(); i++) {
        text += i == 0 ? "" : i + 1 == words.size() ? " and " : ", ";
        text += "'-" + std::string(words[i]) + "'";
    }
    return text + (words.size() == 1 ? " goes" : " go") + " with '-" +
           std::string(kOptions[row].word) + "'";
}

}  // namespace

CommandLine_t commandLineRead(int argc, char **argv, RunOptions_t *run) {
    *run = RunOptions_t{};
    // The answers come first, wherever they stand on the line.
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') {
            continue;
        }
        const size_t row = optionFind(arg.substr(1));
        if (row < OPTION_COUNT && kOptions[row].read == nullptr) {
            if (kOptions[row].word == "h") {
                help();
            } else {
                std::printf("charger %s\n", CHARGER_VERSION);
            }
            return CMDLINE_ANSWERED;
        }
    }
    // What was wrong, then the usage with the values read so far, all on standard error.
    auto refuse = [&](const std::string &why) {
        std::fflush(stdout);
        std::fprintf(stderr, "charger: %s\n", why.c_str());
        usage(stderr, *run);
        return CMDLINE_REFUSED;
    };
    bool given[OPTION_COUNT] = {};
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            continue;
        }
        const size_t row = optionFind(arg + 1);
        if (row == OPTION_COUNT) {
            return refuse(std::string("unknown option '") + arg + "'");
        }
        const Option_t &option = kOptions[row];
        std::string_view value;
        if (!option.value.empty()) {
            // An option word without a value after it is refused, never read past the list.
            if (i + 1 >= argc) {
                return refuse(std::string("option '") + arg + "' needs a value");
            }
            value = argv[i + 1];
        }
        if (const std::string why = option.read(value, run); !why.empty()) {
            return refuse(std::string("the value of '") + arg + "' " + why);
        }
        given[row] = true;
        // The value itself is visited next, like any other argument.
    }
    if (given[optionFind("safe-stop")] &&
        (given[optionFind("batch")] || given[optionFind("check")])) {
        return refuse("'-safe-stop' goes alone");
    }
    // The safe stop runs after a headless run with that run's options: it takes those that matter
    // to it (the ports, the profile's hotel settings) and passes over the headless run's own.
    const bool passed_over_batch = given[optionFind("safe-stop")];
    for (size_t row = 0; row < OPTION_COUNT; row++) {
        if (passed_over_batch && kOptions[row].goes_with == "batch") {
            continue;
        }
        if (!kOptions[row].goes_with.empty() && given[row] &&
            !given[optionFind(kOptions[row].goes_with)]) {
            return refuse(companionsText(optionFind(kOptions[row].goes_with)));
        }
    }
    if (run->supply == "list") {
        listModels();
        return CMDLINE_ANSWERED;
    }
    return CMDLINE_RUN;
}
