// Each reading's text with the record's digits, for every sink.
#include "reading_texts.h"

#include <cstdio>

// The format must take exactly one double, because value is the only argument passed on.
std::string readingsNumberText(double value, const char *fmt) {
    // Room for the longest finite double in the formats used here: 309 digits before the point, a
    // sign, the point, four decimals and the NUL make 316 bytes.
    char text[400];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// telemetryBattery writes these by position and ignores the names, so this order has to stay that
// of the header's columns.
std::vector<ReadingText_t> readingsSummaryTexts(const BattSummary_t &s) {
    return {
        {"state", battStateName(s.state), true},
        {"error", battErrorName(s.error), true},
        {"mode", battModeName(s.mode), true},
        {"pack_v", readingsNumberText(s.pack_V, "%.2f"), false},
        {"pack_i", readingsNumberText(s.pack_I, "%.2f"), false},
        {"max_temp", readingsNumberText(s.max_temp, "%.2f"), false},
        {"min_volt", readingsNumberText(s.min_volt, "%.3f"), false},
        {"max_volt", readingsNumberText(s.max_volt, "%.3f"), false},
        {"water_leak", std::to_string(s.water_leak), false},
        {"capacity", readingsNumberText(s.capacity, "%.2f"), false},
        {"batt_time", std::to_string(s.time), false},
    };
}

std::string readingsCellText(double volts) {
    return readingsNumberText(volts, "%.3f");
}

std::string readingsTempText(double celsius) {
    return readingsNumberText(celsius, "%.2f");
}

// The order differs from SupplyReading_t, where VSET comes before IOUT, so callers look up made
// and arrived by which, not by position.
std::vector<SupplyText_t> readingsSupplyTexts(const SCPIState_t &scpi) {
    return {
        {SUPPLY_VOUT, {"vout", readingsNumberText(scpi.VOut, "%.4f"), false}},
        {SUPPLY_IOUT, {"iout", readingsNumberText(scpi.IOut, "%.4f"), false}},
        {SUPPLY_VSET, {"vset", readingsNumberText(scpi.VSet, "%.4f"), false}},
        {SUPPLY_ISET, {"iset", readingsNumberText(scpi.ISet, "%.4f"), false}},
        {SUPPLY_OUTPUT, {"output", std::to_string(scpi.OutEnabled), false}},
        {SUPPLY_COND, {"cond", std::to_string(scpi.err), false}},
    };
}
