// Sending, receiving, flushing and the transmit log on open ports, in virtual time: a paced
// text costs exactly its 10 ms per character plus 10 ms, and a silent device exactly 1 s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "clock.h"
#include "error.h"
#include "far_end.h"
#include "fixtures.h"
#include "port_helpers.h"
#include "serial.h"
#include "termios_spy.h"

namespace {

enum Kind { SERIAL, TCP };

const char *kindName(Kind k) {
    return k == SERIAL ? "serial" : "tcp";
}

// One open port with its far end, in its own registry, on the virtual clock. `atMs`, when
// set, runs once on the far side as soon as the virtual clock has reached that time.
struct OpenPort {
    explicit OpenPort(Kind kind) : end(kind == SERIAL ? FarEnd::SERIAL : FarEnd::TCP) {
        fd = end.open(&port);
        far = end.fd();
        clockUseVirtual(kStartSec, &OpenPort::onAdvance, this);
    }
    ~OpenPort() { clockUseReal(); }
    static void onAdvance(void *ctx) {
        auto *self = static_cast<OpenPort *>(ctx);
        if (self->action && clockVirtualMs() >= self->atMs) {
            auto run = std::move(self->action);
            self->action = nullptr;
            run();
        }
    }
    // Closes the far end: the device is gone.
    void hangUp() {
        end.hangUp();
        far = -1;
    }

    RegistryScope scope;
    FarEnd end;
    int fd = -1;
    int port = 0;
    int far = -1;
    long long atMs = 0;
    std::function<void()> action;
};

// Writes text on the far side and waits (in real time) until the program's side can read it:
// a pseudo-terminal hands bytes over a moment after the write.
void deliver(const OpenPort &p, const std::string &text) {
    ASSERT_EQ(write(p.far, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    pollfd near{p.fd, POLLIN, 0};
    ASSERT_EQ(poll(&near, 1, 5000), 1);
}

// Makes one terminal call fail with the given error while in scope.
struct FailingCall {
    FailingCall(int &slot, int err) : slot(slot) { slot = err; }
    ~FailingCall() { slot = 0; }
    int &slot;
};

// A fresh directory for transmit logs, removed with its files afterwards.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/portlog-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

TEST(Send, PacesEveryCharacterThroughTheClock) {
    struct Case {
        const char *text;
        long long ms;
    } const cases[] = {{"ab\r", 40}, {"x", 20}, {"", 10}, {"ID?\n", 50}};
    for (Kind kind : {SERIAL, TCP}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kindName(kind)) + " \"" + c.text + "\"");
            OpenPort p(kind);
            ASSERT_GT(p.fd, 0);
            EXPECT_EQ(sendStr(p.port, c.text), 0);
            EXPECT_EQ(clockVirtualMs(), c.ms);
            EXPECT_EQ(drain(p.far), c.text) << "the far end gets exactly the text";
        }
    }
}

TEST(Send, EachCharacterLeavesBeforeTheNextPause) {
    OpenPort p(TCP);
    std::string seen;
    // At each pause the far end has received exactly one more character.
    std::function<void()> watch = [&] {
        seen += drain(p.far) + "|";
        if (seen.size() < 8) {
            p.atMs = clockVirtualMs() + 1;
            p.action = watch;
        }
    };
    p.atMs = 0;
    p.action = watch;
    EXPECT_EQ(sendStr(p.port, "abc"), 0);
    EXPECT_EQ(seen, "a|b|c||");
}

TEST(Send, TransmitLogHoldsOneRecordPerTextWithItsTime) {
    TempDir dir;
    OpenPort p(SERIAL);
    const std::string prefix = dir.path + "/xfr";
    const std::string name = prefix + "_" + std::to_string(kStartSec) + ".log";

    CaptureStd cap;
    int log = openLogFile(p.port, prefix.c_str());
    EXPECT_GT(log, 0);
    EXPECT_EQ(sendStr(p.port, "ab\r"), 0);
    clockSleepMs(1000);
    EXPECT_EQ(sendStr(p.port, ""), 0);
    EXPECT_EQ(sendStr(p.port, "VOLT 36.0\r"), 0);
    EXPECT_EQ(logFileName(p.port), name) << "for the caller to tell the operator";
    EXPECT_EQ(cap.out() + cap.err(), "");

    EXPECT_EQ(readFile(name), "S1700000000: ab\rS1700000001: S1700000001: VOLT 36.0\r");
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Send, ReopenedLogKeepsTheEarlierRecords) {
    TempDir dir;
    const std::string prefix = dir.path + "/battery";
    const std::string name = prefix + "_" + std::to_string(kStartSec) + ".log";
    {
        OpenPort first(TCP);
        CaptureStd cap;
        ASSERT_GT(openLogFile(first.port, prefix.c_str()), 0);
        EXPECT_EQ(sendStr(first.port, "01V\n"), 0);
    }
    OpenPort second(TCP);  // a restart within the same second
    CaptureStd cap;
    ASSERT_GT(openLogFile(second.port, prefix.c_str()), 0);
    EXPECT_EQ(sendStr(second.port, "02V\n"), 0);
    EXPECT_EQ(readFile(name), "S1700000000: 01V\nS1700000000: 02V\n");
}

TEST(Send, PortWithoutLogSendsAndRecordsNothing) {
    TempDir dir;
    OpenPort p(SERIAL);
    const std::string prefix = dir.path + "/missing/xfr";
    const std::string name = prefix + "_" + std::to_string(kStartSec) + ".log";

    CaptureStd cap;
    EXPECT_EQ(openLogFile(p.port, prefix.c_str()), -1);
    EXPECT_EQ(ports->fd_log, 0);
    EXPECT_EQ(logFileName(p.port), "");
    EXPECT_EQ(portError(), PORT_ERR_LOG);
    EXPECT_EQ(portErrno(), ENOENT);
    EXPECT_EQ(portStrerror(),
              "openLogFile: cannot create '" + name + "' for writing:No such file or directory");
    EXPECT_EQ(sendStr(p.port, "OUTP ON\r"), 0);
    EXPECT_EQ(drain(p.far), "OUTP ON\r");
    EXPECT_EQ(cap.out() + cap.err(), "") << "the caller reports it";
}

TEST(Send, ClosedLogTakesNoMoreRecordsAndClosesOnlyOnce) {
    TempDir dir;
    OpenPort p(TCP);
    const std::string prefix = dir.path + "/xfr";
    bool stdin_open = fcntl(0, F_GETFD) >= 0;
    CaptureStd cap;
    ASSERT_GT(openLogFile(p.port, prefix.c_str()), 0);
    EXPECT_EQ(sendStr(p.port, "A\r"), 0);
    EXPECT_EQ(closeLogFile(p.port), 0);
    // A descriptor opened now may reuse the log's number; it must not receive records.
    int other = open((dir.path + "/other").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(sendStr(p.port, "B\r"), 0);
    EXPECT_EQ(closeLogFile(p.port), -1);
    close(other);
    EXPECT_EQ(fcntl(0, F_GETFD) >= 0, stdin_open) << "descriptor 0 is never closed";
    EXPECT_EQ(readFile(prefix + "_" + std::to_string(kStartSec) + ".log"), "S1700000000: A\r");
    EXPECT_EQ(readFile(dir.path + "/other"), "");
    EXPECT_EQ(withoutLocation(cap.err()),
              "err: closeLogFile: port " + std::to_string(p.port) + " has no log file\n");
}

// A transmit log on a full disk loses its records, reported when that begins and when the log is
// written again; the sends go on exactly as before and all succeed.
TEST(Send, FullLogLosesRecordsButNoSend) {
    TempDir dir;
    OpenPort p(SERIAL);
    const std::string prefix = dir.path + "/xfr";
    const std::string name = prefix + "_" + std::to_string(kStartSec) + ".log";
    CaptureStd cap;
    ASSERT_GT(openLogFile(p.port, prefix.c_str()), 0);
    const int log = ports->fd_log;
    const int file = dup(log);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(sendStr(p.port, "A\r"), 0);
    ASSERT_EQ(dup2(full, log), log);
    EXPECT_EQ(sendStr(p.port, "B\r"), 0);
    EXPECT_EQ(sendStr(p.port, "C\r"), 0);
    ASSERT_EQ(dup2(file, log), log);
    EXPECT_EQ(sendStr(p.port, "D\r"), 0);
    close(full);
    close(file);
    EXPECT_EQ(drain(p.far), "A\rB\rC\rD\r");
    EXPECT_EQ(clockVirtualMs(), 4 * 30) << "every send paced in full";
    EXPECT_EQ(readFile(name), "S1700000000: A\rS1700000000: D\r");
    // The record reports come from the shared record append, with its own location prefix.
    EXPECT_EQ(std::regex_replace(cap.err(), std::regex("(^|\n)util\\.cpp:[0-9]+:"), "$1"),
              "err: cannot write record file '" + name +
                  "': No space left on device; its records are lost until it can be written "
                  "again\nrecord file '" +
                  name + "' is written again; 2 records were lost\n");
}

TEST(Send, DeviceGoneIsReportedOnceAndNeverKillsTheProgram) {
    struct Case {
        Kind kind;
        std::string report;
    } const cases[] = {
        {SERIAL, "Input/output error"},
        {TCP, "Broken pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(kindName(c.kind));
        TempDir dir;
        OpenPort p(c.kind);
        const std::string prefix = dir.path + "/xfr";
        CaptureStd cap;
        ASSERT_GT(openLogFile(p.port, prefix.c_str()), 0);
        p.hangUp();
        // A socket learns of the closed peer from its first write; a later write fails.
        int result = 0, sent = 0;
        for (int attempt = 0; attempt < 5 && result == 0; ++attempt) {
            result = sendStr(p.port, "OUTP ON\r");
            sent += result == 0 ? 1 : 0;
        }
        std::string err = cap.err();
        EXPECT_EQ(result, -1);
        // The failed send and the lost link, each reported once; further sends fail at once.
        EXPECT_EQ(withoutLocation(err), "err: sendStr write failed: " + c.report + "\nerr: port " +
                                            std::to_string(p.port) + " (" + p.end.name() +
                                            ") is lost: " + c.report + "\n");
        const long long at = clockVirtualMs();
        {
            CaptureStd again;
            EXPECT_EQ(sendStr(p.port, "OUTP ON\r"), -1);
            EXPECT_EQ(withoutLocation(again.err()), "err: sendStr: port " + std::to_string(p.port) +
                                                        " (" + p.end.name() + ") is lost\n");
        }
        EXPECT_EQ(clockVirtualMs(), at) << "a lost port fails without pacing anything";
        std::string records;
        for (int i = 0; i < sent; ++i) {
            records += "S1700000000: OUTP ON\r";
        }
        EXPECT_EQ(readFile(prefix + "_" + std::to_string(kStartSec) + ".log"), records)
            << "no record for the failed send";
    }
}

TEST(Send, FailedDrainIsReportedAndNotLogged) {
    TempDir dir;
    OpenPort p(SERIAL);
    const std::string prefix = dir.path + "/xfr";
    CaptureStd cap;
    ASSERT_GT(openLogFile(p.port, prefix.c_str()), 0);
    {
        FailingCall drain_fails(termiosSpy().drain_errno, EIO);
        EXPECT_EQ(sendStr(p.port, "ab\r"), -1);
    }
    EXPECT_EQ(clockVirtualMs(), 30) << "no pause after a failed send";
    EXPECT_EQ(drain(p.far), "ab\r");
    EXPECT_EQ(withoutLocation(cap.err()), "err: sendStr tcdrain failed: Input/output error\n");
    EXPECT_EQ(readFile(prefix + "_" + std::to_string(kStartSec) + ".log"), "");
}

// The two receives, each named as its reports name it.
struct Receiver {
    const char *name;
    int (*recv)(int port, char *str, int max_len);
};
const Receiver kReceivers[] = {{"recvStr", recvStr}, {"recvLine", recvLine}};

TEST(Receive, SilentDeviceGivesNothingAfterExactlyOneSecond) {
    for (const Receiver &r : kReceivers) {
        for (Kind kind : {SERIAL, TCP}) {
            SCOPED_TRACE(std::string(r.name) + " " + kindName(kind));
            OpenPort p(kind);
            char buf[16];
            std::fill(std::begin(buf), std::end(buf), 'Z');
            CaptureStd cap;
            EXPECT_EQ(r.recv(p.port, buf, 8), 0);
            std::string err = cap.err();
            EXPECT_EQ(clockVirtualMs(), 1000);
            EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
            EXPECT_EQ(buf[8], 'Z') << "nothing past max_len is touched";
            EXPECT_TRUE(err.starts_with("serial.cpp:")) << err;
            EXPECT_EQ(withoutLocation(err),
                      "err: " + std::string(r.name) + " failed with no bytes\n");
        }
    }
}

TEST(Receive, OneReadOfWhatHasArrivedAtMostMaxLen) {
    for (Kind kind : {SERIAL, TCP}) {
        SCOPED_TRACE(kindName(kind));
        OpenPort p(kind);
        // The reply comes 300 ms into the wait; the receive returns with it at once.
        p.atMs = 300;
        p.action = [&] { deliver(p, "hello\r"); };
        char buf[8] = {};
        EXPECT_EQ(recvStr(p.port, buf, 4), 4);
        EXPECT_EQ(clockVirtualMs(), 300);
        EXPECT_EQ(std::string(buf), "hell");
        EXPECT_EQ(recvStr(p.port, buf, 4), 2);
        EXPECT_EQ(std::string(buf, 4), std::string("o\r\0\0", 4));
        EXPECT_EQ(clockVirtualMs(), 300);
    }
}

TEST(Receive, DeviceGoneOrDescriptorClosed) {
    for (const Receiver &r : kReceivers) {
        const std::string failed = "err: " + std::string(r.name) + " failed with ";
        for (Kind kind : {SERIAL, TCP}) {
            SCOPED_TRACE(std::string(r.name) + " " + kindName(kind));
            OpenPort p(kind);
            p.hangUp();
            char buf[8];
            CaptureStd cap;
            // A hang-up is the loss of the link, reported once, not an empty reply.
            const std::string why = kind == TCP ? "Connection reset by peer" : "Input/output error";
            EXPECT_EQ(r.recv(p.port, buf, 7), -1);
            EXPECT_EQ(withoutLocation(cap.err()), "err: port " + std::to_string(p.port) + " (" +
                                                      p.end.name() + ") is lost: " + why + "\n" +
                                                      failed + why + "\n");
            EXPECT_LT(clockVirtualMs(), 1000) << "no wait for a device that is gone";
        }
        SCOPED_TRACE(std::string(r.name) + " closed");
        OpenPort p(SERIAL);
        char buf[8];
        CaptureStd cap;  // opened first, so that nothing reuses the closed number
        ASSERT_EQ(closePort(p.port), 0);
        EXPECT_EQ(r.recv(p.port, buf, 7), -1);
        EXPECT_EQ(withoutLocation(cap.err()), failed + "Bad file descriptor\n");
    }
}

// A late or unsolicited reply waiting on a socket is discarded as on a serial line, so it never
// passes for the next command's reply; a flood is read away only up to the bound.
TEST(Flush, SocketFlushDiscardsWhatIsWaiting) {
    OpenPort p(TCP);
    deliver(p, "xyz");
    EXPECT_EQ(flushSend(p.port), 0);
    EXPECT_EQ(flushRecv(p.port), 0);
    char buf[8] = {};
    CaptureStd cap;
    EXPECT_EQ(recvStr(p.port, buf, 7), 0);
    EXPECT_EQ(clockVirtualMs(), 1000) << "the flush itself waited for nothing";

    const std::string flood(200 * 1024, 'f');
    ASSERT_EQ(write(p.far, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    EXPECT_EQ(flushRecv(p.port), 0);
    EXPECT_EQ(recvStr(p.port, buf, 7), 7) << "what is past the bound stays for the next flush";
}

TEST(Flush, SerialReceiveFlushDiscardsUnreadInput) {
    OpenPort p(SERIAL);
    deliver(p, "stale");
    EXPECT_EQ(flushSend(p.port), 0);
    EXPECT_EQ(flushRecv(p.port), 0);
    char buf[8];
    CaptureStd cap;
    EXPECT_EQ(recvStr(p.port, buf, 7), 0);
}

TEST(Flush, FailedDiscardIsReported) {
    OpenPort p(SERIAL);
    CaptureStd cap;
    FailingCall flush_fails(termiosSpy().flush_errno, EIO);
    EXPECT_EQ(flushRecv(p.port), -1);
    EXPECT_EQ(withoutLocation(cap.err()), "err: flushRecv failed: Input/output error\nerr: port " +
                                              std::to_string(p.port) + " (" + p.end.name() +
                                              ") is lost: Input/output error\n");
}

TEST(Registry, UnknownDescriptorIsReportedAndRefused) {
    struct Case {
        const char *name;
        std::function<int(int)> call;
    } const cases[] = {
        {"sendStr", [](int fd) { return sendStr(fd, "A\r"); }},
        {"flushSend", [](int fd) { return flushSend(fd); }},
        {"flushRecv", [](int fd) { return flushRecv(fd); }},
        {"openLogFile", [](int fd) { return openLogFile(fd, "/tmp/never"); }},
        {"closeLogFile", [](int fd) { return closeLogFile(fd); }},
    };
    OpenPort p(SERIAL);
    int closed = p.port;
    ASSERT_EQ(closePort(closed), 0);
    for (const Case &c : cases) {
        for (int fd : {closed, 0, -1, 999}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(fd));
            CaptureStd cap;
            EXPECT_EQ(c.call(fd), -1);
            EXPECT_EQ(cap.out(), "");
            EXPECT_EQ(withoutLocation(cap.err()), "err: " + std::string(c.name) + ": port " +
                                                      std::to_string(fd) + " is not open\n");
        }
    }
    EXPECT_EQ(clockVirtualMs(), 0) << "nothing was paced out";
}

TEST(Traces, AppearAboveTheirLevels) {
    struct Case {
        int level;
        bool connect, send, receive;
    } const cases[] = {
        {0, false, false, false}, {1, true, false, false}, {3, true, false, false},
        {4, true, true, false},   {5, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        FarEnd server(FarEnd::TCP);
        RegistryScope scope;
        DEBUG_LEVEL = c.level;
        CaptureStd cap;
        int port = 0;
        int fd = openPort(server.name().c_str(), &port, B9600, 8, 1, "NONE");
        clockUseVirtual(kStartSec, nullptr, nullptr);
        EXPECT_EQ(sendStr(port, "ab\r"), 0);
        char buf[4];
        EXPECT_EQ(recvStr(port, buf, 3), 0);  // the far end does not answer
        clockUseReal();
        DEBUG_LEVEL = 0;
        std::string err = cap.err();

        auto has = [&](const std::string &text) { return err.find(text) != std::string::npos; };
        EXPECT_EQ(has("server string is " + server.name() + "\n"), c.connect);
        EXPECT_EQ(has("sd is " + std::to_string(fd) + "\n"), c.connect);
        EXPECT_EQ(has("sendStr: Sending 3 chars to serial port " + std::to_string(fd) + ":ab\r\n"),
                  c.send);
        EXPECT_EQ(has("recvStr: Starting while select loop...\n"), c.receive);
    }
}

}  // namespace
