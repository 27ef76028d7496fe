// The battery menu: single commands to one pack or to every live pack, status display, and the
// manual entry of the batteries on line.
#include <cstdio>

#include "console.h"
#include "station.h"
#include "error.h"
#include "util.h"

namespace {

// Energy counter entries at or above this are refused.
constexpr double ENERGY_LIMIT_WHR = 4000.0;

// Size of the text a pack reports as its version.
constexpr int VERSION_LEN = 80;

void setAddress(Station_t *st) {
    printBattsOnLine(st->sm_batts);
    // Nothing is sent unless both addresses were read: a default here would readdress the bus.
    unsigned old_add = 0;
    prompt("Enter old address in hex(0-all): ");
    if (!entryHex(&old_add)) {
        REPORT("err: Batt address is not a hex number\n");
        return;
    }
    std::printf("Old address = %02Xh\n", old_add);
    unsigned new_add = 0;
    prompt("Enter new address in hex: ");
    if (!entryHex(&new_add)) {
        REPORT("err: Batt address is not a hex number\n");
        return;
    }
    std::printf("New address = %02Xh\n", new_add);
    // The link checks both against the bus range; the roster is left as it is.
    battSetAddress(st->batt_port, static_cast<int>(old_add), static_cast<int>(new_add));
}

void setState(Station_t *st) {
    int batt = getBattNum(st->sm_batts);
    if (batt < 0) {
        return;
    }
    int state = 0;
    prompt("Enter State\t1)Off, 2)Discharge, 3)Charge, 4)Balance: ");
    entryInt(&state);
    if (state < 1 || state > 4) {
        REPORT("err: Batt state %d is not known\n", state);
        return;
    }
    autoReleasePack(st, batt);
    battSetState(st->batt_port, batt, static_cast<BattState_t>(state - 1));
}

void setEnergy(Station_t *st) {
    int batt = getBattNum(st->sm_batts);
    if (batt < 0) {
        return;
    }
    double energy = 0.0;
    prompt("Enter Energy Level (%0.2fC): ", st->sm_batts[batt].summary.capacity);
    if (!entryDouble(&energy)) {
        REPORT("err: Batt energy is not a number\n");
        return;
    }
    // Written so that "nan" fails the test as well: no NaN or infinity reaches a pack.
    const double sent = asSentWith2Decimals(energy);
    if (!(energy >= 0.0 && energy < ENERGY_LIMIT_WHR && sent < ENERGY_LIMIT_WHR)) {
        REPORT("err: Batt energy=%0.2f is out of range\n", energy);
        return;
    }
    energy += 0.0;  // an entry of -0 is sent as 0.00, not -0.00
    battSetEnergy(st->batt_port, batt, energy);
}

// Reads a 0/1 choice after its prompt; false (reported with the entry's name) when the entry is
// not a number.
bool entryOnOff(const char *name, int *value) {
    *value = 0;
    if (!entryInt(value)) {
        REPORT("err: Batt %s is not a number\n", name);
        return false;
    }
    return true;
}

void setStreaming(Station_t *st) {
    int batt = getBattNum(st->sm_batts);
    if (batt < 0) {
        return;
    }
    prompt("Enter Streaming Level (1-on, 0-off): ");
    int stream = 0;
    if (!entryOnOff("stream mode", &stream)) {
        return;
    }
    if (stream != 0 && stream != 1) {
        REPORT("err: Batt stream mode=%d is out of range\n", stream);
        return;
    }
    battSetStreaming(st->batt_port, batt, stream);
}

void setMaster(Station_t *st) {
    int batt = getBattNum(st->sm_batts);
    if (batt < 0) {
        return;
    }
    prompt("Enter Master mode (%d-master, %d-slave): ", BATT_MODE_MASTER, BATT_MODE_SLAVE);
    int mode = 0;
    if (!entryOnOff("mode", &mode)) {
        return;
    }
    if (mode != 0 && mode != 1) {
        REPORT("err: Batt mode=%d is out of range\n", mode);
        return;
    }
    battSetMaster(st->batt_port, batt, mode);
}

void setWatchdog(Station_t *st) {
    int batt = getBattNum(st->sm_batts);
    if (batt < 0) {
        return;
    }
    prompt("Enter watchdog state (%d-disable, %d-enable): ", BATT_WD_DISABLE, BATT_WD_ENABLE);
    int mode = 0;
    if (!entryOnOff("WDmode", &mode)) {
        return;
    }
    if (mode != 0 && mode != 1) {
        REPORT("err: Batt WDmode=%d is out of range\n", mode);
        return;
    }
    autoReleasePack(st, batt);
    battSetWatchdog(st->batt_port, batt, mode);
}

void crashBattery(Station_t *st) {
    int batt = getBattNum(st->sm_batts);
    if (batt < 0) {
        return;
    }
    autoReleasePack(st, batt);
    battCrash(st->batt_port, batt);
}

void allOff(Station_t *st) {
    for (int i = 0; i < BATT_SLOTS; i++) {
        const SmartBattery_t &slot = st->sm_batts[i];
        if (slot.batt_alive) {
            autoReleasePack(st, slot.address);
            battSetState(st->batt_port, slot.address, BATT_STATE_OFF);
            std::printf("Battery %02Xh = #%d is off\n", slot.address, slot.address);
        }
    }
}

void getVersions(Station_t *st) {
    for (int i = 0; i < BATT_SLOTS; i++) {
        const SmartBattery_t &slot = st->sm_batts[i];
        if (slot.batt_alive) {
            char ver[VERSION_LEN] = {};
            battGetVersion(st->batt_port, i, ver, VERSION_LEN);
            std::printf("Battery %02Xh = #%d reports: %s\n", slot.address, slot.address,
                        printableText(ver).c_str());
        }
    }
}

// Replaces the roster with the batteries the operator lists; sends nothing.
void enterBattsOnline(Station_t *st) {
    std::printf("I think you have these batts online:\n  ");
    printBattsOnLine(st->sm_batts);
    initAutoCharger(&st->autocharger, st->sm_batts);
    for (SmartBattery_t &slot : st->sm_batts) {
        slot.batt_alive = 0;
        slot.port = 0;
        slot.address = 0;
    }
    prompt("How many batts do you have? ");
    int n = 0;
    if (!entryInt(&n)) {
        n = 0;  // an unreadable count enters no battery
    }
    std::printf(
        "Enter %d batts that you have online in hex, separated by spaces and end with x.\n  ", n);
    bool first = true;
    while (n != 0) {
        unsigned add = 0;
        // The first number drops what the count's line left; the rest share one line.
        if (!entryHex(&add, first)) {
            break;
        }
        first = false;
        if (add >= 1 && add <= 255) {
            std::printf("Batt %02x is online.\n", add);
            SmartBattery_t &slot = st->sm_batts[add];
            slot.batt_alive = 1;
            slot.address = static_cast<int>(add);
            slot.port = st->batt_port;
            st->autocharger.batts[add] = 1;
        } else {
            std::printf("error: %02x was invalid. skipping...\n", add);
        }
        if (n > 0) {
            n--;  // a negative count reads until the end marker, never wrapping past INT_MIN
        }
    }
    std::printf("\n\nNow I think you have these batts online:\n  ");
    printBattsOnLine(st->sm_batts);
}

void printAllFresh(Station_t *st) {
    for (int i = 0; i < BATT_SLOTS; i++) {
        SmartBattery_t &slot = st->sm_batts[i];
        if (slot.batt_alive) {
            updateBattInfo(st->batt_port, i, &slot);
            printBattInfo(&slot);
        }
    }
}

}  // namespace

void printBattMenu() {
    std::printf("\nBattery Menu\n\n");
    std::printf("1.  Set Address\n");
    std::printf("2.  Set State\n");
    std::printf("3.  Set Energy Level\n");
    std::printf("4.  Set Streaming Mode\n");
    std::printf("5.  Set Master Mode\n");
    std::printf("6.  Crash Battery uController\n");
    std::printf("7.  Set all batteries to Off State\n");
    std::printf("8.  Get battery version\n");
    std::printf("9.  Enable all batts and disable watchdogs\n");
    std::printf("0.  Set watchdog state\n");
    std::printf("B.  Manually enter batts-online\n");
    std::printf("I.  Print All Batt Info\n");
    std::printf("T.  Top Menu\n");
    std::printf("?.  This Menu\n");
}

bool battMenuKey(Station_t *st, char key) {
    switch (key) {
        case '1':
            setAddress(st);
            break;
        case '2':
            setState(st);
            break;
        case '3':
            setEnergy(st);
            break;
        case '4':
            setStreaming(st);
            break;
        case '5':
            setMaster(st);
            break;
        case '6':
            crashBattery(st);
            break;
        case '7':
            allOff(st);
            break;
        case '8':
            getVersions(st);
            break;
        case '9':
            std::printf("Enabling all batts and disabling all watchdogs.\n");
            enableAllBatts(st->sm_batts);
            break;
        case '0':
            setWatchdog(st);
            break;
        case 'B':
        case 'b':
            enterBattsOnline(st);
            break;
        case 'I':
        case 'i':
            printAllFresh(st);
            break;
        default:
            return false;
    }
    return true;
}
