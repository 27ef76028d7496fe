// Smart battery link: command frames, the send-wait-read transaction with its retries, the
// interpretation of the replies, discovery of the packs on the bus and the telemetry queries.
#include "smart_battery.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "serial.h"
#include "util.h"

namespace {

constexpr int kReplyMax = 79;  // the longest reply any command reads: the summary
constexpr int kSyncMax = 799;  // the discovery list
constexpr int kReplyWaitMs = 2000;
constexpr int kSyncWaitMs = 2048;
constexpr int kSyncReadBoundMs = 1000;  // the discovery read never blocks longer than this
constexpr int kAttempts = 3;
constexpr int kFirstField = 6;  // the first six characters of a reply are never interpreted

constexpr int kCellStart = 6, kCellStep = 5, kCells = 8;
constexpr int kTempStart = 6, kTempStep = 6, kTemps = 5;
constexpr size_t kSummaryMinLen = 58;  // positions 0..57 are read

bool validAddress(int batt_num) {
    return batt_num >= 0 && batt_num <= 255;
}

// ---- Reply interpretation: pure functions of the received text ----
// A reply text ends at its first NUL or after the last byte received; beyond it every position
// reads as NUL.

char charAt(std::string_view text, size_t pos) {
    return pos < text.size() ? text[pos] : '\0';
}

// A byte from the pack as the signed 8-bit value it is on this platform's char.
int signedByte(char c) {
    return static_cast<signed char>(c);
}

// The status character at position 6 minus the command's base character ('1' or '0').
int statusOf(std::string_view text, char base) {
    return signedByte(charAt(text, kFirstField)) - base;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number from pos on, read as atof reads plain decimal text: blanks skipped, optional
// sign, digits with an optional point and exponent, stopping at the first character that cannot
// continue it; 0.0 without a number. "nan", "inf" and hexadecimal floats are not numbers here,
// so a pack can never hand the fault checks a NaN.
double decimalAt(std::string_view text, size_t pos) {
    size_t i = pos;
    const size_t n = text.size();
    while (i < n && isBlank(text[i])) {
        ++i;
    }
    const size_t start = i;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    size_t digits = 0;
    while (i < n && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0.0;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < n && isDigit(text[j])) {
            i = j;
            while (i < n && isDigit(text[i])) {
                ++i;
            }
        }
    }
    // Replies are at most kReplyMax long, so the number always fits.
    std::array<char, kReplyMax + 1> number{};
    const size_t len = std::min(i - start, number.size() - 1);
    std::memcpy(number.data(), text.data() + start, len);
    // An exponent too large for a double is no reading either.
    const double value = std::strtod(number.data(), nullptr);
    return std::isfinite(value) ? value : 0.0;
}

// An integer from pos on, read as atoi reads it, but saturating instead of overflowing.
long long integerAt(std::string_view text, size_t pos) {
    constexpr long long kCap = 1000000000000LL;
    size_t i = pos;
    const size_t n = text.size();
    while (i < n && isBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < n && isDigit(text[i]); ++i) {
        value = std::min(kCap, value * 10 + (text[i] - '0'));
    }
    return negative ? -value : value;
}

BattState_t stateOf(char c) {
    switch (c) {
        case 'b':
            return BATT_STATE_BALANCE;
        case 'c':
            return BATT_STATE_CHARGE;
        case 'd':
            return BATT_STATE_DISCHARGE;
        case 'f':
            return BATT_STATE_OFF;
        default:
            return BATT_STATE_UNKNOWN;
    }
}

BattError_t errorOf(char c) {
    switch (c) {
        case '-':
            return BATT_ERROR_CLEAR;
        case 'V':
            return BATT_ERROR_OVER_VOLTAGE;
        case 'v':
            return BATT_ERROR_UNDER_VOLTAGE;
        case 'I':
            return BATT_ERROR_OVER_CURRENT;
        case 'C':
            return BATT_ERROR_MAX_CELL_OVER_VOLTAGE;
        case 'c':
            return BATT_ERROR_MIN_CELL_UNDER_VOLTAGE;
        case 'T':
            return BATT_ERROR_OVER_TEMP;
        case 'W':
            return BATT_ERROR_WATER_LEAK;
        case 'H':
            return BATT_ERROR_HW_PROTECT;
        case 'h':
            return BATT_ERROR_TRANS_HW_PROTECT;
        case 'm':
            return BATT_ERROR_WD_TIMEOUT;
        default:
            return BATT_ERROR_UNKNOWN;
    }
}

BattMode_t modeOf(char c) {
    switch (c) {
        case 'm':
            return BATT_MODE_MASTER;
        case 's':
            return BATT_MODE_SLAVE;
        default:
            return BATT_MODE_UNKNOWN;
    }
}

// The summary's fixed columns. false, with sum untouched, when the text is too short.
bool parseSummary(std::string_view text, BattSummary_t *sum) {
    if (text.size() < kSummaryMinLen) {
        return false;
    }
    sum->state = stateOf(text[6]);
    sum->error = errorOf(text[7]);
    sum->pack_V = decimalAt(text, 9);
    sum->pack_I = decimalAt(text, 15);
    sum->max_temp = decimalAt(text, 21);
    sum->min_volt = decimalAt(text, 27);
    sum->max_volt = decimalAt(text, 32);
    sum->water_leak = signedByte(text[37]) - '0';
    sum->capacity = decimalAt(text, 39);
    const long long seconds =
        integerAt(text, 48) * 3600 + integerAt(text, 51) * 60 + integerAt(text, 54);
    sum->time = static_cast<int>(std::clamp<long long>(seconds, INT_MIN, INT_MAX));
    sum->mode = modeOf(text[57]);
    return true;
}

// Numbers at every step-th position from first, as many as the text reaches, at most limit.
// Returns how many were stored; values from there on keep what they held.
int parseColumns(std::string_view text, size_t first, size_t step, int limit, double *values) {
    int count = 0;
    for (size_t pos = first; pos < text.size() && count < limit; pos += step) {
        values[count++] = decimalAt(text, pos);
    }
    return count;
}

// The discovery list: three-character entries from position 0, ending at the end of the text,
// at an entry of value 0, or after 256 entries. text must be followed by a NUL in memory, since
// the digits are read with ahextoi. Returns the number of entries, their values in values.
int walkList(std::string_view text, std::array<int, BATT_SLOTS> *values) {
    int count = 0;
    for (size_t pos = 0; pos < text.size() && text[pos] != '\0' && count < BATT_SLOTS; pos += 3) {
        const int value = ahextoi(text.data() + pos);
        if (value == 0) {
            break;
        }
        (*values)[count++] = value;
    }
    return count;
}

// ---- The transaction ----

// A received reply: the buffer is one longer than the longest read, so the text always ends.
struct Reply_t {
    std::array<char, kReplyMax + 1> bytes{};
    int count = -1;
    std::string_view text() const { return {bytes.data(), strnlen(bytes.data(), bytes.size())}; }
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
    const char *text = reply.bytes.data();
    switch (ex.shown) {
        case Shown::FIRST_BYTE:
            REPORT("err: %s(%d, 0x%02x, ...): recvStr returned %d \"%s\" %2x\n", ex.name, port,
                   batt_num, reply.count, text, signedByte(text[0]));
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

// Flush, paced send, fixed wait, one receive; a further attempt, up to `attempts`, only after a
// receive that brought nothing. `trace` writes the command's trace line before each send.
// `arg` is the argument a receive error may show. Returns the negative send result after the
// send error, else 0 with the last receive in reply.
template <typename Trace>
int transact(int port, int batt_num, const Exchange_t &ex, int arg, const Frame_t &frame,
             int attempts, Trace trace, Reply_t *reply) {
    reply->count = -1;
    for (int attempt = 0; attempt < attempts && reply->count <= 0; ++attempt) {
        if (DEBUG_LEVEL > 1) {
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
    return sent < 0 ? sent : statusOf(reply.text(), base);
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
    static constexpr char kLetters[] = "fdcb";
    static constexpr const char *kNames[] = {"Off", "Discharge", "Charge", "Balance"};
    // Callers may hand in any int-sized value; read it as such, so that a stray one is refused
    // rather than loaded as an enumerator it cannot be.
    static_assert(sizeof(BattState_t) == sizeof(int));
    int shown;
    std::memcpy(&shown, &state, sizeof shown);
    Frame_t frame;
    if (!validAddress(batt_num) || static_cast<unsigned>(shown) > BATT_STATE_BALANCE ||
        !formatFrame(&frame, "#%02Xb%c\n", batt_num, kLetters[shown])) {
        REPORT_ASSERTION();
        return -2;
    }
    return setCommand(batt_port, batt_num, kSetState, shown, frame, '1', [&] {
        std::fprintf(stderr, "Setting battery #%03d (0x%02X) in state %s\n", batt_num, batt_num,
                     kNames[shown]);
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
    *energy = decimalAt(reply.text(), kFirstField);
    TRACE(1, "Battery #%03d (0x%02X) capacity is %0.2f WHr\n", batt_num, batt_num, *energy);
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
    *mode = statusOf(reply.text(), '0');
    TRACE(1, "Battery #%03d (0x%02X) Mode = %d\n", batt_num, batt_num, *mode);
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
    const std::string_view text = reply.text();
    const std::string_view version = text.substr(std::min<size_t>(text.size(), kFirstField));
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
    if (charAt(reply.text(), kFirstField) == '1') {
        return 0;
    }
    REPORT("err: battCrash received %d chars back: %s\n", reply.count, reply.bytes.data());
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

    // One read straight from the descriptor, bounded so that a silent TCP port cannot hang us;
    // a wait that runs out is a read of nothing.
    std::array<char, kSyncMax + 1> list{};
    ssize_t got = 0;
    const int ready = clockWaitReadable(batt_port, kSyncReadBoundMs);
    if (ready < 0) {
        got = -1;
    } else if (ready > 0) {
        do {
            got = read(batt_port, list.data(), kSyncMax);
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
        REPORT("err: battSync: recvStr returned %d\n", static_cast<int>(got));
        return static_cast<int>(got);
    }

    std::array<int, BATT_SLOTS> values{};
    const int count = walkList({list.data(), static_cast<size_t>(got)}, &values);
    for (int i = 0; i < count; ++i) {
        const int value = values[i];
        if (value < 0 || value >= BATT_SLOTS) {
            REPORT("err: battSync: entry %d out of range\n", value);
            continue;
        }
        sm_batts[value].batt_alive = 1;
        sm_batts[value].address = value;
        TRACE(0, "found battery dec=%03d hex=%02x\n", value, value);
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
    TRACE(1, "batt #%02d (0x%02X) Summary = %s", batt_num, batt_num,
          text.size() > kFirstField ? text.data() + kFirstField : "");
    if (!parseSummary(text, sum)) {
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
    const int count = parseColumns(reply.text(), kCellStart, kCellStep, kCells, cells->cell_volts);
    for (int i = 0; i < count; ++i) {
        TRACE(1, "cell volts[%d] = %f, ", i, cells->cell_volts[i]);
    }
    TRACE(1, "\n");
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
    const int count = parseColumns(reply.text(), kTempStart, kTempStep, kTemps, temps->pack_temps);
    for (int i = 0; i < count; ++i) {
        TRACE(1, "temp[%d] = %f, ", i, temps->pack_temps[i]);
    }
    TRACE(1, "\n");
    return count;
}
