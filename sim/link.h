// Transports of the simulated equipment: a TCP listener serving one client at a time (the
// terminal server) or a pseudo-terminal (the serial line). Only this file and main.cpp touch
// descriptors.
#pragma once

#include <string>

#include "options.h"

struct SimLinkIo_t {
    std::string name;  // "charger" or "battery"
    bool tcp = true;
    int listen_fd = -1;      // tcp: listening socket
    int client_fd = -1;      // tcp: the one connected client, -1 when none
    int master_fd = -1;      // pty: master side, where the simulator reads and writes
    int slave_hold_fd = -1;  // pty: kept open so the master never sees a hang-up
    std::string slave_path;  // pty: /dev/pts/N
    std::string link_path;   // pty: symlink to slave_path made for the user
    int bound_port = 0;      // tcp: the port actually bound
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
void linkClose(SimLinkIo_t *link);
