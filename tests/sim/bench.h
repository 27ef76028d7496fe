// A simulator hosted in-process on a virtual clock, for the simulator's own tests.
#pragma once

#include <cstdlib>
#include <string>

#include "sim.h"

struct Bench {
    Sim *sim;
    double t = 0;

    explicit Bench(SimOptions opt = {}) : sim(simCreate(opt)) {
        simBatteryTransmit(sim, t);  // starts the clock at 0
    }
    ~Bench() { simDestroy(sim); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // Sends a frame, waits `wait` seconds, returns what the bus sent meanwhile.
    std::string battery(const std::string &frame, double wait = 0.5) {
        simBatteryReceive(sim, t, frame);
        return batteryAfter(wait);
    }
    std::string batteryAfter(double wait) {
        t += wait;
        return simBatteryTransmit(sim, t);
    }
    std::string charger(const std::string &line, double wait = 0.5) {
        simChargerReceive(sim, t, line);
        t += wait;
        return simChargerTransmit(sim, t);
    }
    // Lets clock time pass in steps, as a host polling both links would.
    void run(double seconds, double step = 1.0) {
        for (double end = t + seconds; t < end;) {
            t = std::min(end, t + step);
            simChargerTransmit(sim, t);
            simBatteryTransmit(sim, t);
        }
    }
    SimPackView pack(int index) const { return simPacks(sim).at(index); }
};

// Reads a number at a reply position the way the charger does (atof): leading blanks skipped,
// stops at the first character that cannot continue the number; past the end reads 0.
inline double numberAt(const std::string &reply, size_t pos) {
    if (pos >= reply.size()) {
        return 0;
    }
    return std::atof(reply.c_str() + pos);
}
