// The chargesim command line, parsed into a record without touching anything else.
#pragma once

#include <string>
#include <vector>

#include "sim.h"

// Where a device listens: a TCP port on a local address, or a pseudo-terminal linked at a path.
struct SimEndpoint_t {
    bool tcp = true;
    std::string host = "127.0.0.1";
    int port = 0;         // 0: any free port
    std::string path;     // pty: where the slave's path is linked
    bool pty_raw = true;  // pty: made raw at start; false leaves the default (cooked) settings
};

struct SimCli_t {
    SimOptions sim;
    SimEndpoint_t charger;
    SimEndpoint_t battery;
    std::string trace_path;  // CSV trace, empty for none
    double trace_period_s = 1.0;
    std::string frames_path;    // log of frames received and replies sent, empty for none
    std::string messages_path;  // log of the messages printed, empty for none
    std::string control_path;   // FIFO of injection commands, empty for none
    std::vector<std::string> faults;
    bool help = false;
};

extern const char *const SIM_USAGE;

// "tcp:PORT", "tcp:HOST:PORT" or "pty:PATH". Returns false for anything else.
bool simParseEndpoint(const std::string &text, SimEndpoint_t *out);

// Fills *out from argv (defaults first). Returns 0, or -1 with a message for the operator.
int simParseArgs(int argc, char **argv, SimCli_t *out, std::string *error);
