// The supply's status: refreshing the snapshot and showing it.
#include <cstdio>

#include "readings.h"
#include "scpi.h"
#include "station.h"

// Refreshes the snapshot in a fixed order and stops at the first reading that returns exactly
// 0: with the output off nothing after it is read, and those fields keep their older values.
// A negative result (no reply, failed send) does not stop it, unless stop_when_silent: then a
// query that heard nothing at all ends the refresh, so that a silent supply costs one query's
// retries and not every query's. Every refresh is recorded.
int updateChargerInfo(int xfr_port, SCPIState_t *scpi, SupplyReadings_t *made,
                      bool stop_when_silent) {
    SupplyReadings_t readings{};
    // One reading: made, and arrived when it was read and stored.
    auto reading = [&readings, stop_when_silent](SupplyReading_t which, int result) {
        readings.made[which] = true;
        readings.arrived[which] = result == 1 || (which == SUPPLY_OUTPUT && result == 0);
        // The output state read "OFF" (0) or nothing (-1): either way nothing after it is read.
        if (result < 0 && (which == SUPPLY_OUTPUT || stop_when_silent)) {
            return 0;
        }
        return result;
    };
    int result = 0;
    if (reading(SUPPLY_VOUT, scpiGetVOut(xfr_port, &scpi->VOut)) != 0 &&
        reading(SUPPLY_VSET, scpiGetVSet(xfr_port, &scpi->VSet)) != 0 &&
        reading(SUPPLY_IOUT, scpiGetIOut(xfr_port, &scpi->IOut)) != 0 &&
        reading(SUPPLY_ISET, scpiGetISet(xfr_port, &scpi->ISet)) != 0 &&
        reading(SUPPLY_OUTPUT, scpiReadOut(xfr_port, &scpi->OutEnabled)) != 0 &&
        reading(SUPPLY_COND, scpiGetErr(xfr_port, &scpi->err)) != 0) {
        result = scpiGetStatus(xfr_port, &scpi->asts, &scpi->sts, &scpi->fault);
    }
    readingsSupply(*scpi, readings);
    if (made != nullptr) {
        *made = readings;
    }
    return result;
}

namespace {

// One reading of the status: its value when it was read in this refresh, else a mark, never a
// value left over from an earlier one.
void printReading(const char *name, bool read, const char *fmt, double value) {
    std::printf("%s=", name);
    if (read) {
        std::printf(fmt, value);
    } else {
        std::printf("(not read)");
    }
}

}  // namespace

bool printChargerInfo(int xfr_port, SCPIState_t *scpi, SupplyReadings_t *made,
                      bool stop_when_silent) {
    std::printf("Charger info\n");
    SupplyReadings_t r{};
    updateChargerInfo(xfr_port, scpi, &r, stop_when_silent);
    if (made != nullptr) {
        *made = r;
    }
    auto read = [&r](SupplyReading_t which) { return r.made[which] && r.arrived[which]; };
    printReading("Vout", read(SUPPLY_VOUT), "%0.4fV", scpi->VOut);
    printReading(" Iout", read(SUPPLY_IOUT), "%0.4fA", scpi->IOut);
    printReading(" OutputEnable", read(SUPPLY_OUTPUT), "%.0f", scpi->OutEnabled);
    std::printf("\n");
    printReading("Vset", read(SUPPLY_VSET), "%0.4fV", scpi->VSet);
    printReading(" Iset", read(SUPPLY_ISET), "%0.4fA", scpi->ISet);
    std::printf("\n");
    // The status words are not queried: they follow the condition register's reading.
    const bool cond = read(SUPPLY_COND);
    printReading("Err", cond, "%.0f", scpi->err);
    if (cond) {
        // Never asked of the supply: shown as the line has always shown them, and said so.
        std::printf(" Asts=0x%04X Sts=0x%04X Fault=0x%04X\n", scpi->asts, scpi->sts, scpi->fault);
        std::printf("(Asts, Sts and Fault are not read: this supply has no such words)\n\n");
    } else {
        std::printf(" Asts=(not read) Sts=(not read) Fault=(not read)\n\n");
    }
    for (bool arrived : r.arrived) {
        if (arrived) {
            return true;
        }
    }
    return false;
}
