// The charger menu: the operator's direct control of the charger, and the charger status print.
#include <cstdio>

#include "console.h"
#include "scpi.h"

namespace {

// Prompts for one value; an entry that is not a number goes on as 0.0. The set operations
// apply their own limits, so the menu checks no range.
double promptValue(const char *prompt) {
    double value = 0.0;
    std::printf("%s", prompt);
    entryDouble(&value);
    return value;
}

}  // namespace

void printChargerMenu() {
    std::printf("\nCharger Menu\n\n");
    std::printf("1.  Initialize\n");
    std::printf("2.  Reset\n");
    std::printf("3.  Trigger\n");
    std::printf("4.  Enable Output\n");
    std::printf("5.  Disable Output\n");
    std::printf("6.  Set OVP\n");
    std::printf("7.  Set VMax Limit\n");
    std::printf("8.  Set Voltage\n");
    std::printf("9.  Set IMax Limit\n");
    std::printf("0.  Set Current\n");
    std::printf("I.  Print All Charger Info\n");
    std::printf("T.  Top Menu\n");
    std::printf("?.  This Menu\n");
}

// The charger functions report their own failures; the menu prints nothing after a command.
void chargerMenuKey(Console_t *con, char key) {
    const int port = con->xfr_port;
    switch (key) {
        case '1':
            scpiInit(port);
            break;
        case '2':
            scpiReset(port);
            break;
        case '3':
            scpiTrigger(port);
            break;
        case '4':
            scpiEnableOutput(port);
            break;
        case '5':
            scpiDisableOutput(port);
            break;
        case '6':
            scpiOverVoltSet(port, promptValue("Enter OVP: "));
            break;
        case '7':
            scpiVMax(port, promptValue("Enter VMAX: "));
            break;
        case '8':
            scpiSetVolts(port, promptValue("Enter Voltage Set Point: "));
            break;
        case '9':
            scpiIMax(port, promptValue("Enter IMAX: "));
            break;
        case '0':
            scpiSetCurrent(port, promptValue("Enter Current Set Point: "));
            break;
        case 'I':
        case 'i':
            printChargerInfo(port, &con->scpi);
            break;
        default:
            menuCommonKey(con, key, printChargerMenu);
            break;
    }
}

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
