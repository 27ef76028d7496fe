// What a reading can be: a table of readings, each a whole pack's reading with one value changed,
// and the refusal that names it; the supply's set points and current alike.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plausible.h"

namespace {

// The three parts of one battery reading, all starting at zero. whole() depends on that, as it
// adds the cells up in sum.pack_V.
struct PackReading {
    BattSummary_t sum{};
    BattVolts_t cells{};
    BattTemps_t temps{};
};

// Eight cells about 3.75 V, the pack's voltage their sum, 21 °C, charging at 5 A.
PackReading whole() {
    // The cells run from 3.70 V to 3.77 V and add up to 29.88 V, the figure the refusals below
    // quote. Changing a cell here means changing the summary's extremes and those messages as
    // well.
    PackReading r;
    for (int i = 0; i < 8; i++) {
        r.cells.cell_volts[i] = 3.70 + 0.01 * i;
        r.sum.pack_V += r.cells.cell_volts[i];
    }
    for (double &t : r.temps.pack_temps) {
        t = 21.0;
    }
    r.sum.min_volt = 3.70;
    r.sum.max_volt = 3.77;
    r.sum.max_temp = 21.0;
    r.sum.pack_I = -5.0;
    return r;
}

// Cells and temperatures are numbered from 1 in the refusals, so cell_volts[2] is "cell 3". The
// ends of each range are accepted. Order matters too: a cell at 99.99 V also puts the cells' sum
// far from pack_V, yet the refusal must name the cell, so the cells have to be judged before the
// sum.
TEST(Plausible, EachImpossibleValueIsNamedWithItsField) {
    const struct {
        const char *name;
        std::function<void(PackReading &)> change;
        // The most the supply could give, in amperes. The current is judged by its size in either
        // direction with 1 A to spare: against 16 A, -17 A is believed and both 25 A and -25 A are
        // refused.
        double current_most;
        const char *refusal;  // empty: believed
    } cases[] = {
        {"a whole reading", [](PackReading &) {}, 16.0, ""},
        {"cells at the ends of the range",
         [](PackReading &r) {
             // pack_V has to follow the two changed cells: they now add up to 27.91 V, and the old
             // 29.88 V would be refused as more than 1 V away. The summary's min_volt and max_volt
             // stay as they were, since they are checked against the range and not against the
             // cells.
             r.cells.cell_volts[0] = 0.5;
             r.cells.cell_volts[7] = 5.0;
             r.sum.pack_V = 0.5 + 5.0 + 3.71 + 3.72 + 3.73 + 3.74 + 3.75 + 3.76;
         },
         16.0, ""},
        {"a cell at 99.99 V", [](PackReading &r) { r.cells.cell_volts[2] = 99.99; }, 16.0,
         "cell 3 = 99.99 V, outside 0.50 V to 5.00 V"},
        {"a cell at -1 V", [](PackReading &r) { r.cells.cell_volts[0] = -1.0; }, 16.0,
         "cell 1 = -1.00 V, outside 0.50 V to 5.00 V"},
        {"a cell just above 5 V", [](PackReading &r) { r.cells.cell_volts[7] = 5.01; }, 16.0,
         "cell 8 = 5.01 V, outside 0.50 V to 5.00 V"},
        {"the summary's highest cell", [](PackReading &r) { r.sum.max_volt = 9.99; }, 16.0,
         "max_volt = 9.99 V, outside 0.50 V to 5.00 V"},
        {"the summary's lowest cell", [](PackReading &r) { r.sum.min_volt = 0.0; }, 16.0,
         "min_volt = 0.00 V, outside 0.50 V to 5.00 V"},
        {"a temperature of 999", [](PackReading &r) { r.temps.pack_temps[1] = 999.0; }, 16.0,
         "temperature 2 = 999.0 °C, outside -40.0 °C to 125.0 °C"},
        {"a temperature of -273", [](PackReading &r) { r.temps.pack_temps[4] = -273.0; }, 16.0,
         "temperature 5 = -273.0 °C, outside -40.0 °C to 125.0 °C"},
        {"the summary's temperature", [](PackReading &r) { r.sum.max_temp = 130.0; }, 16.0,
         "max_temp = 130.0 °C, outside -40.0 °C to 125.0 °C"},
        {"temperatures at the ends of the sensors' range",
         [](PackReading &r) {
             r.temps.pack_temps[0] = -40.0;
             r.temps.pack_temps[1] = 125.0;
         },
         16.0, ""},
        {"+25 A while the supply gives at most 16 A", [](PackReading &r) { r.sum.pack_I = 25.0; },
         16.0, "pack_I = 25.00 A, beyond the 16.00 A the supply could give (and 1.00 A more)"},
        {"-25 A likewise", [](PackReading &r) { r.sum.pack_I = -25.0; }, 16.0,
         "pack_I = -25.00 A, beyond the 16.00 A the supply could give (and 1.00 A more)"},
        {"a current at the margin", [](PackReading &r) { r.sum.pack_I = -17.0; }, 16.0, ""},
        {"25 A when the supply could give 60 A", [](PackReading &r) { r.sum.pack_I = 25.0; }, 60.0,
         ""},
        {"a pack voltage of 0 V beside cells of 3.7 V", [](PackReading &r) { r.sum.pack_V = 0.0; },
         16.0, "pack_V = 0.00 V against 29.88 V of its cells, more than 1.00 V apart"},
        {"a pack voltage 1 V from its cells", [](PackReading &r) { r.sum.pack_V += 0.99; }, 16.0,
         ""},
        {"a pack voltage just over 1 V from its cells",
         [](PackReading &r) { r.sum.pack_V -= 1.02; }, 16.0,
         "pack_V = 28.86 V against 29.88 V of its cells, more than 1.00 V apart"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh reading, so one change cannot carry over into the next.
        PackReading r = whole();
        c.change(r);
        EXPECT_EQ(c.refusal, readingRefusal(r.sum, r.cells, r.temps, true, c.current_most));
    }
}

// Cells and temperatures that hold no reading yet are not judged; the summary alone is.
TEST(Plausible, SummaryAloneBeforeTheCellsAreRead) {
    // Zeroed cells would fail twice if they were judged, being below 0.50 V and adding up to 0 V
    // against a pack of 29.88 V. The false argument turns both checks off.
    PackReading r = whole();
    for (double &v : r.cells.cell_volts) {
        v = 0.0;
    }
    EXPECT_EQ("", readingRefusal(r.sum, r.cells, r.temps, false, 16.0));
    // The summary's own fields are still held to their ranges while the cells are left out.
    r.sum.max_volt = 9.99;
    EXPECT_EQ("max_volt = 9.99 V, outside 0.50 V to 5.00 V",
              readingRefusal(r.sum, r.cells, r.temps, false, 16.0));
}

TEST(Plausible, TemperatureExtremesTakeTheSensorsAndTheSummary) {
    PackReading r = whole();
    // One cold sensor among others at 21 °C sets the low, and the summary's 47 °C sets the high
    // although no sensor reads that much.
    r.temps.pack_temps[3] = -2.0;
    r.sum.max_temp = 47.0;
    EXPECT_EQ(-2.0, packTempLow(r.sum, r.temps));
    EXPECT_EQ(47.0, packTempHigh(r.sum, r.temps));
    // Now a sensor is above the summary, so the high has to come from the sensor instead.
    r.temps.pack_temps[0] = 50.0;
    EXPECT_EQ(50.0, packTempHigh(r.sum, r.temps));
}

TEST(Plausible, SupplyJudgedByWhatItReports) {
    // A reading slightly above the limit is tolerated: 16.9 A against 16 A raises nothing.
    EXPECT_EQ("", supplyOverLimit(16.9, 16.0));
    EXPECT_EQ("its output reads 30.00 A, above its 16.00 A limit", supplyOverLimit(30.0, 16.0));
    EXPECT_EQ("", supplyOverLimit(30.0, -1));  // no limit known
    // Values read back are paired with the values sent, and a difference of 0.01 is let pass. One
    // wrong value is enough for a fault, and the message then quotes both pairs: 5.00 A against
    // 16.00 A is a fault even though the voltage matches. A sent value of -1 means none is known,
    // so that pair is not compared.
    const struct {
        double vset, volts_sent, iset, limit_sent;
        const char *fault;
    } cases[] = {
        {35.5, 35.5, 16.0, 16.0, ""},
        {35.49, 35.5, 16.01, 16.0, ""},  // read back at its resolution
        {0.0, 35.5, 0.0, 16.0,
         "its set points read 0.00 V, 0.00 A, not the 35.50 V, 16.00 A sent (reset or power "
         "lost?)"},
        {35.5, 35.5, 5.0, 16.0,
         "its set points read 35.50 V, 5.00 A, not the 35.50 V, 16.00 A sent (reset or power "
         "lost?)"},
        {0.0, -1, 0.0, -1, ""},  // nothing known sent
        {0.0, -1, 16.0, 16.0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // The arguments alternate between read and sent, voltage first. All four are plain
        // doubles, so a swapped pair would still compile.
        EXPECT_EQ(c.fault, supplySetPointsLost(c.vset, c.volts_sent, c.iset, c.limit_sent));
    }
}

}  // namespace
