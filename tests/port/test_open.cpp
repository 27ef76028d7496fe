// Opening ports: serial line settings as the far side of a pseudo-terminal sees them, TCP
// endpoint names, every refusal with its report, and the registry's order and links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "far_end.h"
#include "fixtures.h"
#include "port_helpers.h"
#include "serial.h"
#include "termios_spy.h"

namespace {

termios settingsOf(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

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
    const char *report;  // after the port name
};

TEST(SerialOpen, BadFramingIsRefusedBeforeAnythingIsApplied) {
    const RefusedCase cases[] = {
        {8, "MARK", "\" has bad parity=MARK\n"},   {8, "", "\" has bad parity=\n"},
        {8, "NONE ", "\" has bad parity=NONE \n"}, {9, "NONE", "\" has bad databits=9\n"},
        {4, "EVEN", "\" has bad databits=4\n"},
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
        std::string err = cap.err();

        EXPECT_EQ(fd, -1);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(ports, nullptr) << "the failed port's entry is removed";
        EXPECT_EQ(openDescriptorCount(), descriptors) << "the device is closed again";
        EXPECT_TRUE(err.starts_with("serial.cpp:") || err.starts_with("transport.cpp:")) << err;
        EXPECT_EQ(withoutLocation(err), "err: openPort: port \"" + pty.name() + c.report);
        EXPECT_EQ(termiosSpy().calls, applied) << "no settings applied";
        termios after = settingsOf(pty.term());
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
}

TEST(SerialOpen, DeviceThatCannotBeUsedIsReportedAndLeavesNoEntry) {
    struct Case {
        const char *name;
        const char *report;
    } const cases[] = {
        {"/nonexistent/ttyS9",
         "err: openPort: could not open \"/nonexistent/ttyS9\": No such file or directory\n"},
        // Only a lower-case "tcp" names a TCP endpoint; this is a (missing) device path.
        {"TCP:127.0.0.1:3002",
         "err: openPort: could not open \"TCP:127.0.0.1:3002\": No such file or directory\n"},
        {"/dev/null",
         "err: openPort: could not tcgetattr on \"/dev/null\": Inappropriate ioctl for device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RegistryScope scope;
        int descriptors = openDescriptorCount();
        CaptureStd cap;
        int port = 77;
        int fd = openPort(c.name, &port, B9600, 8, 1, "NONE");
        std::string err = cap.err();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(ports, nullptr);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_TRUE(err.starts_with("serial.cpp:") || err.starts_with("transport.cpp:")) << err;
        EXPECT_EQ(withoutLocation(err), c.report);
    }
}

TEST(TcpOpen, NamesThatConnect) {
    FarEnd server(FarEnd::TCP);
    const std::string p = std::to_string(server.tcpPort());
    const std::vector<std::string> names = {
        "tcp:127.0.0.1:" + p,
        "tcpx:127.0.0.1:" + p,  // only the first three letters of the first field count
        "tcp:localhost:" + p,   // resolved by name
        "tcp:127.0.0.1:" + p + "abc", "tcp:127.0.0.1:" + p + ":extra",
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
        EXPECT_EQ(ports->isSocket, 1);
        EXPECT_EQ(ports->fd_log, 0);
    }
}

TEST(TcpOpen, NamesThatFailAreReportedAndLeaveNoEntry) {
    FarEnd refusing(FarEnd::TCP, false);
    const int closed_port = refusing.tcpPort();
    FarEnd server(FarEnd::TCP);
    const std::string p = std::to_string(server.tcpPort());
    const std::string c = std::to_string(closed_port);
    struct Case {
        std::string name, report;
    } const cases[] = {
        // Every failure says why.
        {"tcp", "open of protocol 'tcp' on server '' on port '0' failed: no host or port number\n"},
        {"tcp:127.0.0.1",
         "open of protocol 'tcp' on server '127.0.0.1' on port '0' failed: no host or port "
         "number\n"},
        {"tcp::" + p, "open of protocol 'tcp' on server '' on port '" + p +
                          "' failed: no host or port number\n"},
        {"tcp:127.0.0.1:" + c, "open of protocol 'tcp' on server '127.0.0.1' on port '" + c +
                                   "' failed: Connection refused\n"},
        {"tcp:127.0.0.1:x",
         "open of protocol 'tcp' on server '127.0.0.1' on port '0' failed: bad port number\n"},
        {"tcp:127.0.0.1:0",
         "open of protocol 'tcp' on server '127.0.0.1' on port '0' failed: bad port number\n"},
        {"tcp:127.0.0.1:65536",
         "open of protocol 'tcp' on server '127.0.0.1' on port '65536' failed: bad port number\n"},
        {"tcp:no-such-host.invalid:" + p,
         "open of protocol 'tcp' on server 'no-such-host.invalid' "
         "on port '" +
             p + "' failed: Unknown host\n"},
        {"tcp:1nosuchhost:" + p, "open of protocol 'tcp' on server '1nosuchhost' on port '" + p +
                                     "' failed: Unknown host\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RegistryScope scope;
        int descriptors = openDescriptorCount();
        CaptureStd cap;
        int port = 77;
        int fd = openPort(k.name.c_str(), &port, B9600, 8, 1, "NONE");
        std::string err = cap.err();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(ports, nullptr);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "a failed socket is closed";
        EXPECT_TRUE(err.starts_with("serial.cpp:") || err.starts_with("transport.cpp:")) << err;
        EXPECT_EQ(withoutLocation(err), k.report);
    }
}

TEST(Registry, EntriesFollowTheOrderOfOpensAndFailedOnesAreUnlinked) {
    RegistryScope scope;
    FarEnd pty(FarEnd::SERIAL);
    FarEnd server(FarEnd::TCP);
    CaptureStd cap;  // the failed opens' reports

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
    EXPECT_EQ(a->isSocket, 0);
    EXPECT_EQ(b->fd, second);
    EXPECT_EQ(b->isSocket, 1);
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
