// The simulated power supply: SCPI lines in, replies out.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "bench.h"

namespace {

struct ScpiCase {
    // Also becomes the test's name suffix, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char *name;
    std::vector<std::string> before;  // commands sent first
    const char *query;
    const char *reply;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ScpiCase &c, std::ostream *os) {
    *os << c.name;
}

class ScpiTable : public ::testing::TestWithParam<ScpiCase> {};

// Each command in before gets the default 0.5 s wait, so the query sees the supply after the
// change has acted.
TEST_P(ScpiTable, ReplyIsExact) {
    Bench bench;  // the supply starts on at 35.5 V, 5.0 A, feeding the 1 A hotel load
    for (const std::string &cmd : GetParam().before) {
        EXPECT_EQ(bench.charger(cmd), "") << cmd;  // commands are never acknowledged
    }
    std::string reply = bench.charger(GetParam().query);
    EXPECT_EQ(reply, GetParam().reply);
    // The size limit is checked on the reply actually received, so an overlong one is reported
    // separately from a wrong one.
    EXPECT_LE(reply.size(), 19u);
}

// The rows start from 35.5 V and 5.0 A. A 0.50 A limit is half of the 1 A hotel load, so the
// output sags to half, 17.75 V, and the condition reads 2 instead of 1. Overvoltage protection
// trips when the output is above its level: 30.00 trips and latches 8, while 35.50 equals the set
// point and holds. To clear it, the voltage is lowered to 25 V before the output is switched on.
INSTANTIATE_TEST_SUITE_P(
    Table, ScpiTable,
    ::testing::Values(
        ScpiCase{"MeasVolt", {}, "MEAS:VOLT?;\r", "35.50\r\n"},
        ScpiCase{"VoltSet", {}, ":VOLT?;\r", "35.50\r\n"},
        ScpiCase{"MeasCurrIsHotel", {}, "MEAS:CURR?;\r", "1.00\r\n"},
        ScpiCase{"CurrSet", {}, ":CURR?\r", "ISET 5.00\r\n"},
        ScpiCase{"OutputOn", {}, "OUTP:STAT?;\r", "ON\r\n"},
        ScpiCase{"CondCv", {}, "STAT:OPER:COND?;\r", "1\r\n"},
        ScpiCase{"VoltWithUnit", {":VOLT 30.00V\r"}, ":VOLT?;\r", "30.00\r\n"},
        ScpiCase{"VoltWithSemicolon", {":VOLT 36.00;\r"}, "MEAS:VOLT?;\r", "36.00\r\n"},
        ScpiCase{"Curr", {":CURR 7.50;\r"}, ":CURR?\r", "ISET 7.50\r\n"},
        ScpiCase{"OutputOff", {"OUTP:STAT OFF;\r"}, "OUTP:STAT?;\r", "OFF\r\n"},
        ScpiCase{"OffMeasuresZero", {"OUTP:STAT OFF;\r"}, "MEAS:VOLT?;\r", "0.00\r\n"},
        ScpiCase{"OffCond", {"OUTP:STAT OFF;\r"}, "STAT:OPER:COND?;\r", "0\r\n"},
        ScpiCase{"Reset", {"*RST;\r"}, ":VOLT?;\r", "0.00\r\n"},
        ScpiCase{"ResetOff", {"*RST;\r"}, "OUTP:STAT?;\r", "OFF\r\n"},
        ScpiCase{"OvpTrips", {":VOLT:PROT:LEV 30.00;\r"}, "OUTP:STAT?;\r", "OFF\r\n"},
        ScpiCase{"OvpLatched", {":VOLT:PROT:LEV 30.00;\r"}, "STAT:OPER:COND?;\r", "8\r\n"},
        ScpiCase{"OvpClearsOnOutputOn",
                 {":VOLT:PROT:LEV 30.00;\r", ":VOLT 25.00V\r", "OUTP:STAT ON;\r"},
                 "STAT:OPER:COND?;\r",
                 "1\r\n"},
        ScpiCase{"OvpAtSetPointHolds", {":VOLT:PROT:LEV 35.50;\r"}, "OUTP:STAT?;\r", "ON\r\n"},
        ScpiCase{"CurrentLimitBelowHotel", {":CURR 0.50;\r"}, "STAT:OPER:COND?;\r", "2\r\n"},
        ScpiCase{"SaggingOutput", {":CURR 0.50;\r"}, "MEAS:VOLT?;\r", "17.75\r\n"},
        ScpiCase{"UnknownIgnored", {"FOO:BAR 3;\r"}, ":CURR?\r", "ISET 5.00\r\n"},
        ScpiCase{"LowerCase", {":curr 2.00;\r"}, ":curr?\r", "ISET 2.00\r\n"}),
    [](const auto &info) { return info.param.name; });

TEST(Scpi, RemoteModeIsKept) {
    Bench bench;
    EXPECT_FALSE(simCharger(bench.sim).remote);
    // The command has no query form here, so its effect is read from the supply's view, not from a
    // reply.
    bench.charger("SYST:SET REM;\r");
    EXPECT_TRUE(simCharger(bench.sim).remote);
}

TEST(Scpi, PacedCharactersAreBufferedUntilCarriageReturn) {
    Bench bench;
    std::string got;
    // Sends one character every 10 ms and polls after each, so an early answer to a partial line
    // would be caught.
    for (char c : std::string(":CURR?\r")) {
        simChargerReceive(bench.sim, bench.t, std::string(1, c));
        bench.t += 0.01;
        got += simChargerTransmit(bench.sim, bench.t);
        // Not checked after the carriage return, because the reply may already be due on that
        // poll.
        if (c != '\r') {
            EXPECT_EQ(got, "") << "answered before the carriage return";
        }
    }
    // Collects a reply that was not yet due 10 ms after the carriage return. Adding to got accepts
    // it from either poll.
    got += simChargerTransmit(bench.sim, bench.t + 0.05);
    EXPECT_EQ(got, "ISET 5.00\r\n");
}

TEST(Scpi, OutputFeedsPacksOnChargeInsideTheCurrentLimit) {
    Bench bench;
    // The hotel load takes 1 A of the 11 A limit, leaving 10 A for the two packs on charge.
    // Charging current is negative in the pack view, hence the sum of -10.
    bench.charger(":CURR 11.00;\r");
    bench.battery("#01bc\n");
    bench.battery("#02bc\n");
    bench.run(5);
    SimChargerView c = simCharger(bench.sim);
    EXPECT_EQ(c.cond, SIM_COND_CC);
    EXPECT_NEAR(c.iout, 11.0, 1e-6);
    // In current limit the voltage falls below its 35.5 V set point.
    EXPECT_LT(c.vout, 35.5);
    EXPECT_NEAR(bench.pack(0).pack_i + bench.pack(1).pack_i, -10.0, 1e-6);
    // Pack 03 was never told to charge, so it must carry exactly zero current.
    EXPECT_EQ(bench.pack(2).pack_i, 0.0);
    EXPECT_EQ(bench.charger("MEAS:CURR?;\r"), "11.00\r\n");
}

}  // namespace
