// The two transports behind the port layer: a serial line and a TCP connection to a terminal
// server. Each opens its descriptor and supplies one table of operations, chosen at open, so the
// port layer's calls never ask what kind of port they drive. Private to the port layer.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>

#include "serial.h"

struct PortOps_t {
    ssize_t (*write)(int fd, const char *data, size_t len);
    int (*drain)(int fd);    // waits until what was written has left; -1 with errno
    int (*discard)(int fd);  // drops what was received and not read; -1 with errno
};

extern const PortOps_t SERIAL_OPS;
extern const PortOps_t TCP_OPS;

// Opens the serial device, locks it for this program alone and makes the line raw with the
// given settings. The descriptor, or -1 after the failure's report (none when quiet).
int openSerialLine(const char *name, const LineSettings_t &line, bool quiet);

// Connects to "tcp:host:port" within 5 s. The descriptor, or -1 after the failure's report
// (none when quiet).
int openTcpLink(const char *name, bool quiet);

// Connects to host machine at TCP port `port` within 5 s; -1 with the reason in *why.
int connectTcp(const char *machine, int port, std::string *why);
