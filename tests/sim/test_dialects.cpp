// The supply's dialects, played from the station's side of the table the driver is tested with:
// every text the station sends is heard as one frame and does what it says, and every reply has
// the form the station reads.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bench.h"
#include "model.h"
#include "supply_dialects.h"

namespace {

SimDialect_t dialectNamed(const std::string &name) {
    SimDialect_t d = SIM_DIALECT_XFR;
    EXPECT_TRUE(simDialectFind(name, &d)) << name;
    return d;
}

// The text as a pattern: each number (of the given digits) of any value, every other byte as
// it is.
std::string numberForm(const std::string &text, const std::string &digits) {
    std::string form;
    bool in_number = false;
    for (char ch : text) {
        const bool digit = std::regex_match(std::string(1, ch), std::regex(digits));
        if (digit) {
            if (!in_number) {
                form += "-?" + digits + "+";
            }
        } else {
            form += std::string("\\x") + "0123456789abcdef"[(ch >> 4) & 15] +
                    "0123456789abcdef"[ch & 15];
        }
        in_number = digit;
    }
    return form;
}

// The reply's form: its numbers (hexadecimal digits for a condition) of any value, a carriage
// return before the line feed or not, the rest as the table gives it; an identity is any text.
std::regex replyForm(const DialectCase &c) {
    const std::string digits = c.op == OP_CONDITION ? "[0-9A-F]" : "[0-9.]";
    std::string reply = c.reply;
    if (reply.size() >= 2 && reply.substr(reply.size() - 2) == "\r\n") {
        reply.erase(reply.size() - 2);
        const std::string body = c.op == OP_IDENTIFY ? "[ -~]+" : numberForm(reply, digits);
        return std::regex(body + "\r?\n");
    }
    return std::regex(numberForm(reply, digits));
}

TEST(SupplyDialects, EveryTextOfTheTableFromTheFarSide) {
    for (const DialectCase &c : supplyDialects()) {
        if (c.sent == nullptr) {
            continue;  // the station sends nothing: nothing for the supply to hear
        }
        SCOPED_TRACE(std::string(c.model) + " " + c.sent);
        SimOptions opt;
        opt.supply_model = dialectNamed(c.model);
        Bench bench(opt);
        SimSupply_t &s = bench.sim->supply;
        if (c.op != OP_SELECT && std::string(c.model) == "ack") {
            EXPECT_EQ(bench.charger("ADR 6\r"), "OK\r");
        }
        // The state the table's exact replies describe.
        if (c.op == OP_OUTPUT) {
            s.output_on = c.value == 1;
        }
        if (c.op == OP_TRIP) {
            s.ovp_tripped = c.value == 1;
        }
        s.remote = false;
        simTakeFrames(bench.sim);
        const std::string reply = bench.charger(c.sent);

        const std::vector<SimFrame> frames = simTakeFrames(bench.sim);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().dir, SIM_RX);
        EXPECT_EQ(frames.front().text, c.sent) << "heard as one whole frame";
        if (c.reply == nullptr) {
            EXPECT_EQ(reply, "");
        } else if (c.op == OP_OUTPUT || c.op == OP_TRIP) {
            EXPECT_EQ(reply, c.reply);
        } else {
            EXPECT_TRUE(std::regex_match(reply, replyForm(c))) << reply;
        }
        const SimChargerView v = simCharger(bench.sim);
        switch (c.op) {
            case OP_SELECT:
                EXPECT_TRUE(s.addressed);
                break;
            case OP_REMOTE:
                EXPECT_TRUE(v.remote);
                break;
            case OP_RESET:
                EXPECT_FALSE(v.output_on);
                EXPECT_EQ(v.vset, 0.0);
                break;
            case OP_ON:
                EXPECT_TRUE(v.output_on);
                break;
            case OP_OFF:
                EXPECT_FALSE(v.output_on);
                break;
            case OP_PROTECTION:
                EXPECT_EQ(v.ovp, c.arg);
                break;
            case OP_VOLT_LIMIT:
            case OP_VOLTS:
                EXPECT_EQ(v.vset, c.arg);
                break;
            case OP_CURRENT:
                EXPECT_EQ(v.iset, c.arg);
                break;
            default:
                break;
        }
    }
}

// The ack supply hears only once its address is selected, answers what it cannot take with an
// error instead of OK, and a silent fault swallows the OK itself.
TEST(SupplyDialects, AddressedLine) {
    SimOptions opt;
    opt.supply_model = SIM_DIALECT_ACK;
    opt.supply_address = 12;
    Bench bench(opt);
    EXPECT_EQ(bench.charger("PV 12.00\r"), "") << "not addressed yet";
    EXPECT_EQ(bench.charger("ADR 6\r"), "") << "another supply's address";
    EXPECT_EQ(bench.charger("ADR 12\r"), "OK\r");
    EXPECT_EQ(bench.charger("PV 12.00\r"), "OK\r");
    EXPECT_EQ(simCharger(bench.sim).vset, 12.0);
    EXPECT_EQ(bench.charger("PV x\r"), "E02\r");
    EXPECT_EQ(bench.charger("VOLT 3\r"), "E01\r");
    std::string message;
    ASSERT_EQ(simInject(bench.sim, "charger silent 1", &message), 0) << message;
    EXPECT_EQ(bench.charger("PC 3.00\r"), "");
    EXPECT_EQ(bench.charger("PC?\r"), "3.00\r");
}

// The over-voltage trip as each dialect shows it: the station's register bit, the SCPI trip
// query (its operation register does not show it), the ack fault register.
TEST(SupplyDialects, TripAsEachShowsIt) {
    struct Case {
        SimDialect_t dialect;
        const char *query;
        const char *before;
        const char *after;
    };
    const Case cases[] = {
        {SIM_DIALECT_XFR, "STAT:OPER:COND?;\r", "1\r\n", "8\r\n"},
        {SIM_DIALECT_SCPI, "VOLT:PROT:TRIP?\n", "0\n", "1\n"},
        {SIM_DIALECT_SCPI, "STAT:OPER:COND?\n", "1\n", "0\n"},
        {SIM_DIALECT_ACK, "FLT?\r", "00\r", "08\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        SimOptions opt;
        opt.supply_model = c.dialect;
        Bench bench(opt);
        if (c.dialect == SIM_DIALECT_ACK) {
            bench.charger("ADR 6\r");
        }
        EXPECT_EQ(bench.charger(c.query), c.before);
        std::string message;
        ASSERT_EQ(simInject(bench.sim, "charger trip", &message), 0) << message;
        EXPECT_EQ(bench.charger(c.query), c.after);
    }
}

}  // namespace
