// The supply's status: refreshing the snapshot and showing it.
#include <cstdio>

#include "display.h"
#include "scpi.h"
#include "telemetry.h"

// Refreshes the snapshot in a fixed order and stops at the first reading that returns exactly
// 0: with the output off nothing after it is read, and those fields keep their older values.
// A negative result (no reply, failed send) does not stop it. Every refresh is recorded.
int updateChargerInfo(int xfr_port, SCPIState_t *scpi) {
    SupplyReadings_t readings{};
    // One reading: made, and arrived when it was read and stored.
    auto reading = [&readings](SupplyReading_t which, int result) {
        readings.made[which] = true;
        readings.arrived[which] = result == 1 || (which == SUPPLY_OUTPUT && result == 0);
        return result;
    };
    int result = 0;
    if (reading(SUPPLY_VOUT, scpiGetVOut(xfr_port, &scpi->VOut)) != 0 &&
        reading(SUPPLY_VSET, scpiGetVSet(xfr_port, &scpi->VSet)) != 0 &&
        reading(SUPPLY_IOUT, scpiGetIOut(xfr_port, &scpi->IOut)) != 0 &&
        reading(SUPPLY_ISET, scpiGetISet(xfr_port, &scpi->ISet)) != 0 &&
        reading(SUPPLY_OUTPUT, scpiGetOut(xfr_port, &scpi->OutEnabled)) != 0 &&
        reading(SUPPLY_COND, scpiGetErr(xfr_port, &scpi->err)) != 0) {
        result = scpiGetStatus(xfr_port, &scpi->asts, &scpi->sts, &scpi->fault);
    }
    telemetrySupply(*scpi, readings);
    return result;
}

void printChargerInfo(int xfr_port, SCPIState_t *scpi) {
    std::printf("Charger info\n");
    updateChargerInfo(xfr_port, scpi);
    std::printf("Vout=%0.4fV Iout=%0.4fA OutputEnable=%d\n", scpi->VOut, scpi->IOut,
                scpi->OutEnabled);
    std::printf("Vset=%0.4fV Iset=%0.4fA\n", scpi->VSet, scpi->ISet);
    std::printf("Err=%d Asts=0x%04X Sts=0x%04X Fault=0x%04X\n\n", scpi->err, scpi->asts, scpi->sts,
                scpi->fault);
}
