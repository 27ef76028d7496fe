// The battery menu: single commands to one pack or to every live pack, status display, and the
// manual entry of the batteries on line.
#include <cstdio>

#include "console.h"
#include "error.h"
#include "station.h"
#include "util.h"

namespace {

// Energy counter entries at or above this are refused.
constexpr double ENERGY_LIMIT_WHR = 4000.0;

// Size of the text a pack reports as its version.
constexpr int VERSION_LEN = 80;

// What a set command's result says of the pack's acknowledgement: confirmed only as exactly its
// "yes" (docs/design.md, "Results").
const char *acknowledged(bool yes) {
    return yes ? "acknowledged" : "not acknowledged";
}

// The roster follows a pack whose address change it acknowledged; what it cannot know (every
// pack told at once, no acknowledgement, an address already taken) is left to the manual entry.
void followAddress(Station_t *st, unsigned old_add, unsigned new_add, bool yes) {
    if (old_add == 0) {
        std::printf(
            "Every pack was told to answer at %02Xh: the roster cannot know them; enter "
            "them with B\n",
            new_add);
        return;
    }
    if (!yes) {
        std::printf(
            "The roster keeps %02Xh; if the pack moved all the same, enter the packs with "
            "B\n",
            old_add);
        return;
    }
    if (old_add == new_add || old_add > 255 || new_add < 1 || new_add > 255) {
        return;
    }
    SmartBattery_t *from = &st->sm_batts[old_add];
    SmartBattery_t *to = &st->sm_batts[new_add];
    const bool taken = to->batt_alive != 0;
    autoReleasePack(st, static_cast<int>(old_add));
    *to = *from;
    to->address = static_cast<int>(new_add);
    to->batt_alive = 1;
    to->port = st->batt_port;
    *from = SmartBattery_t{};
    st->autocharger->batts[new_add] =
        st->autocharger->batts[old_add] || st->autocharger->batts[new_add];
    st->autocharger->batts[old_add] = 0;
    if (taken) {
        std::printf(
            "%02Xh was on line already: two packs may answer there now; enter the packs "
            "with B\n",
            new_add);
    }
    std::printf("The roster follows it: ");
    printBattsOnLine(st->sm_batts);
    readingsRoster(st->sm_batts);
}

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
    // The link checks both against the bus range (-2, nothing sent, reported).
    const int result =
        battSetAddress(st->batt_port, static_cast<int>(old_add), static_cast<int>(new_add));
    if (result == -2) {
        return;
    }
    std::printf("Battery %02Xh: new address %02Xh sent, %s\n", old_add, new_add,
                acknowledged(result == 0));
    followAddress(st, old_add, new_add, result == 0);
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
    // The link reports a refusal or a failed send; the menu goes on whatever it returned.
    const BattState_t to = static_cast<BattState_t>(state - 1);
    const int result = battSetState(st->batt_port, batt, to);
    std::printf("Battery %02Xh: state %s sent, %s\n", batt, battStateName(to),
                acknowledged(result == 0));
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
    const int result = battSetEnergy(st->batt_port, batt, energy);
    std::printf("Battery %02Xh: energy level %0.2f sent, %s\n", batt, energy,
                acknowledged(result == 1));
}

// One on/off setting of a pack: its prompt, its name in the reports, the command that sends it,
// and whether it takes the pack out of the automated procedure's hands.
struct OnOffSetting_t {
    const char *prompt;
    const char *name;
    int (*send)(int batt_port, int batt_num, int mode);
    bool releases;
};

static_assert(BATT_MODE_MASTER == 1 && BATT_MODE_SLAVE == 0);
static_assert(BATT_WD_DISABLE == 0 && BATT_WD_ENABLE == 1);
constexpr OnOffSetting_t kStreaming{"Enter Streaming Level (1-on, 0-off): ", "stream mode",
                                    battSetStreaming, false};
constexpr OnOffSetting_t kMaster{"Enter Master mode (1-master, 0-slave): ", "mode", battSetMaster,
                                 false};
constexpr OnOffSetting_t kWatchdog{"Enter watchdog state (0-disable, 1-enable): ", "WDmode",
                                   battSetWatchdog, true};

// Asks which pack and 0 or 1, and sends the setting; nothing is sent for an entry that is not a
// number or not 0 or 1.
void setOnOff(Station_t *st, const OnOffSetting_t &setting) {
    int batt = getBattNum(st->sm_batts);
    if (batt < 0) {
        return;
    }
    prompt("%s", setting.prompt);
    int value = 0;
    if (!entryInt(&value)) {
        REPORT("err: Batt %s is not a number\n", setting.name);
        return;
    }
    if (value != 0 && value != 1) {
        REPORT("err: Batt %s=%d is out of range\n", setting.name, value);
        return;
    }
    if (setting.releases) {
        autoReleasePack(st, batt);
    }
    const int result = setting.send(st->batt_port, batt, value);  // failures told by the link
    std::printf("Battery %02Xh: %s %d sent, %s\n", batt, setting.name, value,
                acknowledged(result == 1));
}

void crashBattery(Station_t *st) {
    int batt = getBattNum(st->sm_batts);
    if (batt < 0) {
        return;
    }
    autoReleasePack(st, batt);
    const int result = battCrash(st->batt_port, batt);
    std::printf("Battery %02Xh: crash sent, %s\n", batt,
                result == 0 ? "confirmed" : "not confirmed");
}

void allOff(Station_t *st) {
    for (int i = 0; i < BATT_SLOTS; i++) {
        const SmartBattery_t &slot = st->sm_batts[i];
        if (slot.batt_alive) {
            autoReleasePack(st, slot.address);
            // Its line follows whatever the command returned, as for every pack.
            (void)battSetState(st->batt_port, slot.address, BATT_STATE_OFF);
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
            if (ver[0] != '\0') {
                readingsPackVersion(i, printableText(ver).c_str());
            }
        }
    }
}

// Replaces the roster with the batteries the operator lists; sends nothing.
void enterBattsOnline(Station_t *st) {
    std::printf("I think you have these batts online:\n  ");
    printBattsOnLine(st->sm_batts);
    initAutoCharger(st->autocharger, st->sm_batts);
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
            st->autocharger->batts[add] = 1;
        } else {
            std::printf("error: %02x was invalid. skipping...\n", add);
        }
        if (n > 0) {
            n--;  // a negative count reads until the end marker, never wrapping past INT_MIN
        }
    }
    std::printf("\n\nNow I think you have these batts online:\n  ");
    printBattsOnLine(st->sm_batts);
    readingsRoster(st->sm_batts);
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
            setOnOff(st, kStreaming);
            break;
        case '5':
            setOnOff(st, kMaster);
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
            setOnOff(st, kWatchdog);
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
