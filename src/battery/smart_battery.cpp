// Smart battery link: the commands, each a row of the command table run by the engine of
// transaction.cpp, the meaning of their replies, discovery of the packs on the bus and the
// telemetry queries.
#include "smart_battery.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "reply.h"
#include "serial.h"
#include "transaction.h"
#include "task.h"
#include "util.h"

namespace {

constexpr int kSyncMax = 799;  // the discovery list
constexpr int kSyncWaitMs = 2048;
constexpr int kSyncReadBoundMs = 1000;  // the discovery read never blocks longer than this

// ---- The command table ----

constexpr const char *kWatchdogWords[] = {"Disabling", "Enabling"};  // by BATT_WD_*
constexpr BattChoice_t kStates{BATT_STATE_LETTERS, BATT_STATE_NAMES};
constexpr BattChoice_t kStreaming{"01", nullptr};
constexpr BattChoice_t kModes{"01", BATT_MODE_NAMES};
constexpr BattChoice_t kWatchdog{"fe", kWatchdogWords};

enum Command_t : int {
    CMD_SET_ADDRESS,
    CMD_SET_STATE,
    CMD_GET_ENERGY,
    CMD_SET_ENERGY,
    CMD_SET_STREAMING,
    CMD_SET_MASTER,
    CMD_GET_MASTER,
    CMD_SET_WATCHDOG,
    CMD_GET_VERSION,
    CMD_CRASH,
    CMD_QUERY_SUMMARY,
    CMD_QUERY_CELL_VOLTS,
    CMD_QUERY_TEMPS,
    CMD_COUNT
};

using enum BattShown;

// A row per command, in the order of Command_t, with the columns of BattCommand_t: the function,
// the letters after the address and the trace line; then, where a column differs from a set
// command's, the receive limits, how a short reply shows the call, the attempts, the status base
// and the choice of letters.
constexpr BattCommand_t kCommands[] = {
    {"battSetAddress", "?8 ", "Setting battery %1$s to %2$s", 9, 7, ARGUMENT, 3, '1'},
    {"battSetState", "b", "Setting battery %1$s in state %2$s", 9, 7, ARGUMENT, 3, '1', &kStates},
    {"battGetEnergy", "e0", "Getting battery %1$s capacity", 19},
    {"battSetEnergy", "e8 ", "Setting battery %1$s capacity with %2$s WHr"},
    {"battSetStreaming", "s", nullptr, 9, 7, ELLIPSIS, 3, '0', &kStreaming},
    {"battSetMaster", "m", "Setting battery %1$s as %2$s", 9, 7, ELLIPSIS, 3, '0', &kModes},
    {"battGetMaster", "m2", "Getting battery master info on battery%1$s"},
    {"battSetWatchdog", "w", "%2$s battery %1$s watchdog", 9, 7, ELLIPSIS, 3, '0', &kWatchdog},
    {"battGetVersion", "z0", "Getting battery info on battery%1$s", 49, 34},
    {"battCrash", "p3", "Crashing battery%1$s", 49, 7, ELLIPSIS, 1, '1'},
    // Short when less than its whole line came; read as far as the longest reply goes.
    {"battQuerySummary", "q0", "Getting battery %1$s summary", BATT_REPLY_MAX, BATT_SUMMARY_LEN,
     FIRST_BYTE},
    {"battQueryCellVolts", "q1", "Getting battery %1$s cell volts", 59, 46},
    {"battQueryTemps", "q2", "Getting battery %1$s temps", 59, 35},
};
static_assert(std::size(kCommands) == CMD_COUNT);

// ---- The kinds of command ----

bool validAddress(int batt_num) {
    return batt_num >= 0 && batt_num <= 255;
}

// A call refused before anything is sent: the assertion report and -2.
int refused() {
    REPORT_ASSERTION();
    return -2;
}

// A command whose whole answer is the status character, read against the row's base.
int setWithStatus(int port, Command_t id, const BattCall_t &call) {
    BattReply_t reply;
    const int sent = battExchange(port, kCommands, id, call, &reply);
    return sent < 0 ? sent : battReplyStatus(reply.text(), kCommands[id].base);
}

// A set command whose argument picks one of the row's choice of letters.
int setChoice(int port, Command_t id, int batt_num, int value) {
    const BattChoice_t &choice = *kCommands[id].choice;
    if (!validAddress(batt_num) || value < 0 ||
        static_cast<size_t>(value) >= std::strlen(choice.letters)) {
        return refused();
    }
    const char *word = choice.words == nullptr ? "" : choice.words[value];
    return setWithStatus(port, id, {batt_num, std::string(1, choice.letters[value]), word, value});
}

// A command without an argument whose reply `read` makes the result of; `args_ok` is false for
// a missing output. The negative send result is returned unread.
template <typename Read>
int ask(int port, Command_t id, int batt_num, bool args_ok, Read read) {
    if (!validAddress(batt_num) || !args_ok) {
        return refused();
    }
    BattReply_t reply;
    const int sent = battExchange(port, kCommands, id, {batt_num}, &reply);
    return sent < 0 ? sent : read(reply);
}

// A column query's values, "<label>[i] = value, " each, and the line's end.
void traceColumns(const char *label, const double *values, int count) {
    for (int i = 0; i < count; ++i) {
        TRACE(TRACE_CMD, "%s[%d] = %f, ", label, i, values[i]);
    }
    TRACE(TRACE_CMD, "\n");
}

}  // namespace

int battSetAddress(int batt_port, int batt_num, int address) {
    if (!validAddress(batt_num) || !validAddress(address)) {
        return refused();
    }
    return setWithStatus(batt_port, CMD_SET_ADDRESS,
                         {batt_num, battFormat("%02X", address),
                          battFormat("#%03d (0x%02X)", address, address), address});
}

int battSetState(int batt_port, int batt_num, BattState_t state) {
    // The enumeration is int-based, so a stray value is well defined and refused there.
    return setChoice(batt_port, CMD_SET_STATE, batt_num, state);
}

int battGetEnergy(int batt_port, int batt_num, double *energy) {
    return ask(batt_port, CMD_GET_ENERGY, batt_num, energy != nullptr,
               [&](const BattReply_t &reply) {
                   *energy = battParseEnergy(reply.text());
                   TRACE(TRACE_CMD, "Battery #%03d (0x%02X) capacity is %0.2f WHr\n", batt_num,
                         batt_num, *energy);
                   return 0;
               });
}

int battSetEnergy(int batt_port, int batt_num, double energy) {
    // A pack must never be told a NaN or an infinite energy.
    if (!validAddress(batt_num) || !std::isfinite(energy)) {
        return refused();
    }
    const std::string text = battFormat("%0.2f", energy);
    return setWithStatus(batt_port, CMD_SET_ENERGY, {batt_num, text, text});
}

int battSetStreaming(int batt_port, int batt_num, int mode) {
    return setChoice(batt_port, CMD_SET_STREAMING, batt_num, mode);
}

int battSetMaster(int batt_port, int batt_num, int mode) {
    return setChoice(batt_port, CMD_SET_MASTER, batt_num, mode);
}

int battGetMaster(int batt_port, int batt_num, int *mode) {
    return ask(batt_port, CMD_GET_MASTER, batt_num, mode != nullptr, [&](const BattReply_t &reply) {
        *mode = battReplyStatus(reply.text(), kCommands[CMD_GET_MASTER].base);
        TRACE(TRACE_CMD, "Battery #%03d (0x%02X) Mode = %d\n", batt_num, batt_num, *mode);
        return *mode;
    });
}

int battSetWatchdog(int batt_port, int batt_num, int mode) {
    return setChoice(batt_port, CMD_SET_WATCHDOG, batt_num, mode);
}

int battGetVersion(int batt_port, int batt_num, char *ver, int ver_len) {
    const bool buffer_ok = ver != nullptr && ver_len >= 1;
    if (buffer_ok) {
        ver[0] = '\0';
    }
    return ask(batt_port, CMD_GET_VERSION, batt_num, buffer_ok, [&](const BattReply_t &reply) {
        const std::string_view version = battParseVersion(reply.text());
        const size_t len = std::min(version.size(), static_cast<size_t>(ver_len - 1));
        std::memcpy(ver, version.data(), len);
        ver[len] = '\0';
        return 0;
    });
}

int battCrash(int batt_port, int batt_num) {
    return ask(batt_port, CMD_CRASH, batt_num, true, [](const BattReply_t &reply) {
        const BattCommand_t &cmd = kCommands[CMD_CRASH];
        if (reply.count < cmd.recv_min) {
            return reply.count;
        }
        if (battReplyStatus(reply.text(), cmd.base) == 0) {
            return 0;
        }
        REPORT("err: battCrash received %d chars back: %s\n", reply.count,
               printableText(reply.text()).c_str());
        return -1;
    });
}

int battSync(int batt_port, SmartBattery_t *sm_batts) {
    const TaskTurn_t turn(batt_port);  // discovery is one exchange on the bus
    if (sm_batts == nullptr) {
        return refused();
    }
    for (int i = 0; i < BATT_SLOTS; ++i) {
        sm_batts[i].batt_alive = 0;
    }
    flushRecv(batt_port);
    const int sent = sendStr(batt_port, "!?\r\n");
    if (sent < 0) {
        REPORT("err: battSync: sendStr returned %d\n", sent);
        return sent;
    }
    // Bounded for a silent TCP port as for a serial line: a wait that runs out is a read of
    // nothing. The fixed wait then one raw read, or what arrives until the list's line end.
    std::array<char, kSyncMax + 1> list{};
    int got = 0;
    if (battReplyMode() == BATT_REPLY_LINE) {
        got = recvGather(
            batt_port, list.data(), kSyncMax, clockMonoMs() + kSyncWaitMs, kSyncReadBoundMs,
            [](std::string_view text) { return text.find('\n') != std::string_view::npos; });
    } else {
        msleep(kSyncWaitMs);
        got = recvRaw(batt_port, list.data(), kSyncMax, kSyncReadBoundMs);
    }
    if (got < 0) {
        REPORT("err: battSync: recvStr returned %d\n", got);
        return got;
    }

    std::array<int, BATT_SLOTS> values{};
    const int count = battParseList({list.data(), static_cast<size_t>(got)}, &values);
    for (int i = 0; i < count; ++i) {
        const int value = values[i];
        if (value < 0 || value >= BATT_SLOTS) {
            REPORT("err: battSync: entry %d out of range\n", value);
            continue;
        }
        sm_batts[value].batt_alive = 1;
        sm_batts[value].address = value;
        TRACE(TRACE_INFO, "found battery dec=%03d hex=%02x\n", value, value);
    }
    return count;
}

int battQuerySummary(int batt_port, int batt_num, BattSummary_t *sum) {
    return ask(
        batt_port, CMD_QUERY_SUMMARY, batt_num, sum != nullptr, [&](const BattReply_t &reply) {
            if (reply.doubled) {
                return BATT_QUERY_DOUBLED;
            }
            const std::string_view text = reply.text();
            TRACE(TRACE_CMD, "batt #%02d (0x%02X) Summary = %s", batt_num, batt_num,
                  printableText(text.substr(std::min<size_t>(text.size(), 6))).c_str());
            if (!battParseSummary(text, sum)) {
                REPORT("err: battQuerySummary: recvStr only got %d bytes instead of %d\n",
                       static_cast<int>(text.size()), BATT_SUMMARY_LEN + 2);  // the line and CR LF
                return -1;
            }
            return 0;
        });
}

int battQueryCellVolts(int batt_port, int batt_num, BattVolts_t *cells) {
    return ask(batt_port, CMD_QUERY_CELL_VOLTS, batt_num, cells != nullptr,
               [&](const BattReply_t &reply) {
                   if (reply.doubled) {
                       return BATT_QUERY_DOUBLED;
                   }
                   const int count = battParseCellVolts(reply.text(), cells);
                   traceColumns("cell volts", cells->cell_volts, count);
                   return count;
               });
}

int battQueryTemps(int batt_port, int batt_num, BattTemps_t *temps) {
    return ask(batt_port, CMD_QUERY_TEMPS, batt_num, temps != nullptr,
               [&](const BattReply_t &reply) {
                   if (reply.doubled) {
                       return BATT_QUERY_DOUBLED;
                   }
                   const int count = battParseTemps(reply.text(), temps);
                   traceColumns("temp", temps->pack_temps, count);
                   return count;
               });
}
