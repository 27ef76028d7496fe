// The supply's status: refreshing the snapshot and showing it.
#include <cstdio>

#include "display.h"
#include "scpi.h"

// Refreshes the snapshot in a fixed order and stops at the first reading that returns exactly
// 0: with the output off nothing after it is read, and those fields keep their older values.
// A negative result (no reply, failed send) does not stop it.
int updateChargerInfo(int xfr_port, SCPIState_t *scpi) {
    if (scpiGetVOut(xfr_port, &scpi->VOut) == 0) {
        return 0;
    }
    if (scpiGetVSet(xfr_port, &scpi->VSet) == 0) {
        return 0;
    }
    if (scpiGetIOut(xfr_port, &scpi->IOut) == 0) {
        return 0;
    }
    if (scpiGetISet(xfr_port, &scpi->ISet) == 0) {
        return 0;
    }
    if (scpiGetOut(xfr_port, &scpi->OutEnabled) == 0) {
        return 0;
    }
    if (scpiGetErr(xfr_port, &scpi->err) == 0) {
        return 0;
    }
    return scpiGetStatus(xfr_port, &scpi->asts, &scpi->sts, &scpi->fault);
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
