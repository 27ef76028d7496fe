// SCPI driver of the charger: each operation is one text line sent over the charger port, and
// each query reads the charger's text reply back into a number.
#include "scpi.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "error.h"
#include "serial.h"
#include "util.h"

namespace {

// Limits of the set points.
constexpr double kVoltLimit = SCPI_VOLT_MAX;
constexpr double kCurrentLimit = SCPI_CURRENT_MAX;

// A query makes at most this many whole exchanges before it gives up.
constexpr int kQueryAttempts = 10;
// Reply buffer; one byte fewer is read, so the reply is always a terminated text.
constexpr int kReplySize = 20;
// How long a reply that did not come within its receive is still awaited, to be dropped.
constexpr int kLateWaitMs = 1000;

// Formats a command and sends it. The set points are range-tested before they get here, so the
// longest command is 22 characters.
__attribute__((format(printf, 2, 3))) int sendFormatted(int port, const char *fmt, ...) {
    char text[48];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
        REPORT_ASSERTION();
        return -2;
    }
    return sendStr(port, text);
}

// A voltage is accepted from 0 up to the limit (the limit itself only when limitAllowed), both as
// given and as it will be sent with two decimals, so rounding never carries it onto the limit.
// Written as acceptance so that NaN, which fails every comparison, is refused as well.
bool voltageAccepted(double volts, bool limitAllowed) {
    auto within = [limitAllowed](double v) {
        return v >= 0.0 && (limitAllowed ? v <= kVoltLimit : v < kVoltLimit);
    };
    return within(volts) && within(asSentWith2Decimals(volts));
}

bool currentAccepted(double amps) {
    auto within = [](double a) { return a >= 0.0 && a <= kCurrentLimit; };
    return within(amps) && within(asSentWith2Decimals(amps));
}

// One query of the charger: what it sends, how its reply is read and the name its reports carry.
struct Query_t {
    const char *name;
    const char *text;
    const char *prefix;  // what precedes the number in the reply; null for the output state
};

constexpr Query_t kGetVOut{"xfrGetVout", "MEAS:VOLT?;\r", ""};
constexpr Query_t kGetVSet{"xfrGetVset", ":VOLT?;\r", ""};
constexpr Query_t kGetIOut{"xfrGetIOut", "MEAS:CURR?;\r", ""};
constexpr Query_t kGetISet{"xfrGetISet", ":CURR?\r", "ISET "};
constexpr Query_t kGetOut{"xfrGetOut", "OUTP:STAT?;\r", nullptr};
constexpr Query_t kGetErr{"xfrGetErr", "STAT:OPER:COND?;\r", ""};

// Runs the exchange until a reply arrives, at most kQueryAttempts times; the reply buffer then
// holds what the last attempt received (nothing, if none received anything). Returns 0, or the
// negative send result at once when the query could not be sent.
int exchange(int port, const Query_t &q, char (&reply)[kReplySize]) {
    int result = -1;
    bool waited_for_late = false;
    for (int attempt = 0; attempt < kQueryAttempts && result <= 0; ++attempt) {
        if (clockExchangesRefused()) {
            return -1;  // the program is ending: no new exchange
        }
        // A reply carries no echo of its query, so a late one would pass for the next query's.
        // After the first attempt that heard nothing, its reply is given one more receive's time
        // to come, and dropped.
        if (result == 0 && !waited_for_late) {
            waited_for_late = true;
            char late[kReplySize];
            (void)recvRaw(port, late, sizeof late, kLateWaitMs);  // whatever came is dropped
        }
        flushRecv(port);  // a late remainder of an earlier reply must not pass for this one
        int sent = sendStr(port, q.text);
        if (sent < 0) {
            REPORT("err: %s: sendStr returned %d\n", q.name, sent);
            return sent;
        }
        result = recvLine(port, reply, kReplySize - 1);
        if (result < 0) {
            REPORT("err: %s: recvStr returned %d\n", q.name, result);
        }
        // A reply cut off before its line end, with room left for it, is no reading: "35."
        // of "35.25" must not pass for 35.
        if (result > 0 && result < kReplySize - 1 && std::strpbrk(reply, "\r\n") == nullptr) {
            REPORT("err: %s: reply without line end \"%s\"\n", q.name,
                   printableText(reply).c_str());
            reply[0] = '\0';
            result = 0;
        }
    }
    return 0;
}

void traceValue(const Query_t &q, double value, int result) {
    TRACE(TRACE_INFO, "%s = %f, sscanf returned %d\n", q.name, value, result);
}

void traceValue(const Query_t &q, int value, int result) {
    TRACE(TRACE_INFO, "%s = %d, sscanf returned %d\n", q.name, value, result);
}

// A numeric query: the result of scanning the reply with the query's pattern (1 read, 0 no
// match, -1 nothing to read), or the negative send result. *value changes only on 1.
template <typename T>
int numericQuery(int port, const Query_t &q, T *value) {
    if (value == nullptr) {
        REPORT_ASSERTION();
        return -2;
    }
    char reply[kReplySize] = {};
    int sent = exchange(port, q, reply);
    if (sent < 0) {
        return sent;
    }
    T scanned{};
    int result = scpiScanReply(reply, q.prefix, &scanned);
    if (result == 1) {
        *value = scanned;
    }
    traceValue(q, *value, result);
    return result;
}

}  // namespace

int scpiInit(int port) {
    return sendStr(port, "SYST:SET REM;\r");
}
int scpiReset(int port) {
    return sendStr(port, "*RST;\r");
}
int scpiEnableOutput(int port) {
    return sendStr(port, "OUTP:STAT ON;\r");
}
int scpiDisableOutput(int port) {
    return sendStr(port, "OUTP:STAT OFF;\r");
}

// This charger needs no trigger: nothing is sent.
int scpiTrigger(int) {
    return 1;
}

int scpiOverVoltSet(int port, double ovp) {
    if (!voltageAccepted(ovp, true)) {
        REPORT("err: xfrOverVoltSet(%f) > %f\n", ovp, kVoltLimit);
        return -1;
    }
    return sendFormatted(port, ":VOLT:PROT:LEV %0.2f;\r", ovp);
}

int scpiVMax(int port, double Vmax) {
    if (!voltageAccepted(Vmax, true)) {
        REPORT("err: xfrVMax(%f) > %f\n", Vmax, kVoltLimit);
        return -1;
    }
    return sendFormatted(port, ":VOLT %0.2f;\r", Vmax);
}

int scpiSetVolts(int port, double volts) {
    if (!voltageAccepted(volts, false)) {
        REPORT("err: xfrSetVolts(%f) >= %f\n", volts, kVoltLimit);
        return -1;
    }
    return sendFormatted(port, ":VOLT %0.2fV\r", volts);
}

// The supply has one current set point: its limit and the set point of the charger menu are the
// same command, under the two names the menus use.
int scpiIMax(int port, double current) {
    return scpiSetCurrent(port, current);
}

int scpiSetCurrent(int port, double current) {
    if (!currentAccepted(current)) {
        REPORT_ASSERTION();
        return -2;
    }
    return sendFormatted(port, ":CURR %0.2f;\r", current);
}

int scpiGetVOut(int port, double *volts) {
    return numericQuery(port, kGetVOut, volts);
}
int scpiGetVSet(int port, double *Vset) {
    return numericQuery(port, kGetVSet, Vset);
}
int scpiGetIOut(int port, double *Iout) {
    return numericQuery(port, kGetIOut, Iout);
}
int scpiGetISet(int port, double *Iset) {
    return numericQuery(port, kGetISet, Iset);
}
int scpiGetErr(int port, int *err) {
    return numericQuery(port, kGetErr, err);
}

// The output is on only when the reply begins with "ON"; a charger that never answered counts
// as off.
namespace {

// The output state query: the send result, and in *said 1 for "ON", 0 for "OFF", -1 for a reply
// that said neither or none at all. *status is 1 only for "ON".
int queryOut(int port, int *status, int *said) {
    char reply[kReplySize] = {};
    int sent = exchange(port, kGetOut, reply);
    if (sent < 0) {
        *said = -1;
        return sent;
    }
    const std::string_view text(reply);
    *said = text.substr(0, 2) == "ON" ? 1 : text.substr(0, 3) == "OFF" ? 0 : -1;
    *status = *said == 1 ? 1 : 0;
    traceValue(kGetOut, *status, *status);
    return sent;
}

}  // namespace

int scpiGetOut(int port, int *status) {
    if (status == nullptr) {
        REPORT_ASSERTION();
        return -2;
    }
    int said = -1;
    const int sent = queryOut(port, status, &said);
    return sent < 0 ? sent : *status;
}

int scpiReadOut(int port, int *status) {
    if (status == nullptr) {
        REPORT_ASSERTION();
        return -2;
    }
    int said = -1;
    queryOut(port, status, &said);
    return said;
}

// No status words are read from this charger: all three are reported clear.
int scpiGetStatus(int, int *astatus, int *status, int *fault) {
    if (astatus == nullptr || status == nullptr || fault == nullptr) {
        REPORT_ASSERTION();
        return -2;
    }
    *astatus = 0;
    *status = 0;
    *fault = 0;
    return 1;
}

namespace {

// Matches the prefix and the blanks before the number; the rest of the reply, or a result.
int scanPrefix(std::string_view *reply, std::string_view prefix) {
    size_t i = 0;
    for (char p : prefix) {
        if (isBlank(p)) {
            while (i < reply->size() && isBlank((*reply)[i])) {
                ++i;
            }
            continue;
        }
        if (i >= reply->size()) {
            return -1;
        }
        if ((*reply)[i++] != p) {
            return 0;
        }
    }
    while (i < reply->size() && isBlank((*reply)[i])) {
        ++i;
    }
    *reply = reply->substr(i);
    return reply->empty() ? -1 : 1;
}

template <typename T, typename Read>
int scanNumber(std::string_view reply, std::string_view prefix, T *value, Read read) {
    const int matched = scanPrefix(&reply, prefix);
    if (matched <= 0) {
        return matched;
    }
    bool found = false;
    const T number = read(reply, &found);
    if (!found) {
        return 0;
    }
    *value = number;
    return 1;
}

}  // namespace

int scpiScanReply(std::string_view reply, std::string_view prefix, double *value) {
    return scanNumber(reply, prefix, value,
                      [](std::string_view text, bool *found) { return readDecimal(text, found); });
}

int scpiScanReply(std::string_view reply, std::string_view prefix, int *value) {
    return scanNumber(reply, prefix, value, [](std::string_view text, bool *found) {
        return saturateInt(readInt(text, found));
    });
}
