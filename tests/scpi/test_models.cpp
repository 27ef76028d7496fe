// The driver speaking each supply model: the exact text of every operation, how each reply is
// read, what an acknowledging supply's silence means, and which models are paced.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "fixtures.h"
#include "scpi.h"
#include "serial.h"
#include "supply_dialects.h"

namespace {

using Frames = std::vector<std::string>;

// Selects a model for one test and gives the default back afterwards.
struct ModelInUse {
    explicit ModelInUse(const char *name, int address = 6) {
        EXPECT_TRUE(scpiSelectModel(name, address)) << name;
    }
    ~ModelInUse() { EXPECT_TRUE(scpiSelectModel("xfr", 6)); }
};

struct Outcome {
    int result;
    double value;
    std::string identity;
};

Outcome run(int port, const DialectCase &c) {
    Outcome o{0, 0, ""};
    double d = 0;
    int i = 0;
    switch (c.op) {
        case OP_SELECT:
        case OP_IDENTIFY:
            o.result = scpiBegin(port, &o.identity);
            o.value = c.op == OP_SELECT ? 6 : 0;
            return o;
        case OP_REMOTE:
            o.result = scpiInit(port);
            return o;
        case OP_RESET:
            o.result = scpiReset(port);
            return o;
        case OP_ON:
            o.result = scpiEnableOutput(port);
            return o;
        case OP_OFF:
            o.result = scpiDisableOutput(port);
            return o;
        case OP_PROTECTION:
            o.result = scpiOverVoltSet(port, c.arg);
            return o;
        case OP_VOLT_LIMIT:
            o.result = scpiVMax(port, c.arg);
            return o;
        case OP_VOLTS:
            o.result = scpiSetVolts(port, c.arg);
            return o;
        case OP_CURRENT:
            o.result = scpiSetCurrent(port, c.arg);
            return o;
        case OP_VOUT:
            o.result = scpiGetVOut(port, &d);
            break;
        case OP_VSET:
            o.result = scpiGetVSet(port, &d);
            break;
        case OP_IOUT:
            o.result = scpiGetIOut(port, &d);
            break;
        case OP_ISET:
            o.result = scpiGetISet(port, &d);
            break;
        case OP_OUTPUT:
            o.result = scpiReadOut(port, &i);
            d = i;
            break;
        case OP_CONDITION:
            o.result = scpiGetErr(port, &i);
            d = i;
            break;
        case OP_TRIP:
            i = -1;
            o.result = scpiGetTrip(port, static_cast<int>(c.arg), &i);
            d = i;
            break;
    }
    o.value = d;
    return o;
}

bool isQuery(SupplyOp_t op) {
    return op >= OP_VOUT;
}

// Every model's every operation: the frame the supply receives and what is read of its reply.
TEST(SupplyModels, EveryOperationOfEveryModel) {
    for (const DialectCase &c : supplyDialects()) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.op) + " " +
                     (c.sent != nullptr ? c.sent : "(nothing)"));
        ModelInUse model(c.model);
        ScriptedDevice dev(ScriptedDevice::SERIAL, supplyFrameEnd(c.model));
        if (c.reply != nullptr) {
            dev.replies = {std::string(c.reply)};
        }
        Outcome o{};
        std::string err;
        {
            CaptureStd cap;
            o = run(dev.port(), c);
            clockSleepMs(10);  // an unpaced text that waits for nothing reaches the far end here
            err = cap.err();
        }
        EXPECT_EQ(dev.frames, c.sent != nullptr ? Frames{c.sent} : Frames{});
        // The output state's result is what it said; every other query's is 1, read.
        EXPECT_EQ(o.result, c.op == OP_OUTPUT ? c.value : isQuery(c.op) ? 1 : 0);
        EXPECT_DOUBLE_EQ(o.value, c.value);
        if (c.op == OP_IDENTIFY && c.reply != nullptr) {
            EXPECT_EQ(o.identity, "ACME,PSU-45,0001,1.2");
        }
        EXPECT_EQ(err, "");
    }
}

// An acknowledging supply that does not answer OK within a second did not take the command:
// it is reported and the command's result is negative, as a failed send's.
TEST(SupplyModels, CommandNotAnsweredOkWasNotTaken) {
    ModelInUse model("ack");
    const std::vector<std::optional<std::string>> answers = {std::nullopt, "ERR 3\r", "O"};
    for (const auto &answer : answers) {
        SCOPED_TRACE(answer.value_or("(silent)"));
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
        dev.replies = {answer};
        const long long before = dev.elapsedMs();
        int result = 0;
        std::string err;
        {
            CaptureStd cap;
            result = scpiSetVolts(dev.port(), 12.0);
            err = cap.err();
        }
        EXPECT_LT(result, 0);
        EXPECT_LE(dev.elapsedMs() - before, 1100) << "the answer is awaited a second at most";
        EXPECT_EQ(dev.frames, Frames{"PV 12.00\r"});
        EXPECT_TRUE(std::regex_search(
            err, std::regex("err: the supply did not answer OK to \"PV 12\\.00\"")))
            << err;
    }
    // A set point refused before anything is sent is refused as on every model.
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    int refused = 0;
    {
        CaptureStd quiet;  // the assertion report
        refused = scpiSetCurrent(dev.port(), 60.01);
    }
    EXPECT_EQ(refused, -2);
    EXPECT_TRUE(dev.frames.empty());
}

// The address command carries the address -supply-address gave.
TEST(SupplyModels, AddressedLineIsSelectedWithItsAddress) {
    ModelInUse model("ack", 12);
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    dev.replies = {std::string("OK\r")};
    std::string identity = "left over";
    EXPECT_EQ(scpiBegin(dev.port(), &identity), 0);
    EXPECT_EQ(dev.frames, Frames{"ADR 12\r"});
    EXPECT_EQ(identity, "");
}

// The station's own supply takes 10 ms a character; the others take a line at full speed.
TEST(SupplyModels, PacingIsTheModels) {
    struct PaceCase {
        const char *model;
        long long least_ms, most_ms;  // a 10-character current set point
    };
    for (const PaceCase &c : {PaceCase{"xfr", 120, 200}, PaceCase{"scpi", 0, 20}}) {
        SCOPED_TRACE(c.model);
        ModelInUse model(c.model);
        ScriptedDevice dev(ScriptedDevice::SERIAL, supplyFrameEnd(c.model));
        const long long before = dev.elapsedMs();
        EXPECT_EQ(scpiSetCurrent(dev.port(), 12.5), 0);
        const long long took = dev.elapsedMs() - before;
        EXPECT_GE(took, c.least_ms);
        EXPECT_LE(took, c.most_ms);
    }
}

// The model names: the table's, the default first; an unknown name changes nothing.
TEST(SupplyModels, NamesAndLimits) {
    EXPECT_EQ(scpiModelNames(), "xfr, scpi, ack");
    EXPECT_STREQ(scpiModel(), "xfr");
    EXPECT_FALSE(scpiSelectModel("XFR", 6));
    EXPECT_FALSE(scpiSelectModel("", 6));
    EXPECT_STREQ(scpiModel(), "xfr");
    for (const char *name : {"xfr", "scpi", "ack"}) {
        ModelInUse model(name);
        EXPECT_EQ(scpiVoltMax(), 45.0);
        EXPECT_EQ(scpiCurrentMax(), 60.0);
        // Only the standard forms read the trip by a query of its own.
        EXPECT_EQ(scpiTripInCondition(), std::string(name) != "scpi");
    }
    EXPECT_EQ(scpiModelName(scpiModelCount()), nullptr);
}

}  // namespace
