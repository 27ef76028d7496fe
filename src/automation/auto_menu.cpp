// The automated-charging menu: settings of the auto-charger record and the hotel supply, the
// selection of batteries, and the requests for the states that the alarm step runs.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "charger.h"
#include "error.h"
#include "scpi.h"
#include "smart_battery.h"
#include "station.h"

namespace {

constexpr double kHotelHeadroom = 5.0;  // the charger's limit sits this far above the hotel load
constexpr int kSelectionRead = 1024;

// Reads one number for a setting. False (the caller reports the entry's range message) when
// the text is not a number, the number is not finite, or it lies outside [low, high]; *value
// then holds what would have been compared, 0.0 for text that is not a number.
bool readSetting(double *value, double low, double high, bool fresh) {
    *value = 0.0;
    if (!entryDouble(value, fresh)) {
        return false;
    }
    return std::isfinite(*value) && *value >= low && *value <= high;
}

void printSelection(const AutoCharger_t *ac) {
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (ac->batts[addr]) {
            std::printf("%02Xh ", addr);
        }
    }
}

void printCurrents(const AutoCharger_t *ac) {
    for (int i = 0; i < AUTO_NUM_STAGES; i++) {
        std::printf("%d=%0.4f ", i, ac->currents[i]);
    }
}

void setVtrip(AutoCharger_t *ac) {
    prompt("Vtrip=%0.4f\tEnter new Vtrip: ", ac->vtrip);
    double v;
    if (readSetting(&v, AUTO_CELL_VOLTS_LOW, AUTO_CELL_VOLTS_HIGH, true)) {
        ac->vtrip = v;
    } else {
        REPORT("err: vtrip=%0.4f is not within range.\n", v);
    }
}

void setVmin(AutoCharger_t *ac) {
    prompt("Vmin=%0.4f\tEnter new Vmin: ", ac->vmin);
    double v;
    if (readSetting(&v, AUTO_CELL_VOLTS_LOW, AUTO_CELL_VOLTS_HIGH, true)) {
        ac->vmin = v;
    } else {
        REPORT("err: vmin=%0.4f is not within range.\n", v);
    }
}

// The three currents are one entry, on one line: a line with fewer is answered at once (which
// are missing, nothing changed) and asked again, so that the next line is never taken for the
// rest of them. Text that is not a number ends its line; as the first item it ends the command,
// with the range message, nothing changed.
void setCurrents(AutoCharger_t *ac) {
    discardTypedAhead();
    std::printf("Charge currents are: ");
    printCurrents(ac);
    double values[AUTO_NUM_STAGES] = {};
    bool numbers[AUTO_NUM_STAGES] = {};
    int typed = 0;
    for (;;) {
        std::printf("\nEnter new currents separated by spaces: ");
        std::fflush(stdout);
        flushStdin();
        typed = 0;
        bool line_ended = false;
        while (typed < AUTO_NUM_STAGES && !line_ended) {
            const int i = typed++;
            values[i] = 0.0;
            numbers[i] = entryDouble(&values[i], i == 0);
            line_ended = !numbers[i] || (typed < AUTO_NUM_STAGES && entryLineEnded());
        }
        if (typed == AUTO_NUM_STAGES || !numbers[0]) {
            break;
        }
        if (!numbers[typed - 1]) {
            std::printf("Current %d is not a number: nothing is changed; type all %d on one line",
                        typed - 1, AUTO_NUM_STAGES);
            continue;
        }
        std::string missing;
        for (int i = typed; i < AUTO_NUM_STAGES; i++) {
            missing += (i == typed                 ? ""
                        : i + 1 == AUTO_NUM_STAGES ? " and "
                                                   : ", ") +
                       std::to_string(i);
        }
        std::printf(
            "Only %d of the %d currents typed (%s %s missing): nothing is changed; type "
            "all %d on one line",
            typed, AUTO_NUM_STAGES, typed + 1 == AUTO_NUM_STAGES ? "current" : "currents",
            (missing + (typed + 1 == AUTO_NUM_STAGES ? " is" : " are")).c_str(), AUTO_NUM_STAGES);
    }
    for (int i = 0; i < typed; i++) {
        const bool valid = numbers[i] && std::isfinite(values[i]) && values[i] >= 0.0 &&
                           values[i] <= AUTO_STAGE_CURRENT_HIGH;
        if (valid && typed == AUTO_NUM_STAGES) {
            ac->currents[i] = values[i];
        } else if (!valid) {
            REPORT("err: current=%0.4f is out of range\n", values[i]);
        }
    }
    flushStdin();
    std::printf("\nNew currents are: ");
    printCurrents(ac);
    std::printf("\n");
}

// Takes one token of the selection entry: a hexadecimal address selects that battery.
void selectToken(AutoCharger_t *ac, std::string_view token) {
    // Read wide and narrowed with its sign: 100000005 must not select 05h, nor FFFFFFFF00000005.
    unsigned addr = 0;
    if (!readHexEntry(token, &addr)) {
        return;
    }
    if (addr > static_cast<unsigned>(BATT_SLOTS - 1)) {
        REPORT("err: batt=%02Xh is out of range\n", addr);
        return;
    }
    ac->batts[addr] = 1;
    ac->num_batts_to_charge++;
    TRACE(TRACE_SELECT, "got %02Xh num=%d\n", addr, ac->num_batts_to_charge);
}

void setSelection(AutoCharger_t *ac) {
    discardTypedAhead();
    std::printf("Batts to charge are set to: ");
    printSelection(ac);
    std::printf("\nEnter new batts to charge in hex separated by spaces: \n");
    for (char &flag : ac->batts) {
        flag = 0;
    }
    std::fflush(stdout);
    ac->num_batts_to_charge = 0;
    flushStdin();

    // One read of the descriptor itself: in line mode, the next line typed.
    char buf[kSelectionRead + 1];
    ssize_t got = read(0, buf, kSelectionRead);
    size_t len = got > 0 ? static_cast<size_t>(got) : 0;
    buf[len] = '\0';
    TRACE(TRACE_SELECT, "str='%s'\n", buf);

    // Every single delimiter ends a token; the empty tokens between adjacent ones select
    // nothing.
    std::string_view entry(buf, len);
    size_t start = 0;
    while (start <= entry.size()) {
        size_t end = entry.find_first_of(" \n\r", start);
        if (end == std::string_view::npos) {
            end = entry.size();
        }
        if (end > start) {
            selectToken(ac, entry.substr(start, end - start));
        }
        start = end + 1;
    }

    flushStdin();
    std::printf("New batts to charge are: ");
    printSelection(ac);
    std::printf("\n");
}

void turnAllOff(Station_t *st) {
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        SmartBattery_t *slot = &st->sm_batts[addr];
        if (!slot->batt_alive) {
            continue;
        }
        std::printf("Turning battery %02Xh=#%d off\n", slot->address, slot->address);
        if (slot->port > 0) {
            if (battSetState(slot->port, slot->address, BATT_STATE_OFF) == 0) {
                slot->summary.state = BATT_STATE_OFF;
            }
        } else {
            REPORT("err: batt %02Xh has no port, not turned off\n", addr);
        }
        autoHoldOff(st, addr);
        printBattInfo(slot);
    }
    st->autocharger->state = CHARGER_IDLE;
    autoGiveOutcome(st);
}

void setHotel(Station_t *st) {
    prompt("nominal Voltage=%0.1f\tEnter new Voltage: ", st->nominal_voltage);
    double v;
    if (readSetting(&v, 0.0, AUTO_HOTEL_VOLTS_HIGH, true)) {
        st->nominal_voltage = v;
    } else {
        REPORT("err: voltage=%0.1f is not within range.\n", v);
    }
    std::printf("nominal Current=%0.1f\tEnter new Current: ", st->nominal_current);
    if (readSetting(&v, 0.0, AUTO_HOTEL_CURRENT_HIGH, false)) {
        st->nominal_current = v;
    } else {
        REPORT("err: current=%0.1f is not within range.\n", v);
    }
    // The operator's command: the driver reports a set point refused or not sent.
    (void)scpiSetVolts(st->xfr_port, st->nominal_voltage);
    (void)scpiSetCurrent(st->xfr_port, st->nominal_current + kHotelHeadroom);
    (void)scpiEnableOutput(st->xfr_port);
    // The supply no longer holds the limit the procedure sent: a running charge sends its own
    // again at the next alarm.
    st->autocharger->limit_sent = -1;
    st->autocharger->volts_sent = -1;
}

void requestState(AutoCharger_t *ac, AutoChargeState_t state, const char *line) {
    ac->state = state;
    std::printf("%s\n", line);
}

}  // namespace

void printAutomatedChargingMenu() {
    std::printf("\nAutomated Charging Menu\n\n");
    std::printf("1.  Set Vtrip for charging\n");
    std::printf("2.  Set 3 Currents\n");
    std::printf("3.  Set Batts to Charge or Balance\n");
    std::printf("4.  Charge\n");
    std::printf("5.  Stop Charge\n");
    std::printf("6.  Set Vmin for Balancing/Discharging\n");
    std::printf("7.  Balance Packs\n");
    std::printf("8.  Stop Balance/Discharge - Set Idle State\n");
    std::printf("9.  Discharge Pack (enable all batts)\n");
    std::printf("0.  Set Hotel Voltage/Current\n");
    std::printf("D.  Enable (Discharge) all batts and disable watchdogs\n");
    std::printf("I.  Print Charging Info\n");
    std::printf("T.  Top Menu\n");
    std::printf("?.  This Menu\n");
}

bool autoMenuKey(Station_t *st, char key) {
    AutoCharger_t *ac = st->autocharger;
    switch (key) {
        case '1':
            setVtrip(ac);
            break;
        case '2':
            setCurrents(ac);
            break;
        case '3':
            setSelection(ac);
            break;
        case '4':
            requestState(ac, CHARGER_START, "\nPreparing to Charge packs");
            break;
        case '5':
            requestState(ac, CHARGER_STOP, "\nPreparing to Stop Charging packs");
            break;
        case '6':
            setVmin(ac);
            break;
        case '7':
            requestState(ac, CHARGER_BALANCE_START, "\nPreparing to Balance packs");
            break;
        case '8':
            turnAllOff(st);
            break;
        case '9':
            requestState(ac, CHARGER_DISCHARGE_START, "\nPreparing to Discharge packs");
            break;
        case '0':
            setHotel(st);
            break;
        case 'D':
        case 'd':
            std::printf("Enabling all batts and disabling all watchdogs.\n");
            for (int addr = 0; addr < BATT_SLOTS; addr++) {
                if (st->sm_batts[addr].batt_alive) {
                    autoReleasePack(st, addr);
                }
            }
            enableAllBatts(st->sm_batts);
            break;
        case 'I':
        case 'i':
            printAutoChargerInfo(ac);
            break;
        default:
            return false;
    }
    return true;
}
