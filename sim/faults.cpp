// Fault injection: one command line, the same from the command line, stdin or the control FIFO.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "model.h"

// Fault commands are turned into changes of the shared Sim state, which the reply and transport
// code then acts on. simInject splits a line into words and hands them to packCommand for one pack
// or all of them, or to linkCommand for the supply and the two links. Reply faults are counters
// found by name through replyFault. Link faults are left in sim->link_fault as requests, and no
// socket is touched here. The handlers return 0, or -1 with the reason in the optional message.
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
    "pack AA use X          the pack in service until its cells' mean state of charge is X:\n"
    "                       the same ampere-hours out of every cell, as a load in series\n"
    "pack AA age X          the pack ages: each cell loses the share X (0..0.5) of its\n"
    "                       capacity for every full charge it takes (counted in ampere-hours\n"
    "                       charged); 0 stops the ageing\n"
    "pack AA ignore [N]     acknowledge the next N state commands (bX) but keep the state\n"
    "                       (default: all until cleared)\n"
    "pack AA reads R V      every reply that carries reading R reports V instead, as a relay\n"
    "                       rewriting it would (the summary's extremes follow the cells and\n"
    "                       temperatures); R is cell1..cell8, temp1..temp5, volts (the pack's\n"
    "                       voltage) or current (as reported: charging reads negative)\n"
    "pack AA twin BB        two packs at one address: each query to AA is answered first by\n"
    "                       pack BB under AA's address, then by AA\n"
    "pack AA state L        the pack goes to state L (f d c b) by itself, as one left on by\n"
    "                       another program or joining the bus already charging\n"
    "pack AA ok             clear the reply faults, rewrites, twin and 'ignore' of the pack\n"
    "charger FAULT [N]      fault the next N replies of the supply (default: all); FAULT is\n"
    "                       silent short late garbage nul long slow xoff ctrlc, as for a\n"
    "                       pack, but late is 1.5 s after the query; a silent supply still obeys\n"
    "charger flood          once, about 4 KB of reply lines, unasked\n"
    "charger ok             the supply answers again, without faults, and its sense is whole\n"
    "charger trip           its over-voltage protection trips now: output off, latched\n"
    "charger sense V        its output voltage reads V volts whatever it is (a broken sense)\n"
    "charger ishunt A       its output current reads A amperes whatever it is (a broken shunt)\n"
    "charger reset          it restarts as after a power loss: its set points at 0 V and 0 A,\n"
    "                       its output left on\n"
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

// One day in seconds, the longest absence that can be given as a number; "gone" without a number
// has no end. The error text in linkCommand spells the figure out, so change both together.
constexpr double MAX_GONE_S = 86400;

// Returns -1 so that a handler can report and leave in one statement, as in "return fail(...)".
// The message pointer may be null, and then the text is dropped.
int fail(std::string *message, const std::string &text) {
    if (message) {
        *message = text;
    }
    return -1;
}

// The whole text must be the number: in base 16 "2A" gives 42, while "0x2A" stops at the x and is
// refused. Empty text, a leading '+' and a value too large for int fail too.
bool parseInt(const std::string &text, int base, int *value) {
    const char *first = text.data(), *last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value, base);
    return ec == std::errc() && end == last && first != last;
}

// As strict as parseInt about trailing text, so "36V" fails. from_chars also accepts "inf" and
// "nan", so a true result does not yet mean a finite value, and the range is left to the caller.
bool parseReal(const std::string &text, double *value) {
    const char *first = text.data(), *last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value);
    return ec == std::errc() && end == last && first != last;
}

// Maps a fault word to its counter inside f, so the caller can set it without knowing which fault
// it is. The pointer is valid as long as f is; null means the word is not a reply fault, and the
// caller goes on to other meanings or reports it.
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
    // The pack's own words are tried first and the shared ones last. linkCommand calls replyFault
    // directly, which is why "charger wrongaddr" is refused.
    if (kind == "wrongaddr")
        return &f->wrong_address;
    if (kind == "escape")
        return &f->escape;
    if (kind == "ignore")
        return &f->ignore_state;
    return replyFault(f, kind);
}

// An empty argument means until cleared, hence SIM_FOREVER is set before parsing. Zero is accepted
// and switches the fault off; a negative or malformed count returns false with the message filled
// in.
bool parseCount(const std::string &arg, int *n, std::string *message) {
    *n = SIM_FOREVER;
    if (!arg.empty() && (!parseInt(arg, 10, n) || *n < 0)) {
        fail(message, "bad count '" + arg + "'");
        return false;
    }
    return true;
}

// Needs at least three words, since w[2] is read at once; simInject checks this before calling.
// For "pack all" it runs once for each pack with the same words, so checks that depend on the
// pack, such as the one for twin, are made afresh every time.
int packCommand(Sim *sim, SimPack_t *pack, const std::vector<std::string> &w,
                std::string *message) {
    const std::string &kind = w[2];
    std::string arg = w.size() > 3 ? w[3] : "";
    // Only "reads" has a value after its argument: "pack 01 reads cell3 3.2" is five words, where
    // the other kinds end at four.
    if (w.size() > (kind == "reads" ? 5u : 4u)) {
        return fail(message, "too many words");
    }
    // The count goes through a local first, so a bad number leaves a running fault as it was. A
    // good one replaces the old count and is not added to it: "short 5" followed by "short 2"
    // leaves 2.
    if (int *count = packReplyFault(&pack->faults, kind)) {
        int n = 0;
        if (!parseCount(arg, &n, message)) {
            return -1;
        }
        *count = n;
    } else if (kind == "flood" && arg.empty()) {
        // Status lines of this pack, as if it streamed them all at once, out at the next send.
        std::string lines;
        // Whole summaries are added until the size is reached, so the text may run past
        // SIM_FLOOD_BYTES by part of a line but never ends in the middle of one.
        while (lines.size() < SIM_FLOOD_BYTES) {
            lines += simPackSummary(*pack);
        }
        simQueue(&sim->battery_out, sim->clock_s, std::move(lines));
    } else if (kind == "error") {
        // The length test must come first, because arg[0] means nothing for an empty argument.
        if (arg.size() != 1 || !strchr("-VvICcTWHhm", arg[0])) {
            return fail(message, "error letter must be one of - V v I C c T W H h m");
        }
        pack->error = arg[0];
        // An error letter also puts the pack in state 'f'. Clearing with '-' leaves the state
        // alone, so the pack does not come back on by itself.
        if (arg[0] != '-') {
            pack->state = 'f';
        }
    } else if (kind == "leak") {
        if (arg != "" && arg != "0" && arg != "1") {
            return fail(message, "leak takes 0 or 1");
        }
        // No argument counts as 1. Ending the leak removes error W but keeps any other letter set
        // in the meantime, and the state stays 'f'.
        pack->water_leak = arg == "0" ? 0 : 1;
        if (pack->water_leak) {
            pack->error = 'W';
            pack->state = 'f';
        } else if (pack->error == 'W') {
            pack->error = '-';
        }
    } else if (kind == "soc") {
        double soc = 0;
        if (!parseReal(arg, &soc) || soc < 0 || soc > 1.1) {
            return fail(message, "soc must be a number from 0 to 1.1");
        }
        // The limit of 1.1 applies to the mean, not to single cells. With a mean of 0.50 and one
        // cell at 0.52, "soc 0.8" adds 0.30 to every cell and that one ends at 0.82.
        double mean = 0;
        for (double s : pack->soc) {
            mean += s / SIM_CELLS;
        }
        for (double &s : pack->soc) {
            s += soc - mean;  // keeps the spread between the cells
        }
    } else if (kind == "use") {
        double soc = 0;
        if (!parseReal(arg, &soc) || soc < 0 || soc > 1.1) {
            return fail(message, "use must be a number from 0 to 1.1");
        }
        simPackUse(pack, soc);
    } else if (kind == "age") {
        double age = 0;
        if (!parseReal(arg, &age) || age < 0 || age > 0.5) {
            return fail(message, "age must be a number from 0 to 0.5");
        }
        pack->age = age;
    } else if (kind == "reads") {
        double value = 0;
        // Accepts a four-letter name followed by one digit from 1 to last: "cell8" passes with
        // last '8', while "cell9" and "cell10" do not. The length is tested first so that arg[4]
        // exists.
        auto numbered = [&arg](const char *name, char last) {
            return arg.size() == 5 && arg.rfind(name, 0) == 0 && arg[4] >= '1' && arg[4] <= last;
        };
        const bool known =
            numbered("cell", '8') || numbered("temp", '5') || arg == "volts" || arg == "current";
        if (!known || w.size() != 5 || !parseReal(w[4], &value)) {
            return fail(message,
                        "reads takes cell1..cell8, temp1..temp5, volts or current, and a number");
        }
        // Rewrites are keyed by the reading's name, so several readings can be rewritten at once,
        // and repeating a name replaces its value.
        pack->faults.rewrite[arg] = value;
        return 0;
    } else if (kind == "twin") {
        int other = 0;
        // The address is read as hexadecimal, like the one after "pack". It must belong to a pack
        // of this simulation other than the one being changed.
        if (!parseInt(arg, 16, &other) || simFindPack(sim, other) == nullptr ||
            other == pack->address) {
            return fail(message, "twin takes the address of another pack");
        }
        pack->faults.twin = other;
    } else if (kind == "state") {
        if (arg.size() != 1 || !strchr("fdcb", arg[0])) {
            return fail(message, "state letter must be one of f d c b");
        }
        pack->state = arg[0];
    } else if (kind == "ok") {
        // Replaces the whole fault set, which drops counters, rewrites and twin together. The
        // error letter, water leak, state, charge and ageing are kept outside it and stay.
        pack->faults = SimReplyFaults_t{};
    } else {
        return fail(message, "unknown pack fault '" + kind + "'");
    }
    return 0;
}

// Lines a supply could answer, for a flood.
std::string supplyFlood(const Sim *sim) {
    char block[96];
    // snprintf cuts the block to fit the buffer, however long the numbers get. The block holds
    // four replies: voltage, current set point, output state and condition.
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
    // Anything but "charger" is taken as the battery link, so the caller must have checked the
    // first word. A kind given with an argument it does not take matches no branch and ends in the
    // "unknown" message, as "charger drop 5" does.
    SimLink_t link = w[0] == "charger" ? SIM_LINK_CHARGER : SIM_LINK_BATTERY;
    const std::string kind = w.size() > 1 ? w[1] : "";
    const std::string arg = w.size() > 2 ? w[2] : "";
    if (w.size() > 3 || w.size() < 2) {
        return fail(message, w.size() < 2 ? "missing fault" : "too many words");
    }
    if ((kind == "drop" || kind == "rst") && arg.empty()) {
        // There is one slot for each link, so a second request made before the first is carried
        // out replaces it.
        sim->link_fault[link] = {kind == "drop" ? SIM_LINK_DROP : SIM_LINK_RESET, 0};
        return 0;
    }
    if (kind == "restart") {
        double seconds = 0;
        // The range is written as a negated "inside" test so that NaN, for which every comparison
        // is false, is refused as well. The other ranges in this function follow the same form.
        if (!parseReal(arg, &seconds) || !(seconds >= 0 && seconds <= 3600)) {
            return fail(message, "restart takes a number of seconds from 0 to 3600");
        }
        sim->link_fault[link] = {SIM_LINK_RESTART, seconds};
        return 0;
    }
    if (kind == "gone") {
        // Without a number the end time is the clock plus infinity, which is never reached, so
        // only "back" ends the absence.
        double seconds = std::numeric_limits<double>::infinity();
        if (!arg.empty() &&
            (!parseReal(arg, &seconds) || !(seconds >= 0 && seconds <= MAX_GONE_S))) {
            return fail(message, "gone takes a number of seconds from 0 to 86400");
        }
        sim->gone[link] = {true, sim->clock_s + seconds};
        // Replies on their way are lost with the equipment, and so is a frame half heard.
        bool charger = link == SIM_LINK_CHARGER;
        (charger ? sim->charger_out : sim->battery_out).clear();
        // Input already buffered is the start of a frame whose rest will not be heard. The flag
        // records that loss for the code that reads the link.
        if (!(charger ? sim->charger_in : sim->battery_in).empty()) {
            sim->in_lost[link] = true;
        }
        return 0;
    }
    if (kind == "back" && arg.empty()) {
        sim->gone[link] = SimGone_t{};
        return 0;
    }
    // From here on the commands concern the supply. The battery link has no reply faults of its
    // own, as those belong to the packs and are set with "pack".
    if (link == SIM_LINK_BATTERY) {
        return fail(message, "unknown battery fault '" + kind + "'");
    }
    SimSupply_t &s = sim->supply;
    if (kind == "ok" && arg.empty()) {
        s.faults = SimReplyFaults_t{};
        // A negative value means no override, and answer() then reports the true output. Zero
        // cannot serve for this, because "sense 0" is a valid reading of 0 V.
        s.vout_sensed = -1;
        s.iout_sensed = -1;
        return 0;
    }
    if (kind == "reset" && arg.empty()) {
        s.vset = 0;
        s.iset = 0;
        // A latched trip does not survive the restart, while output_on and the protection level
        // are left as they were. simSolveSupply follows the change, as it does after a command in
        // simChargerLine.
        s.ovp_tripped = false;
        simSolveSupply(sim);
        return 0;
    }
    if (kind == "trip" && arg.empty()) {
        // Both flags are needed: the output goes off, and the trip stays reported until the output
        // is switched on again or the supply is reset.
        s.output_on = false;
        s.ovp_tripped = true;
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
    if (kind == "ishunt") {
        double amps = 0;
        if (!parseReal(arg, &amps) || !(amps >= 0 && amps <= 100)) {
            return fail(message, "ishunt takes a current from 0 to 100");
        }
        s.iout_sensed = amps;
        return 0;
    }
    if (kind == "flood" && arg.empty()) {
        simQueue(&sim->charger_out, sim->clock_s, supplyFlood(sim));
        return 0;
    }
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

// Splitting on white space makes extra blanks and a trailing newline harmless. The message is
// cleared first, so after success it is empty, except for "help", which returns its text there.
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
    if (w[0] == "clear" && w.size() == 1) {
        for (SimPack_t &pack : sim->packs) {
            // Only the fault sets are replaced. An overridden voltage or current reading of the
            // supply, a tripped output and a gone link stay as they are.
            pack.faults = SimReplyFaults_t{};
        }
        sim->supply.faults = SimReplyFaults_t{};
        return 0;
    }
    if (w[0] == "charger" || w[0] == "battery") {
        return linkCommand(sim, w, message);
    }
    if (w[0] == "pack" && w.size() >= 3) {
        if (w[1] == "all") {
            for (SimPack_t &pack : sim->packs) {
                // The first failure stops the loop, and the packs before it keep the change they
                // were given.
                if (packCommand(sim, &pack, w, message) != 0) {
                    return -1;
                }
            }
            return 0;
        }
        int address = 0;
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
