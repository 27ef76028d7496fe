// Port layer: serial devices and TCP terminal servers behind one registry of open ports.
// Every byte to the equipment goes through sendStr (paced, logged) and every byte from it
// through recvStr or recvLine (bounded waits). A port whose link fails is reported once and
// reopened with the same settings on the same descriptor number when the equipment is back.
// Opens print nothing: a failing one leaves its reason for portError and portStrerror.
#include "serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "task.h"
#include "transport.h"
#include "util.h"

Port_t *ports = nullptr;

namespace {

// The last failing open, with what it takes to describe it.
struct Failure_t {
    PortError_t reason = PORT_OK;
    int err = 0;
    const PortOps_t *ops = &SERIAL_OPS;
    std::string name;  // the port's name, or the transmit log's file name
    LineSettings_t line{};
    std::string lock_path = {};  // the port name's lock, when that was the failure
};
Failure_t last_failure;

// Time from one character sent to the next, and from the last to the end of the send.
constexpr long long kCharPaceUs = 10000;
// Longest wait of one receive.
constexpr int kRecvWaitMs = 1000;
// A lost port is tried again at most this often.
constexpr long long kReopenEveryMs = 5000;
// The lowest descriptor number a port name's lock is kept at.
constexpr int kLockFdFloor = 100;

// The entry of an open port; null for a descriptor the registry does not hold.
Port_t *findPort(int fd) {
    if (fd <= 0) {
        return nullptr;
    }
    for (Port_t *p = ports; p != nullptr; p = p->next) {
        if (p->fd == fd) {
            return p;
        }
    }
    return nullptr;
}

// Appends a fresh entry at the end of the registry.
Port_t *appendPort() {
    Port_t *entry = new Port_t{};
    if (ports == nullptr) {
        ports = entry;
        return entry;
    }
    Port_t *last = ports;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = entry;
    entry->prev = last;
    return entry;
}

void removePort(Port_t *entry) {
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    } else {
        ports = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    }
    delete entry;
}

// A descriptor number is reused by the system once closed: an older entry still holding it
// belongs to a port closed behind the registry's back and must not answer lookups any more.
void storeDescriptor(Port_t *entry, int fd) {
    for (Port_t *p = ports; p != nullptr; p = p->next) {
        if (p != entry && p->fd == fd) {
            p->fd = -1;
        }
    }
    entry->fd = fd;
}

// Errors that mean the link itself is gone, not that one operation failed.
bool linkLost(int err) {
    return err == EIO || err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ENXIO ||
           err == ENODEV || err == ETIMEDOUT || err == ECONNABORTED;
}

// Marks the port lost, once: its descriptor number stays reserved for the reopen.
void markLost(Port_t *entry, const char *why) {
    if (entry->lost) {
        return;
    }
    entry->lost = true;
    entry->reopen_at_ms = clockMonoMs() + kReopenEveryMs;
    REPORT("err: port %d (%s) is lost: %s\n", entry->fd, entry->name.c_str(), why);
}

// The device a serial port's name leads to, links followed; the name itself for TCP.
std::string devicePath(const Port_t &entry) {
    std::string path = entry.name;
    if (entry.ops != &TCP_OPS) {
        if (char *real = realpath(entry.name.c_str(), nullptr); real != nullptr) {
            path = real;
            free(real);
        }
    }
    return path;
}

// Where the lock of a port name lives: "charger-<name>.lock", the name's slashes and any other
// character a file name should not hold as '_'. A serial device is named by its real path, so
// two names of one device (a link and its target) share one lock.
std::string lockPath(const Port_t &entry) {
    std::string key = devicePath(entry);
    for (char &c : key) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
        c = plain ? c : '_';
    }
    const char *dir = access("/run/lock", W_OK | X_OK) == 0 ? "/run/lock/" : "";
    return std::string(dir) + "charger-" + key + ".lock";
}

// Whether the program pid has the device at path open now, as its descriptors show it. A device
// gone from under its holder (a pseudo-terminal closed, whose number the system has since given
// to another) is not held by it any more, though its lock file still is. True when it cannot be
// told, so that a lock is taken over only when its holder is known not to hold the device.
bool holdsDevice(int pid, const std::string &path) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(folder.c_str());
    if (fds == nullptr) {
        return errno != ENOENT;  // no such program any more: it holds nothing
    }
    bool holds = false;
    for (dirent *e = readdir(fds); e != nullptr && !holds; e = readdir(fds)) {
        char target[PATH_MAX] = {};
        const std::string fd_path = folder + "/" + e->d_name;
        const ssize_t n = readlink(fd_path.c_str(), target, sizeof target - 1);
        holds = n > 0 && path == std::string_view(target, static_cast<size_t>(n));
    }
    closedir(fds);
    return holds;
}

// Takes the lock of the entry's port name for this program alone, its pid written in the file.
// The lock is the file's flock, so it ends with the program however it ends; a file left by a
// program that died is taken over. A file removed by its holder between the open and the lock
// is opened again. PORT_OK, or the reason with the holder's pid or errno in *err.
PortError_t lockTake(Port_t *entry, int *err) {
    entry->lock_path = lockPath(*entry);
    for (int tries = 0; tries < 5; tries++) {
        int fd = open(entry->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            *err = errno;
            return PORT_ERR_LOCK_FILE;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int lock_err = errno;
            char text[16] = {};
            const ssize_t n = pread(fd, text, sizeof text - 1, 0);
            close(fd);
            if (lock_err != EWOULDBLOCK) {
                *err = lock_err;
                return PORT_ERR_LOCK_FILE;
            }
            *err = n > 0 ? saturateInt(readInt(text)) : 0;
            // A serial device's lock whose holder no longer has that device open is taken over:
            // the device at this path now is another than the one it locked.
            if (entry->ops != &TCP_OPS && *err > 0 && *err != getpid() &&
                !holdsDevice(*err, devicePath(*entry))) {
                unlink(entry->lock_path.c_str());
                continue;
            }
            return PORT_ERR_OWNED;
        }
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) != 0 || stat(entry->lock_path.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            close(fd);
            continue;
        }
        // Kept above the numbers of ports and logs, so that a port gets the number the system
        // would give it without the lock.
        if (const int high = fcntl(fd, F_DUPFD_CLOEXEC, kLockFdFloor); high >= 0) {
            close(fd);
            fd = high;
        }
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 || !writeAll(fd, pid.data(), pid.size())) {
            *err = errno;
            unlink(entry->lock_path.c_str());
            close(fd);
            return PORT_ERR_LOCK_FILE;
        }
        entry->lock_fd = fd;
        return PORT_OK;
    }
    *err = EAGAIN;
    return PORT_ERR_LOCK_FILE;
}

// Gives the port name's lock up: the file goes first, so no other program locks a file on its
// way out.
void lockRelease(Port_t *entry) {
    if (entry->lock_fd >= 0) {
        // Only its own file: one taken over by another program stays that program's.
        struct stat held {};
        struct stat named {};
        if (fstat(entry->lock_fd, &held) == 0 && stat(entry->lock_path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            unlink(entry->lock_path.c_str());
        }
        close(entry->lock_fd);
        entry->lock_fd = -1;
    }
}

// Opens the entry's device through its transport; a failure is recorded for portStrerror.
PortOpen_t openDevice(const Port_t &entry) {
    PortOpen_t opened = entry.ops->open(entry.name.c_str(), entry.line);
    if (opened.fd == 0) {
        entry.ops->close(opened.fd, opened.found);  // descriptor 0 means "not open" here
        opened = PortOpen_t{-1, PORT_ERR_OPEN, EBADF, termios{}};
    }
    if (opened.fd < 0) {
        last_failure = Failure_t{opened.reason, opened.err, entry.ops, entry.name, entry.line};
    }
    return opened;
}

// Tries to reopen a lost port when its time has come. true when the port is usable.
bool usable(Port_t *entry) {
    if (!entry->lost) {
        return true;
    }
    const long long now = clockMonoMs();
    if (now < entry->reopen_at_ms) {
        return false;
    }
    entry->reopen_at_ms = now + kReopenEveryMs;
    // The old handle of a serial device must not block the new one (a socket holds no lock).
    flock(entry->fd, LOCK_UN);
    const PortOpen_t opened = openDevice(*entry);
    if (opened.fd < 0) {
        return false;
    }
    // The same number as before, so the roster and every caller keep a valid descriptor; still
    // closed on exec, as the open made it (dup2 would clear that).
    if (dup3(opened.fd, entry->fd, O_CLOEXEC) != entry->fd) {
        entry->ops->close(opened.fd, opened.found);
        return false;
    }
    close(opened.fd);
    entry->found = opened.found;
    entry->lost = false;
    REPORT("port %d (%s) is back\n", entry->fd, entry->name.c_str());
    return true;
}

}  // namespace

int openPort(const char *port_name, int *port, speed_t baud, int databits, int stop,
             const char *parity) {
    if (port == nullptr || port_name == nullptr || parity == nullptr) {
        REPORT_ASSERTION();
        return -2;
    }
    *port = 0;
    Port_t *entry = appendPort();
    entry->ops = &transportFor(port_name);
    entry->name = port_name;
    entry->line = LineSettings_t{baud, databits, stop, parity};
    // One owner per port: a second program would take the first's packs for orphans and mix
    // its frames with the first's on the bus.
    int lock_err = 0;
    if (const PortError_t locked = lockTake(entry, &lock_err); locked != PORT_OK) {
        last_failure = Failure_t{locked, lock_err, entry->ops, entry->name, entry->line};
        last_failure.lock_path = entry->lock_path;
        removePort(entry);
        return -1;
    }
    const PortOpen_t opened = openDevice(*entry);
    if (opened.fd < 0) {
        lockRelease(entry);
        removePort(entry);
        return -1;
    }
    entry->found = opened.found;
    storeDescriptor(entry, opened.fd);
    *port = opened.fd;
    return opened.fd;
}

PortError_t portError() {
    return last_failure.reason;
}

int portErrno() {
    return last_failure.err;
}

std::string portStrerror() {
    const Failure_t &f = last_failure;
    switch (f.reason) {
        case PORT_OK:
            return "";
        case PORT_ERR_LOG:
            return "openLogFile: cannot create '" + f.name + "' for writing:" + strerror(f.err);
        case PORT_ERR_OWNED:
            return "err: openPort: \"" + f.name + "\" is in use by another program (pid " +
                   (f.err > 0 ? std::to_string(f.err) : std::string("unknown")) + ", lock " +
                   f.lock_path + ")";
        case PORT_ERR_LOCK_FILE:
            return "err: openPort: could not lock \"" + f.name + "\" with " + f.lock_path + ": " +
                   strerror(f.err);
        default:
            return f.ops->describe(f.name.c_str(), f.line, f.reason, f.err);
    }
}

int closePort(int port) {
    // The entry stays registered but no longer answers for a number the system may reuse.
    if (Port_t *entry = findPort(port); entry != nullptr) {
        entry->fd = -1;
        const int closed = entry->ops->close(port, entry->found);
        lockRelease(entry);
        return closed;
    }
    return close(port);
}

long long reopenLostPorts() {
    long long next_ms = -1;
    for (Port_t *p = ports; p != nullptr; p = p->next) {
        if (p->fd > 0 && p->lost && !usable(p) && (next_ms < 0 || p->reopen_at_ms < next_ms)) {
            next_ms = p->reopen_at_ms;
        }
    }
    return next_ms;
}

bool portLost(int port) {
    const Port_t *entry = findPort(port);
    return entry != nullptr && entry->lost;
}

void releasePorts() {
    while (ports != nullptr) {
        if (ports->fd_log > 0) {
            close(ports->fd_log);
        }
        if (ports->fd > 0) {
            ports->ops->close(ports->fd, ports->found);
        }
        lockRelease(ports);
        removePort(ports);
    }
}

int flushSend(int port) {
    const TaskTurn_t turn(port);  // another task's exchange on this port finishes first
    Port_t *entry = findPort(port);
    if (entry == nullptr) {
        REPORT("err: flushSend: port %d is not open\n", port);
        return -1;
    }
    return entry->ops->drain(port);
}

int sendStr(int port, const char *str) {
    return sendText(port, str, true);
}

int sendText(int port, const char *str, bool paced) {
    const TaskTurn_t turn(port);  // another task's exchange on this port finishes first
    if (str == nullptr) {
        REPORT_ASSERTION();
        return -2;
    }
    int len = static_cast<int>(std::strlen(str));
    TRACE(TRACE_SEND, "sendStr: Sending %d chars to serial port %d:%s\n", len, port, str);
    Port_t *entry = findPort(port);
    if (entry == nullptr) {
        REPORT("err: sendStr: port %d is not open\n", port);
        return -1;
    }
    // After a stop was asked for, no new frame is begun but the final ones that leave the equipment
    // safe; the one in flight always finishes.
    if (clockExchangesRefused()) {
        return -1;
    }
    if (!usable(entry)) {
        REPORT("err: sendStr: port %d (%s) is lost\n", port, entry->name.c_str());
        return -1;
    }
    // Character k leaves at start + k x 10 ms: each wait ends at an absolute deadline, so the
    // wake-up delays of the waits never add up over a frame.
    // Unpaced, the whole text is one write and nothing waits.
    const long long start = clockMonoUs();
    const long long pace = paced ? kCharPaceUs : 0;
    auto after = [start, pace](int chars) { return start + static_cast<long long>(chars) * pace; };
    const int step = paced ? 1 : len;
    for (int i = 0; i < len; i += step) {
        clockSleepUntilUs(after(i));
        if (!writeAll(port, str + i, static_cast<size_t>(step), entry->ops->write)) {
            const int err = errno;
            REPORT("err: sendStr write failed: %s\n", strerror(err));
            if (linkLost(err)) {
                markLost(entry, strerror(err));
            }
            return -1;
        }
    }
    clockSleepUntilUs(after(len));
    int drained = flushSend(port);
    if (drained < 0) {
        REPORT("err: sendStr %s failed: %s\n", entry->ops->drain_name, strerror(errno));
        return drained;
    }
    if (entry->fd_log != 0) {
        std::string record = "S";
        record += std::to_string(clockNow());
        record += ": ";
        record += str;
        // A record that cannot be written is reported and lost; the send stays a success.
        RecordFile_t log{entry->fd_log, entry->log_name, entry->log_lost};
        recordAppend(&log, record);
        entry->log_lost = log.lost;
    }
    clockSleepUntilUs(after(len + 1));
    return 0;
}

int recvRaw(int port, char *buf, int max_len, int wait_ms) {
    const TaskTurn_t turn(port);  // another task's exchange on this port finishes first
    if (buf == nullptr || max_len < 1) {
        REPORT_ASSERTION();
        return -2;
    }
    Port_t *entry = findPort(port);
    if (entry != nullptr && !usable(entry)) {
        errno = ENOTCONN;
        return -1;
    }
    // Bounded for sockets as for serial lines: a silent device never blocks the program.
    const int ready = clockWaitReadable(port, wait_ms);
    if (ready <= 0) {
        return ready;
    }
    ssize_t n;
    do {
        n = read(port, buf, static_cast<size_t>(max_len));
    } while (n < 0 && errno == EINTR);
    // Readable with nothing to read: the peer closed the connection or the line hung up.
    if (n == 0) {
        errno = entry != nullptr ? entry->ops->hangup_errno : EIO;
        n = -1;
    }
    if (n < 0 && entry != nullptr && linkLost(errno)) {
        const int err = errno;
        markLost(entry, strerror(err));
        errno = err;
    }
    return static_cast<int>(n);
}

int recvStr(int port, char *str, int max_len) {
    const TaskTurn_t turn(port);  // another task's exchange on this port finishes first
    if (str == nullptr || max_len < 1) {
        REPORT_ASSERTION();
        return -2;
    }
    TRACE(TRACE_IO, "recvStr: Starting while select loop...\n");
    std::memset(str, 0, static_cast<size_t>(max_len));
    const int n = recvRaw(port, str, max_len, kRecvWaitMs);
    if (n < 0) {
        REPORT("err: recvStr failed with %s\n", strerror(errno));
        return -1;
    }
    if (n == 0) {
        REPORT("err: recvStr failed with no bytes\n");
    }
    return n;
}

int recvLine(int port, char *str, int max_len) {
    return recvLine(port, str, max_len, '\n');
}

int recvLine(int port, char *str, int max_len, char end) {
    const TaskTurn_t turn(port);  // another task's exchange on this port finishes first
    if (str == nullptr || max_len < 1) {
        REPORT_ASSERTION();
        return -2;
    }
    TRACE(TRACE_IO, "recvLine: Starting while select loop...\n");
    std::memset(str, 0, static_cast<size_t>(max_len));
    const long long deadline = clockMonoMs() + kRecvWaitMs;
    int got = 0;
    // A line arrives at the equipment's speed: after its first byte, go on reading up to its
    // line end, the buffer's end or the receive's bound.
    while (got < max_len && std::memchr(str, end, static_cast<size_t>(got)) == nullptr) {
        const long long left = deadline - clockMonoMs();
        if (left <= 0) {
            break;
        }
        const int n = recvRaw(port, str + got, max_len - got, static_cast<int>(left));
        if (n < 0) {
            REPORT("err: recvLine failed with %s\n", strerror(errno));
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (got == 0) {
        REPORT("err: recvLine failed with no bytes\n");
    }
    return got;
}

int recvGather(int port, char *buf, int max_len, long long deadline_ms, int grace_ms,
               const std::function<bool(std::string_view)> &whole) {
    if (buf == nullptr || max_len < 1) {
        REPORT_ASSERTION();
        return -2;
    }
    int got = 0;
    // Each wait is for what is left of the time; a reply sent in pieces is gathered whole.
    while (got < max_len && !whole({buf, static_cast<size_t>(got)})) {
        const long long left = deadline_ms - clockMonoMs();
        if (left <= 0) {
            break;
        }
        const int n = recvRaw(port, buf + got, max_len - got, static_cast<int>(left));
        if (n < 0) {
            return -1;
        }
        got += n;
    }
    return got > 0 ? got : recvRaw(port, buf, max_len, grace_ms);
}

int recvUntil(int port, char *str, int max_len, long long deadline_ms,
              const std::function<bool(std::string_view)> &whole) {
    if (str == nullptr || max_len < 1) {
        REPORT_ASSERTION();
        return -2;
    }
    TRACE(TRACE_IO, "recvUntil: Starting while select loop...\n");
    std::memset(str, 0, static_cast<size_t>(max_len));
    const int n = recvGather(port, str, max_len, deadline_ms, kRecvWaitMs, whole);
    if (n < 0) {
        REPORT("err: recvUntil failed with %s\n", strerror(errno));
        return -1;
    }
    if (n == 0) {
        REPORT("err: recvUntil failed with no bytes\n");
    }
    return n;
}

int flushRecv(int port) {
    const TaskTurn_t turn(port);  // another task's exchange on this port finishes first
    Port_t *entry = findPort(port);
    if (entry == nullptr) {
        REPORT("err: flushRecv: port %d is not open\n", port);
        return -1;
    }
    if (!usable(entry)) {
        return -1;
    }
    int r = entry->ops->discard(port);
    if (r < 0) {
        const int err = errno;
        REPORT("err: flushRecv failed: %s\n", strerror(err));
        if (linkLost(err)) {
            markLost(entry, strerror(err));
        }
    }
    return r;
}

int openLogFile(int port, const char *filename) {
    if (filename == nullptr) {
        REPORT_ASSERTION();
        return -2;
    }
    Port_t *entry = findPort(port);
    if (entry == nullptr) {
        REPORT("err: openLogFile: port %d is not open\n", port);
        return -1;
    }
    const long seconds = clockNow();
    std::string name = std::string(filename) + "_" + std::to_string(seconds) + ".log";
    // Appending keeps the records of an earlier run that opened the same name in its second.
    int fd = recordOpen(name);
    if (fd < 0) {
        last_failure = Failure_t{PORT_ERR_LOG, errno, entry->ops, name, entry->line};
        return -1;
    }
    if (entry->fd_log > 0) {
        close(entry->fd_log);
    }
    entry->fd_log = fd;
    entry->log_seconds = seconds;
    entry->log_name = name;
    entry->log_lost = 0;
    return fd;
}

int closeLogFile(int port) {
    Port_t *entry = findPort(port);
    if (entry == nullptr) {
        REPORT("err: closeLogFile: port %d is not open\n", port);
        return -1;
    }
    if (entry->fd_log <= 0) {
        REPORT("err: closeLogFile: port %d has no log file\n", port);
        return -1;
    }
    int r = close(entry->fd_log);
    entry->fd_log = 0;
    entry->log_lost = 0;
    return r;
}

std::string logFileName(int port) {
    const Port_t *entry = findPort(port);
    return entry != nullptr && entry->fd_log > 0 ? entry->log_name : std::string();
}

long logFileSeconds(int port) {
    const Port_t *entry = findPort(port);
    return entry != nullptr && entry->fd_log > 0 ? entry->log_seconds : -1;
}
