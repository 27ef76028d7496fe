// The judgements of what a reading can be, on the one table of ranges and margins.
#include "plausible.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace {

bool within(double value, double low, double high) {
    return value >= low && value <= high;  // false for NaN too
}

// `fmt_unit` formats the value and both bounds, so it must take exactly one double. Rounding can
// hide a narrow miss: 5.004 V is refused but shown as "5.00 V, outside 0.50 V to 5.00 V".
std::string outside(const char *field, double value, const char *fmt_unit, double low,
                    double high) {
    char text[160];
    char shown[48];
    std::snprintf(shown, sizeof shown, fmt_unit, value);
    char lo[32], hi[32];
    std::snprintf(lo, sizeof lo, fmt_unit, low);
    std::snprintf(hi, sizeof hi, fmt_unit, high);
    std::snprintf(text, sizeof text, "%s = %s, outside %s to %s", field, shown, lo, hi);
    return text;
}

}  // namespace

// Returns at the first reading that fails, so a pack with several bad values is named by one. The
// cells go first because their sum is compared with the pack's voltage at the end.
std::string readingRefusal(const BattSummary_t &sum, const BattVolts_t &cells,
                           const BattTemps_t &temps, bool rest_read, double current_most) {
    const ReadingLimits_t &l = READING_LIMITS;
    char field[32];
    double cell_sum = 0;
    // Without `rest_read` this loop does not run and `cell_sum` stays 0, which is why the voltage
    // comparison below tests the flag again.
    for (size_t i = 0; rest_read && i < std::size(cells.cell_volts); i++) {
        const double v = cells.cell_volts[i];
        if (!within(v, l.cell_volts_low, l.cell_volts_high)) {
            std::snprintf(field, sizeof field, "cell %zu", i + 1);
            return outside(field, v, "%0.2f V", l.cell_volts_low, l.cell_volts_high);
        }
        cell_sum += v;
    }
    // The extremes come from the summary, so they are judged even when the single cells hold no
    // reading.
    const struct {
        const char *name;
        double value;
    } extremes[] = {{"min_volt", sum.min_volt}, {"max_volt", sum.max_volt}};
    for (const auto &e : extremes) {
        if (!within(e.value, l.cell_volts_low, l.cell_volts_high)) {
            return outside(e.name, e.value, "%0.2f V", l.cell_volts_low, l.cell_volts_high);
        }
    }
    for (size_t i = 0; rest_read && i < std::size(temps.pack_temps); i++) {
        if (!within(temps.pack_temps[i], l.temp_low_c, l.temp_high_c)) {
            std::snprintf(field, sizeof field, "temperature %zu", i + 1);
            return outside(field, temps.pack_temps[i], "%0.1f °C", l.temp_low_c, l.temp_high_c);
        }
    }
    if (!within(sum.max_temp, l.temp_low_c, l.temp_high_c)) {
        return outside("max_temp", sum.max_temp, "%0.1f °C", l.temp_low_c, l.temp_high_c);
    }
    char text[160];
    // The bound is the same in both directions, since a discharging pack is judged here too. With
    // 10 A available and a margin of 1 A, -11.00 to 11.00 A passes.
    const double most = current_most + l.pack_current_margin;
    if (!within(sum.pack_I, -most, most)) {
        std::snprintf(text, sizeof text,
                      "pack_I = %0.2f A, beyond the %0.2f A the supply could give (and %0.2f A "
                      "more)",
                      sum.pack_I, current_most, l.pack_current_margin);
        return text;
    }
    // The comparison is negated so that a NaN in `pack_V`, which fails `<=`, is refused and not
    // let through.
    if (rest_read && !(std::fabs(sum.pack_V - cell_sum) <= l.pack_volts_margin)) {
        std::snprintf(text, sizeof text,
                      "pack_V = %0.2f V against %0.2f V of its cells, more than %0.2f V apart",
                      sum.pack_V, cell_sum, l.pack_volts_margin);
        return text;
    }
    return "";
}

// Starts from the summary's `max_temp`, so the result is never above it even if every sensor reads
// warmer.
double packTempLow(const BattSummary_t &sum, const BattTemps_t &temps) {
    double low = sum.max_temp;
    for (double t : temps.pack_temps) {
        low = t < low ? t : low;
    }
    return low;
}

double packTempHigh(const BattSummary_t &sum, const BattTemps_t &temps) {
    double high = sum.max_temp;
    for (double t : temps.pack_temps) {
        high = t > high ? t : high;
    }
    return high;
}

std::string supplyOverLimit(double iout, double limit) {
    // A reading exactly at the margin still passes: with a 5 A limit, 6.00 A is accepted and 6.01
    // A is reported.
    if (limit < 0 || iout <= limit + READING_LIMITS.supply_over_limit) {
        return "";
    }
    char text[120];
    std::snprintf(text, sizeof text, "its output reads %0.2f A, above its %0.2f A limit", iout,
                  limit);
    return text;
}

std::string supplySetPointsLost(double vset_read, double volts_sent, double iset_read,
                                double limit_sent) {
    const ReadingLimits_t &l = READING_LIMITS;
    // Each set point is judged only if it is known, and the negated test makes a NaN read back
    // count as lost. With 28.00 V sent, 28.04 V read back passes and 28.10 V does not.
    const bool volts = volts_sent >= 0 && !(std::fabs(vset_read - volts_sent) <= l.set_point_volts);
    const bool amps = limit_sent >= 0 && !(std::fabs(iset_read - limit_sent) <= l.set_point_amps);
    if (!volts && !amps) {
        return "";
    }
    char text[160];
    // Both pairs are printed even if one alone differs, so a set point that is not known appears
    // here as its negative value.
    std::snprintf(text, sizeof text,
                  "its set points read %0.2f V, %0.2f A, not the %0.2f V, %0.2f A sent (reset or "
                  "power lost?)",
                  vset_read, iset_read, volts_sent, limit_sent);
    return text;
}
