#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "util.h"

namespace {

// A connection that is not made within this time fails.
constexpr int kConnectWaitMs = 5000;
// What one discard reads from a socket at most: a flood beyond it waits for the next one.
constexpr int kDiscardReads = 64;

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

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
               return up(x) == up(y);
           });
}

// ---- Serial line ----

ssize_t serialWrite(int fd, const char *data, size_t len) {
    return write(fd, data, len);
}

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

// Applies the line settings in order; false (reported unless quiet) for a bad data-bit count
// or parity. The data path is raw both ways, as a line that carries bytes must be: no output
// translation, no signal keys or extended input processing, no software flow control, so the
// bytes leave exactly as logged and no byte from the equipment can stop or signal the program.
// Hardware flow control stays as the line was set.
bool setLine(termios *tio, const char *port_name, const LineSettings_t &line, bool quiet) {
    cfsetispeed(tio, line.baud);
    cfsetospeed(tio, line.baud);

    if (line.stop == 2) {
        tio->c_cflag |= CSTOPB;
    } else {
        tio->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    }

    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    if (line.databits < 5 || line.databits > 8) {
        if (!quiet) {
            REPORT("err: openPort: port \"%s\" has bad databits=%d\n", port_name, line.databits);
        }
        return false;
    }
    tio->c_cflag = (tio->c_cflag & ~static_cast<tcflag_t>(CSIZE)) | kSizes[line.databits - 5];

    if (equalsNoCase(line.parity, "NONE")) {
        tio->c_cflag &= ~static_cast<tcflag_t>(PARENB);
    } else if (equalsNoCase(line.parity, "EVEN")) {
        tio->c_cflag |= PARENB;
        tio->c_cflag &= ~static_cast<tcflag_t>(PARODD);
    } else if (equalsNoCase(line.parity, "ODD")) {
        tio->c_cflag |= PARENB | PARODD;
    } else {
        if (!quiet) {
            REPORT("err: openPort: port \"%s\" has bad parity=%s\n", port_name,
                   line.parity.c_str());
        }
        return false;
    }

    // A read returns as soon as any byte is there, or empty after 1 s of silence.
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 10;
    tio->c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | ISTRIP |
                                           BRKINT | PARMRK | IGNBRK);
    tio->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    tio->c_cflag |= CLOCAL | CREAD;
    return true;
}

// ---- TCP ----

ssize_t socketWrite(int fd, const char *data, size_t len) {
    return send(fd, data, len, MSG_NOSIGNAL);
}

int noDrain(int) {
    return 0;
}

// Reads and drops what is already waiting, without waiting, until nothing is left or the bound
// is reached. A peer that closed the connection is ECONNRESET.
int socketDiscard(int fd) {
    std::array<char, 1024> junk{};
    for (int i = 0; i < kDiscardReads; ++i) {
        const int ready = clockWaitReadable(fd, 0);
        if (ready <= 0) {
            return ready;
        }
        ssize_t n;
        do {
            n = read(fd, junk.data(), junk.size());
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (n < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

const PortOps_t SERIAL_OPS{serialWrite, serialDrain, serialDiscard};
const PortOps_t TCP_OPS{socketWrite, noDrain, socketDiscard};

int openSerialLine(const char *name, const LineSettings_t &line, bool quiet) {
    UniqueFd dev(open(name, O_RDWR | O_SYNC | O_NOCTTY));
    if (dev.get() <= 0) {
        int err = dev.get() == 0 ? EBADF : errno;  // descriptor 0 means "not open" here
        if (!quiet) {
            REPORT("err: openPort: could not open \"%s\": %s\n", name, strerror(err));
        }
        return -1;
    }
    // One program per bus: a second console on the same device would interleave its frames.
    if (flock(dev.get(), LOCK_EX | LOCK_NB) != 0) {
        if (!quiet) {
            REPORT("err: openPort: \"%s\" is in use by another program: %s\n", name,
                   strerror(errno));
        }
        return -1;
    }
    int flags = fcntl(dev.get(), F_GETFL);
    if (flags >= 0) {
        fcntl(dev.get(), F_SETFL, flags & ~O_NONBLOCK);
    }

    termios tio{};
    if (tcgetattr(dev.get(), &tio) != 0) {
        if (!quiet) {
            REPORT("err: openPort: could not tcgetattr on \"%s\": %s\n", name, strerror(errno));
        }
        return -1;
    }
    tcflush(dev.get(), TCIOFLUSH);
    if (!setLine(&tio, name, line, quiet)) {
        return -1;
    }
    if (tcsetattr(dev.get(), TCSANOW, &tio) != 0) {
        if (!quiet) {
            REPORT("err: openPort: tcsetattr failed on \"%s\": %s\n", name, strerror(errno));
        }
        return -1;
    }
    return dev.release();
}

int openTcpLink(const char *name, bool quiet) {
    std::string_view rest(name);
    TRACE(TRACE_INFO, "server string is %s\n", name);

    // Three fields: protocol word, host, port number; the last keeps any further ':'.
    const size_t first = rest.find(':');
    const size_t second = first == std::string_view::npos ? first : rest.find(':', first + 1);
    const std::string prot(rest.substr(0, first));
    std::string host, number;
    if (first != std::string_view::npos) {
        host = std::string(rest.substr(first + 1, second - first - 1));
    }
    if (second != std::string_view::npos) {
        number = std::string(rest.substr(second + 1));
    }
    const int tcp_port =
        static_cast<int>(std::min<unsigned long long>(readDigits(number, 10), INT_MAX));

    std::string why;
    int fd = -1;
    if (second == std::string_view::npos || host.empty()) {
        why = "no host or port number";
    } else if (number.empty() || number[0] < '0' || number[0] > '9') {
        why = "bad port number";
    } else {
        fd = connectTcp(host.c_str(), tcp_port, &why);
    }
    if (fd < 0 && !quiet) {
        REPORT("open of protocol '%s' on server '%s' on port '%d' failed: %s\n", prot.c_str(),
               host.c_str(), tcp_port, why.c_str());
    }
    return fd;
}

int connectTcp(const char *machine, int port, std::string *why) {
    if (port <= 0 || port > 65535) {
        *why = "bad port number";
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_aton(machine, &addr.sin_addr) == 0) {
        hostent *host = gethostbyname(machine);
        if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
            *why = host == nullptr ? hstrerror(h_errno) : "no IPv4 address";
            return -1;
        }
        std::memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof addr.sin_addr);
    }
    UniqueFd sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (sock.get() < 0) {
        *why = strerror(errno);
        return -1;
    }
    // Connect without blocking, so that a listener that never accepts costs at most the bound.
    const int flags = fcntl(sock.get(), F_GETFL);
    fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK);
    if (connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            *why = strerror(errno);
            return -1;
        }
        const int ready = clockWaitWritable(sock.get(), kConnectWaitMs);
        if (ready <= 0) {
            *why = strerror(ready == 0 ? ETIMEDOUT : errno);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            *why = strerror(err);
            return -1;
        }
    }
    fcntl(sock.get(), F_SETFL, flags);
    // Every paced character leaves in a segment of its own: without this, Nagle's algorithm
    // holds each one until the peer acknowledges the last, and a terminal server that delays
    // its acknowledgements gets the characters in bursts.
    int one = 1;
    setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TRACE(TRACE_INFO, "sd is %d\n", sock.get());
    return sock.release();
}
