// Physics of the packs and the supply: simple and believable, not a cell chemistry model.
// Each pack is 8 lithium cells in series; each cell is an open-circuit voltage that follows its
// state of charge plus an internal resistance. The supply is a CV/CC source feeding the station's
// hotel load and, in parallel, every pack in the charge state.
#include <algorithm>
#include <cmath>
#include <vector>

#include "model.h"

namespace {

constexpr double CELL_R_OHM = 0.02;       // per cell, seen in the cell voltages
constexpr double PACK_EXTRA_R_OHM = 0.3;  // fuse, FETs and wiring: limits sharing between packs
constexpr double BLEED_A = 0.3;           // balancing resistor current
constexpr double BALANCE_BAND_V = 0.002;  // cells this far above the lowest are bled
// Physics integration step: readings stay within 1 mV of a step a hundred times finer.
constexpr double MAX_STEP_S = 10.0;
// Clock time below which an advance waits for the next call: the host's 10 ms pacing would
// otherwise solve the supply for every pack at every character it sends.
constexpr double MIN_ADVANCE_S = 0.05;
constexpr double HEAT_C_PER_A2 = 0.3;  // temperature rise at steady state per ampere squared
constexpr double TAU_CELL_S = 900;
constexpr double TAU_OIL_S = 2400;
constexpr double PROTECT_CELL_HIGH_V = 4.30;
constexpr double PROTECT_CELL_LOW_V = 2.90;
constexpr double PROTECT_TEMP_C = 60;
constexpr double PROTECT_CURRENT_A = 20;

struct CurvePoint {
    double soc, volts;
};
constexpr CurvePoint OCV_CURVE[] = {
    {0.00, 3.00}, {0.05, 3.30}, {0.10, 3.45}, {0.20, 3.55}, {0.40, 3.67},
    {0.60, 3.80}, {0.80, 3.97}, {0.90, 4.07}, {1.00, 4.20},
};

double packResistance() {
    return SIM_CELLS * CELL_R_OHM + PACK_EXTRA_R_OHM;
}

double packOcv(const SimPack_t &pack) {
    double sum = 0;
    for (double soc : pack.soc) {
        sum += simCellOcv(soc);
    }
    return sum;
}

// Current into a pack of open-circuit voltage ocv at bus voltage v: packs in the charge state
// take current only (their charge FET blocks the other way).
double packCurrentAt(double ocv, double v) {
    return std::max(0.0, (v - ocv) / packResistance());
}

bool charging(const SimPack_t &pack, const Sim *sim) {
    return pack.state == 'c' && pack.deaf_until_s <= sim->clock_s;
}

// Current drawn at bus voltage v by the station's load and by the packs on charge, given their
// open-circuit voltages (worked out once per solve).
double busDemand(const Sim *sim, const std::vector<double> &charging_ocv, double v) {
    double amps = sim->opt.hotel_load_a;
    for (double ocv : charging_ocv) {
        amps += packCurrentAt(ocv, v);
    }
    return amps;
}

void trip(SimPack_t *pack, char error) {
    pack->error = error;
    pack->state = 'f';
    pack->current = 0;
}

void protect(SimPack_t *pack) {
    double lo = 10, hi = 0;
    for (int i = 0; i < SIM_CELLS; i++) {
        const double v = simCellVolts(*pack, i);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    double hot = *std::max_element(pack->temps, pack->temps + SIM_TEMPS);
    if (hi > PROTECT_CELL_HIGH_V) {
        trip(pack, 'C');
    } else if (lo < PROTECT_CELL_LOW_V) {
        trip(pack, 'c');
    } else if (hot > PROTECT_TEMP_C) {
        trip(pack, 'T');
    } else if (std::fabs(pack->current) > PROTECT_CURRENT_A) {
        trip(pack, 'I');
    }
}

// Share of the way to its steady temperature that a sensor goes in one step: the same for every
// pack, so worked out once per step rather than once per pack and sensor.
struct Cooling {
    double cell, oil;
    explicit Cooling(double dt)
        : cell(1 - std::exp(-dt / TAU_CELL_S)), oil(1 - std::exp(-dt / TAU_OIL_S)) {}
};

void stepPack(SimPack_t *pack, double dt, double ambient, const Cooling &cooling) {
    double hours = dt / 3600.0;
    if (pack->current != 0) {  // a pack at rest keeps its energy: no need for its voltage
        pack->energy_wh += simPackVolts(*pack) * pack->current * hours;
    }
    for (int i = 0; i < SIM_CELLS; i++) {
        pack->soc[i] += pack->current * hours / pack->cap_ah[i];
    }
    if (pack->state == 'b') {
        double lowest = 10;
        for (double soc : pack->soc) {
            lowest = std::min(lowest, simCellOcv(soc));
        }
        for (int i = 0; i < SIM_CELLS; i++) {
            double ocv = simCellOcv(pack->soc[i]);
            if (ocv > lowest + BALANCE_BAND_V) {
                pack->soc[i] -= BLEED_A * hours / pack->cap_ah[i];
                pack->energy_wh -= ocv * BLEED_A * hours;
            }
        }
    }
    double heat = pack->current * pack->current * HEAT_C_PER_A2;
    for (int j = 0; j < SIM_TEMPS; j++) {
        bool oil = j == SIM_TEMPS - 1;
        double target = ambient + (oil ? 0.5 : 1.0 + 0.1 * j) * heat;
        pack->temps[j] += (target - pack->temps[j]) * (oil ? cooling.oil : cooling.cell);
    }
    pack->uptime_s += dt;
}

}  // namespace

double simRandom(uint64_t *rng) {
    // splitmix64: small, fast and the same on every platform
    uint64_t z = (*rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
}

double simCellOcvExact(double soc) {
    const int n = sizeof OCV_CURVE / sizeof OCV_CURVE[0];
    if (soc <= OCV_CURVE[0].soc) {
        return OCV_CURVE[0].volts + (soc - OCV_CURVE[0].soc) * 6.0;
    }
    if (soc >= OCV_CURVE[n - 1].soc) {
        return OCV_CURVE[n - 1].volts + (soc - OCV_CURVE[n - 1].soc) * 3.0;
    }
    int i = 1;
    while (OCV_CURVE[i].soc < soc) {
        i++;
    }
    const CurvePoint &a = OCV_CURVE[i - 1], &b = OCV_CURVE[i];
    return a.volts + (soc - a.soc) / (b.soc - a.soc) * (b.volts - a.volts);
}

namespace {

// The curve sampled once, at start, on a uniform grid over 0..1: a lookup is one index and one
// interpolation instead of a search of the curve's points, for every cell at every step.
constexpr int OCV_STEPS = 2000;

struct OcvTable {
    double volts[OCV_STEPS + 1];
    OcvTable() {
        for (int i = 0; i <= OCV_STEPS; i++) {
            volts[i] = simCellOcvExact(static_cast<double>(i) / OCV_STEPS);
        }
    }
};

const OcvTable OCV_TABLE;

}  // namespace

double simCellOcv(double soc) {
    if (!(soc > 0 && soc < 1)) {
        return simCellOcvExact(soc);  // the straight extensions beyond empty and full
    }
    double x = soc * OCV_STEPS;
    int i = std::min(static_cast<int>(x), OCV_STEPS - 1);
    double f = x - i;
    return OCV_TABLE.volts[i] + f * (OCV_TABLE.volts[i + 1] - OCV_TABLE.volts[i]);
}

double simCellVolts(const SimPack_t &pack, int cell) {
    return simCellOcv(pack.soc[cell]) + pack.current * CELL_R_OHM;
}

double simPackVolts(const SimPack_t &pack) {
    double sum = 0;
    for (int i = 0; i < SIM_CELLS; i++) {
        sum += simCellVolts(pack, i);
    }
    return sum;
}

void simPackInit(SimPack_t *pack, const SimOptions &opt, uint64_t *rng) {
    double pack_offset = 0.02 * (simRandom(rng) - 0.5);
    for (int i = 0; i < SIM_CELLS; i++) {
        pack->cap_ah[i] = opt.capacity_ah * (1 + 0.04 * (simRandom(rng) - 0.5));
        pack->soc[i] = opt.initial_soc + pack_offset + 0.02 * (simRandom(rng) - 0.5);
        pack->energy_wh += pack->soc[i] * pack->cap_ah[i] * 3.7;
    }
    for (int j = 0; j < SIM_TEMPS; j++) {
        pack->temps[j] = opt.ambient_c + 0.5 * simRandom(rng);
    }
}

namespace {

// Bus voltage at which the station's load and the packs on charge draw exactly `limit`
// amperes. The demand is piecewise linear in the voltage, one more pack joining at each
// open-circuit voltage, so the answer lies on the segment where it crosses the limit: one sort
// and one pass instead of a bisection over every pack at every trial voltage.
// `sorted_ocv` is sorted in place; the caller knows that the demand at vset exceeds the limit.
double limitedBusVoltage(const Sim *sim, std::vector<double> *sorted_ocv, double limit,
                         double vset) {
    std::vector<double> &ocv = *sorted_ocv;
    // Sum over the packs taking current of (v - ocv) must equal this.
    const double excess = (limit - sim->opt.hotel_load_a) * packResistance();
    const size_t n = ocv.size();
    // Usually every pack on charge takes current: then no sort is needed.
    double sum = 0, highest = 0;
    for (double o : ocv) {
        sum += o;
        highest = std::max(highest, o);
    }
    double v = n > 0 ? (excess + sum) / static_cast<double>(n) : 0;
    if (n == 0 || v < highest) {
        std::sort(ocv.begin(), ocv.end());
        double prefix = 0;
        for (size_t k = 1; k <= n; k++) {
            prefix += ocv[k - 1];
            v = (excess + prefix) / static_cast<double>(k);
            if (k == n || v <= ocv[k]) {
                break;  // the next pack would only join above this voltage
            }
        }
    }
    return std::clamp(v, 0.0, vset);
}

}  // namespace

// Operating point of the supply and the current of every pack on charge.
void simSolveSupply(Sim *sim) {
    SimSupply_t &s = sim->supply;
    for (SimPack_t &pack : sim->packs) {
        if (pack.state == 'c') {
            pack.current = 0;
        }
    }
    if (!s.output_on) {
        s.vout = s.iout = 0;
        s.cc = false;
        return;
    }
    // The packs on charge and their open-circuit voltages, worked out once per solve; the
    // buffers are kept from one solve to the next, as the solve runs at every physics step.
    thread_local std::vector<SimPack_t *> on_charge;
    thread_local std::vector<double> charging_ocv;
    on_charge.clear();
    charging_ocv.clear();
    for (SimPack_t &pack : sim->packs) {
        if (charging(pack, sim)) {
            on_charge.push_back(&pack);
            charging_ocv.push_back(packOcv(pack));
        }
    }
    double v = s.vset;
    if (busDemand(sim, charging_ocv, s.vset) <= s.iset) {
        s.cc = false;
    } else if (sim->opt.hotel_load_a >= s.iset) {
        // The limit cannot even carry the station: the output sags like a resistive load and
        // nothing is left for the packs, since the limit binds the total.
        s.cc = true;
        v = sim->opt.hotel_load_a > 0 ? s.vset * s.iset / sim->opt.hotel_load_a : 0;
        on_charge.clear();
        charging_ocv.clear();
    } else {
        s.cc = true;
        thread_local std::vector<double> sorted;
        sorted.assign(charging_ocv.begin(), charging_ocv.end());
        v = limitedBusVoltage(sim, &sorted, s.iset, s.vset);
    }
    s.vout = v;
    s.iout = sim->opt.hotel_load_a;
    for (size_t i = 0; i < on_charge.size(); i++) {
        on_charge[i]->current = packCurrentAt(charging_ocv[i], v);
        s.iout += on_charge[i]->current;
    }
    if (s.cc && s.iout > s.iset) {
        s.iout = s.iset;
    }
    if (s.vout > s.ovp) {
        s.output_on = false;
        s.ovp_tripped = true;
        s.vout = s.iout = 0;
        s.cc = false;
        for (SimPack_t &pack : sim->packs) {
            if (pack.state == 'c') {
                pack.current = 0;
            }
        }
    }
}

// Runs the physics and the pack timers from the last clock time to now_s.
void simAdvance(Sim *sim, double now_s) {
    if (!sim->clock_started) {
        sim->clock_started = true;
        sim->clock_s = now_s;
        for (SimPack_t &pack : sim->packs) {
            pack.last_frame_s = now_s;
            pack.next_stream_s = now_s;
        }
        simSolveSupply(sim);
        return;
    }
    if (now_s - sim->clock_s < MIN_ADVANCE_S) {
        return;
    }
    while (sim->clock_s < now_s) {
        double clock_step = std::min(now_s - sim->clock_s, MAX_STEP_S / sim->opt.time_scale);
        double dt = clock_step * sim->opt.time_scale;
        sim->clock_s += clock_step;
        sim->phys_s += dt;
        simSolveSupply(sim);
        Cooling cooling(dt);
        for (SimPack_t &pack : sim->packs) {
            if (pack.state == 'd') {
                pack.current = -sim->opt.discharge_load_a;
            } else if (pack.state != 'c') {
                pack.current = 0;
            }
            stepPack(&pack, dt, sim->opt.ambient_c, cooling);
            if (pack.state != 'f') {
                protect(&pack);
            }
            if (pack.watchdog_on && sim->clock_s - pack.last_frame_s >= sim->opt.watchdog_s) {
                trip(&pack, 'm');
                pack.watchdog_on = false;
            }
        }
    }
    simSolveSupply(sim);
}
