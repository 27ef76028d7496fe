// Smart battery link: the records of the battery roster and the battery protocol
// (frames, transactions, commands, discovery and telemetry).
#pragma once

#include <cstddef>
#include <iterator>

// The enumerations are filled from the packs' replies, so each has a fixed underlying type and
// every out-of-table value is well defined; each has one table of names (and of the letters the
// protocol uses) next to it, whose size is checked against the enumeration.

enum BattState_t : int {
    BATT_STATE_OFF = 0,
    BATT_STATE_DISCHARGE = 1,
    BATT_STATE_CHARGE = 2,
    BATT_STATE_BALANCE = 3,
    BATT_STATE_UNKNOWN = 4,  // reported letter not recognised; never sent to a pack
};
inline constexpr const char *BATT_STATE_NAMES[] = {"Off", "Discharge", "Charge", "Balance",
                                                   "Unknown"};
inline constexpr char BATT_STATE_LETTERS[] = "fdcb";  // the sendable states, in order
static_assert(std::size(BATT_STATE_NAMES) == BATT_STATE_UNKNOWN + 1);
static_assert(sizeof BATT_STATE_LETTERS - 1 == BATT_STATE_UNKNOWN);

enum BattError_t : int {
    BATT_ERROR_CLEAR = 0,
    BATT_ERROR_OVER_VOLTAGE = 1,
    BATT_ERROR_UNDER_VOLTAGE = 2,
    BATT_ERROR_OVER_CURRENT = 3,
    BATT_ERROR_MAX_CELL_OVER_VOLTAGE = 4,
    BATT_ERROR_MIN_CELL_UNDER_VOLTAGE = 5,
    BATT_ERROR_OVER_TEMP = 6,
    BATT_ERROR_WATER_LEAK = 7,
    BATT_ERROR_HW_PROTECT = 8,
    BATT_ERROR_TRANS_HW_PROTECT = 9,
    BATT_ERROR_WD_TIMEOUT = 10,
    BATT_ERROR_UNKNOWN = 11,
};
inline constexpr const char *BATT_ERROR_NAMES[] = {"Clear",
                                                   "Over Voltage",
                                                   "Under Voltage",
                                                   "Over Current",
                                                   "Max cell over voltage",
                                                   "Min cell under voltage",
                                                   "Over Temp",
                                                   "Water Leak",
                                                   "HW Protect",
                                                   "Trans HW Protect",
                                                   "WD Timeout",
                                                   "Unknown"};
inline constexpr char BATT_ERROR_LETTERS[] = "-VvICcTWHhm";  // as reported, in order
static_assert(std::size(BATT_ERROR_NAMES) == BATT_ERROR_UNKNOWN + 1);
static_assert(sizeof BATT_ERROR_LETTERS - 1 == BATT_ERROR_UNKNOWN);

enum BattMode_t : int {
    BATT_MODE_SLAVE = 0,
    BATT_MODE_MASTER = 1,
    BATT_MODE_UNKNOWN = 2,
};
inline constexpr const char *BATT_MODE_NAMES[] = {"Slave", "Master", "Unknown"};
inline constexpr char BATT_MODE_LETTERS[] = "sm";  // as reported, in order
static_assert(std::size(BATT_MODE_NAMES) == BATT_MODE_UNKNOWN + 1);
static_assert(sizeof BATT_MODE_LETTERS - 1 == BATT_MODE_UNKNOWN);

// Display names; "Unknown" for any value outside the tables.
const char *battStateName(int state);
const char *battErrorName(int error);
const char *battModeName(int mode);

// Watchdog modes of battSetWatchdog.
enum { BATT_WD_DISABLE = 0, BATT_WD_ENABLE = 1 };

// Number of roster slots: one per bus address 00h..FFh.
constexpr int BATT_SLOTS = 256;

struct BattSummary_t {
    BattState_t state;
    BattError_t error;
    double pack_V;    // volts
    double pack_I;    // amperes; charge current is negative
    double max_temp;  // as reported
    double min_volt;  // lowest cell, volts
    double max_volt;  // highest cell, volts
    int water_leak;
    double capacity;  // watt-hours
    int time;         // seconds
    BattMode_t mode;
};

struct BattVolts_t {
    double cell_volts[8];
};

struct BattTemps_t {
    double pack_temps[5];  // the fifth is the oil temperature
};

// One roster slot; the slot index is the battery's bus address.
struct SmartBattery_t {
    char batt_alive;  // 1 while a battery answers at this address
    int port;         // battery port descriptor through which it is commanded
    int address;
    BattSummary_t summary;
    BattVolts_t volts;
    BattTemps_t temps;
    char fresh;    // 1 when every reading of the last refresh arrived whole; 0 keeps the records
                   // above only as the last known values, never to decide on
    long read_at;  // wall-clock seconds of the last refresh that was fresh; 0 while never read
    // A refresh that cannot read every pack in full within the alarm reads the summaries every
    // alarm and the cell voltages and temperatures of a few packs in turn: those two may be from
    // an earlier refresh, or not read yet. fresh then needs the summary of this refresh, and
    // the latest reading of the cells and temperatures, if any, whole.
    char rest_fresh;    // 1 when the cells and temperatures were read whole in the last refresh
    char rest_failed;   // 1 when their latest reading, in whichever refresh, did not arrive whole
    long rest_read_at;  // wall-clock seconds of their latest whole reading; 0 while never read
    char bus_fault;  // a query of this refresh had more than one answer (two packs at one address)
};

// How a transaction's reply is waited for, chosen once at start-up (-bus-reply): for the fixed
// 2000 ms (2048 ms for discovery) and then read once, or only until the reply's line end has
// arrived, the same time at most.
enum BattReplyMode_t : int { BATT_REPLY_FIXED = 0, BATT_REPLY_LINE };
void battSetReplyMode(BattReplyMode_t mode);
BattReplyMode_t battReplyMode();
// Monotonic milliseconds when the last frame addressed to the pack went out whole (what feeds its
// watchdog); -1 while none has.
long long battLastFrameMs(int batt_num);

// Commands; results: docs/design.md, "Results". [[nodiscard]] marks those the station decides
// on; the battery menu's own commands (address, energy, streaming, master, version, crash)
// report their own failures, and the menu goes on whatever they return.
int battSetAddress(int batt_port, int batt_num, int address);
[[nodiscard]] int battSetState(int batt_port, int batt_num, BattState_t state);
[[nodiscard]] int battGetEnergy(int batt_port, int batt_num, double *energy);  // 0
int battSetEnergy(int batt_port, int batt_num, double energy);
int battSetStreaming(int batt_port, int batt_num, int mode);
int battSetMaster(int batt_port, int batt_num, int mode);
// The mode digit read, also stored in *mode (-48 when nothing came).
[[nodiscard]] int battGetMaster(int batt_port, int batt_num, int *mode);
[[nodiscard]] int battSetWatchdog(int batt_port, int batt_num, int mode);
int battGetVersion(int batt_port, int batt_num, char *ver, int ver_len);  // 0
// 0 when confirmed; -1 when a whole reply lacks the confirmation; a short receive's own count.
int battCrash(int batt_port, int batt_num);

// Discovery: clears every slot's batt_alive, then marks each listed battery live with its
// address. Returns the number of list entries taken.
[[nodiscard]] int battSync(int batt_port, SmartBattery_t *sm_batts);

// Telemetry queries into one slot's records. Each gives BATT_QUERY_DOUBLED, storing nothing, when
// more than one line answered its frame: two packs at one address, neither of them believed.
constexpr int BATT_QUERY_DOUBLED = -3;
[[nodiscard]] int battQuerySummary(int batt_port, int batt_num,
                                   BattSummary_t *sum);  // 0, or -1 when short
[[nodiscard]] int battQueryCellVolts(int batt_port, int batt_num,
                                     BattVolts_t *cells);  // values stored
[[nodiscard]] int battQueryTemps(int batt_port, int batt_num,
                                 BattTemps_t *temps);  // values stored
