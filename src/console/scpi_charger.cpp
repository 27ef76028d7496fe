// The program's spine: start-up, the command line and shutdown; the main loop with its
// 30-second alarm is loop.cpp's, the key poll, the top menu and the dispatch keys.cpp's.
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

// The operator's terminal in canonical mode for the run, given back as it was found on every way
// out: restore() on the normal end, which says whether it worked; the destructor on any other.
class CanonicalTerminal {
   public:
    CanonicalTerminal() = default;
    ~CanonicalTerminal() {
        if (held_) {
            tcsetattr(0, TCSANOW, &at_start_);
        }
    }
    CanonicalTerminal(const CanonicalTerminal &) = delete;
    CanonicalTerminal &operator=(const CanonicalTerminal &) = delete;

    // Sets canonical mode; false after the report when the terminal cannot be read or set.
    bool enter() {
        if (tcgetattr(0, &at_start_) < 0) {
            REPORT("err: main() could not tcgetattr on stdin: %s\n", std::strerror(errno));
            return false;
        }
        termios canonical = at_start_;
        canonical.c_lflag |= ICANON;
        if (tcsetattr(0, TCSANOW, &canonical) < 0) {
            REPORT("err: main() tcsetattr failed on stdin: %s\n", std::strerror(errno));
            return false;
        }
        held_ = true;
        return true;
    }
    // Gives the settings back; false after the report when they could not be.
    bool restore() {
        held_ = false;
        if (tcsetattr(0, TCSANOW, &at_start_) < 0) {
            REPORT("err: main() tcsetattr failed on stdin: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }
    // The terminal is gone (a hang-up): nothing to give back.
    void forget() { held_ = false; }
    // Hung up, whether or not a SIGHUP said so (a terminal that is not the program's controlling
    // one goes without a signal): every call on it fails with EIO.
    static bool gone() {
        termios now{};
        return tcgetattr(0, &now) < 0 && (errno == EIO || errno == ENXIO);
    }

   private:
    termios at_start_{};
    bool held_ = false;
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

// Opens both ports and their logs; false after the failure's report.
bool openPorts(Station_t *st, const char *cdevname, const char *bdevname) {
    if (!openStationPort(cdevname, &st->xfr_port) || !openStationPort(bdevname, &st->batt_port)) {
        return false;
    }
    if (!openTransmitLog(st->xfr_port, "xfr") || !openTransmitLog(st->batt_port, "battery")) {
        return false;
    }
    TRACE(TRACE_INFO, "xfr_port fd= %d\n", st->xfr_port);
    TRACE(TRACE_INFO, "batt_port fd = %d\n", st->batt_port);
    return true;
}

// Opens the records of the run beside the transmit logs, each wanted but not needed (the run
// goes on without it), and names those it will write, once.
void openRecords(const Station_t *st, const RunOptions_t &run) {
    const std::string telemetry = readingsOpenRecord("telemetry", logFileSeconds(st->xfr_port));
    if (!telemetry.empty()) {
        std::printf("Opened telemetry record '%s'\n", telemetry.c_str());
    }
    const std::string outcome = autoOutcomeRecordName(st);
    if (!outcome.empty()) {
        std::printf("Outcome record '%s', written as each procedure ends\n", outcome.c_str());
    }
    if (readingsOpenHistory(run.history, run.publisher.prefix) && !run.history.empty()) {
        std::printf("Opened pack history '%s'\n", run.history.c_str());
    }
}

// Sets the charger's protection limits, finds the packs and selects every one for charging.
// False, after saying so, when the protection could not be sent.
bool prepareEquipment(Station_t *st) {
    // An addressed line is addressed first; a model that gives its identity names it once.
    std::string identity;
    if (scpiBegin(st->xfr_port, &identity) < 0) {
        REPORT("err: the supply did not take its address\n");
    }
    if (!identity.empty()) {
        announceEvent("Supply: %s\n", printableText(identity).c_str());
    }
    // Read for the status display only: a supply that does not answer shows at the next refresh.
    (void)scpiGetErr(st->xfr_port, &st->scpi.err);
    const bool ovp = scpiOverVoltSet(st->xfr_port, STATION_OVP_VOLTS) == 0;
    const bool vmax = scpiVMax(st->xfr_port, STATION_VMAX_VOLTS) == 0;
    if (!ovp || !vmax) {
        REPORT(
            "err: the supply's protection was not set (over-voltage %0.1f V%s, voltage "
            "limit %0.1f V%s)\n",
            STATION_OVP_VOLTS, ovp ? "" : " not sent", STATION_VMAX_VOLTS, vmax ? "" : " not sent");
    }
    // A discovery that failed has reported it and left no pack live: the list shown is empty.
    (void)battSync(st->batt_port, st->sm_batts);
    for (int i = 0; i < BATT_SLOTS; i++) {
        if (st->sm_batts[i].batt_alive) {
            st->autocharger->batts[i] = 1;
            st->sm_batts[i].port = st->batt_port;
        }
    }
    return ovp && vmax;
}

}  // namespace

int consoleMain(int argc, char **argv) {
    Console_t con{};
    con.menu = MENU_TOP;
    Station_t *st = &con.station;

    // Help, the version and a bad command line are answered at once, before the wait.
    RunOptions_t run;
    if (const CommandLine_t read = commandLineRead(argc, argv, &run); read != CMDLINE_RUN) {
        std::fflush(stdout);
        return read == CMDLINE_ANSWERED ? 0 : -1;
    }
    // The supply's model is known to the driver before a profile is checked against its limits.
    (void)scpiSelectModel(run.supply, run.supply_address);  // a name the command line took
    // A profile is read and checked before anything is opened or sent, and -check ends there.
    Profile_t profile = profileBuiltIn();
    if (!run.profile.empty()) {
        std::string problem;
        if (!profileLoad(run.profiles_file, run.profile, &profile, &problem)) {
            std::fflush(stdout);
            std::fprintf(stderr, "charger: %s\n", problem.c_str());
            return -1;
        }
    }
    if (run.check) {
        profilePrint(stdout, profile);
        std::fflush(stdout);
        return 0;
    }
    const bool batch = run.batch != AUTO_PROC_NONE;
    // A headless run has no one to press return, and may have no terminal at all.
    if (!batch && !run.safe_stop) {
        waitForReturn();
    }
    DEBUG_LEVEL = run.debug;
    std::printf("cdev='%s'\n", run.cdev.c_str());
    std::printf("bdev='%s'\n", run.bdev.c_str());
    std::printf("debug level=%d\n", DEBUG_LEVEL);
    battSetReplyMode(run.bus_reply);
    if (run.bus_reply == BATT_REPLY_LINE) {
        std::printf("bus reply=line\n");
    }
    if (!run.profile.empty()) {
        std::printf("profile='%s' from '%s'\n", profile.name.c_str(), profile.file.c_str());
    }
    if (run.supply != scpiModelName(0)) {
        std::printf("supply model='%s'", run.supply.c_str());
        if (run.supply_address_given) {
            std::printf(" address=%d", run.supply_address);
        }
        std::printf("\n");
    }

    initStation(st, &con.autocharger);
    if (!run.profile.empty()) {
        profileApply(&profile, st);
    }
    if (run.safe_stop) {
        return safeStopRun(st, run.cdev.c_str(), run.bdev.c_str());
    }

    CanonicalTerminal terminal;
    if (!batch && !terminal.enter()) {
        return -1;
    }
    TRACE(TRACE_INFO, "Debug Level=%d\n", DEBUG_LEVEL);
    TRACE(TRACE_INFO, "time = %d\n", static_cast<int>(clockNow()));

    EndingSignals signals;
    if (!openPorts(st, run.cdev.c_str(), run.bdev.c_str()) ||
        !readingsOpenPublisher(run.publisher)) {
        releasePorts();
        readingsClose();
        return -1;
    }
    openRecords(st, run);
    const bool supply_protected = prepareEquipment(st);
    readingsRoster(st->sm_batts);  // the publisher withdraws what it announced of other packs
    autoTellBusPlan(st);
    int status = 0;
    if (batch) {
        status = batchRun(st, run, supply_protected);
    } else {
        printBattsOnLine(st->sm_batts);
        printTopMenu();
        runLoop(&con);
    }
    // Quitting, or a signal, in the middle of a procedure: the equipment is left safe first. A
    // procedure a signal ended did not come to its end: the status says so, as a headless one's.
    const bool signalled_mid_procedure = ending_signal != 0 && autoProcedureRunning(st);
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
    if (const long lost = recordsLostInRun(); lost > 0) {
        std::printf(
            "\n%ld record%s could not be written (a full disk or a file size limit): "
            "this run's records are incomplete\n",
            lost, lost == 1 ? "" : "s");
    }
    const int ended = signalled_mid_procedure ? BATCH_SIGNAL : 0;
    if (ending_signal == SIGHUP || CanonicalTerminal::gone()) {
        terminal.forget();
        return ended;  // the terminal is gone: nothing to restore or greet
    }
    if (!terminal.restore()) {
        return -1;
    }
    // What was typed and not read is dropped; what was printed (the outcome of a procedure ended
    // just now) still reaches the operator.
    tcflush(0, TCIFLUSH);
    std::printf("\n\nHave a super day...\n");
    std::fflush(stdout);
    return ended;
}
