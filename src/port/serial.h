// Port layer: the only code that touches device descriptors, line settings and sockets.
// A port is named by a serial device path or by "tcp:host:port" (a terminal server); callers
// know an open port only by its descriptor.
#pragma once

#include <termios.h>

#include <string>

// How one kind of transport writes, drains and discards; chosen once when the port opens.
struct PortOps_t;

// The serial line settings a port was opened with, kept to reopen it.
struct LineSettings_t {
    speed_t baud;
    int databits;
    int stop;
    std::string parity;
};

// One registry entry per port that openPort was asked to open, in the order of the calls.
struct Port_t {
    char isSocket;         // 1 for a TCP connection, 0 for a serial device
    const PortOps_t *ops;  // the transport's operations
    int fd;                // the port's descriptor; 0 until the open has succeeded
    int fd_log;            // the port's transmit log; 0 when it has none
    long log_seconds;      // the opening time in the log's name
    std::string log_name;  // the log's file name, as its reports show it
    long log_lost;         // records lost since the log was last written
    Port_t *prev;
    Port_t *next;
    // What it takes to reopen the port with the same settings, and whether its link is lost.
    std::string name;
    LineSettings_t line;
    bool lost;
    long long reopen_at_ms;  // monotonic time of the next attempt to reopen it
};

// First entry of the registry of open ports; null while none is registered.
extern Port_t *ports;

// Opens a serial device (with the given line settings) or a TCP endpoint.
// Returns the descriptor and stores it in *port; -1 on failure with *port 0.
int openPort(const char *port_name, int *port, speed_t baud, int databits, int stop,
             const char *parity);

// Connects to host `machine` at TCP port `port`; -1 on failure. Used by openPort.
int connectAtPort(const char *prot, const char *machine, int port);

// Closes the port's descriptor; the registry entry stays.
int closePort(int port);

// Tries to reopen every lost port whose next attempt is due (at most every 5 s each).
// Returns the monotonic time of the next attempt still to come, or -1 when no port is lost.
long long reopenLostPorts();

// True while the port's link is lost and not yet reopened.
bool portLost(int port);

// Closes every port and log still open and empties the registry, at the end of the program.
void releasePorts();

// Sends str one character at a time, 10 ms apart, then records it in the port's transmit log.
// 0 when sent; negative when the drain step failed.
int sendStr(int port, const char *str);

// One read of at most max_len bytes after clearing them, waiting at most 1 second.
// The count read; 0 when nothing came; -1 on a read error or a lost link.
int recvStr(int port, char *str, int max_len);

// As recvStr, but after the first byte it goes on reading until a line feed, max_len bytes or
// the 1 second bound, so a reply arriving at line speed is read whole.
int recvLine(int port, char *str, int max_len);

// One read of at most max_len bytes into buf (not terminated), after waiting at most wait_ms for
// the first byte. The count read; 0 when nothing came; -1 on a read error. Reports nothing.
int recvRaw(int port, char *buf, int max_len, int wait_ms);

// Waits until everything sent has left a serial line (nothing to do for a socket).
int flushSend(int port);

// Discards what the port received and nobody read: the serial line's input queue, or what a
// socket already holds (read without waiting, bounded).
int flushRecv(int port);

// Opens the transmit log "<filename>_<seconds>.log" for the port; its descriptor, or -1.
int openLogFile(int port, const char *filename);
int closeLogFile(int port);
// The seconds in the name of the port's transmit log, so other records of the run can share them;
// -1 when it has none.
long logFileSeconds(int port);
