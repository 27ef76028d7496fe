// chargesim: the station's equipment (power supply and smart battery packs) as a model that
// answers the bytes it receives. No I/O, no sleeping, no clock reading: the caller passes the
// time with every call, so the same inputs at the same times always give the same outputs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The supply's dialects: the station's own (carriage returns, "ISET" before the current limit),
// the standard SCPI forms (line feeds, bare numbers, *IDN?), and an addressed line whose every
// command is answered OK (carriage returns, "ADR n" first).
enum SimDialect_t { SIM_DIALECT_XFR, SIM_DIALECT_SCPI, SIM_DIALECT_ACK };
// The dialect named "xfr", "scpi" or "ack"; false for another name.
bool simDialectFind(std::string_view name, SimDialect_t *dialect);
const char *simDialectName(SimDialect_t dialect);

struct SimOptions {
    std::vector<int> addresses{1, 2, 3};  // pack bus addresses, 1..255
    double reply_delay_ms = 50;           // delay before a pack or the charger answers
    double time_scale = 1.0;              // physics runs this many times faster than the clock
    double watchdog_s = 120;              // a pack's watchdog, in clock seconds (not scaled)
    double hotel_load_a = 1.0;            // station's own load drawn from the charger output
    double initial_soc = 0.45;            // state of charge of every pack at start, 0..1
    double capacity_ah = 12.0;            // capacity of each cell (and so of each pack)
    double discharge_load_a = 5.0;        // load a pack feeds while in the discharge state
    double ambient_c = 20.0;              // temperature the packs cool towards
    unsigned seed = 1;                    // cell spread and garbage bytes
    bool charger_on = true;               // the supply powers the station at start: output on
    SimDialect_t supply_model = SIM_DIALECT_XFR;  // the texts the supply speaks
    int supply_address = 6;                       // the ack supply's address on its line
};

struct Sim;  // opaque

Sim *simCreate(const SimOptions &opt);
void simDestroy(Sim *sim);

// Bytes that arrived on a link at clock time now_s (seconds, any origin, non-decreasing).
void simChargerReceive(Sim *sim, double now_s, std::string_view bytes);
void simBatteryReceive(Sim *sim, double now_s, std::string_view bytes);

// Bytes the device sends by now_s (replies whose delay has elapsed); advances physics to now_s.
std::string simChargerTransmit(Sim *sim, double now_s);
std::string simBatteryTransmit(Sim *sim, double now_s);

// Earliest clock time at which something will be ready to transmit (a reply or a streamed
// line), or a very large number when nothing is pending. Lets a host sleep exactly that long.
double simNextDue(const Sim *sim);

// The client of a link went away: forget its half-received frame and its unsent replies.
void simChargerDisconnect(Sim *sim);
void simBatteryDisconnect(Sim *sim);

// Inspection for tests and the CSV trace.
struct SimPackView {
    int address;
    char state;  // 'f','d','c','b'
    char error;  // '-' or a letter
    double pack_v, pack_i /* negative while charging */, min_cell, max_cell, max_temp, energy_wh;
    bool watchdog_on;
    bool master;
    double soc;       // mean state of charge of the cells, 0..1
    double cells[8];  // cell voltages
    double temps[5];  // temperature sensors; the fifth is the oil
    int water_leak;   // 0 or 1
};
std::vector<SimPackView> simPacks(const Sim *sim);

struct SimChargerView {
    bool remote;
    double vset, iset, ovp;
    bool output_on;
    double vout, iout;
    int cond;  // operation condition register, see SIM_COND_*
};
SimChargerView simCharger(const Sim *sim);

// Bits of the operation condition register.
enum {
    SIM_COND_CV = 1,   // output on, regulating voltage
    SIM_COND_CC = 2,   // output on, limiting current
    SIM_COND_OVP = 8,  // over-voltage protection tripped the output off (latched)
};

// Fault injection: the same command text accepted on stdin; returns 0, or -1 with a message for
// a bad command. `help` text lists the commands.
int simInject(Sim *sim, std::string_view command, std::string *message);
extern const char *const SIM_INJECT_HELP;

enum SimLink_t { SIM_LINK_CHARGER, SIM_LINK_BATTERY };

// Faults of a link's transport, which only the host can carry out. Each is requested by an
// injection command and taken by the host once.
enum SimLinkFaultKind_t {
    SIM_LINK_NONE,
    SIM_LINK_DROP,     // close the TCP connection (FIN)
    SIM_LINK_RESET,    // reset the TCP connection (RST)
    SIM_LINK_RESTART,  // the link goes away for `seconds`, then listens again at the same place
};
struct SimLinkFault {
    SimLinkFaultKind_t kind;
    double seconds;  // SIM_LINK_RESTART: how long the link stays away
};
SimLinkFault simTakeLinkFault(Sim *sim, SimLink_t link);
// True once per "drop" request (other requests are left for simTakeLinkFault).
bool simTakeDrop(Sim *sim, SimLink_t link);

// Frames received (complete lines) and replies sent, oldest first, since the last call.
enum SimDir_t { SIM_RX, SIM_TX };
struct SimFrame {
    double time_s;  // clock time; the host may replace it with wall-clock time before logging
    SimLink_t link;
    std::string text;  // as received or sent, terminator included
    SimDir_t dir = SIM_RX;
};
std::vector<SimFrame> simTakeFrames(Sim *sim);
// One log line for a frame: "<time> <link> <rx|tx> <text>\n", time with 3 decimals, the text with
// \r, \n, \\ and other control or non-ASCII bytes (\xHH) escaped.
std::string simFrameLogLine(const SimFrame &frame);

// CSV trace of the physical state: a header naming the columns, and one row per call. The
// row's first column is `time_col` as given (the host passes wall-clock epoch seconds).
std::string simTraceHeader(const Sim *sim);
std::string simTraceRow(const Sim *sim, double time_col);
