// The battery roster as the operator sees it: the list of live batteries, choosing one,
// refreshing a slot from its pack, and the full status display.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "clock.h"
#include "error.h"
#include "readings.h"
#include "station.h"
#include "util.h"

namespace {

// Wall-clock seconds as the local time of day, "HH:MM:SS".
std::string clockText(long seconds) {
    return localTimeText(seconds, "%H:%M:%S");
}

}  // namespace

void getBattNumsStr(char *str, size_t size, const SmartBattery_t *sm_batts) {
    if (size == 0) {
        return;
    }
    // Whole entries only, as many as fit with the terminating NUL.
    constexpr size_t kEntryLen = 4;  // "%02Xh "
    size_t len = 0;
    for (int i = 0; i < BATT_SLOTS && len + kEntryLen < size; i++) {
        if (sm_batts[i].batt_alive) {
            std::snprintf(str + len, size - len, "%02Xh ", i);
            len += kEntryLen;
        }
    }
    str[len] = '\0';
}

void printBattsOnLine(SmartBattery_t *sm_batts) {
    char list[BATT_LIST_LEN] = {};
    getBattNumsStr(list, sizeof list, sm_batts);
    std::printf("Batts Online: %s\n", list);
}

int getBattNum(SmartBattery_t *sm_batts) {
    char list[BATT_LIST_LEN] = {};
    getBattNumsStr(list, sizeof list, sm_batts);
    prompt("Enter batt number in hex [%s]: ", list);
    unsigned num = 0;
    if (!entryHex(&num)) {
        REPORT("err: Batt number is not a hex number\n");
        return -1;
    }
    // A number beyond the roster names no slot, so it is never used as an index.
    if (num >= static_cast<unsigned>(BATT_SLOTS) || !sm_batts[num].batt_alive) {
        REPORT("err: Batt %02X is not alive\n", num);
        return -1;
    }
    return static_cast<int>(num);
}

namespace {

// A query's result, with a second answer to its frame noted as a bus fault of the slot.
int noted(SmartBattery_t *slot, int result) {
    slot->bus_fault = slot->bus_fault || result == BATT_QUERY_DOUBLED ? 1 : 0;
    return result;
}

}  // namespace

bool refreshBattCells(int batt_port, int batt, SmartBattery_t *slot) {
    slot->address = batt;
    return noted(slot, battQueryCellVolts(batt_port, batt, &slot->volts)) ==
           static_cast<int>(std::size(slot->volts.cell_volts));
}

bool refreshBattSummary(int batt_port, int batt, SmartBattery_t *slot) {
    slot->address = batt;
    return noted(slot, battQuerySummary(batt_port, batt, &slot->summary)) == 0;
}

bool refreshBattTemps(int batt_port, int batt, SmartBattery_t *slot) {
    slot->address = batt;
    return noted(slot, battQueryTemps(batt_port, batt, &slot->temps)) ==
           static_cast<int>(std::size(slot->temps.pack_temps));
}

void refreshBattDone(SmartBattery_t *slot, BattReadings_t read, bool rest_read) {
    // A reading that did not arrive whole leaves the last values in place for the display, but
    // they are not this refresh's: nothing may decide on them.
    if (rest_read) {
        slot->rest_failed = !(read.cells && read.temps);
        if (!slot->rest_failed) {
            slot->rest_read_at = clockNow();
        }
    }
    slot->rest_fresh = rest_read && !slot->rest_failed;
    slot->fresh = read.summary && !slot->rest_failed;
    if (slot->fresh) {
        slot->read_at = clockNow();
    }
    readingsBattery(*slot, read);
}

int updateBattInfo(int batt_port, int batt, SmartBattery_t *sm_batt) {
    sm_batt->bus_fault = 0;
    BattReadings_t read{};
    read.cells = refreshBattCells(batt_port, batt, sm_batt);
    read.summary = refreshBattSummary(batt_port, batt, sm_batt);
    read.temps = refreshBattTemps(batt_port, batt, sm_batt);
    refreshBattDone(sm_batt, read, true);
    return sm_batt->fresh ? 0 : -1;
}

void printBattInfo(SmartBattery_t *sm_batt) {
    const BattSummary_t &sum = sm_batt->summary;
    std::printf("\nBattery info for %02Xh = #%d\n", sm_batt->address, sm_batt->address);
    // Readings that were not read in the last refresh are never shown as if they were: a pack
    // never read shows none, one read before shows its last readings with their time.
    if (!sm_batt->fresh) {
        if (sm_batt->read_at == 0) {
            std::printf("(not read)\n");
            return;
        }
        std::printf("(not read in the last refresh; last read at %s)\n",
                    clockText(sm_batt->read_at).c_str());
    }
    std::printf("state=%s, error=%s, mode=%s\n", battStateName(sum.state), battErrorName(sum.error),
                battModeName(sum.mode));
    std::printf("%0.2fV %0.2fA MaxTemp=%0.2f MinVolt=%0.2f MaxVolt=%0.2f\n", sum.pack_V, sum.pack_I,
                sum.max_temp, sum.min_volt, sum.max_volt);
    std::printf("water leak=%d C=%0.2fWHr time=%02d:%02d:%02d\n", sum.water_leak, sum.capacity,
                sum.time / 3600, (sum.time % 3600) / 60, sum.time % 60);
    if (sm_batt->fresh && !sm_batt->rest_fresh) {
        // Read in turn: the summary is this refresh's, the cells and temperatures an earlier one's.
        if (sm_batt->rest_read_at == 0) {
            std::printf("(cells and temperatures not read yet)\n");
        } else {
            std::printf("(cells and temperatures not read in the last refresh; last read at %s)\n",
                        clockText(sm_batt->rest_read_at).c_str());
        }
    }
    std::printf("Volts: ");
    for (double v : sm_batt->volts.cell_volts) {
        std::printf("%0.2f ", v);
    }
    std::printf("\n");
    std::printf("Temps: ");
    for (double t : sm_batt->temps.pack_temps) {
        std::printf("%0.2f ", t);
    }
    std::printf("<-- oil\n");
}

void printAllBattInfo(SmartBattery_t *sm_batt) {
    for (int i = 0; i < BATT_SLOTS; i++) {
        if (sm_batt[i].batt_alive) {
            printBattInfo(&sm_batt[i]);
        }
    }
}

void enableAllBatts(SmartBattery_t *sm_batts) {
    for (int i = 0; i < BATT_SLOTS; i++) {
        SmartBattery_t &slot = sm_batts[i];
        if (!slot.batt_alive) {
            continue;
        }
        // The operator's command: each reports its own failure, and the next battery follows.
        std::printf("Enabling (Discharging) batt %02x (#%03d)\n", slot.address, slot.address);
        (void)battSetState(slot.port, slot.address, BATT_STATE_DISCHARGE);
        std::printf("Disabling watchdog for batt %02x (#%03d)\n", slot.address, slot.address);
        (void)battSetWatchdog(slot.port, slot.address, BATT_WD_DISABLE);
    }
}
