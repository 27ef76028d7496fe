// Driver of the charger: each operation is one text line sent over the charger port, and each
// query reads the charger's text reply back into a number. Every text, line end, limit and reply
// form is the selected model's row (supply_models.cpp).
#include "scpi.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "error.h"
#include "serial.h"
#include "supply_models.h"
#include "task.h"
#include "util.h"

namespace {

// The model the driver speaks, and the address of its line when it is addressed.
struct Supply_t {
    const SupplyModel_t *model = &SUPPLY_MODELS[0];
    int address = 6;
} supply;

// A query makes at most this many whole exchanges before it gives up.
constexpr int kQueryAttempts = 10;
// Reply buffer; one byte fewer is read, so the reply is always a terminated text.
constexpr int kReplySize = 20;
// The identity is a longer line.
constexpr int kIdentitySize = 128;
// How long a reply that did not come within its receive is still awaited, to be dropped.
constexpr int kLateWaitMs = 1000;

// Sends one text of the model with its line end, paced as the model wants. A model that
// acknowledges must answer "OK" within the receive's bound: otherwise the command was not taken
// (-1).
int sendLine(int port, const char *text) {
    const SupplyModel_t &m = *supply.model;
    const TaskTurn_t turn(port);  // the command and its acknowledgement are one exchange
    std::string line = text;
    line += m.line_end;
    if (m.acknowledged) {
        flushRecv(port);  // an earlier answer must not pass for this one's
    }
    const int sent = sendText(port, line.c_str(), m.paced);
    if (sent < 0 || !m.acknowledged) {
        return sent;
    }
    char answer[kReplySize] = {};
    const int got = recvLine(port, answer, kReplySize - 1, m.reply_end);
    std::string_view said(answer);
    while (!said.empty() && (said.back() == '\r' || said.back() == '\n')) {
        said.remove_suffix(1);
    }
    if (got <= 0 || said != "OK") {
        REPORT("err: the supply did not answer OK to \"%s\" (\"%s\")\n", text,
               printableText(answer).c_str());
        return -1;
    }
    return 0;
}

// Formats a command of the model with its value and sends it. The set points are range-tested
// before they get here, so every command is short.
int sendFormatted(int port, const char *fmt, ...) {
    char text[48];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
        REPORT_ASSERTION();
        return -2;
    }
    return sendLine(port, text);
}

// A voltage is accepted from 0 up to the limit (the limit itself only when limitAllowed), both as
// given and as it will be sent with two decimals, so rounding never carries it onto the limit.
// Written as acceptance so that NaN, which fails every comparison, is refused as well.
bool voltageAccepted(double volts, bool limitAllowed) {
    const double limit = supply.model->volt_max;
    auto within = [limitAllowed, limit](double v) {
        return v >= 0.0 && (limitAllowed ? v <= limit : v < limit);
    };
    return within(volts) && within(asSentWith2Decimals(volts));
}

bool currentAccepted(double amps) {
    const double limit = supply.model->current_max;
    auto within = [limit](double a) { return a >= 0.0 && a <= limit; };
    return within(amps) && within(asSentWith2Decimals(amps));
}

// One query of the charger: the name its reports carry and its place in the model's row.
struct Query_t {
    const char *name;
    SupplyQuery_t SupplyModel_t::*form;
};

constexpr Query_t kGetVOut{"xfrGetVout", &SupplyModel_t::vout};
constexpr Query_t kGetVSet{"xfrGetVset", &SupplyModel_t::vset};
constexpr Query_t kGetIOut{"xfrGetIOut", &SupplyModel_t::iout};
constexpr Query_t kGetISet{"xfrGetISet", &SupplyModel_t::iset};
constexpr Query_t kGetOut{"xfrGetOut", &SupplyModel_t::output};
constexpr Query_t kGetErr{"xfrGetErr", &SupplyModel_t::condition};
constexpr Query_t kGetTrip{"xfrGetTrip", &SupplyModel_t::trip};
constexpr Query_t kGetIdentity{"xfrGetIdentity", &SupplyModel_t::identify};

const SupplyQuery_t &formOf(const Query_t &q) {
    return supply.model->*q.form;
}

// Runs the exchange until a reply arrives, at most kQueryAttempts times; the reply buffer then
// holds what the last attempt received (nothing, if none received anything). Returns 0, or the
// negative send result at once when the query could not be sent.
int exchange(int port, const Query_t &q, char *reply, int size) {
    const SupplyModel_t &m = *supply.model;
    const std::string text = std::string(formOf(q).text) + m.line_end;
    // The whole query, its attempts included, is this task's turn on the port.
    const TaskTurn_t turn(port);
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
        int sent = sendText(port, text.c_str(), m.paced);
        if (sent < 0) {
            REPORT("err: %s: sendStr returned %d\n", q.name, sent);
            return sent;
        }
        std::memset(reply, 0, static_cast<size_t>(size));
        result = recvLine(port, reply, size - 1, m.reply_end);
        if (result < 0) {
            REPORT("err: %s: recvStr returned %d\n", q.name, result);
        }
        // A reply cut off before its line end, with room left for it, is no reading: "35."
        // of "35.25" must not pass for 35.
        if (result > 0 && result < size - 1 && std::strpbrk(reply, "\r\n") == nullptr) {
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

int scanReply(const SupplyQuery_t &form, std::string_view reply, double *value) {
    return scpiScanReply(reply, form.prefix, value);
}

int scanHex(std::string_view reply, std::string_view prefix, int *value);

int scanReply(const SupplyQuery_t &form, std::string_view reply, int *value) {
    return form.form == SUPPLY_REPLY_HEX ? scanHex(reply, form.prefix, value)
                                         : scpiScanReply(reply, form.prefix, value);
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
    int sent = exchange(port, q, reply, kReplySize);
    if (sent < 0) {
        return sent;
    }
    T scanned{};
    int result = scanReply(formOf(q), reply, &scanned);
    if (result == 1) {
        *value = scanned;
    }
    traceValue(q, *value, result);
    return result;
}

}  // namespace

int scpiModelCount() {
    return SUPPLY_MODEL_COUNT;
}

const char *scpiModelName(int index) {
    return index >= 0 && index < SUPPLY_MODEL_COUNT ? SUPPLY_MODELS[index].name : nullptr;
}

const char *scpiModelAbout(int index) {
    return index >= 0 && index < SUPPLY_MODEL_COUNT ? SUPPLY_MODELS[index].about : nullptr;
}

bool scpiSelectModel(std::string_view name, int address) {
    for (int i = 0; i < SUPPLY_MODEL_COUNT; ++i) {
        if (name == SUPPLY_MODELS[i].name) {
            supply.model = &SUPPLY_MODELS[i];
            supply.address = address;
            return true;
        }
    }
    return false;
}

const char *scpiModel() {
    return supply.model->name;
}

std::string scpiModelNames() {
    std::string names;
    for (int i = 0; i < SUPPLY_MODEL_COUNT; ++i) {
        names += (i == 0 ? "" : ", ") + std::string(SUPPLY_MODELS[i].name);
    }
    return names;
}

double scpiVoltMax() {
    return supply.model->volt_max;
}

double scpiCurrentMax() {
    return supply.model->current_max;
}

int scpiBegin(int port, std::string *identity) {
    if (identity != nullptr) {
        identity->clear();
    }
    const SupplyModel_t &m = *supply.model;
    if (m.select != nullptr) {
        const int selected = sendFormatted(port, m.select, supply.address);
        if (selected < 0) {
            return selected;
        }
    }
    if (m.identify.text != nullptr && identity != nullptr) {
        char reply[kIdentitySize] = {};
        const int sent = exchange(port, kGetIdentity, reply, kIdentitySize);
        if (sent < 0) {
            return sent;
        }
        *identity = reply;
        while (!identity->empty() && (identity->back() == '\r' || identity->back() == '\n')) {
            identity->pop_back();
        }
    }
    return 0;
}

int scpiInit(int port) {
    return sendLine(port, supply.model->remote);
}
int scpiReset(int port) {
    return sendLine(port, supply.model->reset);
}
int scpiEnableOutput(int port) {
    return sendLine(port, supply.model->output_on);
}
int scpiDisableOutput(int port) {
    return sendLine(port, supply.model->output_off);
}

// No model needs a trigger: nothing is sent.
int scpiTrigger(int) {
    return 1;
}

int scpiOverVoltSet(int port, double ovp) {
    if (!voltageAccepted(ovp, true)) {
        REPORT("err: xfrOverVoltSet(%f) > %f\n", ovp, supply.model->volt_max);
        return -1;
    }
    return sendFormatted(port, supply.model->protection, ovp);
}

int scpiVMax(int port, double Vmax) {
    if (!voltageAccepted(Vmax, true)) {
        REPORT("err: xfrVMax(%f) > %f\n", Vmax, supply.model->volt_max);
        return -1;
    }
    return sendFormatted(port, supply.model->volt_limit, Vmax);
}

int scpiSetVolts(int port, double volts) {
    if (!voltageAccepted(volts, false)) {
        REPORT("err: xfrSetVolts(%f) >= %f\n", volts, supply.model->volt_max);
        return -1;
    }
    return sendFormatted(port, supply.model->volts, volts);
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
    return sendFormatted(port, supply.model->current, current);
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

const char *scpiConditionName() {
    return supply.model->condition_name;
}

bool scpiTripInCondition() {
    return supply.model->trip.text == nullptr;
}

int scpiGetTrip(int port, int err, int *tripped) {
    if (tripped == nullptr) {
        REPORT_ASSERTION();
        return -2;
    }
    int reading = err;
    if (supply.model->trip.text != nullptr) {
        const int result = numericQuery(port, kGetTrip, &reading);
        if (result != 1) {
            return result;
        }
    }
    *tripped = (reading & supply.model->trip_bits) != 0 ? 1 : 0;
    return 1;
}

// The output is on only when the reply begins with the model's on word; a charger that never
// answered counts as off.
namespace {

// The output state query: the send result, and in *said 1 for the on word, 0 for the off word,
// -1 for a reply that said neither or none at all. *status is 1 only for the on word.
int queryOut(int port, int *status, int *said) {
    char reply[kReplySize] = {};
    int sent = exchange(port, kGetOut, reply, kReplySize);
    if (sent < 0) {
        *said = -1;
        return sent;
    }
    const SupplyQuery_t &form = formOf(kGetOut);
    const std::string_view text(reply);
    *said = text.starts_with(form.on_word) ? 1 : text.starts_with(form.off_word) ? 0 : -1;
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

// No status words are read from the charger: all three are reported clear.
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

int scanHex(std::string_view reply, std::string_view prefix, int *value) {
    return scanNumber(reply, prefix, value, [](std::string_view text, bool *found) {
        *found = !text.empty() && std::isxdigit(static_cast<unsigned char>(text[0])) != 0;
        const unsigned long long digits = readDigits(text, 16);
        return digits > INT_MAX ? INT_MAX : static_cast<int>(digits);
    });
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
