// The table of supply models. A supply of another kind is one more row here (and its dialect in
// chargesim, to test it).
#include "supply_models.h"

#include <iterator>

namespace {

// Holds, as constant data, the rows from which the driver formats commands and reads replies.
// Small constexpr helpers fill a query's five fields, so a row states only its text and what its
// reply form needs. A query the model lacks takes the null-text entry below, which marks it as
// absent. The pointers are stored without copying, so they must point to text that outlives the
// table, as string literals do.
constexpr SupplyQuery_t kNone{nullptr, SUPPLY_REPLY_DECIMAL, "", nullptr, nullptr};

// The on and off words stay null because a decimal reply is not matched against words. With the
// prefix "ISET ", a reply "ISET 12.50" reads as 12.5.
constexpr SupplyQuery_t number(const char *text, const char *prefix = "") {
    return {text, SUPPLY_REPLY_DECIMAL, prefix, nullptr, nullptr};
}
// The base matters for the bit test: a fault reply "10" is 0x10, clear of the trip bit 0x08, while
// read as decimal ten (0x0A) it would show that bit set.
constexpr SupplyQuery_t hex(const char *text) {
    return {text, SUPPLY_REPLY_HEX, "", nullptr, nullptr};
}
// The on word comes first; swapped arguments would report the output state reversed.
constexpr SupplyQuery_t words(const char *text, const char *on, const char *off) {
    return {text, SUPPLY_REPLY_WORDS, "", on, off};
}

}  // namespace

// Designated initializers must follow the member order of SupplyModel_t, and a pointer left out
// becomes null. With the first row's mask 0x38, a condition reading of 16 means a trip and 7 does
// not.
const SupplyModel_t SUPPLY_MODELS[] = {
    {
        .name = "xfr",
        .about = "the station's own supply: SCPI with carriage returns, paced 10 ms a character",
        .line_end = "\r",
        .reply_end = '\n',
        .acknowledged = false,
        .paced = true,
        .volt_max = 45.0,
        .current_max = 60.0,
        .select = nullptr,
        .identify = kNone,
        .remote = "SYST:SET REM;",
        .reset = "*RST;",
        .output_on = "OUTP:STAT ON;",
        .output_off = "OUTP:STAT OFF;",
        .protection = ":VOLT:PROT:LEV %0.2f;",
        .volt_limit = ":VOLT %0.2f;",
        .volts = ":VOLT %0.2fV",
        .current = ":CURR %0.2f;",
        .vout = number("MEAS:VOLT?;"),
        .vset = number(":VOLT?;"),
        .iout = number("MEAS:CURR?;"),
        .iset = number(":CURR?", "ISET "),
        .output = words("OUTP:STAT?;", "ON", "OFF"),
        .condition = number("STAT:OPER:COND?;"),
        .condition_name = "condition register",
        .trip = kNone,
        .trip_bits = 0x08 | 0x10 | 0x20,  // over-voltage, over-current, over-temperature
    },
    {
        .name = "scpi",
        .about = "a supply of the standard SCPI forms: line feeds, unpaced, *IDN? at start-up",
        .line_end = "\n",
        .reply_end = '\n',
        .acknowledged = false,
        .paced = false,
        .volt_max = 45.0,
        .current_max = 60.0,
        .select = nullptr,
        .identify = {"*IDN?", SUPPLY_REPLY_TEXT, "", nullptr, nullptr},
        .remote = "SYST:REM",
        .reset = "*RST",
        .output_on = "OUTP ON",
        .output_off = "OUTP OFF",
        .protection = "VOLT:PROT %.2f",
        .volt_limit = "VOLT %.2f",
        .volts = "VOLT %.2f",
        .current = "CURR %.2f",
        .vout = number("MEAS:VOLT?"),
        .vset = number("VOLT?"),
        .iout = number("MEAS:CURR?"),
        .iset = number("CURR?"),
        .output = words("OUTP?", "1", "0"),
        .condition = number("STAT:OPER:COND?"),
        .condition_name = "condition register",
        .trip = number("VOLT:PROT:TRIP?"),
        .trip_bits = 0x01,  // the over-voltage protection has tripped
    },
    {
        .name = "ack",
        .about = "a supply on an addressed line (-supply-address), every command answered OK",
        .line_end = "\r",
        .reply_end = '\r',
        .acknowledged = true,
        .paced = false,
        .volt_max = 45.0,
        .current_max = 60.0,
        .select = "ADR %d",
        .identify = kNone,
        .remote = "RMT REM",
        .reset = "RST",
        .output_on = "OUT 1",
        .output_off = "OUT 0",
        .protection = "OVP %.2f",
        .volt_limit = "PV %.2f",
        .volts = "PV %.2f",
        .current = "PC %.2f",
        .vout = number("MV?"),
        .vset = number("PV?"),
        .iout = number("MC?"),
        .iset = number("PC?"),
        .output = words("OUT?", "ON", "OFF"),
        .condition = hex("FLT?"),
        .condition_name = "fault register",
        .trip = kNone,
        .trip_bits = 0x08,  // over-voltage
    },
};

// Counted here because the header declares the array without a size; a new row is included by
// itself.
const int SUPPLY_MODEL_COUNT = static_cast<int>(std::size(SUPPLY_MODELS));
