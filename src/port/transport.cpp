#include "transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "util.h"

namespace {

// A connection that is not made within this time fails.
constexpr int kConnectWaitMs = 5000;
// How long after its connect a connection is watched for the terminal server closing it.
constexpr int kInUseWaitMs = 100;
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

// The result of an open that failed.
PortOpen_t failed(PortError_t reason, int err) {
    return PortOpen_t{-1, reason, err, termios{}};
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

// Applies the line settings in order; PORT_OK, or the reason for a bad data-bit count or parity.
// The data path is raw both ways, as a line that carries bytes must be: no output translation,
// no signal keys or extended input processing, no software flow control, so the bytes leave
// exactly as logged and no byte from the equipment can stop or signal the program. Hardware flow
// control stays as the line was set.
PortError_t setLine(termios *tio, const LineSettings_t &line) {
    cfsetispeed(tio, line.baud);
    cfsetospeed(tio, line.baud);

    if (line.stop == 2) {
        tio->c_cflag |= CSTOPB;
    } else {
        tio->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    }

    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    if (line.databits < 5 || line.databits > 8) {
        return PORT_ERR_DATABITS;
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
        return PORT_ERR_PARITY;
    }

    // A read returns as soon as any byte is there, or empty after 1 s of silence.
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 10;
    tio->c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | ISTRIP |
                                           BRKINT | PARMRK | IGNBRK);
    tio->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    tio->c_cflag |= CLOCAL | CREAD;
    return PORT_OK;
}

// Opens the device, locks it for this program alone and makes the line raw with the given
// settings, keeping what it found for the close.
PortOpen_t openSerialLine(const char *name, const LineSettings_t &line) {
    UniqueFd dev(open(name, O_RDWR | O_SYNC | O_NOCTTY | O_CLOEXEC));
    if (dev.get() <= 0) {
        return failed(PORT_ERR_OPEN, dev.get() == 0 ? EBADF : errno);  // 0 means "not open" here
    }
    // One program per bus: a second console on the same device would interleave its frames.
    if (flock(dev.get(), LOCK_EX | LOCK_NB) != 0) {
        return failed(PORT_ERR_LOCKED, errno);
    }
    // Reads block, each for at most the line's own 1-second limit.
    const int flags = fcntl(dev.get(), F_GETFL);
    if (flags < 0 || fcntl(dev.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failed(PORT_ERR_BLOCKING, errno);
    }

    PortOpen_t opened{-1, PORT_OK, 0, termios{}};
    if (tcgetattr(dev.get(), &opened.found) != 0) {
        return failed(PORT_ERR_GET_LINE, errno);
    }
    // Bytes left from before this program would be read as the first replies.
    if (tcflush(dev.get(), TCIOFLUSH) != 0) {
        return failed(PORT_ERR_FLUSH, errno);
    }
    termios tio = opened.found;
    if (const PortError_t bad = setLine(&tio, line); bad != PORT_OK) {
        return failed(bad, EINVAL);
    }
    if (tcsetattr(dev.get(), TCSANOW, &tio) != 0) {
        return failed(PORT_ERR_SET_LINE, errno);
    }
    opened.fd = dev.release();
    return opened;
}

// The device keeps what the open found for the next program that opens it. A line that is gone
// refuses the settings; it is closed all the same.
int closeSerialLine(int fd, const termios &found) {
    tcsetattr(fd, TCSANOW, &found);
    return close(fd);
}

// In the words of the reports the operator has always seen.
std::string describeSerialFailure(const char *name, const LineSettings_t &line, PortError_t reason,
                                  int err) {
    const std::string device = std::string("\"") + name + "\"";
    switch (reason) {
        case PORT_ERR_OPEN:
            return "err: openPort: could not open " + device + ": " + strerror(err);
        case PORT_ERR_LOCKED:
            return "err: openPort: " + device + " is in use by another program: " + strerror(err);
        case PORT_ERR_GET_LINE:
            return "err: openPort: could not tcgetattr on " + device + ": " + strerror(err);
        case PORT_ERR_DATABITS:
            return "err: openPort: port " + device +
                   " has bad databits=" + std::to_string(line.databits);
        case PORT_ERR_PARITY:
            return "err: openPort: port " + device + " has bad parity=" + line.parity;
        case PORT_ERR_SET_LINE:
            return "err: openPort: tcsetattr failed on " + device + ": " + strerror(err);
        case PORT_ERR_BLOCKING:
            return "err: openPort: could not make " + device + " blocking: " + strerror(err);
        case PORT_ERR_FLUSH:
            return "err: openPort: could not tcflush on " + device + ": " + strerror(err);
        default:
            return "err: openPort: " + device + ": " + strerror(err);
    }
}

// ---- TCP ----

ssize_t socketWrite(int fd, const char *data, size_t len) {
    return send(fd, data, len, MSG_NOSIGNAL);
}

// A socket hands what was written to the system at once: nothing to wait for.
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

// Connects to one address within kConnectWaitMs: the socket, or -1 with the error in *err.
int connectWithin(const addrinfo &address, int *err) {
    // Connect without blocking, so that a listener that never accepts costs at most the bound.
    UniqueFd sock(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
    if (sock.get() < 0) {
        *err = errno;
        return -1;
    }
    if (connect(sock.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *err = errno;
            return -1;
        }
        const int ready = clockWaitWritable(sock.get(), kConnectWaitMs);
        if (ready <= 0) {
            *err = ready == 0 ? ETIMEDOUT : errno;
            return -1;
        }
        // Writable means the attempt is over, made or not: only SO_ERROR says which.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
            *err = errno;
            return -1;
        }
        if (so_error != 0) {
            *err = so_error;
            return -1;
        }
    }
    // Sends and receives then block as on a serial line, within the port layer's own waits.
    const int flags = fcntl(sock.get(), F_GETFL);
    if (flags < 0 || fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *err = errno;
        return -1;
    }
    // Every paced character leaves in a segment of its own: without this, Nagle's algorithm
    // holds each one until the peer acknowledges the last, and a terminal server that delays
    // its acknowledgements gets the characters in bursts.
    const int one = 1;
    if (setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        *err = errno;
        return -1;
    }
    return sock.release();
}

// A terminal server that serves one client at a time takes a further connection and closes it
// at once while another client holds its port: seen within kInUseWaitMs of the connect, that is
// a port in use, not a link that works and is lost at its first exchange.
bool closedAtOnce(int fd) {
    if (clockWaitReadable(fd, kInUseWaitMs) <= 0) {
        return false;
    }
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

// "localhost" and the names under it, in any case.
bool isLocalhostName(std::string_view host) {
    std::string low(host);
    for (char &c : low) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return low == "localhost" || (low.size() > 10 && low.ends_with(".localhost"));
}

// Resolves the host (IPv4 or IPv6, by name or literal) and tries its addresses in turn, each
// within the connect bound; the last address's error is the one returned.
PortOpen_t openTcpLink(const char *name, const LineSettings_t & /*line*/) {
    TRACE(TRACE_INFO, "server string is %s\n", name);
    const TcpName_t tcp = parseTcpName(name);
    if (!tcp.complete) {
        return failed(PORT_ERR_ADDRESS, EINVAL);
    }
    if (!tcp.numeric || tcp.number <= 0 || tcp.number > 65535) {
        return failed(PORT_ERR_PORT_NUMBER, EINVAL);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(tcp.number);
    int code = getaddrinfo(tcp.host.c_str(), service.c_str(), &hints, &found);
    // "localhost" is this machine's loopback wherever the name service cannot say so (a fresh
    // root has no hosts file), as the name's own standard asks of every resolver.
    if (code != 0 && isLocalhostName(tcp.host)) {
        code = getaddrinfo("127.0.0.1", service.c_str(), &hints, &found);
    }
    if (code != 0) {
        return failed(PORT_ERR_HOST, code);
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(found, freeaddrinfo);
    int err = EADDRNOTAVAIL;
    for (const addrinfo *address = found; address != nullptr; address = address->ai_next) {
        const int fd = connectWithin(*address, &err);
        if (fd >= 0 && closedAtOnce(fd)) {
            close(fd);
            return failed(PORT_ERR_IN_USE, ECONNRESET);
        }
        if (fd >= 0) {
            TRACE(TRACE_INFO, "sd is %d\n", fd);
            return PortOpen_t{fd, PORT_OK, 0, termios{}};
        }
    }
    return failed(PORT_ERR_CONNECT, err);
}

int closeSocket(int fd, const termios & /*found*/) {
    return close(fd);
}

// A failed look-up in the words the operator has always seen for it.
std::string hostLookupText(int code) {
    switch (code) {
        case EAI_NONAME:
        case EAI_NODATA:
            return "Unknown host";
        case EAI_AGAIN:
            return "Host name lookup failure";
        case EAI_FAIL:
            return "Unknown server error";
        default:
            return gai_strerror(code);
    }
}

// In the words of the reports the operator has always seen.
std::string describeTcpFailure(const char *name, const LineSettings_t & /*line*/,
                               PortError_t reason, int err) {
    const TcpName_t tcp = parseTcpName(name);
    std::string why;
    switch (reason) {
        case PORT_ERR_ADDRESS:
            why = "no host or port number";
            break;
        case PORT_ERR_PORT_NUMBER:
            why = "bad port number";
            break;
        case PORT_ERR_HOST:
            why = hostLookupText(err);
            break;
        case PORT_ERR_IN_USE:
            why =
                "the terminal server closed the connection at once: its port is in use by "
                "another client";
            break;
        default:
            why = strerror(err);
            break;
    }
    return "open of protocol '" + tcp.prot + "' on server '" + tcp.host + "' on port '" +
           std::to_string(tcp.number) + "' failed: " + why;
}

}  // namespace

// In the order of PortOps_t: open, close, describe, write, drain, discard, hang-up error, and
// the drain's name.
const PortOps_t SERIAL_OPS{openSerialLine,
                           closeSerialLine,
                           describeSerialFailure,
                           serialWrite,
                           serialDrain,
                           serialDiscard,
                           EIO,
                           "tcdrain"};
const PortOps_t TCP_OPS{openTcpLink, closeSocket,   describeTcpFailure, socketWrite,
                        noDrain,     socketDiscard, ECONNRESET,         "socket drain"};

const PortOps_t &transportFor(const char *name) {
    return std::string_view(name).starts_with("tcp:") ? TCP_OPS : SERIAL_OPS;
}

TcpName_t parseTcpName(const char *name) {
    TcpName_t tcp{};
    std::string_view rest(name);
    const size_t colon = rest.find(':');
    tcp.prot = std::string(rest.substr(0, colon));
    if (colon == std::string_view::npos) {
        return tcp;
    }
    rest.remove_prefix(colon + 1);
    // The host ends at the next ':', or at the ']' of a bracketed IPv6 address, which a ':'
    // must follow.
    size_t host_end = std::string_view::npos;
    if (rest.starts_with('[')) {
        const size_t bracket = rest.find(']');
        tcp.host =
            std::string(rest.substr(1, bracket == std::string_view::npos ? bracket : bracket - 1));
        if (bracket != std::string_view::npos && rest.substr(bracket + 1).starts_with(':')) {
            host_end = bracket + 1;
        }
    } else {
        host_end = rest.find(':');
        tcp.host = std::string(rest.substr(0, host_end));
    }
    if (host_end == std::string_view::npos) {
        return tcp;
    }
    const std::string_view number = rest.substr(host_end + 1);
    tcp.numeric = !number.empty() && number[0] >= '0' && number[0] <= '9';
    tcp.number = static_cast<int>(std::min<unsigned long long>(readDigits(number, 10), INT_MAX));
    tcp.complete = !tcp.host.empty();
    return tcp;
}
