// The program's spine: start-up, the command line, the key poll, the main loop with its
// 30-second alarm, the top menu and shutdown.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "serial.h"
#include "station.h"
#include "util.h"

namespace {

constexpr const char *DEFAULT_CDEV = "tcp:localhost:3002";
constexpr const char *DEFAULT_BDEV = "/dev/ser10";

// The key poll waits this long for a key.
constexpr int KEY_POLL_MS = 100;

// Protection limits set on the charger at start-up.
constexpr double START_OVP_VOLTS = 45.0;
constexpr double START_VMAX_VOLTS = 36.0;

int usage(const char *cdevname, const char *bdevname) {
    std::printf(
        "usage: charger [-cdev charger_dev_name] [-bdev batt_dev_name] [-debug debug_level]\n");
    std::printf("eg.    charger -cdev tcp:localhost:3002 -bdev /dev/ser10 -debug 2\n");
    std::printf("default cdev='%s'\n", cdevname);
    std::printf("default bdev='%s'\n", bdevname);
    std::printf("default debug level=%d\n", DEBUG_LEVEL);
    return -1;
}

// The options of a headless run and of publishing, shown with the usage by -h and --help.
void moreOptions() {
    std::printf("options of a headless run, and of publishing the readings:\n");
    std::printf("       -batch charge|balance|discharge [-packs 01,02,03] [-max-hours H]\n");
    std::printf(
        "       -mqtt host[:port] [-mqtt-prefix prefix] [-mqtt-auth file]"
        " [-mqtt-cafile file]\n");
    std::printf("       -history file|off   the pack history (default history.sqlite)\n");
    std::printf("       -safe-stop   leave the station safe (after a crash) and end\n");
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
        const std::string_view item = text.substr(0, comma);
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

// A positive number of hours in plain decimal ("12", "0.5"); 0 when the text is anything else.
double readHours(std::string_view text) {
    bool found = false;
    const double hours = readDecimal(text, &found);
    const bool plain =
        !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
    return found && plain && std::isfinite(hours) && hours > 0 ? hours : 0.0;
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
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
    } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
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
    if (text.find(':') != std::string_view::npos && text.back() != ']') {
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

// Copies a device name into its field, the rest zero-filled; false when it does not fit.
bool setDevName(char *field, const char *value) {
    if (std::strlen(value) >= static_cast<size_t>(DEVNAME_LEN)) {
        return false;
    }
    std::strncpy(field, value, DEVNAME_LEN);
    return true;
}

// The leading decimal integer of text, 0 when it has none, held within int.
int leadingInt(const char *text) {
    return saturateInt(readInt(text));
}

// The top menu's own keys; true when it took the key.
bool topMenuKey(Console_t *con, char key, bool *quit) {
    switch (key) {
        case '1':
            con->menu = MENU_BATT;
            printBattMenu();
            break;
        case '2':
            con->menu = MENU_CHARGER;
            printChargerMenu();
            break;
        case '3':
            con->menu = MENU_AUTO;
            printAutomatedChargingMenu();
            break;
        case 'Q':
        case 'q':
            *quit = true;
            break;
        default:
            return false;
    }
    return true;
}

// The menus below the top: how each is printed and who takes its keys.
struct Menu_t {
    void (*print)();
    bool (*key)(Station_t *station, char key);
};

constexpr Menu_t kMenus[] = {
    {printTopMenu, nullptr},
    {printBattMenu, battMenuKey},
    {printChargerMenu, supplyMenuKey},
    {printAutomatedChargingMenu, autoMenuKey},
};
static_assert(std::size(kMenus) == MENU_NUM);

// The signal that asked the program to end, 0 while none has.
volatile sig_atomic_t ending_signal = 0;

// SIGINT, SIGTERM and SIGHUP end the program as the quit key does: the handler only notes the
// signal; the transaction in flight finishes and the loop ends after it.
void onEndingSignal(int sig) {
    ending_signal = sig;
    clockRequestStop();
}

// Catches the ending signals for the life of the run and puts the earlier handlers back after.
class EndingSignals {
   public:
    EndingSignals() {
        ending_signal = 0;
        clockClearStop();
        struct sigaction sa {};
        sa.sa_handler = onEndingSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no restart: a prompt waiting for a line gives up at once
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], &sa, &saved_[i]);
        }
        // A closed connection, or a record past the file size limit, fails its write with EPIPE
        // or EFBIG instead of ending the program in the middle of a charge.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved_pipe_);
        sigaction(SIGXFSZ, &ignore, &saved_fsize_);
    }
    ~EndingSignals() {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], &saved_[i], nullptr);
        }
        sigaction(SIGPIPE, &saved_pipe_, nullptr);
        sigaction(SIGXFSZ, &saved_fsize_, nullptr);
        clockClearStop();
    }
    EndingSignals(const EndingSignals &) = delete;
    EndingSignals &operator=(const EndingSignals &) = delete;

   private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved_[std::size(kSignals)]{};
    struct sigaction saved_pipe_ {};
    struct sigaction saved_fsize_ {};
};

// Holds start-up until the operator confirms that the batteries are enabled. Whatever was
// typed or left unsent before is discarded first, so neither the prompt nor a return pressed
// as soon as it shows can be thrown away.
void waitForReturn() {
    tcflush(0, TCIOFLUSH);
    std::printf("Press return when batteries are enabled... ");
    std::fflush(stdout);
    int c = std::getchar();
    std::printf("%d\n", c);
}

// Opens a port's transmit log and says so; false after the failure's report.
bool openTransmitLog(int port, const char *prefix) {
    if (openLogFile(port, prefix) < 0) {
        REPORT("%s\n", portStrerror().c_str());
        REPORT("err: Could not open %s_ logfile\n", prefix);
        return false;
    }
    std::printf("Opened log file '%s' for port fd=%d\n", logFileName(port).c_str(), port);
    return true;
}

// Opens both ports and their logs; false after the failure's report.
bool openPorts(Station_t *st, const char *cdevname, const char *bdevname) {
    if (openPort(cdevname, &st->xfr_port, B9600, 8, 1, "NONE") < 0) {
        REPORT("%s\n", portStrerror().c_str());
        REPORT("err: Could not open '%s'\n", cdevname);
        return false;
    }
    if (openPort(bdevname, &st->batt_port, B9600, 8, 1, "NONE") < 0) {
        REPORT("%s\n", portStrerror().c_str());
        REPORT("err: Could not open '%s'\n", bdevname);
        return false;
    }
    if (!openTransmitLog(st->xfr_port, "xfr") || !openTransmitLog(st->batt_port, "battery")) {
        return false;
    }
    // The telemetry record is wanted but not needed: the run goes on without it.
    readingsOpenRecord("telemetry", logFileSeconds(st->xfr_port));
    TRACE(TRACE_INFO, "xfr_port fd= %d\n", st->xfr_port);
    TRACE(TRACE_INFO, "batt_port fd = %d\n", st->batt_port);
    return true;
}

// Sets the charger's protection limits, finds the packs and selects every one for charging.
void prepareEquipment(Station_t *st) {
    scpiGetErr(st->xfr_port, &st->scpi.err);
    scpiOverVoltSet(st->xfr_port, START_OVP_VOLTS);
    scpiVMax(st->xfr_port, START_VMAX_VOLTS);
    battSync(st->batt_port, st->sm_batts);
    for (int i = 0; i < BATT_SLOTS; i++) {
        if (st->sm_batts[i].batt_alive) {
            st->autocharger.batts[i] = 1;
            st->sm_batts[i].port = st->batt_port;
        }
    }
}

// Runs until the quit key or a stop; a due alarm still fires in the pass that read it. Between keys
// the loop sleeps until the next thing it has to do: the alarm, a lost port's next reopen, or a
// stop asked for by a signal; an idle console costs no wake-ups. The alarm is scheduled on the
// monotonic clock, so a step of the wall clock neither stalls nor bursts it.
void runLoop(Console_t *con) {
    bool quit = false;
    long long next_ms = clockMonoMs() + ALARM_PERIOD_MS;
    while (!quit && !clockStopRequested()) {
        // A key waiting is read even when the alarm is already due, so that alarm steps longer
        // than the period never lock the operator out; an input error is the poll's to report.
        if (waitUntilDue(STDIN_FILENO, next_ms) != 0) {
            const char key = getKeyBoard();
            if (key != 0) {
                dispatchKey(con, key, &quit);
            }
        }
        const long long now_ms = clockMonoMs();
        if (now_ms >= next_ms) {
            next_ms = now_ms + ALARM_PERIOD_MS;
            const long t1 = clockNow();
            TRACE(TRACE_ALARM, "ALARM!!! time=%d next alarm=%d\n", static_cast<int>(t1),
                  static_cast<int>(t1 + ALARM_PERIOD_MS / 1000));
            autoAlarmStep(&con->station);
        }
    }
}

}  // namespace

int waitUntilDue(int input_fd, long long due_ms) {
    const long long reopen_ms = reopenLostPorts();
    const long long wake_ms = reopen_ms >= 0 && reopen_ms < due_ms ? reopen_ms : due_ms;
    const long long idle_ms = wake_ms - clockMonoMs();
    std::fflush(stdout);  // prompts and menus reach the terminal before the wait
    return clockWaitInput(input_fd, idle_ms > 0 ? static_cast<int>(idle_ms) : 0);
}

int parseCommandLine(int argc, char **argv, char *cdevname, char *bdevname, std::string *problem,
                     RunOptions_t *run) {
    // Named on standard error first when the caller asks, then the usage.
    auto refuse = [&](const std::string &why) {
        if (problem != nullptr) {
            *problem = why;
            std::fflush(stdout);
            std::fprintf(stderr, "charger: %s\n", why.c_str());
        }
        return usage(cdevname, bdevname);
    };
    RunOptions_t options;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            continue;
        }
        const std::string_view word = arg + 1;
        static constexpr std::string_view kWords[] = {
            "cdev", "bdev",        "debug",     "batch",       "packs",  "max-hours",
            "mqtt", "mqtt-prefix", "mqtt-auth", "mqtt-cafile", "history"};
        if (word == "safe-stop") {  // the one option word without a value
            options.safe_stop = true;
            continue;
        }
        if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords)) {
            return refuse(std::string("unknown option '") + arg + "'");
        }
        // An option word without a value after it is refused, never read past the list.
        if (i + 1 >= argc) {
            return refuse(std::string("option '") + arg + "' needs a value");
        }
        const char *value = argv[i + 1];
        const std::string bad_value = std::string("the value of '") + arg + "' ";
        if (word == "debug") {
            DEBUG_LEVEL = leadingInt(value);
        } else if (word == "cdev" || word == "bdev") {
            if (!setDevName(word == "cdev" ? cdevname : bdevname, value)) {
                return refuse(bad_value + "is longer than " + std::to_string(DEVNAME_LEN - 1) +
                              " characters");
            }
        } else if (word == "batch") {
            options.batch = batchProcedure(value);
            if (options.batch == AUTO_PROC_NONE) {
                return refuse(bad_value + "is not charge, balance or discharge");
            }
        } else if (word == "packs") {
            if (!readPacks(value, &options.packs)) {
                return refuse(bad_value + "is not bus addresses in hex separated by commas");
            }
        } else if (word == "max-hours") {
            options.max_hours = readHours(value);
            if (options.max_hours <= 0) {
                return refuse(bad_value + "is not a positive number of hours");
            }
        } else if (word == "mqtt") {
            if (!readBroker(value, &options.publisher)) {
                return refuse(bad_value + "is not host[:port]");
            }
        } else if (word == "mqtt-prefix") {
            if (!goodPrefix(value)) {
                return refuse(bad_value + "is not a topic prefix (no + or #, no / at either end)");
            }
            options.publisher.prefix = value;
        } else if (word == "mqtt-auth") {
            options.publisher.auth_file = value;
        } else if (word == "mqtt-cafile") {
            options.publisher.ca_file = value;
        } else if (word == "history") {
            if (*value == '\0') {
                return refuse(bad_value + "is empty (off keeps no history)");
            }
            options.history = std::string_view(value) == "off" ? "" : value;
        }
        // The value itself is visited next, like any other argument.
    }
    if (options.safe_stop && options.batch != AUTO_PROC_NONE) {
        return refuse("'-safe-stop' and '-batch' go alone");
    }
    if (options.batch == AUTO_PROC_NONE && (!options.packs.empty() || options.max_hours > 0)) {
        return refuse("'-packs' and '-max-hours' go with '-batch'");
    }
    if (options.publisher.host.empty() &&
        (!options.publisher.prefix.empty() || !options.publisher.auth_file.empty() ||
         !options.publisher.ca_file.empty())) {
        return refuse("'-mqtt-prefix', '-mqtt-auth' and '-mqtt-cafile' go with '-mqtt'");
    }
    if (run != nullptr) {
        *run = options;
    }
    return 0;
}

int earlyCommandLine(int argc, char **argv, RunOptions_t *run) {
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(DEFAULT_CDEV, DEFAULT_BDEV);
            moreOptions();
            return 0;
        }
        if (arg == "--version") {
            std::printf("charger %s\n", CHARGER_VERSION);
            return 0;
        }
    }
    // A bad option is named at once, with the usage; a good line is read again after the wait.
    char cdevname[DEVNAME_LEN] = {};
    char bdevname[DEVNAME_LEN] = {};
    setDevName(cdevname, DEFAULT_CDEV);
    setDevName(bdevname, DEFAULT_BDEV);
    const int saved_debug = DEBUG_LEVEL;
    std::string problem;
    if (parseCommandLine(argc, argv, cdevname, bdevname, &problem, run) < 0) {
        return -1;
    }
    DEBUG_LEVEL = saved_debug;
    return -2;
}

char getKeyBoard() {
    char buf[2] = {0, 0};
    std::fflush(stdout);  // prompts and menus reach the terminal before the wait
    int r = clockWaitReadable(0, KEY_POLL_MS);
    if (r < 0) {
        REPORT("err: getKeyBoard select failed %d: %s\n", r, std::strerror(errno));
        return 0;
    }
    if (r == 0) {
        return 0;
    }
    ssize_t n = read(0, buf, 1);
    if (n < 0) {
        REPORT("err: getKeyBoard read failed %d: %s\n", static_cast<int>(n), std::strerror(errno));
    }
    TRACE(TRACE_IO, "getKeyBoard read got '%c'\n", buf[0]);
    if (n <= 0) {
        // End of input (or a failing read) stays readable; wait out the poll so the loop
        // does not spin.
        clockSleepMs(KEY_POLL_MS);
    }
    return buf[0];
}

void printTopMenu() {
    std::printf("\nCharger Software\n");
    std::printf("compiled: %s\n\n", __DATE__);
    std::printf("1.  Low-level battery commands\n");
    std::printf("2.  Low-level charger commands\n");
    std::printf("3.  Automated charging\n");
    std::printf("Q.  Quit\n");
    std::printf("?.  This menu\n");
}

void printNotRecognized(char key) {
    std::printf("Command '%c' not recognized...\n", key);
}

void dispatchKey(Console_t *con, char key, bool *quit) {
    if (con->menu < 0 || con->menu >= MENU_NUM) {
        REPORT_ASSERTION();
        return;
    }
    const Menu_t &menu = kMenus[con->menu];
    const bool taken =
        con->menu == MENU_TOP ? topMenuKey(con, key, quit) : menu.key(&con->station, key);
    if (taken) {
        return;
    }
    switch (key) {
        case 'T':
        case 't':
            con->menu = MENU_TOP;
            printTopMenu();
            break;
        case '?':
            menu.print();
            break;
        case '\n':
        case '\r':
            break;
        default:
            printNotRecognized(key);
            break;
    }
}

int consoleMain(int argc, char **argv) {
    Console_t con{};
    con.menu = MENU_TOP;
    Station_t *st = &con.station;
    char cdevname[DEVNAME_LEN] = {};
    char bdevname[DEVNAME_LEN] = {};
    setDevName(cdevname, DEFAULT_CDEV);
    setDevName(bdevname, DEFAULT_BDEV);

    // Help, the version and a bad command line are answered at once, before the wait.
    RunOptions_t run;
    if (const int early = earlyCommandLine(argc, argv, &run); early != -2) {
        std::fflush(stdout);
        return early;
    }
    const bool batch = run.batch != AUTO_PROC_NONE;
    // A headless run has no one to press return, and may have no terminal at all.
    if (!batch && !run.safe_stop) {
        waitForReturn();
    }
    if (parseCommandLine(argc, argv, cdevname, bdevname, nullptr, &run) < 0) {
        return -1;
    }
    if (run.safe_stop) {
        initStation(st);
        return safeStopRun(st, cdevname, bdevname);
    }
    std::printf("cdev='%s'\n", cdevname);
    std::printf("bdev='%s'\n", bdevname);
    std::printf("debug level=%d\n", DEBUG_LEVEL);

    initStation(st);

    termios termios_p{};
    if (!batch && tcgetattr(0, &termios_p) < 0) {
        REPORT("err: main() could not tcgetattr on stdin: %s\n", std::strerror(errno));
        return -1;
    }
    const termios at_start = termios_p;  // given back whole at the end
    termios_p.c_lflag |= ICANON;
    if (!batch && tcsetattr(0, TCSANOW, &termios_p) < 0) {
        REPORT("err: main() tcsetattr failed on stdin: %s\n", std::strerror(errno));
        return -1;
    }
    TRACE(TRACE_INFO, "Debug Level=%d\n", DEBUG_LEVEL);
    TRACE(TRACE_INFO, "time = %d\n", static_cast<int>(clockNow()));

    EndingSignals signals;
    if (!openPorts(st, cdevname, bdevname) || !readingsOpenPublisher(run.publisher)) {
        releasePorts();
        readingsClose();
        return -1;
    }
    readingsOpenHistory(run.history, run.publisher.prefix);
    prepareEquipment(st);
    int status = 0;
    if (batch) {
        status = batchRun(st, run);
    } else {
        printBattsOnLine(st->sm_batts);
        printTopMenu();
        runLoop(&con);
    }
    // Quitting, or a signal, in the middle of a procedure: the equipment is left safe first.
    autoSafeStop(st);

    closeLogFile(st->xfr_port);
    closeLogFile(st->batt_port);
    closePort(st->batt_port);
    closePort(st->xfr_port);
    releasePorts();
    readingsClose();
    if (batch) {
        return status;
    }
    if (ending_signal == SIGHUP) {
        return 0;  // the terminal is gone: nothing to restore or greet
    }
    if (tcsetattr(0, TCSANOW, &at_start) < 0) {
        REPORT("err: main() tcsetattr failed on stdin: %s\n", std::strerror(errno));
        return -1;
    }
    // What was typed and not read is dropped; what was printed (the outcome of a procedure ended
    // just now) still reaches the operator.
    tcflush(0, TCIFLUSH);
    std::printf("\n\nHave a super day...\n");
    std::fflush(stdout);
    return 0;
}
