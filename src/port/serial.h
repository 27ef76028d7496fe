// Port layer: the only code that touches device descriptors, line settings and sockets.
// A port is named by a serial device path or by "tcp:host:port" (a terminal server); callers
// know an open port only by its descriptor. Results: docs/design.md, "Results".
#pragma once

#include <termios.h>

#include <functional>
#include <string>
#include <string_view>

// How one kind of transport opens, writes, drains, discards and closes; chosen once from the
// port's name.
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
    termios found;  // a serial device's settings before the open, given back when it closes
    bool lost;
    long long reopen_at_ms;  // monotonic time of the next attempt to reopen it
    // The port name's lock, held while the port is registered open: one owner per port on a
    // host, a serial device or a terminal server's TCP port alike.
    int lock_fd = -1;
    std::string lock_path;
};

// First entry of the registry of open ports; null while none is registered.
extern Port_t *ports;

// Why the last failing open of a port or of a transmit log failed. The port layer prints
// nothing about it: the caller reports portStrerror() where it knows what the port was for.
enum PortError_t : int {
    PORT_OK = 0,
    PORT_ERR_OPEN,         // the device could not be opened
    PORT_ERR_LOCKED,       // another program holds the device
    PORT_ERR_GET_LINE,     // the device's line settings could not be read (not a terminal)
    PORT_ERR_DATABITS,     // data bits outside 5..8
    PORT_ERR_PARITY,       // parity other than NONE, EVEN or ODD
    PORT_ERR_SET_LINE,     // the device refused the line settings
    PORT_ERR_BLOCKING,     // the device's descriptor could not be made blocking
    PORT_ERR_FLUSH,        // what the device held from before could not be discarded
    PORT_ERR_ADDRESS,      // a TCP name without host or port number
    PORT_ERR_PORT_NUMBER,  // a TCP port number outside 1..65535
    PORT_ERR_HOST,         // the host name did not resolve
    PORT_ERR_CONNECT,      // no address of the host took the connection
    PORT_ERR_LOG,          // the transmit log could not be created
    PORT_ERR_OWNED,        // another program on this host holds the port: its pid, or 0
    PORT_ERR_LOCK_FILE,    // the port's lock file could not be made
    PORT_ERR_IN_USE,       // the terminal server closed the connection at once: its port is taken
};

// The reason of the last failure; PORT_OK before any.
PortError_t portError();
// The error that came with it: errno of the failing call, getaddrinfo's code for
// PORT_ERR_HOST, EINVAL for bad settings, the holder's pid (0: unknown) for PORT_ERR_OWNED.
int portErrno();
// The last failure as one report line without its line end, naming the port or log.
std::string portStrerror();

// Opens a TCP endpoint ("tcp:host:port", "tcp:[IPv6 address]:port") or a serial device with
// the given line settings, after taking the port name's lock ("charger-<name>.lock" under
// /run/lock, or in the working folder when that is not writable), which holds this program's pid.
// Returns the descriptor and stores it in *port; -1 on failure with *port 0 and the reason in
// portError().
[[nodiscard]] int openPort(const char *port_name, int *port, speed_t baud, int databits, int stop,
                           const char *parity);

// Closes the port's descriptor, a serial line with the settings it had before the open given
// back; the registry entry stays.
int closePort(int port);

// Tries to reopen every lost port whose next attempt is due (at most every 5 s each).
// Returns the monotonic time of the next attempt still to come, or -1 when no port is lost.
long long reopenLostPorts();

// True while the port's link is lost and not yet reopened.
bool portLost(int port);

// Closes every port (as closePort) and log still open and empties the registry, at the end of
// the program.
void releasePorts();

// Sends str one character at a time, 10 ms apart, then records it in the port's transmit log.
// 0 when sent; negative when the drain step failed.
[[nodiscard]] int sendStr(int port, const char *str);
// As sendStr, paced or written at once: equipment that takes a line at full speed.
[[nodiscard]] int sendText(int port, const char *str, bool paced);

// One read of at most max_len bytes after clearing them, waiting at most 1 second.
// The count read; 0 when nothing came; -1 on a read error or a lost link.
[[nodiscard]] int recvStr(int port, char *str, int max_len);

// As recvStr, but after the first byte it goes on reading until the line end (a line feed
// unless said), max_len bytes or the 1 second bound, so a reply arriving at line speed is read
// whole.
[[nodiscard]] int recvLine(int port, char *str, int max_len);
[[nodiscard]] int recvLine(int port, char *str, int max_len, char end);

// Reads what arrives into buf (not terminated) until `whole` says the bytes so far are complete,
// max_len bytes are read, or the monotonic clock reaches deadline_ms; when nothing came by then,
// it waits at most grace_ms more for a first byte and reads what is there. The count read; 0 when
// nothing came; -1 on a read error or a lost link. Reports nothing.
[[nodiscard]] int recvGather(int port, char *buf, int max_len, long long deadline_ms, int grace_ms,
                             const std::function<bool(std::string_view)> &whole);
// recvGather into str (cleared first), with a first byte waited for as long as recvStr waits, and
// its failures reported as recvStr reports them, under its own name.
[[nodiscard]] int recvUntil(int port, char *str, int max_len, long long deadline_ms,
                            const std::function<bool(std::string_view)> &whole);

// One read of at most max_len bytes into buf (not terminated), after waiting at most wait_ms for
// the first byte. The count read; 0 when nothing came; -1 on a read error. Reports nothing.
[[nodiscard]] int recvRaw(int port, char *buf, int max_len, int wait_ms);

// Waits until everything sent has left a serial line (nothing to do for a socket).
[[nodiscard]] int flushSend(int port);

// Discards what the port received and nobody read: the serial line's input queue, or what a
// socket already holds (read without waiting, bounded). It reports its own failure; an exchange
// goes on after it whatever it returned, so it is left free to ignore.
int flushRecv(int port);

// Opens the transmit log "<filename>_<seconds>.log" for the port; its descriptor, or -1 with
// PORT_ERR_LOG in portError() when the file cannot be created. logFileName gives the name.
[[nodiscard]] int openLogFile(int port, const char *filename);
int closeLogFile(int port);
// The file name of the port's transmit log; empty when it has none.
std::string logFileName(int port);
// The seconds in the name of the port's transmit log, so other records of the run can share them;
// -1 when it has none.
long logFileSeconds(int port);
