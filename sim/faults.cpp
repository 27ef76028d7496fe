// Fault injection: one command line, the same from the command line, stdin or the control FIFO.
#include <charconv>
#include <cstring>
#include <sstream>

#include "model.h"

const char *const SIM_INJECT_HELP =
    "pack AA silent|short|late|garbage|nul|long [N]  fault the next N replies (default: all)\n"
    "pack AA error L        set error letter L (V v I C c T W H h m) and turn the pack off;\n"
    "                       '-' clears it\n"
    "pack AA leak [0|1]     water leak (1 also sets error W and turns the pack off)\n"
    "pack AA soc X          set the state of charge of every cell to about X (0..1.1)\n"
    "pack AA ok             clear the reply faults of the pack\n"
    "charger silent [N]     the supply ignores the next N queries (default: all)\n"
    "charger ok             the supply answers again\n"
    "charger drop           close the charger's TCP connection\n"
    "battery drop           close the battery bus's TCP connection\n"
    "clear                  clear every reply fault\n"
    "AA is a hex bus address such as 01 or 2A, or 'all'.\n";

namespace {

bool parseInt(const std::string &text, int base, int *value) {
    const char *first = text.data(), *last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value, base);
    return ec == std::errc() && end == last && first != last;
}

bool parseReal(const std::string &text, double *value) {
    const char *first = text.data(), *last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value);
    return ec == std::errc() && end == last && first != last;
}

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
    return nullptr;
}

int fail(std::string *message, const std::string &text) {
    if (message) {
        *message = text;
    }
    return -1;
}

int packCommand(Sim *sim, SimPack_t *pack, const std::vector<std::string> &w,
                std::string *message) {
    const std::string &kind = w[2];
    std::string arg = w.size() > 3 ? w[3] : "";
    if (w.size() > 4) {
        return fail(message, "too many words");
    }
    if (int *count = replyFault(&pack->faults, kind)) {
        int n = SIM_FOREVER;
        if (!arg.empty() && (!parseInt(arg, 10, &n) || n < 0)) {
            return fail(message, "bad count '" + arg + "'");
        }
        *count = n;
    } else if (kind == "error") {
        if (arg.size() != 1 || !strchr("-VvICcTWHhm", arg[0])) {
            return fail(message, "error letter must be one of - V v I C c T W H h m");
        }
        pack->error = arg[0];
        if (arg[0] != '-') {
            pack->state = 'f';
        }
    } else if (kind == "leak") {
        if (arg != "" && arg != "0" && arg != "1") {
            return fail(message, "leak takes 0 or 1");
        }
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
        double mean = 0;
        for (double s : pack->soc) {
            mean += s / SIM_CELLS;
        }
        for (double &s : pack->soc) {
            s += soc - mean;  // keeps the spread between the cells
        }
    } else if (kind == "ok") {
        pack->faults = SimReplyFaults_t{};
    } else {
        return fail(message, "unknown pack fault '" + kind + "'");
    }
    (void)sim;
    return 0;
}

}  // namespace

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
            pack.faults = SimReplyFaults_t{};
        }
        sim->supply.silent = 0;
        return 0;
    }
    if ((w[0] == "charger" || w[0] == "battery") && w.size() == 2 && w[1] == "drop") {
        sim->drop[w[0] == "charger" ? SIM_LINK_CHARGER : SIM_LINK_BATTERY] = true;
        return 0;
    }
    if (w[0] == "charger" && w.size() >= 2 && w.size() <= 3) {
        if (w[1] == "ok" && w.size() == 2) {
            sim->supply.silent = 0;
            return 0;
        }
        if (w[1] == "silent") {
            int n = SIM_FOREVER;
            if (w.size() == 3 && (!parseInt(w[2], 10, &n) || n < 0)) {
                return fail(message, "bad count '" + w[2] + "'");
            }
            sim->supply.silent = n;
            return 0;
        }
        return fail(message, "unknown charger fault '" + w[1] + "'");
    }
    if (w[0] == "pack" && w.size() >= 3) {
        if (w[1] == "all") {
            for (SimPack_t &pack : sim->packs) {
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
