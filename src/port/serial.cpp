// Port layer: serial devices and TCP terminal servers behind one registry of open ports.
// Every byte to the equipment goes through sendStr (paced, logged) and every byte from it
// through recvStr (one read, bounded wait).
#include "serial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "util.h"

Port_t *ports = nullptr;

namespace {

// Pause after every character sent and once more after the whole text.
constexpr int kCharPaceMs = 10;
// Longest wait of one receive for its first byte.
constexpr int kRecvWaitMs = 1000;

// Owns a descriptor on the open path so that every early return closes it.
class UniqueFd {
   public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

   private:
    int fd_;
};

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
    Port_t *entry = new Port_t{0, nullptr, 0, 0, nullptr, nullptr};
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

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Writes all of data with the transport's write, retrying interrupted and partial writes.
bool writeAll(ssize_t (*write_some)(int, const char *, size_t), int fd, const char *data,
              size_t len) {
    while (len > 0) {
        ssize_t n = write_some(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t writeFile(int fd, const char *data, size_t len) {
    return write(fd, data, len);
}

}  // namespace

// The operations of one transport: the port layer's calls never ask what kind of port it is.
struct PortOps_t {
    ssize_t (*write)(int fd, const char *data, size_t len);
    int (*drain)(int fd);    // wait until what was written has left
    int (*discard)(int fd);  // drop what was received and not read
};

namespace {

// A serial line: plain writes, the line's own drain and input flush.
int serialDrain(int fd) {
    int r;
    do {
        r = tcdrain(fd);
    } while (r < 0 && errno == EINTR);
    return r;
}

int serialDiscard(int fd) {
    return tcflush(fd, TCIFLUSH);
}

constexpr PortOps_t kSerialOps{writeFile, serialDrain, serialDiscard};

// A TCP connection: sends that never raise SIGPIPE; nothing to drain or discard.
ssize_t socketWrite(int fd, const char *data, size_t len) {
    return send(fd, data, len, MSG_NOSIGNAL);
}

int noOp(int) {
    return 0;
}

constexpr PortOps_t kTcpOps{socketWrite, noOp, noOp};

int openTcp(Port_t *entry, const char *port_name, int *port) {
    entry->isSocket = 1;
    entry->ops = &kTcpOps;
    std::string copy(port_name);
    TRACE(TRACE_INFO, "server string is %s\n", copy.c_str());

    // Three fields: protocol word, host, port number; the last keeps any further ':'.
    std::string_view rest(copy);
    size_t first = rest.find(':');
    size_t second = first == std::string_view::npos ? first : rest.find(':', first + 1);
    std::string prot(rest.substr(0, first));
    std::string host, number;
    if (first != std::string_view::npos) {
        host = std::string(rest.substr(first + 1, second - first - 1));
    }
    if (second != std::string_view::npos) {
        number = std::string(rest.substr(second + 1));
    }
    const int tcp_port =
        static_cast<int>(std::min<unsigned long long>(readDigits(number, 10), INT_MAX));

    int fd = -1;
    // Both the host and the port-number field are needed for a connection.
    if (second != std::string_view::npos && !host.empty()) {
        fd = connectAtPort(prot.c_str(), host.c_str(), tcp_port);
    }
    if (fd < 0) {
        REPORT("open of protocol '%s' on server '%s' on port '%d' failed\n", prot.c_str(),
               host.c_str(), tcp_port);
        removePort(entry);
        return -1;
    }
    storeDescriptor(entry, fd);
    *port = fd;
    return fd;
}

// Applies the line settings in order; false (reported) for a bad data-bit count or parity.
bool setLine(termios *tio, const char *port_name, speed_t baud, int databits, int stop,
             const char *parity) {
    cfsetispeed(tio, baud);
    cfsetospeed(tio, baud);

    if (stop == 2) {
        tio->c_cflag |= CSTOPB;
    } else {
        tio->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    }

    tcflag_t size;
    switch (databits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            REPORT("err: openPort: port \"%s\" has bad databits=%d\n", port_name, databits);
            return false;
    }
    tio->c_cflag = (tio->c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;

    if (equalsNoCase(parity, "NONE")) {
        tio->c_cflag &= ~static_cast<tcflag_t>(PARENB);
    } else if (equalsNoCase(parity, "EVEN")) {
        tio->c_cflag |= PARENB;
        tio->c_cflag &= ~static_cast<tcflag_t>(PARODD);
    } else if (equalsNoCase(parity, "ODD")) {
        tio->c_cflag |= PARENB | PARODD;
    } else {
        REPORT("err: openPort: port \"%s\" has bad parity=%s\n", port_name, parity);
        return false;
    }

    // A read returns as soon as any byte is there, or empty after 1 s of silence.
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 10;
    tio->c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL);
    tio->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tio->c_cflag |= CLOCAL | CREAD;
    return true;
}

int openSerial(Port_t *entry, const char *port_name, int *port, speed_t baud, int databits,
               int stop, const char *parity) {
    entry->isSocket = 0;
    entry->ops = &kSerialOps;
    UniqueFd dev(open(port_name, O_RDWR | O_SYNC | O_NOCTTY));
    if (dev.get() <= 0) {
        int err = dev.get() == 0 ? EBADF : errno;  // descriptor 0 means "not open" here
        removePort(entry);
        REPORT("err: openPort: could not open \"%s\": %s\n", port_name, strerror(err));
        return -1;
    }
    int flags = fcntl(dev.get(), F_GETFL);
    if (flags >= 0) {
        fcntl(dev.get(), F_SETFL, flags & ~O_NONBLOCK);
    }

    termios tio{};
    if (tcgetattr(dev.get(), &tio) != 0) {
        REPORT("err: openPort: could not tcgetattr on \"%s\": %s\n", port_name, strerror(errno));
        removePort(entry);
        return -1;
    }
    tcflush(dev.get(), TCIOFLUSH);
    if (!setLine(&tio, port_name, baud, databits, stop, parity)) {
        removePort(entry);
        return -1;
    }
    if (tcsetattr(dev.get(), TCSANOW, &tio) != 0) {
        REPORT("err: openPort: tcsetattr failed on \"%s\": %s\n", port_name, strerror(errno));
        removePort(entry);
        return -1;
    }
    int fd = dev.release();
    storeDescriptor(entry, fd);
    *port = fd;
    return fd;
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
    if (std::strncmp(port_name, "tcp", 3) == 0) {
        return openTcp(entry, port_name, port);
    }
    return openSerial(entry, port_name, port, baud, databits, stop, parity);
}

int connectAtPort(const char * /*prot*/, const char *machine, int port) {
    if (machine == nullptr) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    if (machine[0] >= '0' && machine[0] <= '9') {
        addr.sin_addr.s_addr = inet_addr(machine);
    } else {
        hostent *host = gethostbyname(machine);
        if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
            return -1;
        }
        std::memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof addr.sin_addr);
    }
    UniqueFd sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (sock.get() < 0) {
        return -1;
    }
    if (connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        return -1;
    }
    // Every paced character leaves in a segment of its own: without this, Nagle's algorithm
    // holds each one until the peer acknowledges the last, and a terminal server that delays
    // its acknowledgements gets the characters in bursts.
    int one = 1;
    setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TRACE(TRACE_INFO, "sd is %d\n", sock.get());
    return sock.release();
}

int closePort(int port) {
    // The entry stays registered but no longer answers for a number the system may reuse.
    if (Port_t *entry = findPort(port); entry != nullptr) {
        entry->fd = -1;
    }
    return close(port);
}

int flushSend(int port) {
    Port_t *entry = findPort(port);
    if (entry == nullptr) {
        REPORT("err: flushSend: port %d is not open\n", port);
        return -1;
    }
    return entry->ops->drain(port);
}

int sendStr(int port, const char *str) {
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
    // Character k leaves at start + k x 10 ms: each wait ends at an absolute deadline, so the
    // wake-up delays of the waits never add up over a frame.
    const long long start = clockMonoMs();
    for (int i = 0; i < len; ++i) {
        clockSleepUntilMs(start + static_cast<long long>(i) * kCharPaceMs);
        if (!writeAll(entry->ops->write, port, str + i, 1)) {
            REPORT("err: sendStr write failed: %s\n", strerror(errno));
            return -1;
        }
    }
    clockSleepUntilMs(start + static_cast<long long>(len) * kCharPaceMs);
    int drained = flushSend(port);
    if (drained < 0) {
        REPORT("err: sendStr tcdrain failed: %s\n", strerror(errno));
        return drained;
    }
    if (entry->fd_log != 0) {
        std::string record = "S" + std::to_string(clockNow()) + ": " + str;
        writeAll(writeFile, entry->fd_log, record.data(), record.size());
    }
    clockSleepUntilMs(start + static_cast<long long>(len + 1) * kCharPaceMs);
    return 0;
}

int recvRaw(int port, char *buf, int max_len, int wait_ms) {
    if (buf == nullptr || max_len < 1) {
        REPORT_ASSERTION();
        return -2;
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
    return static_cast<int>(n);
}

int recvStr(int port, char *str, int max_len) {
    if (str == nullptr || max_len < 1) {
        REPORT_ASSERTION();
        return -2;
    }
    TRACE(TRACE_IO, "recvStr: Starting while select loop...\n");
    std::memset(str, 0, static_cast<size_t>(max_len));
    const int n = recvRaw(port, str, max_len, kRecvWaitMs);
    if (n < 0) {
        REPORT("err: recvStr failed with %s", strerror(errno));
        return -1;
    }
    if (n == 0) {
        REPORT("err: recvStr failed with no bytes\n");
    }
    return n;
}

int flushRecv(int port) {
    Port_t *entry = findPort(port);
    if (entry == nullptr) {
        REPORT("err: flushRecv: port %d is not open\n", port);
        return -1;
    }
    int r = entry->ops->discard(port);
    if (r < 0) {
        REPORT("err: flushRecv failed: %s\n", strerror(errno));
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
    std::string name = std::string(filename) + "_" + std::to_string(clockNow()) + ".log";
    // Appending keeps the records of an earlier run that opened the same name in its second.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0) {
        REPORT("openLogFile: cannot create '%s' for writing:%s\n", name.c_str(), strerror(errno));
        return -1;
    }
    std::printf("Opened log file '%s' for port fd=%d\n", name.c_str(), port);
    if (entry->fd_log > 0) {
        close(entry->fd_log);
    }
    entry->fd_log = fd;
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
    return r;
}
