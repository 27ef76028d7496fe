// The command line, read once into the run's options: the devices, the trace level, a headless
// run and publishing. Help, the version and a refusal are printed here; nothing else is touched.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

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

// -h and --help: the usage, then what each option does.
void help() {
    // A fresh record, not the caller's, so the defaults shown are the built-in ones even when -h
    // stands beside other options.
    const RunOptions_t defaults;
    usage(stdout, defaults);
    // Each element is one printed line. The entry split over two source lines is in parentheses to
    // show that its two literals join into one string, where a comma would make them two.
    static constexpr const char *kLines[] = {
        "options:",
        "  -cdev DEVICE         the power supply's port: a serial device, or tcp:HOST:PORT",
        "  -bdev DEVICE         the battery bus's port: a serial device, or tcp:HOST:PORT",
        "  -debug LEVEL         traces on standard error up to LEVEL; 0 for none",
        "  -batch PROCEDURE     run charge, balance or discharge headless: no terminal, no keys",
        ("  -packs 01,02,03      the packs of the headless run, in hex; every pack found if left "
         "out"),
        "  -max-hours H         end the headless run safely after H hours",
        "  -profile NAME        start from the settings of charge profile NAME, not the built-in",
        "  -profiles FILE       the charge profiles' file; /etc/charger/profiles.toml if left out",
        "  -check               print the settings the run would use and end; opens no port",
        "  -mqtt HOST[:PORT]    publish the readings to this MQTT broker (port 1883 if left out)",
        "  -mqtt-prefix PREFIX  the topics' prefix; charger/<host name> if left out",
        "  -mqtt-auth FILE      the broker's user name and password, as user:password in FILE",
        "  -mqtt-cafile FILE    connect to the broker with TLS, checked against the CAs in FILE",
        "  -history FILE|off    the pack history's file; history.sqlite if left out, off for none",
        "  -safe-stop           leave the station safe after a crash: supply to its safe point,",
        "                       every pack off; opens no terminal, ends with what it could not do",
        "  -h, --help           this text",
        "  --version            the program's version",
    };
    for (const char *line : kLines) {
        std::printf("%s\n", line);
    }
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

// Bus addresses in hex separated by commas ("01,02,03"), each once, in the order given; false
// when the text is anything else.
bool readPacks(std::string_view text, std::vector<int> *packs) {
    packs->clear();
    while (true) {
        const size_t comma = text.find(',');
        // Without a comma, find gives npos and substr takes all that is left, so the last item
        // needs no case of its own.
        const std::string_view item = text.substr(0, comma);
        // An empty item covers an empty text, a doubled comma and a comma at either end: "01,"
        // comes round once more with nothing left and is refused. Two hex digits at most keep an
        // address within 0 to 255.
        if (item.empty() || item.size() > 2 ||
            item.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            return false;
        }
        const int addr = static_cast<int>(readDigits(item, 16));
        if (std::find(packs->begin(), packs->end(), addr) == packs->end()) {
            packs->push_back(addr);
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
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

}  // namespace

// Works in three steps: a pass that looks only for help and the version, a pass that reads the
// options, then the checks of options against each other. After a refusal *run holds whatever was
// read up to then, so it is to be used only with CMDLINE_RUN.
CommandLine_t commandLineRead(int argc, char **argv, RunOptions_t *run) {
    *run = RunOptions_t{};
    // Done before any option is read, so -h or --version is answered wherever it stands, even
    // after an option that would be refused.
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            help();
            return CMDLINE_ANSWERED;
        }
        if (arg == "--version") {
            std::printf("charger %s\n", CHARGER_VERSION);
            return CMDLINE_ANSWERED;
        }
    }
    // What was wrong, then the usage with the values read so far, all on standard error.
    auto refuse = [&](const std::string &why) {
        // Standard output is flushed first so that text already printed there comes out ahead of
        // the refusal.
        std::fflush(stdout);
        std::fprintf(stderr, "charger: %s\n", why.c_str());
        usage(stderr, *run);
        return CMDLINE_REFUSED;
    };
    bool profiles_given = false;
    // Options may come in any order, and one given twice keeps its last value.
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Passes over option values, already used when their option was read, and any other word
        // without a dash. An empty argument is passed over too, as its first character is the
        // terminator.
        if (arg[0] != '-') {
            continue;
        }
        const std::string_view word = arg + 1;
        if (word == "check" || word == "safe-stop") {  // the options without a value
            (word == "check" ? run->check : run->safe_stop) = true;
            continue;
        }
        static constexpr std::string_view kWords[] = {
            "cdev",        "bdev",      "debug",       "batch",   "packs",    "max-hours", "mqtt",
            "mqtt-prefix", "mqtt-auth", "mqtt-cafile", "profile", "profiles", "history"};
        // Tested before the value is looked for, so a mistyped option at the end of the line is
        // reported as unknown, not as lacking a value.
        if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords)) {
            return refuse(std::string("unknown option '") + arg + "'");
        }
        // An option word without a value after it is refused, never read past the list.
        if (i + 1 >= argc) {
            return refuse(std::string("option '") + arg + "' needs a value");
        }
        const std::string_view value = argv[i + 1];
        const std::string bad_value = std::string("the value of '") + arg + "' ";
        if (word == "debug") {
            run->debug = saturateInt(readInt(value));
        } else if (word == "cdev" || word == "bdev") {
            // With DEVNAME_LEN at 128, a name of 127 characters is taken and one of 128 is
            // refused.
            if (value.size() >= static_cast<size_t>(DEVNAME_LEN)) {
                return refuse(bad_value + "is longer than " + std::to_string(DEVNAME_LEN - 1) +
                              " characters");
            }
            (word == "cdev" ? run->cdev : run->bdev) = value;
        } else if (word == "batch") {
            run->batch = batchProcedure(value);
            if (run->batch == AUTO_PROC_NONE) {
                return refuse(bad_value + "is not charge, balance or discharge");
            }
        } else if (word == "packs") {
            if (!readPacks(value, &run->packs)) {
                return refuse(bad_value + "is not bus addresses in hex separated by commas");
            }
        } else if (word == "max-hours") {
            run->max_hours = readHours(value);
            if (run->max_hours <= 0) {
                char most[32];
                // Written out in full as 1000000000, which fits the buffer with room to spare.
                std::snprintf(most, sizeof most, "%.0f", MAX_HOURS);
                return refuse(bad_value + "is not a positive number of hours up to " + most);
            }
        } else if (word == "mqtt") {
            if (!readBroker(value, &run->publisher)) {
                return refuse(bad_value + "is not host[:port]");
            }
        } else if (word == "mqtt-prefix") {
            if (!goodPrefix(value)) {
                return refuse(bad_value + "is not a topic prefix (no + or #, no / at either end)");
            }
            run->publisher.prefix = value;
        } else if (word == "profile") {
            if (value.empty() || value.size() > static_cast<size_t>(PROFILE_NAME_MAX) ||
                value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-_.") != std::string_view::npos) {
                return refuse(bad_value + "is not a profile name: 1 to " +
                              std::to_string(PROFILE_NAME_MAX) +
                              " letters, digits, '-', '_' or '.'");
            }
            run->profile = value;
        } else if (word == "profiles") {
            if (value.empty()) {
                return refuse(bad_value + "is not a file name");
            }
            run->profiles_file = value;
            // Noted apart because profiles_file starts with a default: its content alone cannot
            // tell whether the option was given.
            profiles_given = true;
        } else if (word == "history") {
            if (value.empty()) {
                return refuse(bad_value + "is empty (off keeps no history)");
            }
            // An empty name is how the run is told to keep no history. That is why an empty value
            // is refused above: it would turn the history off without the word "off".
            run->history = value == "off" ? std::string() : std::string(value);
        } else if (word == "mqtt-auth") {
            run->publisher.auth_file = value;
        } else if (word == "mqtt-cafile") {
            run->publisher.ca_file = value;
        }
        // The value itself is visited next, like any other argument.
    }
    // consoleMain acts on check before safe_stop, and on safe_stop before batch, so with a pair of
    // them one would be dropped without a word.
    if (run->safe_stop && (run->batch != AUTO_PROC_NONE || run->check)) {
        return refuse("'-safe-stop' goes alone");
    }
    // These checks wait for the end of the list, since -packs may come before its -batch. An
    // accepted -packs holds at least one address and an accepted -max-hours is above 0, so empty
    // and 0 mean not given.
    if (run->batch == AUTO_PROC_NONE && (!run->packs.empty() || run->max_hours > 0)) {
        return refuse("'-packs' and '-max-hours' go with '-batch'");
    }
    if (profiles_given && run->profile.empty()) {
        return refuse("'-profiles' goes with '-profile'");
    }
    // readBroker refuses an empty host, so an empty one here means that -mqtt was not given.
    if (run->publisher.host.empty() &&
        (!run->publisher.prefix.empty() || !run->publisher.auth_file.empty() ||
         !run->publisher.ca_file.empty())) {
        return refuse("'-mqtt-prefix', '-mqtt-auth' and '-mqtt-cafile' go with '-mqtt'");
    }
    return CMDLINE_RUN;
}
