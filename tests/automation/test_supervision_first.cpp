// Supervision first: a pack on charge is judged as soon as its summary is read, and taken off then,
// whatever the number of packs. Up to four packs every pack is read in full each alarm, frame for
// frame as ever; with more, every summary comes first and the cells and temperatures in turn.
// Scripted packs on charge in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "charger.h"
#include "fixtures.h"
#include "sim_station.h"

namespace {

using Frames = std::vector<std::string>;

std::string frame(int addr, const char *code) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02X%s\n", addr, code);
    return text;
}

// n scripted packs on charge in stage 0: the start, then one stage step with nothing to trip.
struct Charging {
    explicit Charging(int n) : st(SimOptions{}, true) {
        for (int a = 1; a <= n; a++) {
            st.packs[a] = PackScript{};
            addrs.push_back(a);
        }
        st.putOnLine(addrs);
        st.beginCharge();
    }
    // The battery frames and supply commands of one more alarm, and what it printed.
    void alarm() {
        const size_t from = st.battery_frames.size();
        const size_t supply_from = st.charger_frames.size();
        CaptureStd cap;
        st.alarm();
        out = cap.out();
        frames.assign(st.battery_frames.begin() + static_cast<long>(from), st.battery_frames.end());
        times.assign(st.battery_times.begin() + static_cast<long>(from), st.battery_times.end());
        supply.assign(st.charger_frames.begin() + static_cast<long>(supply_from),
                      st.charger_frames.end());
        supply_times.assign(st.charger_times.begin() + static_cast<long>(supply_from),
                            st.charger_times.end());
    }
    // When the frame was sent in this alarm; -1 when it was not.
    long long sentAt(const std::string &f) const {
        for (size_t i = 0; i < frames.size(); i++) {
            if (frames[i] == f) {
                return times[i];
            }
        }
        return -1;
    }
    Station st;
    std::vector<int> addrs;
    Frames frames, supply;
    std::vector<long long> times, supply_times;
    std::string out;
};

// Up to four packs: each pack's cells, summary and temperatures in turn, as ever. A pack past
// vtrip is commanded off right after its summary, the limit lowered first, before its
// temperatures and the other packs are read; it is not taken for a pack that ignores its off
// command in the same alarm.
TEST(SupervisionFirst, UpToFourPacksAreReadInFullAndAPackPastVtripGoesOffAtOnce) {
    Charging c(4);
    c.alarm();
    Frames full;
    for (int a : c.addrs) {
        for (const char *code : {"q1", "q0", "q2"}) {
            full.push_back(frame(a, code));
        }
    }
    EXPECT_EQ(full, c.frames);
    EXPECT_EQ(std::string::npos, c.out.find("not read in the last refresh")) << c.out;

    c.st.packs[2].max_volt = 4.25;
    c.alarm();
    Frames tripped = full;
    tripped.insert(tripped.begin() + 5, frame(2, "bf"));  // after 02's summary
    EXPECT_EQ(tripped, c.frames);
    // The limit for three packs goes out between the summary and the off command.
    const long long summary_at = c.sentAt(frame(2, "q0"));
    const long long off_at = c.sentAt(frame(2, "bf"));
    bool lowered = false;
    for (size_t i = 0; i < c.supply.size(); i++) {
        lowered = lowered || (c.supply[i] == ":CURR 16.00;\r" && c.supply_times[i] > summary_at &&
                              c.supply_times[i] < off_at);
    }
    EXPECT_TRUE(lowered);
    EXPECT_LE(off_at - summary_at, 3000);
    EXPECT_EQ(1, countOf(c.out, "Taking batt 02h=#2 off of charge\n")) << c.out;
    EXPECT_EQ(0, countOf(c.out, "although it was turned off")) << c.out;
    EXPECT_EQ(3, c.st.station.autocharger->num_batts_on_charge);

    // Read off at the next alarm: confirmed, not commanded again.
    c.alarm();
    EXPECT_EQ(full, c.frames);
    EXPECT_TRUE(c.st.station.autocharger->runs[2].confirmed_off);
}

// Twelve packs: a full refresh takes longer than the alarm period, which the operator is told
// once with the figures. Every summary is read every alarm, first, each pack in its place; then the
// cells and temperatures of as many packs as the period leaves time for, in turn from alarm to
// alarm; what was not read this alarm is marked so. A pack past vtrip goes off right after its
// summary.
TEST(SupervisionFirst, TwelvePacksHaveEverySummaryReadFirstAndTheRestInTurn) {
    Charging c(12);
    const std::string told =
        "12 packs: a full refresh takes 74 s; each pack's summary is read every alarm, its cells "
        "and temperatures in turn\n";
    std::string all_out;
    std::vector<int> rest_of;  // the pack read in full, alarm by alarm
    Frames order;              // the summaries of the alarm before
    for (int alarm = 0; alarm < 13; alarm++) {
        c.alarm();
        all_out += c.out;
        // Every summary first, each pack in its place from alarm to alarm (the reading in turn
        // moves none), so that none waits longer than the period for its next.
        Frames summaries(c.frames.begin(), c.frames.begin() + 12);
        if (!order.empty()) {
            EXPECT_EQ(order, summaries) << alarm;
        }
        order = summaries;
        std::sort(summaries.begin(), summaries.end());
        for (int a = 1; a <= 12; a++) {
            EXPECT_EQ(frame(a, "q0"), summaries[a - 1]) << alarm;
        }
        // One pack in full: the period leaves no time for a second.
        ASSERT_EQ(14u, c.frames.size()) << alarm;
        const int a = std::stoi(c.frames[12].substr(1, 2), nullptr, 16);
        EXPECT_EQ(frame(a, "q1"), c.frames[12]);
        EXPECT_EQ(frame(a, "q2"), c.frames[13]);
        rest_of.push_back(a);
        // Within the period; the status block marks the eleven packs read in part.
        EXPECT_LE(c.times.back() - c.times.front(), 30000) << alarm;
        EXPECT_EQ(11, countOf(c.out, "(cells and temperatures not read ")) << c.out;
    }
    // In turn: every pack once in twelve alarms, then round again.
    for (size_t i = 1; i < rest_of.size(); i++) {
        EXPECT_EQ(rest_of[i - 1] % 12 + 1, rest_of[i]) << i;
    }
    EXPECT_EQ(0, countOf(all_out, told)) << "told once, at the first alarm already";
    EXPECT_EQ(12, c.st.station.autocharger->num_batts_on_charge);

    c.st.packs[7].max_volt = 4.25;
    c.alarm();
    const long long off_at = c.sentAt(frame(7, "bf"));
    ASSERT_GE(off_at, 0) << c.out;
    EXPECT_LE(off_at - c.sentAt(frame(7, "q0")), 3000);
    const auto summary = std::find(c.frames.begin(), c.frames.end(), frame(7, "q0"));
    ASSERT_NE(c.frames.end(), summary);
    EXPECT_EQ(frame(7, "bf"), *(summary + 1)) << "before the next pack's summary";
    EXPECT_EQ(11, c.st.station.autocharger->num_batts_on_charge);
    EXPECT_EQ(0, countOf(c.out, "although it was turned off")) << c.out;
}

// More than four packs with -bus-reply line: every summary first still, then every pack's cells
// and temperatures, the period leaving time for them all; nobody is told of packs read in turn.
TEST(SupervisionFirst, SixPacksWithTheLineModeHaveEverySummaryFirstAndAllTheRest) {
    battSetReplyMode(BATT_REPLY_LINE);
    Charging c(6);
    c.alarm();
    battSetReplyMode(BATT_REPLY_FIXED);
    ASSERT_EQ(18u, c.frames.size());
    for (size_t i = 0; i < c.frames.size(); i++) {
        EXPECT_EQ(i < 6 ? "q0" : i % 2 == 0 ? "q1" : "q2", c.frames[i].substr(3, 2)) << i;
    }
    EXPECT_EQ(0, countOf(c.out, "(cells and temperatures not read")) << c.out;
    EXPECT_EQ(0, countOf(c.out, "in turn")) << c.out;
}

// Said once, and at the first refresh already when nobody said it at start-up.
TEST(SupervisionFirst, ThePlanIsToldOnce) {
    Station st(SimOptions{}, true);
    std::vector<int> addrs;
    for (int a = 1; a <= 12; a++) {
        st.packs[a] = PackScript{};
        addrs.push_back(a);
    }
    st.putOnLine(addrs);
    CaptureStd cap;
    autoTellBusPlan(&st.station);
    st.alarm();
    st.alarm();
    EXPECT_EQ(1, countOf(cap.out(),
                         "12 packs: a full refresh takes 74 s; each pack's summary is read every "
                         "alarm, its cells and temperatures in turn\n"));
}

}  // namespace
