// What a reading can be. A reading that cannot be true, or that disagrees with what the other
// readings say, is not a reading: the ranges and margins the station believes readings within, in
// one table, and the pure judgements on them, which name the field and the value they refuse.
#pragma once

#include <string>

#include "smart_battery.h"

struct ReadingLimits_t {
    double cell_volts_low;       // V
    double cell_volts_high;      // V
    double temp_low_c;           // °C
    double temp_high_c;          // °C
    double pack_current_margin;  // A, above what the supply could give
    double pack_volts_margin;    // V, between the pack's voltage and the sum of its cells
    double supply_over_limit;    // A, the supply's output current above its own limit
    double set_point_volts;      // V, a voltage set point read back against the one sent
    double set_point_amps;       // A, a current set point read back against the one sent
    double unknown_load;         // A, the supply's output beyond what the station accounts for
    int unknown_load_alarms;     // alarms in a row before it stops the charge
    double charge_temp_low_c;    // °C, the charge window without a profile's
    double charge_temp_high_c;   // °C
};

inline constexpr ReadingLimits_t READING_LIMITS = {
    // No lithium cell reads outside this and is whole: below 0.5 V it is shorted or not
    // connected, and no chemistry charges past 4.4 V; a value beyond is its measurement broken.
    .cell_volts_low = 0.5,
    .cell_volts_high = 5.0,
    // The range of the packs' temperature sensors (thermistors and silicon sensors alike are
    // specified from -40 to 125 °C): a value outside is a sensor open, shorted or misread.
    .temp_low_c = -40.0,
    .temp_high_c = 125.0,
    // A pack's current comes from the supply (or, discharging, from its own load): the pack and
    // the supply measure it apart, within a few tenths of an ampere each.
    .pack_current_margin = 1.0,
    // The pack measures its voltage apart from its cells, across its shunt, fuse and contacts:
    // under 1 V apart at the largest currents the station gives.
    .pack_volts_margin = 1.0,
    // A supply limiting its current holds it at its limit within its accuracy, well inside 1 A.
    .supply_over_limit = 1.0,
    // The supply reads its set points back at its resolution (10 mV, 10 mA): what differs by
    // more is not what was sent.
    .set_point_volts = 0.05,
    .set_point_amps = 0.05,
    // The hotel load varies about its setting, and the packs and the supply measure apart: 1.5 A
    // is above both, and below one pack at the lowest stage current of the built-in settings
    // (2 A). Two alarms: a stage that starts puts packs on after their readings were taken.
    .unknown_load = 1.5,
    .unknown_load_alarms = 2,
    // The usual charge window of lithium-ion cells: none is charged below freezing or above 45 °C.
    .charge_temp_low_c = 0.0,
    .charge_temp_high_c = 45.0,
};

// Why a pack's readings cannot all be true, naming the field and its value; empty when they can.
// `current_most` is the most current the supply could give it now (A). Without `rest_read` its
// cells and temperatures hold no reading yet: the summary is judged alone.
std::string readingRefusal(const BattSummary_t &sum, const BattVolts_t &cells,
                           const BattTemps_t &temps, bool rest_read, double current_most);

// The coldest and the hottest temperature a pack reports (its sensors and its summary).
double packTempLow(const BattSummary_t &sum, const BattTemps_t &temps);
double packTempHigh(const BattSummary_t &sum, const BattTemps_t &temps);

// What the supply's readings say it is not doing as told; empty when nothing. A limit or a set
// point below 0 is not known and is not judged.
// Its output current above its own limit (as read back, else as sent).
std::string supplyOverLimit(double iout, double limit);
// Its set points as read back against the last ones sent: a supply that lost them (a reset, a
// power loss) reads others.
std::string supplySetPointsLost(double vset_read, double volts_sent, double iset_read,
                                double limit_sent);
