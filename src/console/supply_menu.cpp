// The charger menu: the operator's direct control of the power supply.
#include <cstdio>

#include "console.h"
#include "error.h"
#include "scpi.h"
#include "station.h"

namespace {

// Prompts for one value and applies it; an entry that is not a number is refused and nothing is
// sent. The set operations apply their own limits, so the menu checks no range.
void setValue(int port, const char *text, const char *name, int (*set)(int, double),
              const char *unit) {
    double value = 0.0;
    prompt("%s", text);
    if (!entryDouble(&value)) {
        REPORT("err: %s is not a number\n", name);
        return;
    }
    // A refusal or a failed send is reported by the driver; only what went is told.
    if (set(port, value) == 0) {
        std::printf("Supply: %s %0.2f %s sent\n", name, value, unit);
    }
}

// A command without a value: told when it went.
void command(const char *what, int result) {
    if (result == 0) {
        std::printf("Supply: %s sent\n", what);
    }
}

// A set point the operator sent, or a reset: the procedure no longer knows what the supply holds,
// so it does not take it for a supply that lost its set points; a running charge sends its own
// limit again at the next alarm.
void forgetSetPoints(Station_t *st, bool volts, bool amps) {
    if (volts) {
        st->autocharger->volts_sent = -1;
    }
    if (amps) {
        st->autocharger->limit_sent = -1;
    }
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

// The charger functions report their own failures; the menu tells what it sent.
bool supplyMenuKey(Station_t *st, char key) {
    const int port = st->xfr_port;
    switch (key) {
        case '1':
            command("initialize (remote mode)", scpiInit(port));
            break;
        case '2':
            command("reset", scpiReset(port));
            forgetSetPoints(st, true, true);
            break;
        case '3':
            scpiTrigger(port);
            std::printf("Supply: trigger -- nothing to send, the supply has no trigger\n");
            break;
        case '4':
            command("output on", scpiEnableOutput(port));
            break;
        case '5':
            command("output off", scpiDisableOutput(port));
            break;
        case '6':
            setValue(port, "Enter OVP: ", "OVP", scpiOverVoltSet, "V");
            break;
        case '7':
            setValue(port, "Enter VMAX: ", "VMAX", scpiVMax, "V");
            break;
        case '8':
            setValue(port, "Enter Voltage Set Point: ", "Voltage Set Point", scpiSetVolts, "V");
            forgetSetPoints(st, true, false);
            break;
        case '9':
            setValue(port, "Enter IMAX: ", "IMAX", scpiIMax, "A");
            break;
        case '0':
            setValue(port, "Enter Current Set Point: ", "Current Set Point", scpiSetCurrent, "A");
            forgetSetPoints(st, false, true);
            break;
        case 'I':
        case 'i':
            printChargerInfo(port, &st->scpi);
            break;
        default:
            return false;
    }
    return true;
}
