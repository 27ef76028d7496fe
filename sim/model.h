// Internal state of the simulator, shared by its source files; not part of the public API.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim.h"

constexpr int SIM_CELLS = 8;
constexpr int SIM_TEMPS = 5;
constexpr double SIM_LATE_S = 4.0;          // well after the host's 2 s wait and its 1 s read
constexpr double SIM_SUPPLY_LATE_S = 1.5;   // a supply reply past the host's 1 s read
constexpr double SIM_BYTE_S = 10.0 / 9600;  // one byte at 9600 baud, 8N1: start, 8 data, stop
constexpr size_t SIM_FLOOD_BYTES = 4096;    // size of an unsolicited flood
constexpr double SIM_REBOOT_S = 3.0;        // a crashed pack is deaf for this long
constexpr double SIM_STREAM_S = 1.0;        // period of streamed summaries
constexpr int SIM_FOREVER = -1;             // fault count: until cleared

// Faults of one reply path; each count is the number of replies still affected
// (SIM_FOREVER until cleared, 0 when off).
struct SimReplyFaults_t {
    int silent = 0;
    int shortened = 0;
    int late = 0;
    int garbage = 0;
    int nul = 0;
    int overlong = 0;
    int slow = 0;           // byte by byte at line speed
    int xoff = 0;           // an XOFF byte inserted
    int ctrl_c = 0;         // a ^C byte inserted
    int wrong_address = 0;  // the reply names another pack (packs only)
    int escape = 0;         // terminal escape sequences in the version text (packs only)
    int ignore_state = 0;   // state commands acknowledged but not obeyed (packs only)
    // Readings a relay rewrites in every reply that carries them (packs only), by name: "cell1"
    // to "cell8", "temp1" to "temp5", "volts" (the pack's voltage), "current" (as reported).
    std::map<std::string, double> rewrite = {};
    int twin = 0;  // each query is answered first by this pack, under this one's address (packs)
};

// Takes one reply off a fault counter; true when the fault applies to this reply.
bool simConsumeFault(int *count);

struct SimPack_t {
    int address = 0;
    char state = 'f';
    char error = '-';
    int water_leak = 0;
    bool watchdog_on = false;
    bool master = false;
    bool streaming = false;
    double last_frame_s = 0;   // clock time of the last frame addressed to this pack
    double deaf_until_s = -1;  // rebooting after a crash
    double next_stream_s = 0;
    double soc[SIM_CELLS] = {};     // state of charge of each cell, 0..1 (a little above 1 is
                                    // overcharge)
    double cap_ah[SIM_CELLS] = {};  // capacity of each cell
    double age = 0;  // share of its capacity a cell loses for each full charge it takes
    double temps[SIM_TEMPS] = {};
    double current = 0;    // amperes into the pack: positive while charging
    double energy_wh = 0;  // the pack's own energy counter
    double uptime_s = 0;   // physics seconds since power-on
    SimReplyFaults_t faults;
};

struct SimSupply_t {
    bool remote = false;
    bool addressed = false;  // ack: its address was the last one selected on the line
    double vset = 0, iset = 0, ovp = 45.0;
    bool output_on = false;
    bool ovp_tripped = false;
    bool cc = false;  // limiting current
    double vout = 0, iout = 0;
    double vout_sensed = -1;  // a broken sense line: the output voltage reads this (negative: none)
    double iout_sensed = -1;  // a broken shunt: the output current reads this (negative: none)
    SimReplyFaults_t faults;  // of its replies
};

// Bytes waiting to be sent: all at due_s, or one at a time byte_gap_s apart from due_s (a reply
// at line speed), in which case due_s is the time of the next byte.
struct SimPending_t {
    double due_s;
    std::string bytes;      // still to send
    double byte_gap_s = 0;  // 0: all at once
    std::string sent = {};  // already sent, for the frame log
};

// The equipment of a link is gone: it neither hears nor answers until `until_s` (clock time;
// infinity until "back"). Frames and replies are lost, the physics goes on.
struct SimGone_t {
    bool on = false;
    double until_s = 0;
};

struct Sim {
    SimOptions opt;
    std::vector<SimPack_t> packs;
    SimSupply_t supply;
    double clock_s = 0;  // clock time the physics has reached
    double phys_s = 0;   // physics time since start
    bool clock_started = false;
    std::string charger_in, battery_in;  // partial frames
    std::deque<SimPending_t> charger_out, battery_out;
    std::vector<SimFrame> frames;
    SimLinkFault link_fault[2] = {};  // requested of the host, per SimLink_t
    SimGone_t gone[2] = {};           // per SimLink_t
    bool in_lost[2] = {};             // per SimLink_t: the partial frame was (partly) not heard
    bool mute = false;                // a broadcast frame: only the master pack answers
    uint64_t rng = 0;
};

// Physics (physics.cpp).
double simCellOcv(double soc);       // from a table sampled at start: the fast path
double simCellOcvExact(double soc);  // the curve itself, which the table follows within 1 mV
double simCellVolts(const SimPack_t &pack, int cell);
void simPackInit(SimPack_t *pack, const SimOptions &opt, uint64_t *rng);
void simSolveSupply(Sim *sim);
void simAdvance(Sim *sim, double now_s);
double simPackVolts(const SimPack_t &pack);
double simRandom(uint64_t *rng);  // uniform in [0, 1)
// The pack in service until the mean state of charge of its cells is `soc`: the same ampere-hours
// out of every cell in series, the pack's energy counter down by their energy.
void simPackUse(SimPack_t *pack, double soc);

// Protocol answers (charger.cpp, battery.cpp).
void simChargerLine(Sim *sim, double now_s, const std::string &line);
char simChargerFrameEnd(const Sim *sim);  // the byte that ends a frame to the supply
void simBatteryLine(Sim *sim, double now_s, const std::string &line);
int simSupplyCondition(const SimSupply_t &s);
std::string simPackSummary(const SimPack_t &pack);
std::string simFormatField(double value, int width, int decimals);
void simStream(Sim *sim, double now_s);
SimPack_t *simFindPack(Sim *sim, int address);

// Reply queues (queue.cpp), used by the protocol files and by the entry points alike, so that
// calls run one way: sim.cpp -> charger.cpp, battery.cpp -> queue.cpp, physics.cpp.
void simQueue(std::deque<SimPending_t> *queue, double due_s, std::string bytes,
              double byte_gap_s = 0);
// Queues one reply through the faults of its path: due after `delay_s`, or `late_s` for a late
// one. Returns false when the reply was swallowed (silent).
bool simSendReply(Sim *sim, std::deque<SimPending_t> *queue, SimReplyFaults_t *faults, double due_s,
                  double late_s, std::string bytes);
// Removes and returns, in order, the bytes due by now_s; each reply whose last byte went is
// added to *done.
std::string simTakeDue(std::deque<SimPending_t> *queue, double now_s,
                       std::vector<std::string> *done);
