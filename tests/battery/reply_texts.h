// Reply texts shared by the readers' tables and the link's transaction tests: the column
// layouts of the cell-voltage and temperature replies, and a summary record to compare against.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "smart_battery.h"

// One reply of columns: its echo, the step between its start positions, how many values the
// record holds, and sample values (more than the limit, each one shorter than the step).
struct ColumnLayout {
    const char *name;
    std::string prefix;
    int step;
    int limit;
    std::vector<std::string> values;
};

inline const ColumnLayout kCellColumns{
    "cell volts",
    "#0Cq1 ",
    5,
    8,
    {"3.91", "3.92", "3.93", "3.94", "3.95", "3.96", "3.97", "3.98", "3.99", "4.00"}};
inline const ColumnLayout kTempColumns{
    "temps", "#0Cq2 ", 6, 5, {"21.50", "-2.25", "23.5", "+24", "85.00", "26.5", "27.5"}};

// The prefix and the first n values, each padded with blanks to the step but the last.
inline std::string columnsText(const ColumnLayout &layout, size_t n) {
    std::string s = layout.prefix;
    for (size_t i = 0; i < n; ++i) {
        std::string v = layout.values[i];
        if (i + 1 < n) {
            v.resize(static_cast<size_t>(layout.step), ' ');
        }
        s += v;
    }
    return s;
}

// A summary record with values no reply gives, to show that a failed read leaves it alone.
inline BattSummary_t untouchedSummary() {
    BattSummary_t sum{};
    sum.state = BATT_STATE_BALANCE;
    sum.pack_V = -99.0;
    sum.time = -5;
    return sum;
}

inline bool sameSummary(const BattSummary_t &a, const BattSummary_t &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The record read from the default SummaryLine: charging, no error, 36.12 V, -4.5 A, 25.5,
// cells 3.91..4.05 V, leak 1, 1234.5 Wh, 01:02:05, master.
inline void expectDefaultSummary(const BattSummary_t &sum) {
    EXPECT_EQ(sum.state, BATT_STATE_CHARGE);
    EXPECT_EQ(sum.error, BATT_ERROR_CLEAR);
    EXPECT_EQ(sum.pack_V, 36.12);
    EXPECT_EQ(sum.pack_I, -4.5);
    EXPECT_EQ(sum.max_temp, 25.5);
    EXPECT_EQ(sum.min_volt, 3.91);
    EXPECT_EQ(sum.max_volt, 4.05);
    EXPECT_EQ(sum.water_leak, 1);
    EXPECT_EQ(sum.capacity, 1234.5);
    EXPECT_EQ(sum.time, 3725);
    EXPECT_EQ(sum.mode, BATT_MODE_MASTER);
}
