// Opening ports: serial line settings as the far side of a pseudo-terminal sees them (and as
// they are given back at close), TCP endpoint names over IPv4 and IPv6, every refusal with its
// reason and the report made of it, and the registry's order and links.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "descriptor_faults.h"
#include "far_end.h"
#include "fixtures.h"
#include "port_helpers.h"
#include "serial.h"
#include "termios_spy.h"
#include "transport.h"

namespace {

TEST(SerialOpen, AppliesEveryLineSettingAndKeepsTheRest) {
    RegistryScope scope;
    FarEnd pty(FarEnd::SERIAL);
    // Start from the opposite of every wanted setting, plus flags that must be kept as read.
    termios before = settingsOf(pty.term());
    before.c_iflag |= INLCR | IGNCR | ICRNL | IXON;
    before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    before.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL | CREAD);
    before.c_cflag |= CS7 | CSTOPB | PARENB | PARODD;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 0;
    cfsetispeed(&before, B38400);
    cfsetospeed(&before, B38400);
    ASSERT_EQ(tcsetattr(pty.term(), TCSANOW, &before), 0);
    before = settingsOf(pty.term());

    int port = -1;
    int fd = openPort(pty.name().c_str(), &port, B9600, 8, 1, "NONE");
    ASSERT_GT(fd, 0);
    EXPECT_EQ(port, fd);

    termios after = settingsOf(pty.term());
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(termiosSpy().last.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(termiosSpy().last.c_cflag & PARENB, 0u);
    EXPECT_EQ(after.c_cflag & CSTOPB, 0u);
    EXPECT_NE(after.c_cflag & PARODD, 0u) << "no parity leaves the odd flag as it was";
    EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], 10);
    // Raw both ways: no translation, no signal keys, no software flow control; the rest as read.
    EXPECT_EQ(after.c_iflag,
              before.c_iflag & ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                                      ISTRIP | BRKINT | PARMRK | IGNBRK));
    EXPECT_EQ(after.c_lflag,
              before.c_lflag & ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
    EXPECT_EQ(after.c_oflag, before.c_oflag & ~static_cast<tcflag_t>(OPOST));

    // The descriptor is blocking: reads rely on the line's own 1-second limit.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a program started later does not inherit it";
}

TEST(SerialOpen, LocalFlagsOtherThanEchoAndCanonicalStayAsRead) {
    RegistryScope scope;
    FarEnd pty(FarEnd::SERIAL);
    termios t = settingsOf(pty.term());
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    t.c_lflag |= ECHO;
    ASSERT_EQ(tcsetattr(pty.term(), TCSANOW, &t), 0);

    int port = 0;
    ASSERT_GT(openPort(pty.name().c_str(), &port, B9600, 8, 1, "NONE"), 0);
    termios after = settingsOf(pty.term());
    EXPECT_EQ(after.c_lflag & ISIG, 0u);
    EXPECT_EQ(after.c_lflag & ECHO, 0u);
}

struct FramingCase {
    const char *parity;
    int stop;
    int databits;
    bool parenb;
    bool parodd;
    bool cstopb;
    tcflag_t csize;
};

TEST(SerialOpen, ParityStopBitsAndDataBits) {
    const FramingCase cases[] = {
        {"none", 1, 8, false, true, false, CS8},  // odd flag left as it was
        {"Even", 2, 7, true, false, true, CS7},  {"oDd", 0, 6, true, true, false, CS6},
        {"ODD", 3, 5, true, true, false, CS5},   {"NONE", 2, 8, false, true, true, CS8},
    };
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(std::string(c.parity) + " stop " + std::to_string(c.stop) + " data " +
                     std::to_string(c.databits));
        RegistryScope scope;
        FarEnd pty(FarEnd::SERIAL);
        termios t = settingsOf(pty.term());
        t.c_cflag |= CSTOPB | PARODD;
        ASSERT_EQ(tcsetattr(pty.term(), TCSANOW, &t), 0);

        int port = 0;
        int fd = openPort(pty.name().c_str(), &port, B9600, c.databits, c.stop, c.parity);
        ASSERT_GT(fd, 0);
        const TermiosSpy &spy = termiosSpy();
        ASSERT_EQ(spy.fd, fd);
        EXPECT_EQ((spy.last.c_cflag & PARENB) != 0, c.parenb);
        EXPECT_EQ((spy.last.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ(spy.last.c_cflag & CSIZE, c.csize);
        EXPECT_EQ((settingsOf(pty.term()).c_cflag & CSTOPB) != 0, c.cstopb) << "on the far side";
    }
}

struct RefusedCase {
    int databits;
    const char *parity;
    PortError_t reason;
    const char *report;  // after the port name
};

TEST(SerialOpen, BadFramingIsRefusedBeforeAnythingIsApplied) {
    const RefusedCase cases[] = {
        {8, "MARK", PORT_ERR_PARITY, "\" has bad parity=MARK"},
        {8, "", PORT_ERR_PARITY, "\" has bad parity="},
        {8, "NONE ", PORT_ERR_PARITY, "\" has bad parity=NONE "},
        {9, "NONE", PORT_ERR_DATABITS, "\" has bad databits=9"},
        {4, "EVEN", PORT_ERR_DATABITS, "\" has bad databits=4"},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(std::string(c.parity) + " " + std::to_string(c.databits));
        RegistryScope scope;
        FarEnd pty(FarEnd::SERIAL);
        termios before = settingsOf(pty.term());
        int descriptors = openDescriptorCount();
        int applied = termiosSpy().calls;

        CaptureStd cap;
        int port = 77;
        int fd = openPort(pty.name().c_str(), &port, B9600, c.databits, 1, c.parity);
        const std::string printed = cap.out() + cap.err();

        EXPECT_EQ(fd, -1);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(ports, nullptr) << "the failed port's entry is removed";
        EXPECT_EQ(openDescriptorCount(), descriptors) << "the device is closed again";
        EXPECT_EQ(portError(), c.reason);
        EXPECT_EQ(portErrno(), EINVAL);
        EXPECT_EQ(portStrerror(), "err: openPort: port \"" + pty.name() + c.report);
        EXPECT_EQ(printed, "") << "the caller reports it";
        EXPECT_EQ(termiosSpy().calls, applied) << "no settings applied";
        termios after = settingsOf(pty.term());
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
}

TEST(SerialOpen, DeviceThatCannotBeUsedLeavesItsReasonAndNoEntry) {
    struct Case {
        const char *name;
        PortError_t reason;
        int err;
        const char *report;
    } const cases[] = {
        {"/nonexistent/ttyS9", PORT_ERR_OPEN, ENOENT,
         "err: openPort: could not open \"/nonexistent/ttyS9\": No such file or directory"},
        // Only the prefix "tcp:" names a TCP endpoint; these are (missing) device paths.
        {"TCP:127.0.0.1:3002", PORT_ERR_OPEN, ENOENT,
         "err: openPort: could not open \"TCP:127.0.0.1:3002\": No such file or directory"},
        {"tcpx:127.0.0.1:3002", PORT_ERR_OPEN, ENOENT,
         "err: openPort: could not open \"tcpx:127.0.0.1:3002\": No such file or directory"},
        {"/dev/null", PORT_ERR_GET_LINE, ENOTTY,
         "err: openPort: could not tcgetattr on \"/dev/null\": Inappropriate ioctl for device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RegistryScope scope;
        int descriptors = openDescriptorCount();
        CaptureStd cap;
        int port = 77;
        int fd = openPort(c.name, &port, B9600, 8, 1, "NONE");
        const std::string printed = cap.out() + cap.err();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(ports, nullptr);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(portError(), c.reason);
        EXPECT_EQ(portErrno(), c.err);
        EXPECT_EQ(portStrerror(), c.report);
        EXPECT_EQ(printed, "") << "the caller reports it";
    }
}

// A device that cannot be readied is not opened: a descriptor left non-blocking would read
// nothing at once instead of waiting for the reply, and bytes left from before would be read as
// the first replies.
TEST(SerialOpen, DeviceThatCannotBeReadiedIsNotOpened) {
    struct Case {
        const char *what;
        int setfl_errno, flush_errno;
        PortError_t reason;
        const char *report;  // after the port name
    } const cases[] = {
        {"blocking mode refused", EIO, 0, PORT_ERR_BLOCKING, "\" blocking: Input/output error"},
        {"discard refused", 0, EIO, PORT_ERR_FLUSH, "\": Input/output error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RegistryScope scope;
        FarEnd pty(FarEnd::SERIAL);
        const int descriptors = openDescriptorCount();
        const int applied = termiosSpy().calls;
        int port = 77, fd = 0;
        {
            DescriptorFaultScope faults({.setfl_errno = c.setfl_errno});
            termiosSpy().flush_errno = c.flush_errno;
            fd = openPort(pty.name().c_str(), &port, B9600, 8, 1, "NONE");
            termiosSpy().flush_errno = 0;
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(ports, nullptr);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "the device is closed again";
        EXPECT_EQ(termiosSpy().calls, applied) << "no settings applied";
        EXPECT_EQ(portError(), c.reason);
        EXPECT_EQ(portErrno(), EIO);
        const std::string verb =
            c.reason == PORT_ERR_BLOCKING ? "could not make \"" : "could not tcflush on \"";
        EXPECT_EQ(portStrerror(), "err: openPort: " + verb + pty.name() + c.report);
    }
}

// The next program to open the device finds it as this one did: closing a port, or releasing
// the whole registry at the end, gives back the line settings read at open.
TEST(SerialClose, GivesBackTheSettingsFoundAtOpen) {
    struct Case {
        const char *how;
        void (*close)(int port);
    } const cases[] = {
        {"closePort", [](int port) { EXPECT_EQ(closePort(port), 0); }},
        {"releasePorts", [](int) { releasePorts(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        RegistryScope scope;
        FarEnd pty(FarEnd::SERIAL);
        const termios before = setDistinctSettings(pty.term());

        int port = 0;
        ASSERT_GT(openPort(pty.name().c_str(), &port, B9600, 8, 1, "NONE"), 0);
        ASSERT_EQ(cfgetospeed(&termiosSpy().last), static_cast<speed_t>(B9600)) << "applied";
        c.close(port);
        expectSameSettings(settingsOf(pty.term()), before);
        EXPECT_EQ(fcntl(port, F_GETFD), -1) << "and the descriptor is closed";
    }
}

TEST(TcpOpen, NamesThatConnect) {
    FarEnd server(FarEnd::TCP);
    const std::string p = std::to_string(server.tcpPort());
    const std::vector<std::string> names = {
        "tcp:127.0.0.1:" + p,
        "tcp:localhost:" + p,  // resolved by name: every address is tried until one connects
        "tcp:[127.0.0.1]:" + p, "tcp:127.0.0.1:" + p + "abc", "tcp:127.0.0.1:" + p + ":extra",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        RegistryScope scope;
        int port = 0;
        int fd = openPort(name.c_str(), &port, B9600, 8, 1, "NONE");
        ASSERT_GT(fd, 0);
        EXPECT_EQ(port, fd);
        int far = server.acceptOne();
        EXPECT_GE(far, 0) << "the listener saw the connection";
        close(far);
        ASSERT_NE(ports, nullptr);
        EXPECT_EQ(ports->fd, fd);
        EXPECT_EQ(ports->ops, &TCP_OPS);
        EXPECT_EQ(ports->fd_log, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking once connected";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0)
            << "a program started later does not inherit it";
    }
}

// A connection is counted as made only when every step of it is known to have worked: the
// outcome of the attempt as the socket reports it, the blocking mode, and sending without delay.
// The listener takes each attempt; what fails is on the program's side.
TEST(TcpOpen, ConnectionWhoseStepsFailIsNotMade) {
    struct Case {
        const char *what;
        DescriptorFaults faults;
        int err;
    } const cases[] = {
        {"outcome unreadable", {.so_error_errno = ENOBUFS}, ENOBUFS},
        {"blocking mode refused", {.setfl_errno = EINVAL}, EINVAL},
        {"no-delay refused", {.setsockopt_errno = ENOPROTOOPT}, ENOPROTOOPT},
    };
    FarEnd server(FarEnd::TCP);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RegistryScope scope;
        const int descriptors = openDescriptorCount();
        int port = 77, fd = 0;
        {
            DescriptorFaultScope faults(c.faults);
            fd = openPort(server.name().c_str(), &port, B9600, 8, 1, "NONE");
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(ports, nullptr);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "the socket is closed again";
        EXPECT_EQ(portError(), PORT_ERR_CONNECT);
        EXPECT_EQ(portErrno(), c.err);
        EXPECT_EQ(portStrerror(), "open of protocol 'tcp' on server '127.0.0.1' on port '" +
                                      std::to_string(server.tcpPort()) +
                                      "' failed: " + std::strerror(c.err));
        const int far = server.acceptOne();
        if (far >= 0) {
            close(far);
        }
    }
}

TEST(TcpOpen, NamesThatFailLeaveTheirReasonAndNoEntry) {
    FarEnd refusing(FarEnd::TCP, false);
    const int closed_port = refusing.tcpPort();
    FarEnd server(FarEnd::TCP);
    const std::string p = std::to_string(server.tcpPort());
    const std::string c = std::to_string(closed_port);
    const std::string no_address = "no host or port number", bad_number = "bad port number";
    // Each report is "open of protocol 'tcp' on server '<server>' on port '<port>' failed: <why>".
    struct Case {
        std::string name;
        PortError_t reason;
        int err;
        std::string server, port, why;
    } const cases[] = {
        // Every failure says why.
        {"tcp:", PORT_ERR_ADDRESS, EINVAL, "", "0", no_address},
        {"tcp:127.0.0.1", PORT_ERR_ADDRESS, EINVAL, "127.0.0.1", "0", no_address},
        {"tcp::" + p, PORT_ERR_ADDRESS, EINVAL, "", p, no_address},
        // A bracketed address needs its closing bracket and then the port's ':'.
        {"tcp:[::1:" + p, PORT_ERR_ADDRESS, EINVAL, "::1:" + p, "0", no_address},
        {"tcp:[::1]" + p, PORT_ERR_ADDRESS, EINVAL, "::1", "0", no_address},
        {"tcp:[]:" + p, PORT_ERR_ADDRESS, EINVAL, "", p, no_address},
        {"tcp:127.0.0.1:" + c, PORT_ERR_CONNECT, ECONNREFUSED, "127.0.0.1", c,
         "Connection refused"},
        {"tcp:127.0.0.1:x", PORT_ERR_PORT_NUMBER, EINVAL, "127.0.0.1", "0", bad_number},
        {"tcp:127.0.0.1:0", PORT_ERR_PORT_NUMBER, EINVAL, "127.0.0.1", "0", bad_number},
        {"tcp:127.0.0.1:65536", PORT_ERR_PORT_NUMBER, EINVAL, "127.0.0.1", "65536", bad_number},
        {"tcp:no-such-host.invalid:" + p, PORT_ERR_HOST, EAI_NONAME, "no-such-host.invalid", p,
         "Unknown host"},
        // A name that begins with a digit is looked up, not read as an address.
        {"tcp:1nosuchhost.invalid:" + p, PORT_ERR_HOST, EAI_NONAME, "1nosuchhost.invalid", p,
         "Unknown host"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RegistryScope scope;
        int descriptors = openDescriptorCount();
        CaptureStd cap;
        int port = 77;
        int fd = openPort(k.name.c_str(), &port, B9600, 8, 1, "NONE");
        const std::string printed = cap.out() + cap.err();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(ports, nullptr);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "a failed socket is closed";
        EXPECT_EQ(portError(), k.reason);
        std::string why = k.why;
        if (k.reason == PORT_ERR_HOST) {
            // Whether the name is unknown or the name service cannot be reached is the host's
            // to say; either way the reason told is the one the look-up gave.
            static const std::map<int, std::string> kLookupTexts = {
                {EAI_NONAME, "Unknown host"},
                {EAI_NODATA, "Unknown host"},
                {EAI_AGAIN, "Host name lookup failure"},
                {EAI_FAIL, "Unknown server error"},
            };
            const auto text = kLookupTexts.find(portErrno());
            ASSERT_NE(text, kLookupTexts.end()) << portErrno();
            why = text->second;
        } else {
            EXPECT_EQ(portErrno(), k.err);
        }
        EXPECT_EQ(portStrerror(), "open of protocol 'tcp' on server '" + k.server + "' on port '" +
                                      k.port + "' failed: " + why);
        EXPECT_EQ(printed, "") << "the caller reports it";
    }
}

// A listener on the IPv6 loopback address, on a port of the system's choice.
struct Ipv6Listener {
    Ipv6Listener() {
        fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            return;
        }
        port = ntohs(addr.sin6_port);
    }
    ~Ipv6Listener() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int fd = -1;
    int port = 0;  // 0 when the machine has no IPv6 loopback
};

// A terminal server reached by its IPv6 address carries the paced frames like any other, and a
// refusal there names the address without its brackets.
TEST(TcpOpen, Ipv6LoopbackInBrackets) {
    Ipv6Listener server;
    if (server.port == 0) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    RegistryScope scope;
    const std::string name = "tcp:[::1]:" + std::to_string(server.port);
    int port = 0;
    ASSERT_GT(openPort(name.c_str(), &port, B9600, 8, 1, "NONE"), 0) << portStrerror();
    const int far = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(far, 0);
    EXPECT_EQ(sendStr(port, "ID?\n"), 0);
    char sent[8] = {};
    EXPECT_EQ(recv(far, sent, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(sent), "ID?\n");
    ASSERT_EQ(write(far, "ok\n", 3), 3);
    char reply[8] = {};
    EXPECT_EQ(recvLine(port, reply, 7), 3);
    EXPECT_EQ(std::string(reply), "ok\n");
    close(far);

    // The same port once nobody listens on it any more.
    EXPECT_EQ(closePort(port), 0);
    close(server.fd);
    server.fd = -1;
    CaptureStd cap;
    int refused = 77;
    EXPECT_EQ(openPort(name.c_str(), &refused, B9600, 8, 1, "NONE"), -1);
    EXPECT_EQ(portError(), PORT_ERR_CONNECT);
    EXPECT_EQ(portErrno(), ECONNREFUSED);
    EXPECT_EQ(portStrerror(), "open of protocol 'tcp' on server '::1' on port '" +
                                  std::to_string(server.port) + "' failed: Connection refused");
    EXPECT_EQ(cap.out() + cap.err(), "");
}

// A terminal server that serves one client at a time closes a further connection at once: the
// open says the port is in use, instead of a link that is lost at its first exchange.
TEST(TcpOpen, ServerThatClosesAtOnceMeansThePortIsInUse) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    // The server's side, as the virtual clock moves: each connection taken and closed.
    struct Server {
        int fd;
        static void onAdvance(void *ctx) {
            const int taken = accept(static_cast<Server *>(ctx)->fd, nullptr, nullptr);
            if (taken >= 0) {
                close(taken);
            }
        }
    } server{listener};
    RegistryScope scope;
    clockUseVirtual(1000, &Server::onAdvance, &server);
    const int descriptors = openDescriptorCount();
    int fd = 77;
    EXPECT_EQ(openPort(("tcp:127.0.0.1:" + port).c_str(), &fd, B9600, 8, 1, "NONE"), -1);
    const long long waited = clockVirtualMs();
    clockUseReal();
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(ports, nullptr);
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_EQ(portError(), PORT_ERR_IN_USE);
    EXPECT_EQ(portStrerror(), "open of protocol 'tcp' on server '127.0.0.1' on port '" + port +
                                  "' failed: the terminal server closed the connection at once: "
                                  "its port is in use by another client");
    EXPECT_LE(waited, 100) << "watched for a moment only";
    close(listener);
}

TEST(Registry, EntriesFollowTheOrderOfOpensAndFailedOnesAreUnlinked) {
    RegistryScope scope;
    FarEnd pty(FarEnd::SERIAL);
    FarEnd server(FarEnd::TCP);
    CaptureStd cap;

    int first = 0, second = 0, failed = 77;
    ASSERT_GT(openPort(pty.name().c_str(), &first, B9600, 8, 1, "NONE"), 0);
    ASSERT_NE(ports, nullptr);
    Port_t *a = ports;
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(a->next, nullptr);

    EXPECT_EQ(openPort("/nonexistent/tty", &failed, B9600, 8, 1, "NONE"), -1);
    EXPECT_EQ(a->next, nullptr) << "the failed entry is unlinked again";

    ASSERT_GT(openPort(server.name().c_str(), &second, B9600, 8, 1, "NONE"), 0);
    EXPECT_EQ(openPort(pty.name().c_str(), &failed, B9600, 9, 1, "NONE"), -1);

    EXPECT_EQ(ports, a);
    Port_t *b = a->next;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->prev, a);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(a->fd, first);
    EXPECT_EQ(a->ops, &SERIAL_OPS);
    EXPECT_EQ(b->fd, second);
    EXPECT_EQ(b->ops, &TCP_OPS);
    EXPECT_EQ(cap.out() + cap.err(), "") << "the failed opens print nothing";
}

TEST(Registry, ClosedPortNoLongerAnswersForItsReusedDescriptor) {
    // Closed through the port layer or behind its back: either way the number the system
    // hands out again belongs to the newer port only.
    for (bool through_layer : {true, false}) {
        SCOPED_TRACE(through_layer ? "closePort" : "close");
        RegistryScope scope;
        FarEnd pty(FarEnd::SERIAL);
        FarEnd server(FarEnd::TCP);
        int serial = 0, tcp = 0;
        ASSERT_GT(openPort(pty.name().c_str(), &serial, B9600, 8, 1, "NONE"), 0);
        EXPECT_EQ(through_layer ? closePort(serial) : close(serial), 0);
        ASSERT_GT(openPort(server.name().c_str(), &tcp, B9600, 8, 1, "NONE"), 0);
        ASSERT_EQ(tcp, serial) << "the system reuses the lowest free descriptor";
        ASSERT_NE(ports->next, nullptr) << "the closed port's entry stays";

        // Taken for the closed serial line, the socket would fail the drain and the discard.
        EXPECT_EQ(flushSend(tcp), 0);
        EXPECT_EQ(flushRecv(tcp), 0);
    }
}

}  // namespace
