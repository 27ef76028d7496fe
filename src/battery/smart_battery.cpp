// Smart battery link: command frames, the send-wait-read transaction with its retries, the
// interpretation of the replies, discovery of the packs on the bus and the telemetry queries.
#include "smart_battery.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "reply.h"
#include "serial.h"
#include "util.h"

namespace {

constexpr int kReplyMax = 79;  // the longest reply any command reads: the summary
constexpr int kSyncMax = 799;  // the discovery list
constexpr int kReplyWaitMs = 2000;
constexpr int kSyncWaitMs = 2048;
constexpr int kSyncReadBoundMs = 1000;  // the discovery read never blocks longer than this
constexpr int kAttempts = 3;

bool validAddress(int batt_num) {
    return batt_num >= 0 && batt_num <= 255;
}

int signedByte(char c) {
    return static_cast<signed char>(c);
}

// ---- The transaction ----

// A received reply: the buffer is one longer than the longest read, so the text always ends.
struct Reply_t {
    std::array<char, kReplyMax + 1> bytes{};
    int count = -1;
    std::string_view text() const { return battReplyText(bytes.data(), bytes.size()); }
};

// How a receive error shows the call: "..." for the arguments, the command's argument, or
// "..." followed by the reply's first character as a signed byte.
enum class Shown { ELLIPSIS, ARGUMENT, FIRST_BYTE };

// What tells one command's exchange from another's.
struct Exchange_t {
    const char *name;      // the function, as the messages name it
    int recv_max;          // receive at most this many characters
    int recv_err_at_most;  // a receive count up to this is an error
    Shown shown;
};

constexpr Exchange_t kSetAddress{"battSetAddress", 9, 6, Shown::ARGUMENT};
constexpr Exchange_t kSetState{"battSetState", 9, 6, Shown::ARGUMENT};
constexpr Exchange_t kGetEnergy{"battGetEnergy", 19, 6, Shown::ELLIPSIS};
constexpr Exchange_t kSetEnergy{"battSetEnergy", 9, 6, Shown::ELLIPSIS};
constexpr Exchange_t kSetStreaming{"battSetStreaming", 9, 6, Shown::ELLIPSIS};
constexpr Exchange_t kSetMaster{"battSetMaster", 9, 6, Shown::ELLIPSIS};
constexpr Exchange_t kGetMaster{"battGetMaster", 9, 6, Shown::ELLIPSIS};
constexpr Exchange_t kSetWatchdog{"battSetWatchdog", 9, 6, Shown::ELLIPSIS};
constexpr Exchange_t kGetVersion{"battGetVersion", 49, 33, Shown::ELLIPSIS};
constexpr Exchange_t kCrash{"battCrash", 49, 6, Shown::ELLIPSIS};
constexpr Exchange_t kQuerySummary{"battQuerySummary", kReplyMax, 57, Shown::FIRST_BYTE};
constexpr Exchange_t kQueryCellVolts{"battQueryCellVolts", 59, 45, Shown::ELLIPSIS};
constexpr Exchange_t kQueryTemps{"battQueryTemps", 59, 34, Shown::ELLIPSIS};

// A frame: the longest is an energy of about 310 digits.
struct Frame_t {
    std::array<char, 400> text{};
};

bool formatFrame(Frame_t *frame, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool formatFrame(Frame_t *frame, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(frame->text.data(), frame->text.size(), fmt, args);
    va_end(args);
    return n > 0 && static_cast<size_t>(n) < frame->text.size();
}

void reportRecvError(int port, int batt_num, const Exchange_t &ex, int arg, const Reply_t &reply) {
    const std::string shown = printableText(reply.text());
    const char *text = shown.c_str();
    switch (ex.shown) {
        case Shown::FIRST_BYTE:
            REPORT("err: %s(%d, 0x%02x, ...): recvStr returned %d \"%s\" %2x\n", ex.name, port,
                   batt_num, reply.count, text, signedByte(reply.bytes[0]));
            break;
        case Shown::ARGUMENT:
            REPORT("err: %s(%d, 0x%02x, %d): recvStr returned %d \"%s\"\n", ex.name, port, batt_num,
                   arg, reply.count, text);
            break;
        case Shown::ELLIPSIS:
            REPORT("err: %s(%d, 0x%02x, ...): recvStr returned %d \"%s\"\n", ex.name, port,
                   batt_num, reply.count, text);
            break;
    }
}

// The protocol's command codes, as a reply echoes them after the address.
bool isCommandCode(std::string_view code) {
    static constexpr std::string_view kCodes[] = {"bf", "bd", "bc", "bb", "we", "wf", "e0",
                                                  "e8", "s0", "s1", "m0", "m1", "m2", "z0",
                                                  "p3", "q0", "q1", "q2", "?8"};
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Whether a reply line answers some other frame than this one: its address field names another
// pack, or it echoes another command. The broadcast address is answered by whichever pack is
// master and 00 names no pack, so neither address is checked.
bool answersAnotherFrame(std::string_view line, std::string_view frame, int batt_num) {
    if (line.size() < 5 || line[0] != '#' || frame.size() < 5) {
        return false;
    }
    const std::string_view field = line.substr(1, 2);
    if (batt_num != 0 &&
        field.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
        const unsigned long long named = readDigits(field, 16);
        if (named != 0 && named != static_cast<unsigned>(batt_num)) {
            return true;
        }
    }
    const std::string_view code = line.substr(3, 2);
    return code != frame.substr(3, 2) && isCommandCode(code) && isCommandCode(frame.substr(3, 2));
}

// The reply to this frame among the lines read: the first line that answers no other frame (a
// flood of another command's replies, a reply from another pack) is moved to the buffer's start;
// what came after it is dropped, and the next transaction's flush discards what is still coming.
// false, with the reply emptied, when no line was this frame's.
bool pickReply(Reply_t *reply, std::string_view frame, int batt_num) {
    if (reply->count <= 0) {
        return true;
    }
    std::string_view rest(reply->bytes.data(), static_cast<size_t>(reply->count));
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const std::string_view line =
            rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
        if (!answersAnotherFrame(line, frame, batt_num)) {
            std::array<char, kReplyMax + 1> kept{};
            std::memcpy(kept.data(), line.data(), line.size());
            reply->bytes = kept;
            reply->count = static_cast<int>(line.size());
            return true;
        }
        rest.remove_prefix(line.size());
    }
    return false;
}

// Flush, paced send, fixed wait, one receive; a further attempt, up to `attempts`, only after a
// receive that brought nothing. `trace` writes the command's trace line before each send.
// `arg` is the argument a receive error may show. Returns the negative send result after the
// send error, else 0 with the last receive in reply.
template <typename Trace>
int transact(int port, int batt_num, const Exchange_t &ex, int arg, const Frame_t &frame,
             int attempts, Trace trace, Reply_t *reply) {
    reply->count = -1;
    if (clockFinalFrames()) {
        attempts = 1;  // the program is ending: one try each, so the end stays bounded
    }
    for (int attempt = 0; attempt < attempts && reply->count <= 0; ++attempt) {
        if (clockExchangesRefused()) {
            return -1;  // the program is ending: no new exchange
        }
        if (DEBUG_LEVEL > TRACE_CMD) {
            trace();
        }
        flushRecv(port);
        const int sent = sendStr(port, frame.text.data());
        if (sent < 0) {
            REPORT("err: %s: sendStr returned %d\n", ex.name, sent);
            return sent;
        }
        msleep(kReplyWaitMs);
        reply->bytes.fill('\0');
        reply->count = recvStr(port, reply->bytes.data(), ex.recv_max);
        if (!pickReply(reply, frame.text.data(), batt_num)) {
            REPORT("err: %s(%d, 0x%02x, ...): reply from another pack or command \"%s\"\n", ex.name,
                   port, batt_num, printableText(reply->text()).c_str());
            reply->bytes.fill('\0');
            reply->count = 0;
            continue;
        }
        if (reply->count <= ex.recv_err_at_most) {
            reportRecvError(port, batt_num, ex, arg, *reply);
        }
    }
    return 0;
}

// The set commands whose whole answer is the status character.
template <typename Trace>
int setCommand(int port, int batt_num, const Exchange_t &ex, int arg, const Frame_t &frame,
               char base, Trace trace) {
    Reply_t reply;
    const int sent = transact(port, batt_num, ex, arg, frame, kAttempts, trace, &reply);
    return sent < 0 ? sent : battReplyStatus(reply.text(), base);
}

}  // namespace

int battSetAddress(int batt_port, int batt_num, int address) {
    Frame_t frame;
    if (!validAddress(batt_num) || !validAddress(address) ||
        !formatFrame(&frame, "#%02X?8 %02X\n", batt_num, address)) {
        REPORT_ASSERTION();
        return -2;
    }
    return setCommand(batt_port, batt_num, kSetAddress, address, frame, '1', [&] {
        std::fprintf(stderr, "Setting battery #%03d (0x%02X) to #%03d (0x%02X)\n", batt_num,
                     batt_num, address, address);
    });
}

int battSetState(int batt_port, int batt_num, BattState_t state) {
    // The enumeration is int-based, so a stray value is well defined and refused here.
    const int shown = state;
    Frame_t frame;
    if (!validAddress(batt_num) || static_cast<unsigned>(shown) > BATT_STATE_BALANCE ||
        !formatFrame(&frame, "#%02Xb%c\n", batt_num, BATT_STATE_LETTERS[shown])) {
        REPORT_ASSERTION();
        return -2;
    }
    return setCommand(batt_port, batt_num, kSetState, shown, frame, '1', [&] {
        std::fprintf(stderr, "Setting battery #%03d (0x%02X) in state %s\n", batt_num, batt_num,
                     battStateName(shown));
    });
}

int battGetEnergy(int batt_port, int batt_num, double *energy) {
    Frame_t frame;
    if (!validAddress(batt_num) || energy == nullptr ||
        !formatFrame(&frame, "#%02Xe0\n", batt_num)) {
        REPORT_ASSERTION();
        return -2;
    }
    Reply_t reply;
    const int sent = transact(
        batt_port, batt_num, kGetEnergy, 0, frame, kAttempts,
        [&] {
            std::fprintf(stderr, "Getting battery #%03d (0x%02X) capacity\n", batt_num, batt_num);
        },
        &reply);
    if (sent < 0) {
        return sent;
    }
    *energy = battParseEnergy(reply.text());
    TRACE(TRACE_CMD, "Battery #%03d (0x%02X) capacity is %0.2f WHr\n", batt_num, batt_num, *energy);
    return 0;
}

int battSetEnergy(int batt_port, int batt_num, double energy) {
    Frame_t frame;
    // A pack must never be told a NaN or an infinite energy.
    if (!validAddress(batt_num) || !std::isfinite(energy) ||
        !formatFrame(&frame, "#%02Xe8 %0.2f\n", batt_num, energy)) {
        REPORT_ASSERTION();
        return -2;
    }
    return setCommand(batt_port, batt_num, kSetEnergy, 0, frame, '0', [&] {
        std::fprintf(stderr, "Setting battery #%03d (0x%02X) capacity with %0.2f WHr\n", batt_num,
                     batt_num, energy);
    });
}

int battSetStreaming(int batt_port, int batt_num, int mode) {
    Frame_t frame;
    if (!validAddress(batt_num) || (mode != 0 && mode != 1) ||
        !formatFrame(&frame, "#%02Xs%d\n", batt_num, mode)) {
        REPORT_ASSERTION();
        return -2;
    }
    return setCommand(batt_port, batt_num, kSetStreaming, 0, frame, '0', [] {});
}

int battSetMaster(int batt_port, int batt_num, int mode) {
    Frame_t frame;
    if (!validAddress(batt_num) || (mode != 0 && mode != 1) ||
        !formatFrame(&frame, "#%02Xm%d\n", batt_num, mode)) {
        REPORT_ASSERTION();
        return -2;
    }
    return setCommand(batt_port, batt_num, kSetMaster, 0, frame, '0', [&] {
        std::fprintf(stderr, "Setting battery #%03d (0x%02X) as %s\n", batt_num, batt_num,
                     mode == 1 ? "Master" : "Slave");
    });
}

int battGetMaster(int batt_port, int batt_num, int *mode) {
    Frame_t frame;
    if (!validAddress(batt_num) || mode == nullptr || !formatFrame(&frame, "#%02Xm2\n", batt_num)) {
        REPORT_ASSERTION();
        return -2;
    }
    Reply_t reply;
    const int sent = transact(
        batt_port, batt_num, kGetMaster, 0, frame, kAttempts,
        [&] {
            std::fprintf(stderr, "Getting battery master info on battery#%03d (0x%02X)\n", batt_num,
                         batt_num);
        },
        &reply);
    if (sent < 0) {
        return sent;
    }
    *mode = battReplyStatus(reply.text(), '0');
    TRACE(TRACE_CMD, "Battery #%03d (0x%02X) Mode = %d\n", batt_num, batt_num, *mode);
    return *mode;
}

int battSetWatchdog(int batt_port, int batt_num, int mode) {
    static constexpr char kLetters[] = "fe";
    Frame_t frame;
    if (!validAddress(batt_num) || (mode != BATT_WD_DISABLE && mode != BATT_WD_ENABLE) ||
        !formatFrame(&frame, "#%02Xw%c\n", batt_num, kLetters[mode])) {
        REPORT_ASSERTION();
        return -2;
    }
    return setCommand(batt_port, batt_num, kSetWatchdog, 0, frame, '0', [&] {
        std::fprintf(stderr, "%s battery #%03d (0x%02X) watchdog\n",
                     mode == BATT_WD_ENABLE ? "Enabling" : "Disabling", batt_num, batt_num);
    });
}

int battGetVersion(int batt_port, int batt_num, char *ver, int ver_len) {
    if (ver != nullptr && ver_len >= 1) {
        ver[0] = '\0';
    }
    Frame_t frame;
    if (!validAddress(batt_num) || ver == nullptr || ver_len < 1 ||
        !formatFrame(&frame, "#%02Xz0\n", batt_num)) {
        REPORT_ASSERTION();
        return -2;
    }
    Reply_t reply;
    const int sent = transact(
        batt_port, batt_num, kGetVersion, 0, frame, kAttempts,
        [&] {
            std::fprintf(stderr, "Getting battery info on battery#%03d (0x%02X)\n", batt_num,
                         batt_num);
        },
        &reply);
    if (sent < 0) {
        return sent;
    }
    const std::string_view version = battParseVersion(reply.text());
    const size_t len = std::min(version.size(), static_cast<size_t>(ver_len - 1));
    std::memcpy(ver, version.data(), len);
    ver[len] = '\0';
    return 0;
}

int battCrash(int batt_port, int batt_num) {
    Frame_t frame;
    if (!validAddress(batt_num) || !formatFrame(&frame, "#%02Xp3\n", batt_num)) {
        REPORT_ASSERTION();
        return -2;
    }
    Reply_t reply;
    const int sent = transact(
        batt_port, batt_num, kCrash, 0, frame, 1,
        [&] { std::fprintf(stderr, "Crashing battery#%03d (0x%02X)\n", batt_num, batt_num); },
        &reply);
    if (sent < 0) {
        return sent;
    }
    if (reply.count <= kCrash.recv_err_at_most) {
        return reply.count;
    }
    if (battReplyStatus(reply.text(), '1') == 0) {
        return 0;
    }
    REPORT("err: battCrash received %d chars back: %s\n", reply.count,
           printableText(reply.text()).c_str());
    return -1;
}

int battSync(int batt_port, SmartBattery_t *sm_batts) {
    if (sm_batts == nullptr) {
        REPORT_ASSERTION();
        return -2;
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
    msleep(kSyncWaitMs);

    // One raw read, bounded so that a silent TCP port cannot hang us; a wait that runs out is a
    // read of nothing.
    std::array<char, kSyncMax + 1> list{};
    const int got = recvRaw(batt_port, list.data(), kSyncMax, kSyncReadBoundMs);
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
    Frame_t frame;
    if (!validAddress(batt_num) || sum == nullptr || !formatFrame(&frame, "#%02Xq0\n", batt_num)) {
        REPORT_ASSERTION();
        return -2;
    }
    Reply_t reply;
    const int sent = transact(
        batt_port, batt_num, kQuerySummary, 0, frame, kAttempts,
        [&] {
            std::fprintf(stderr, "Getting battery #%03d (0x%02X) summary\n", batt_num, batt_num);
        },
        &reply);
    if (sent < 0) {
        return sent;
    }
    const std::string_view text = reply.text();
    TRACE(TRACE_CMD, "batt #%02d (0x%02X) Summary = %s", batt_num, batt_num,
          printableText(text.substr(std::min<size_t>(text.size(), 6))).c_str());
    if (!battParseSummary(text, sum)) {
        REPORT("err: battQuerySummary: recvStr only got %d bytes instead of 60\n",
               static_cast<int>(text.size()));
        return -1;
    }
    return 0;
}

int battQueryCellVolts(int batt_port, int batt_num, BattVolts_t *cells) {
    Frame_t frame;
    if (!validAddress(batt_num) || cells == nullptr ||
        !formatFrame(&frame, "#%02Xq1\n", batt_num)) {
        REPORT_ASSERTION();
        return -2;
    }
    Reply_t reply;
    const int sent = transact(
        batt_port, batt_num, kQueryCellVolts, 0, frame, kAttempts,
        [&] {
            std::fprintf(stderr, "Getting battery #%03d (0x%02X) cell volts\n", batt_num, batt_num);
        },
        &reply);
    if (sent < 0) {
        return sent;
    }
    const int count = battParseCellVolts(reply.text(), cells);
    for (int i = 0; i < count; ++i) {
        TRACE(TRACE_CMD, "cell volts[%d] = %f, ", i, cells->cell_volts[i]);
    }
    TRACE(TRACE_CMD, "\n");
    return count;
}

int battQueryTemps(int batt_port, int batt_num, BattTemps_t *temps) {
    Frame_t frame;
    if (!validAddress(batt_num) || temps == nullptr ||
        !formatFrame(&frame, "#%02Xq2\n", batt_num)) {
        REPORT_ASSERTION();
        return -2;
    }
    Reply_t reply;
    const int sent = transact(
        batt_port, batt_num, kQueryTemps, 0, frame, kAttempts,
        [&] { std::fprintf(stderr, "Getting battery #%03d (0x%02X) temps\n", batt_num, batt_num); },
        &reply);
    if (sent < 0) {
        return sent;
    }
    const int count = battParseTemps(reply.text(), temps);
    for (int i = 0; i < count; ++i) {
        TRACE(TRACE_CMD, "temp[%d] = %f, ", i, temps->pack_temps[i]);
    }
    TRACE(TRACE_CMD, "\n");
    return count;
}
