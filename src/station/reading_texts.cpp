// Each reading's text with the record's digits, for every sink.
#include "reading_texts.h"

#include <cstdio>

// Turns the values of a battery, a supply and a procedure into text, fixing here how many decimals
// each one gets. The functions share no state and return new strings. Formatted decimals all come
// from the one snprintf helper below, and the list builders pair those texts with column names.
std::string readingsNumberText(double value, const char *fmt) {
    // Room for the longest double: at "%.4f" that is a sign, 309 digits, the point, 4 decimals and
    // the terminator, 316 bytes.
    char text[400];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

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

std::vector<SupplyText_t> readingsSupplyTexts(const SCPIState_t &scpi) {
    // The order here is not the enum's, which puts SUPPLY_VSET before SUPPLY_IOUT, so match an
    // entry by its tag, not by its index.
    return {
        {SUPPLY_VOUT, {"vout", readingsNumberText(scpi.VOut, "%.4f"), false}},
        {SUPPLY_IOUT, {"iout", readingsNumberText(scpi.IOut, "%.4f"), false}},
        {SUPPLY_VSET, {"vset", readingsNumberText(scpi.VSet, "%.4f"), false}},
        {SUPPLY_ISET, {"iset", readingsNumberText(scpi.ISet, "%.4f"), false}},
        {SUPPLY_OUTPUT, {"output", std::to_string(scpi.OutEnabled), false}},
        {SUPPLY_COND, {"cond", std::to_string(scpi.err), false}},
    };
}

std::vector<SettingText_t> readingsSettingTexts(const ProcedureReading_t &p) {
    const auto one = [](ProcedureSetting_t which, const char *name, double value,
                        const char *digits) {
        return SettingText_t{which, name, {name}, {readingsNumberText(value, digits)}};
    };
    // Columns and texts grow together in the loop, so index i in both is the same stage: current_0
    // to current_2 for three stages.
    SettingText_t stages{SETTING_STAGE_CURRENTS, "stage_currents", {}, {}};
    for (int i = 0; i < CHARGE_STAGES; i++) {
        stages.columns.push_back("current_" + std::to_string(i));
        stages.texts.push_back(readingsNumberText(p.stage_currents[i], "%.4f"));
    }
    SettingText_t max_temp = one(SETTING_MAX_TEMP_C, "max_temp_c", p.max_temp_c, "%.1f");
    // The negated test also catches NaN, which "max_temp_c <= 0" would let through: 0 gives an
    // empty text, 45 gives "45.0".
    if (!(p.max_temp_c > 0)) {
        max_temp.texts[0].clear();  // no limit
    }
    return {
        one(SETTING_VTRIP, "vtrip", p.vtrip, "%.4f"),
        one(SETTING_VMIN, "vmin", p.vmin, "%.4f"),
        stages,
        one(SETTING_CHARGE_VOLTAGE, "charge_voltage", p.charge_voltage, "%.2f"),
        one(SETTING_HOTEL_VOLTAGE, "hotel_voltage", p.hotel_voltage, "%.2f"),
        one(SETTING_HOTEL_CURRENT, "hotel_current", p.hotel_current, "%.2f"),
        one(SETTING_SUPPLY_MAX_CURRENT, "supply_max_current", p.supply_max_current, "%.1f"),
        max_temp,
    };
}
