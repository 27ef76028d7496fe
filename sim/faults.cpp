// Fault injection: one command line, the same from the command line, stdin or the control FIFO.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "model.h"

const char *const SIM_INJECT_HELP =
    "pack AA FAULT [N]      fault the next N replies of pack AA (default: all until cleared);\n"
    "                       FAULT is one of:\n"
    "    silent               no reply (and the pack is not found by discovery)\n"
    "    short                reply cut to 3 characters\n"
    "    late                 reply 4 s after the frame\n"
    "    garbage              reply of random bytes\n"
    "    nul                  first 6 reply characters NUL\n"
    "    long                 reply padded to 120 bytes\n"
    "    slow                 reply byte by byte at line speed (9600 baud: 1.04 ms a byte)\n"
    "    xoff                 an XOFF byte (0x13) after the sixth reply character\n"
    "    ctrlc                a ^C byte (0x03) after the sixth reply character\n"
    "    wrongaddr            reply's address field names another pack\n"
    "    escape               version text (z0) with escape sequences ESC[2J ESC[31m\n"
    "pack AA flood          once, about 4 KB of that pack's status lines, unasked\n"
    "pack AA error L        set error letter L (V v I C c T W H h m) and turn the pack off;\n"
    "                       '-' clears it\n"
    "pack AA leak [0|1]     water leak (1 also sets error W and turns the pack off)\n"
    "pack AA soc X          set the state of charge of every cell to about X (0..1.1)\n"
    "pack AA ignore [N]     acknowledge the next N state commands (bX) but keep the state\n"
    "                       (default: all until cleared)\n"
    "pack AA ok             clear the reply faults and 'ignore' of the pack\n"
    "charger FAULT [N]      fault the next N replies of the supply (default: all); FAULT is\n"
    "                       silent short late garbage nul long slow xoff ctrlc, as for a\n"
    "                       pack, but late is 1.5 s after the query; a silent supply still obeys\n"
    "charger flood          once, about 4 KB of reply lines, unasked\n"
    "charger ok             the supply answers again, without faults, and its sense is whole\n"
    "charger trip           its over-voltage protection trips now: output off, latched\n"
    "charger sense V        its output voltage reads V volts whatever it is (a broken sense)\n"
    "LINK drop              close LINK's TCP connection (FIN); LINK is charger or battery\n"
    "LINK rst               reset LINK's TCP connection (RST)\n"
    "LINK restart S         LINK goes away for S seconds: its TCP connection and listener are\n"
    "                       closed (or its pty removed), then it listens again at the same\n"
    "                       port (or pty link path)\n"
    "LINK gone [S]          LINK's equipment neither hears nor answers (frames and replies\n"
    "                       are lost) for S seconds, or until 'LINK back'; the packs go on\n"
    "                       charging and the supply's output stays as it was\n"
    "LINK back              LINK's equipment hears and answers again\n"
    "clear                  clear every reply fault and 'ignore' of the packs and the supply\n"
    "                       (a gone link stays gone)\n"
    "status                 print the packs and the supply\n"
    "help                   this list\n"
    "AA is a hex bus address such as 01 or 2A, or 'all'.\n";

namespace {

// The refusal text in linkCommand spells this limit out as 86400, so the two must change together.
constexpr double MAX_GONE_S = 86400;

// The result is -1 in every case, so a caller can refuse and return in one statement. The message
// pointer may be null when the caller wants no text.
int fail(std::string *message, const std::string &text) {
    if (message) {
        *message = text;
    }
    return -1;
}

// The whole text must be the number, unlike parseNumber in the supply, which allows a unit after
// it. In base 16 "2A" gives 42, while "0x2A" fails because parsing stops at the x. A value too
// large for an int fails as well.
bool parseInt(const std::string &text, int base, int *value) {
    const char *first = text.data(), *last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value, base);
    return ec == std::errc() && end == last && first != last;
}

// std::from_chars also reads words such as "inf" and "nan" as numbers, so the range is left for
// the caller to check.
bool parseReal(const std::string &text, double *value) {
    const char *first = text.data(), *last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value);
    return ec == std::errc() && end == last && first != last;
}

// Returns the address of the counter rather than its value, so one piece of code can set whichever
// fault was named. Null means the word is no reply fault, and the caller decides what to do with
// it.
int *replyFault(SimReplyFaults_t *f, const std::string &kind) {
    if (kind == "silent")
        return &f->silent;
    if (kind == "short")
        return &f->shortened;
    if (kind == "late")
        return &f->late;
    if (kind == "garbage")
        return &f->garbage;
    if (kind == "nul")
        return &f->nul;
    if (kind == "long")
        return &f->overlong;
    if (kind == "slow")
        return &f->slow;
    if (kind == "xoff")
        return &f->xoff;
    if (kind == "ctrlc")
        return &f->ctrl_c;
    return nullptr;
}

// Counted faults that only a pack has.
int *packReplyFault(SimReplyFaults_t *f, const std::string &kind) {
    // The pack's own words are tried first, then the shared ones. The supply calls replyFault
    // directly, so "charger wrongaddr" is refused as unknown.
    if (kind == "wrongaddr")
        return &f->wrong_address;
    if (kind == "escape")
        return &f->escape;
    if (kind == "ignore")
        return &f->ignore_state;
    return replyFault(f, kind);
}

// A missing count leaves SIM_FOREVER in place. Zero is accepted and switches that fault off, so
// "pack 01 silent 0" ends a silence without touching the other faults.
bool parseCount(const std::string &arg, int *n, std::string *message) {
    *n = SIM_FOREVER;
    if (!arg.empty() && (!parseInt(arg, 10, n) || *n < 0)) {
        fail(message, "bad count '" + arg + "'");
        return false;
    }
    return true;
}

// The caller must pass at least three words, since w[2] is read before any size check; simInject
// sees to that.
int packCommand(Sim *sim, SimPack_t *pack, const std::vector<std::string> &w,
                std::string *message) {
    const std::string &kind = w[2];
    std::string arg = w.size() > 3 ? w[3] : "";
    if (w.size() > 4) {
        return fail(message, "too many words");
    }
    // The count goes into a local first, so a bad one leaves the running fault as it was.
    if (int *count = packReplyFault(&pack->faults, kind)) {
        int n = 0;
        if (!parseCount(arg, &n, message)) {
            return -1;
        }
        *count = n;
    } else if (kind == "flood" && arg.empty()) {
        // Status lines of this pack, as if it streamed them all at once, out at the next send.
        std::string lines;
        // Whole summaries are added until the size is reached, so the flood may run slightly over
        // SIM_FLOOD_BYTES but never ends in the middle of a line. It is queued directly, without
        // passing the pack's fault counters, so a flood uses up none of them.
        while (lines.size() < SIM_FLOOD_BYTES) {
            lines += simPackSummary(*pack);
        }
        simQueue(&sim->battery_out, sim->clock_s, std::move(lines));
    } else if (kind == "error") {
        // The size test comes first so that arg[0] exists and only a single letter is looked up.
        if (arg.size() != 1 || !strchr("-VvICcTWHhm", arg[0])) {
            return fail(message, "error letter must be one of - V v I C c T W H h m");
        }
        pack->error = arg[0];
        // Clearing the error does not switch the pack back on: its state stays as it is until a
        // state command changes it.
        if (arg[0] != '-') {
            pack->state = 'f';
        }
    } else if (kind == "leak") {
        if (arg != "" && arg != "0" && arg != "1") {
            return fail(message, "leak takes 0 or 1");
        }
        // A missing argument counts as 1, so "pack 01 leak" starts a leak.
        pack->water_leak = arg == "0" ? 0 : 1;
        if (pack->water_leak) {
            pack->error = 'W';
            // Ending a leak removes only the W error. If another letter has replaced it in the
            // meantime, that one stays.
            pack->state = 'f';
        } else if (pack->error == 'W') {
            pack->error = '-';
        }
    } else if (kind == "soc") {
        double soc = 0;
        if (!parseReal(arg, &soc) || soc < 0 || soc > 1.1) {
            return fail(message, "soc must be a number from 0 to 1.1");
        }
        // All cells move by the same amount. With a mean of 0.40 and a target of 0.90 each gains
        // 0.50, so a cell at 0.42 ends at 0.92. The range check above therefore holds for the
        // mean, not for each cell.
        double mean = 0;
        for (double s : pack->soc) {
            mean += s / SIM_CELLS;
        }
        for (double &s : pack->soc) {
            s += soc - mean;  // keeps the spread between the cells
        }
    } else if (kind == "ok") {
        // This also ends 'ignore', whose counter lives in the same struct. An error letter or a
        // water leak is not touched.
        pack->faults = SimReplyFaults_t{};
    } else {
        return fail(message, "unknown pack fault '" + kind + "'");
    }
    return 0;
}

// Lines a supply could answer, for a flood.
std::string supplyFlood(const Sim *sim) {
    // One block holds a voltage, an "ISET" current, an output state and a condition number, the
    // same forms simChargerLine answers with. The voltage is the real output, not the sensed
    // override.
    char block[96];
    snprintf(block, sizeof block, "%.2f\r\nISET %.2f\r\n%s\r\n%d\r\n", sim->supply.vout,
             sim->supply.iset, sim->supply.output_on ? "ON" : "OFF",
             simSupplyCondition(sim->supply));
    std::string lines;
    while (lines.size() < SIM_FLOOD_BYTES) {
        lines += block;
    }
    return lines;
}

// "charger ..." and "battery ...": the transport faults of either link, the supply's replies.
int linkCommand(Sim *sim, const std::vector<std::string> &w, std::string *message) {
    // Any first word other than "charger" selects the battery link, so the caller must let only
    // the two names through.
    SimLink_t link = w[0] == "charger" ? SIM_LINK_CHARGER : SIM_LINK_BATTERY;
    const std::string kind = w.size() > 1 ? w[1] : "";
    const std::string arg = w.size() > 2 ? w[2] : "";
    if (w.size() > 3 || w.size() < 2) {
        return fail(message, w.size() < 2 ? "missing fault" : "too many words");
    }
    // The fault is only recorded here. Each link has a single entry, so a later drop, rst or
    // restart overwrites an earlier one.
    if ((kind == "drop" || kind == "rst") && arg.empty()) {
        sim->link_fault[link] = {kind == "drop" ? SIM_LINK_DROP : SIM_LINK_RESET, 0};
        return 0;
    }
    if (kind == "restart") {
        double seconds = 0;
        // The range is written as a negated "inside" test because "nan" parses as a number and
        // fails every comparison; this form refuses it.
        if (!parseReal(arg, &seconds) || !(seconds >= 0 && seconds <= 3600)) {
            return fail(message, "restart takes a number of seconds from 0 to 3600");
        }
        sim->link_fault[link] = {SIM_LINK_RESTART, seconds};
        return 0;
    }
    if (kind == "gone") {
        // Without an argument the end time is infinity, which the clock never reaches, so only
        // 'back' ends the absence. With the clock at 25, "gone 10" ends at 35.
        double seconds = std::numeric_limits<double>::infinity();
        if (!arg.empty() &&
            (!parseReal(arg, &seconds) || !(seconds >= 0 && seconds <= MAX_GONE_S))) {
            return fail(message, "gone takes a number of seconds from 0 to 86400");
        }
        sim->gone[link] = {true, sim->clock_s + seconds};
        // Replies on their way are lost with the equipment, and so is a frame half heard.
        bool charger = link == SIM_LINK_CHARGER;
        (charger ? sim->charger_out : sim->battery_out).clear();
        if (!(charger ? sim->charger_in : sim->battery_in).empty()) {
            sim->in_lost[link] = true;
        }
        return 0;
    }
    if (kind == "back" && arg.empty()) {
        // Only the absence itself is reset; the in_lost mark set by 'gone' is left alone here.
        sim->gone[link] = SimGone_t{};
        return 0;
    }
    // Everything above serves both links. From here on the commands act on the supply, so the
    // battery link must not get past this point.
    if (link == SIM_LINK_BATTERY) {
        return fail(message, "unknown battery fault '" + kind + "'");
    }
    SimSupply_t &s = sim->supply;
    if (kind == "ok" && arg.empty()) {
        s.faults = SimReplyFaults_t{};
        // -1 switches the override off, and MEAS:VOLT? reports the real output again. A latched
        // trip is not released by this.
        s.vout_sensed = -1;
        return 0;
    }
    if (kind == "trip" && arg.empty()) {
        s.output_on = false;
        s.ovp_tripped = true;
        // The supply is solved again at once, as after a command line, since its output has just
        // changed. The latch holds until the host sends *RST or switches the output on.
        simSolveSupply(sim);
        return 0;
    }
    if (kind == "sense") {
        double volts = 0;
        if (!parseReal(arg, &volts) || !(volts >= 0 && volts <= 100)) {
            return fail(message, "sense takes a voltage from 0 to 100");
        }
        s.vout_sensed = volts;
        return 0;
    }
    if (kind == "flood" && arg.empty()) {
        simQueue(&sim->charger_out, sim->clock_s, supplyFlood(sim));
        return 0;
    }
    // The counted faults come last, after the commands with a fixed name. As for a pack, a bad
    // count leaves the old one in force.
    if (int *count = replyFault(&s.faults, kind)) {
        int n = 0;
        if (!parseCount(arg, &n, message)) {
            return -1;
        }
        *count = n;
        return 0;
    }
    return fail(message, "unknown charger fault '" + kind + "'");
}

}  // namespace

// Words are split at any run of white space and compared with their case. The message is emptied
// first, so after a success it holds text only for 'help'.
int simInject(Sim *sim, std::string_view command, std::string *message) {
    std::istringstream in{std::string(command)};
    std::vector<std::string> w;
    for (std::string word; in >> word;) {
        w.push_back(word);
    }
    if (message) {
        message->clear();
    }
    if (w.empty()) {
        return fail(message, "empty command");
    }
    if (w[0] == "help") {
        if (message) {
            *message = SIM_INJECT_HELP;
        }
        return 0;
    }
    // Only the reply fault counters are reset. Error letters, leaks, a broken sense and a tripped
    // supply all stay.
    if (w[0] == "clear" && w.size() == 1) {
        for (SimPack_t &pack : sim->packs) {
            pack.faults = SimReplyFaults_t{};
        }
        sim->supply.faults = SimReplyFaults_t{};
        return 0;
    }
    if (w[0] == "charger" || w[0] == "battery") {
        return linkCommand(sim, w, message);
    }
    // With fewer than three words the command drops to the unknown-command refusal below, which
    // keeps packCommand from reading a missing fault name.
    if (w[0] == "pack" && w.size() >= 3) {
        if (w[1] == "all") {
            // What packCommand refuses depends on the words alone, not on the pack. A bad command
            // therefore fails at the first pack, before any has been changed.
            for (SimPack_t &pack : sim->packs) {
                if (packCommand(sim, &pack, w, message) != 0) {
                    return -1;
                }
            }
            return 0;
        }
        int address = 0;
        // The address is hexadecimal, so "10" means 16; upper and lower case digits both work.
        if (!parseInt(w[1], 16, &address)) {
            return fail(message, "bad pack address '" + w[1] + "'");
        }
        SimPack_t *pack = simFindPack(sim, address);
        if (!pack) {
            return fail(message, "no pack at address " + w[1]);
        }
        return packCommand(sim, pack, w, message);
    }
    return fail(message, "unknown command (try 'help')");
}
