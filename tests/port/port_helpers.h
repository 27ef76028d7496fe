// Helpers of the port tests: a scope that gives a test an empty port registry of its own, and
// readers of reports, descriptors, line settings and files. Their far ends are FarEnd (far_end.h).
#pragma once

#include <termios.h>

#include <string>

#include "fixtures.h"
#include "serial.h"

// The wall-clock second at which the port tests' virtual time starts.
constexpr long kStartSec = 1700000000L;

// Swaps the process's registry for an empty one; on leaving, closes and frees what the test
// registered and puts the earlier registry back.
struct RegistryScope {
    RegistryScope();
    ~RegistryScope();
    Port_t *saved;
};

// The reports in err with each port-layer location prefix ("serial.cpp:<line>:" or
// "transport.cpp:<line>:") taken out; a report
// without that prefix is left whole, so a comparison shows it.
std::string withoutLocation(const std::string &err);

// Number of descriptors open in this process.
int openDescriptorCount();

// Everything in the file at path.
std::string readFile(const std::string &path);

// The line settings of the terminal fd.
termios settingsOf(int fd);

// Sets the terminal fd to settings unlike every one a port opens with (cooked, 7E2 at 38400
// baud) and returns them as the terminal reports them.
termios setDistinctSettings(int fd);

// Fails the test where two sets of line settings differ.
void expectSameSettings(const termios &actual, const termios &expected);
