// Far ends for the port tests: a pseudo-terminal pair and a loopback TCP listener, plus a
// scope that gives a test an empty port registry of its own.
#pragma once

#include <string>

#include "fixtures.h"
#include "serial.h"

// A pseudo-terminal pair; the program opens `name` (the terminal side) as a serial device,
// the test watches the line settings on `term` and plays the equipment on `master`.
struct PtyPair {
    PtyPair();
    ~PtyPair();
    int master = -1;
    int term = -1;
    std::string name;
};

// A listening loopback socket on a free port; accept() gives the far end of a connection.
struct TcpListener {
    // Not listening: the port stays taken, and every connection to it is refused.
    explicit TcpListener(bool listening = true);
    ~TcpListener();
    int acceptOne();               // the far end, -1 when nobody connected
    std::string portName() const;  // "tcp:127.0.0.1:<port>"
    int fd = -1;
    int port = 0;
};

// Swaps the process's registry for an empty one; on leaving, closes and frees what the test
// registered and puts the earlier registry back.
struct RegistryScope {
    RegistryScope();
    ~RegistryScope();
    Port_t *saved;
};

// The reports in err with each location prefix "serial.cpp:<line>:" taken out; a report
// without that prefix is left whole, so a comparison shows it.
std::string withoutLocation(const std::string &err);

// Number of descriptors open in this process.
int openDescriptorCount();

// Everything in the file at path.
std::string readFile(const std::string &path);
