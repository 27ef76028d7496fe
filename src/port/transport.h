// The two transports behind the port layer: a serial line and a TCP connection to a terminal
// server. Each supplies one table of operations, from open to close, chosen once from the port's
// name, so the port layer's calls never ask what kind of port they drive. They print nothing: a
// failing open returns its reason. Private to the port layer.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>

#include "serial.h"

// What an open gives back: the descriptor, or -1 with the reason and its error.
struct PortOpen_t {
    int fd;
    PortError_t reason;
    int err;        // as portErrno() gives it
    termios found;  // a serial device's line settings before the open
};

struct PortOps_t {
    PortOpen_t (*open)(const char *name, const LineSettings_t &line);
    int (*close)(int fd, const termios &found);  // gives back what the open found, then closes
    // A failed open of the named port as its one-line report.
    std::string (*describe)(const char *name, const LineSettings_t &line, PortError_t reason,
                            int err);
    ssize_t (*write)(int fd, const char *data, size_t len);
    int (*drain)(int fd);    // waits until what was written has left; -1 with errno
    int (*discard)(int fd);  // drops what was received and not read; -1 with errno
    int hangup_errno;        // what a read of nothing from a readable port means
    const char *drain_name;  // what the drain does, as a failure report names it
};

extern const PortOps_t SERIAL_OPS;
extern const PortOps_t TCP_OPS;

// The transport of a port name: TCP for "tcp:...", else a serial device path.
const PortOps_t &transportFor(const char *name);

// The fields of a TCP port name "tcp:host:port": the protocol word, the host (without the
// brackets of "[IPv6 address]") and the port number (its leading digits, at most INT_MAX).
// `complete` is false without a host or a port field.
struct TcpName_t {
    std::string prot;
    std::string host;
    int number;
    bool complete;
    bool numeric;  // the port field begins with a digit
};
TcpName_t parseTcpName(const char *name);
