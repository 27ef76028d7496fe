// Transports of the simulated equipment: a TCP listener serving one client at a time (the
// terminal server) or a pseudo-terminal (the serial line). Only this file and main.cpp touch
// descriptors.
#pragma once

#include <string>

#include "options.h"

// A terminal server port.
struct SimTcpIo_t {
    int listen_fd = -1;  // listening socket
    int client_fd = -1;  // the one connected client, -1 when none
    int bound_port = 0;  // the port actually bound
};

// A serial line, as a pseudo-terminal.
struct SimPtyIo_t {
    int master_fd = -1;      // master side, where the simulator reads and writes
    int slave_hold_fd = -1;  // kept open so the master never sees a hang-up
    std::string slave_path;  // /dev/pts/N
    std::string link_path;   // symlink to slave_path made for the user
};

struct SimLinkIo_t {
    std::string name;  // "charger" or "battery"
    bool tcp = true;   // which of the two parts is in use
    SimTcpIo_t net;
    SimPtyIo_t pty;
};

// Opens the endpoint. Returns 0, or -1 with a message.
int linkOpen(SimLinkIo_t *link, const SimEndpoint_t &ep, std::string *error);
// The readiness line, such as "charger: tcp 127.0.0.1:40123".
std::string linkDescribe(const SimLinkIo_t &link, const SimEndpoint_t &ep);
// Descriptor to read the device's input from, or -1 (tcp without a client).
int linkDataFd(const SimLinkIo_t &link);
// Accepts a waiting client; one already being served means the newcomer is closed at once.
// Returns true when a new client was taken.
bool linkAccept(SimLinkIo_t *link);
// Reads what arrived. Returns the bytes; *closed is set when a tcp client went away.
std::string linkRead(SimLinkIo_t *link, bool *closed);
// Writes the whole text, or drops it when nobody can take it.
void linkWrite(SimLinkIo_t *link, const std::string &bytes);
// Closes the tcp client (the "drop" fault). Returns false for a pty.
bool linkDrop(SimLinkIo_t *link);
// Resets the tcp client (SO_LINGER 0, then close: the "rst" fault). Returns false for a pty.
bool linkReset(SimLinkIo_t *link);
// Closes every descriptor of the link (and removes a pty's symbolic link). The bound port is
// remembered for linkReopen.
void linkClose(SimLinkIo_t *link);
// Opens the link again where it was: a tcp link on the port it had bound, a pty at the same
// symbolic link path (a new pty behind it). Returns 0, or -1 with a message.
int linkReopen(SimLinkIo_t *link, const SimEndpoint_t &ep, std::string *error);
