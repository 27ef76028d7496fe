// Operating point of the supply with packs on charge in parallel, checked against a slow
// reference: a bisection of the bus voltage, which is how the point is defined (the highest
// voltage at which the station's load and the packs on charge draw no more than the limit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "model.h"

namespace {

constexpr double PACK_R_OHM = 8 * 0.02 + 0.3;  // cells, fuse, FETs and wiring of one pack

double packOcv(const SimPack_t &pack) {
    double sum = 0;
    for (double soc : pack.soc) {
        sum += simCellOcv(soc);
    }
    return sum;
}

bool onCharge(const Sim &sim, const SimPack_t &pack) {
    return pack.state == 'c' && pack.deaf_until_s <= sim.clock_s;
}

double demandAt(const Sim &sim, double v) {
    double amps = sim.opt.hotel_load_a;
    for (const SimPack_t &pack : sim.packs) {
        if (onCharge(sim, pack)) {
            amps += std::max(0.0, (v - packOcv(pack)) / PACK_R_OHM);
        }
    }
    return amps;
}

// Bus voltage by bisection to the last bit, over [0, vset].
double referenceVoltage(const Sim &sim) {
    const SimSupply_t &s = sim.supply;
    if (demandAt(sim, s.vset) <= s.iset) {
        return s.vset;
    }
    if (sim.opt.hotel_load_a >= s.iset) {
        return s.vset * s.iset / sim.opt.hotel_load_a;
    }
    double lo = 0, hi = s.vset;
    for (int i = 0; i < 200 && hi - lo > 0; i++) {
        double mid = (lo + hi) / 2;
        if (mid == lo || mid == hi) {
            break;
        }
        (demandAt(sim, mid) > s.iset ? hi : lo) = mid;
    }
    return lo;
}

struct Case {
    std::string name;
    int packs;
    double soc_low, soc_high;  // packs spread evenly over this range of charge
    double vset, iset, hotel;
    int deaf_every;  // every n-th pack is rebooting (not on charge); 0: none
};

const Case CASES[] = {
    {"three equal packs limited", 3, 0.45, 0.45, 36.0, 16.0, 1.0, 0},
    {"three packs apart limited", 3, 0.10, 0.90, 36.0, 4.0, 1.0, 0},
    {"limit just above the load: lowest pack alone", 5, 0.05, 0.95, 36.0, 1.001, 1.0, 0},
    {"every pack of a full bus limited", 255, 0.02, 0.98, 36.0, 300.0, 1.0, 0},
    {"full bus, only the emptiest take current", 255, 0.02, 0.98, 36.0, 30.0, 1.0, 0},
    {"full bus with rebooting packs", 255, 0.20, 0.60, 36.0, 200.0, 1.0, 3},
    {"generous limit: voltage regulated", 10, 0.40, 0.60, 30.0, 500.0, 1.0, 0},
    {"limit below the station's load: output sags", 3, 0.40, 0.60, 36.0, 0.5, 1.0, 0},
    {"no load of its own", 4, 0.10, 0.50, 36.0, 6.0, 0.0, 0},
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class SupplySolve : public ::testing::TestWithParam<Case> {};

TEST_P(SupplySolve, MatchesTheBisectionAndSharesTheLimit) {
    const Case &c = GetParam();
    SimOptions opt;
    opt.addresses.clear();
    for (int a = 1; a <= c.packs; a++) {
        opt.addresses.push_back(a);
    }
    opt.hotel_load_a = c.hotel;
    Sim *sim = simCreate(opt);
    for (int i = 0; i < c.packs; i++) {
        SimPack_t &pack = sim->packs[static_cast<size_t>(i)];
        double soc = c.packs > 1 ? c.soc_low + (c.soc_high - c.soc_low) * i / (c.packs - 1)
                                 : c.soc_low;
        for (double &cell : pack.soc) {
            cell = soc + (cell - opt.initial_soc);  // keeps each pack's own cell spread
        }
        pack.state = 'c';
        if (c.deaf_every > 0 && i % c.deaf_every == 1) {
            pack.deaf_until_s = 1e9;
        }
    }
    sim->supply.output_on = true;
    sim->supply.vset = c.vset;
    sim->supply.iset = c.iset;
    sim->supply.ovp = 45;

    simSolveSupply(sim);

    const SimSupply_t &s = sim->supply;
    const double v_ref = referenceVoltage(*sim);
    EXPECT_NEAR(s.vout, v_ref, 1e-9);
    EXPECT_EQ(s.cc, v_ref < c.vset);
    double amps = c.hotel;
    for (const SimPack_t &pack : sim->packs) {
        if (!onCharge(*sim, pack)) {
            EXPECT_EQ(pack.current, 0) << "pack " << pack.address;
            continue;
        }
        EXPECT_NEAR(pack.current, std::max(0.0, (v_ref - packOcv(pack)) / PACK_R_OHM), 1e-9)
            << "pack " << pack.address;
        EXPECT_GE(pack.current, 0) << "pack " << pack.address;
        amps += pack.current;
    }
    if (s.cc && c.hotel < c.iset) {
        EXPECT_NEAR(amps, c.iset, 1e-8);  // the whole limit, no more
    } else if (!s.cc) {
        EXPECT_LE(amps, c.iset + 1e-9);
    }
    EXPECT_LE(s.iout, std::max(c.iset, amps) + 1e-9);
    simDestroy(sim);
}

INSTANTIATE_TEST_SUITE_P(Cases, SupplySolve, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name;
                             for (char ch : info.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

}  // namespace
