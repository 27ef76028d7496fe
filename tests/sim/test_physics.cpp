// Physics that an operator watching a charge would find believable.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bench.h"
#include "model.h"

namespace {

void setCurrent(Bench *bench, double amps) {
    char cmd[32];
    snprintf(cmd, sizeof cmd, ":CURR %0.2f;\r", amps);
    bench->charger(cmd);
}

TEST(Charge, HighestCellRisesSteadilyToTripVoltage) {
    SimOptions opt;
    opt.addresses = {1};
    opt.time_scale = 60;
    Bench bench(opt);
    setCurrent(&bench, 5 + opt.hotel_load_a);
    bench.battery("#01bc\n");
    double last = bench.pack(0).max_cell, reached_at = -1;
    for (int minute = 1; minute <= 150 && reached_at < 0; minute++) {
        bench.run(1);  // one clock second is one physics minute
        SimPackView p = bench.pack(0);
        EXPECT_GE(p.max_cell, last) << "minute " << minute;
        EXPECT_NEAR(p.pack_i, -5.0, 0.01) << "minute " << minute;
        last = p.max_cell;
        if (p.max_cell >= 4.2) {
            reached_at = minute;
        }
    }
    EXPECT_GE(reached_at, 30);   // not implausibly fast
    EXPECT_LE(reached_at, 120);  // within two simulated hours
    EXPECT_EQ(bench.pack(0).error, '-');
}

TEST(Charge, ParallelPacksShareTheLimitWithinTheOverCurrentMargin) {
    SimOptions opt;
    opt.time_scale = 60;
    opt.initial_soc = 0.2;
    Bench bench(opt);
    // Three stages as the charger runs them: limit = packs on charge x stage + hotel.
    for (double stage : {5.0, 3.0, 2.0}) {
        setCurrent(&bench, 3 * stage + opt.hotel_load_a);
        for (const char *frame : {"#01bc\n", "#02bc\n", "#03bc\n"}) {
            bench.battery(frame);
        }
        int on = 3;
        for (int minute = 0; minute < 300 && on > 0; minute++) {
            bench.run(1);
            for (int i = 0; i < 3; i++) {
                SimPackView p = bench.pack(i);
                if (p.state != 'c') {
                    continue;
                }
                EXPECT_GT(p.pack_i, -(1.1 * stage + 0.5)) << "pack " << i << " stage " << stage;
                if (p.max_cell >= 4.2) {
                    char frame[16];
                    snprintf(frame, sizeof frame, "#%02Xbf\n", p.address);
                    bench.battery(frame);
                    setCurrent(&bench, --on * stage + opt.hotel_load_a);
                }
            }
        }
        EXPECT_EQ(on, 0) << "stage " << stage << " never ended";
    }
    for (const SimPackView &p : simPacks(bench.sim)) {
        EXPECT_EQ(p.error, '-');
        EXPECT_GT(p.soc, 0.9);
    }
}

// The integration step is a matter of speed, not of what the packs read: an hour of shared
// charging advanced in one call reads as the same hour advanced a tenth of a second at a time.
TEST(Charge, ReadingsDoNotDependOnHowTimeIsAdvanced) {
    SimOptions opt;
    opt.initial_soc = 0.3;
    Bench fine(opt), coarse(opt);
    for (Bench *b : {&fine, &coarse}) {
        setCurrent(b, 3 * 3.0 + opt.hotel_load_a);  // current limited: the solve shares it
        for (const char *frame : {"#01bc\n", "#02bc\n", "#03bc\n"}) {
            b->battery(frame);
        }
    }
    fine.run(3600, 0.1);
    coarse.run(3600, 3600);
    for (int i = 0; i < 3; i++) {
        SimPackView f = fine.pack(i), c = coarse.pack(i);
        SCOPED_TRACE(i);
        ASSERT_EQ(c.state, 'c');
        for (int k = 0; k < 8; k++) {
            EXPECT_NEAR(c.cells[k], f.cells[k], 0.001);
        }
        for (int k = 0; k < 5; k++) {
            EXPECT_NEAR(c.temps[k], f.temps[k], 0.01);
        }
        EXPECT_NEAR(c.pack_i, f.pack_i, 0.01);
        EXPECT_NEAR(c.energy_wh, f.energy_wh, 0.1);
    }
}

TEST(Charge, TemperatureFollowsTheCurrent) {
    SimOptions opt;
    opt.time_scale = 60;
    Bench bench(opt);
    setCurrent(&bench, 11);
    bench.battery("#01bc\n");
    bench.run(60);
    EXPECT_GT(bench.pack(0).max_temp, opt.ambient_c + 5);
    EXPECT_LT(bench.pack(2).max_temp, opt.ambient_c + 1);
    bench.battery("#01bf\n");
    double hot = bench.pack(0).max_temp;
    bench.run(60);
    EXPECT_LT(bench.pack(0).max_temp, hot - 2);  // cools once off
}

TEST(Charge, EnergyCounterGrowsWithCharge) {
    SimOptions opt;
    opt.time_scale = 60;
    Bench bench(opt);
    setCurrent(&bench, 6);
    double before = bench.pack(0).energy_wh;
    bench.battery("#01bc\n");
    bench.run(60);  // one hour at 5 A and about 30 V
    EXPECT_NEAR(bench.pack(0).energy_wh - before, 5 * bench.pack(0).pack_v, 15);
}

TEST(Discharge, DrawsTheLoadUntilTheLowestCellProtects) {
    SimOptions opt;
    opt.time_scale = 600;
    opt.initial_soc = 0.3;
    Bench bench(opt);
    bench.battery("#02bd\n");
    bench.run(1);
    EXPECT_NEAR(bench.pack(1).pack_i, opt.discharge_load_a, 1e-9);
    double min_before = bench.pack(1).min_cell;
    bench.run(60);
    EXPECT_LT(bench.pack(1).min_cell, min_before);
    bench.run(600);
    EXPECT_EQ(bench.pack(1).state, 'f');
    EXPECT_EQ(bench.pack(1).error, 'c');  // min cell under voltage
}

TEST(Balance, BleedsTheHighestCellsTowardsTheLowest) {
    SimOptions opt;
    opt.time_scale = 600;
    Bench bench(opt);
    SimPackView p = bench.pack(0);
    double spread = p.max_cell - p.min_cell;
    ASSERT_GT(spread, 0.005);
    bench.battery("#01bb\n");
    bench.run(60);
    p = bench.pack(0);
    EXPECT_LT(p.max_cell - p.min_cell, spread / 2);
    EXPECT_LT(p.pack_i, 1e-9);  // no external current while balancing
}

TEST(Protection, OverchargedCellTripsThePackOff) {
    SimOptions opt;
    opt.time_scale = 60;
    opt.initial_soc = 1.0;
    Bench bench(opt);
    setCurrent(&bench, 6);
    bench.battery("#01bc\n");
    bench.run(120);
    EXPECT_EQ(bench.pack(0).error, 'C');
    EXPECT_EQ(bench.pack(0).state, 'f');
}

// The fast open-circuit curve stays within 1 mV of the exact one over every state of charge a
// cell can reach, including the extensions past empty and past full, and it never falls back
// as the charge rises (a charging pack's highest cell must climb steadily).
TEST(OpenCircuitCurve, TableFollowsTheExactCurveWithinOneMillivolt) {
    double worst = 0, worst_at = 0, last = -1e9;
    for (long k = -200000; k <= 1200000; k++) {  // soc -0.2 .. 1.2 in steps of one millionth
        double soc = k * 1e-6;
        double fast = simCellOcv(soc);
        double error = std::fabs(fast - simCellOcvExact(soc));
        if (error > worst) {
            worst = error;
            worst_at = soc;
        }
        ASSERT_GE(fast, last) << "falls at soc " << soc;
        last = fast;
    }
    EXPECT_LT(worst, 1e-3) << "at soc " << worst_at;
    // The grid's ends and points of the curve are hit exactly.
    for (double soc : {0.0, 0.05, 0.1, 0.2, 0.4, 0.6, 0.8, 0.9, 1.0}) {
        EXPECT_NEAR(simCellOcv(soc), simCellOcvExact(soc), 1e-12) << soc;
    }
}

TEST(Determinism, SameInputsSameOutputs) {
    auto session = [] {
        SimOptions opt;
        opt.time_scale = 30;
        opt.seed = 7;
        Bench bench(opt);
        setCurrent(&bench, 11);
        bench.battery("#01bc\n");
        bench.run(100, 0.37);
        return bench.battery("#01q0\n") + bench.battery("#02q1\n") + bench.battery("#03q2\n");
    };
    EXPECT_EQ(session(), session());
}

}  // namespace

namespace {

// Energy counted by pack 01 in one charge at 5 A from the state of charge `from` until its
// highest cell reaches 4.1 V; the charge is then put back to use down to `from`.
double chargeCycle(Bench *bench, double from) {
    char use[32];
    snprintf(use, sizeof use, "pack 01 use %.2f", from);
    EXPECT_EQ(simInject(bench->sim, use, nullptr), 0);
    const double start = bench->pack(0).energy_wh;
    setCurrent(bench, 5 + 1.0);
    bench->battery("#01bc\n");
    for (int minute = 0; minute < 400 && bench->pack(0).max_cell < 4.1; minute++) {
        bench->run(1);
    }
    bench->battery("#01bf\n");
    return bench->pack(0).energy_wh - start;
}

}  // namespace

// An ageing pack takes less energy at each full charge by about its share; a pack that does not
// age takes the same; and use in service takes the same ampere-hours from every cell, so the
// spread a charge puts between the cells is taken out again instead of growing cycle by cycle.
TEST(Ageing, FullChargeEnergyFallsByTheShareOnlyForTheAgeingPack) {
    for (const double age : {0.0, 0.05}) {
        SCOPED_TRACE(age);
        SimOptions opt;
        opt.addresses = {1};
        opt.time_scale = 60;
        opt.initial_soc = 0.2;
        Bench bench(opt);
        char command[32];
        snprintf(command, sizeof command, "pack 01 age %.2f", age);
        ASSERT_EQ(simInject(bench.sim, command, nullptr), 0);
        std::vector<double> energy, spread;
        for (int charge = 0; charge < 6; charge++) {
            energy.push_back(chargeCycle(&bench, 0.2));
            spread.push_back(bench.pack(0).max_cell - bench.pack(0).min_cell);
        }
        EXPECT_GT(energy[0], 0.6 * 8 * 3.7 * opt.capacity_ah);
        // A charge from 20 % takes most of a full one's ampere-hours, so loses most of the share;
        // it stops within the minute its cell reaches the voltage, so one may be off by 2 %.
        for (size_t i = 1; i < energy.size(); i++) {
            EXPECT_GE(energy[i] / energy[i - 1], 1 - age - 0.02) << "charge " << i;
            EXPECT_LE(energy[i] / energy[i - 1], 1 - 0.5 * age + 0.02) << "charge " << i;
            EXPECT_LT(spread[i], 0.06) << "charge " << i;
        }
        const double n = static_cast<double>(energy.size() - 1);
        EXPECT_GE(energy.back() / energy.front(), std::pow(1 - age, n) - 0.01);
        EXPECT_LE(energy.back() / energy.front(), std::pow(1 - 0.5 * age, n) + 0.01);
        EXPECT_EQ(bench.pack(0).error, '-');
    }
    SimOptions opt;
    Bench bench(opt);
    for (const char *bad :
         {"pack 01 age 0.6", "pack 01 age -0.1", "pack 01 age x", "pack 01 use 2", "pack 01 use"}) {
        std::string message;
        EXPECT_EQ(simInject(bench.sim, bad, &message), -1) << bad;
        EXPECT_FALSE(message.empty()) << bad;
    }
}
