// Helpers of the port tests: a scope that gives a test an empty port registry of its own, and
// readers of reports, descriptors and files. Their far ends are FarEnd (far_end.h).
#pragma once

#include <string>

#include "fixtures.h"
#include "serial.h"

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
