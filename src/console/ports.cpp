// Opening the station's ports and their transmit logs, with the operator told what failed: for
// the console's start-up and for -safe-stop.
#include <cstdio>

#include "console.h"
#include "error.h"
#include "serial.h"

bool openStationPort(const char *name, int *port) {
    if (openPort(name, port, B9600, 8, 1, "NONE") < 0) {
        REPORT("%s\n", portStrerror().c_str());
        REPORT("err: Could not open '%s'\n", name);
        return false;
    }
    return true;
}

bool openTransmitLog(int port, const char *prefix) {
    if (openLogFile(port, prefix) < 0) {
        REPORT("%s\n", portStrerror().c_str());
        REPORT("err: Could not open %s_ logfile\n", prefix);
        return false;
    }
    std::printf("Opened log file '%s' for port fd=%d\n", logFileName(port).c_str(), port);
    return true;
}
