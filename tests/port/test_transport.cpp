// What each transport sets up at open, and how a port lives through the faults of its link:
// replies at line speed, a lost link and its return, a device held by another program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "clock.h"
#include "far_end.h"
#include "fixtures.h"
#include "port_helpers.h"
#include "serial.h"

namespace {

int occurrences(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// A folder of its own for the transmit logs and device links of one test.
struct Folder {
    Folder() {
        char tmpl[] = "/tmp/charger-transport-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
};

// Each paced character must leave in a segment of its own, whatever the peer's acknowledgements.
TEST(Tcp, EveryPortSendsWithoutDelay) {
    FarEnd server(FarEnd::TCP);

    int port = -1;
    ASSERT_GE(openPort(server.name().c_str(), &port, B9600, 8, 1, "NONE"), 0);
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(getsockopt(port, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0);
    closePort(port);
}

// A reply that arrives a byte at a time, as a supply at 9600 baud sends it, is read up to its
// line end, not cut at its first byte.
TEST(LineSpeed, ReplyIsReadUpToItsLineEnd) {
    RegistryScope scope;
    FarEnd dev(FarEnd::SERIAL);
    int port = -1;
    dev.open(&port);
    struct Dribble {
        FarEnd *dev;
        std::string rest;
    } dribble{&dev, "36.1234\r\nNEXT"};
    clockUseVirtual(
        kStartSec,
        [](void *ctx) {
            auto *d = static_cast<Dribble *>(ctx);
            if (!d->rest.empty()) {
                d->dev->send(d->rest.substr(0, 1));
                d->rest.erase(0, 1);
            }
        },
        &dribble);
    char reply[20] = {};
    EXPECT_EQ(recvLine(port, reply, 19), 9);
    EXPECT_EQ(std::string(reply), "36.1234\r\n");
    EXPECT_LT(clockVirtualMs(), 1000);

    // The bound still holds for a line that never ends, and for a buffer that fills first.
    dribble.rest = std::string(40, '7');
    char full[20] = {};
    EXPECT_EQ(recvLine(port, full, 19), 19);
    EXPECT_EQ(std::string(full), std::string(19, '7').substr(0, 19));
    clockUseReal();
    closePort(port);
}

// A lost link is reported once; within the next 5 s its commands fail at once; after them the
// port reopens on the same descriptor number with the same transmit log, and says so once.
TEST(Reconnect, TcpLinkComesBackOnTheSameDescriptor) {
    RegistryScope scope;
    Folder folder;
    FarEnd server(FarEnd::TCP);
    clockUseVirtual(kStartSec, nullptr, nullptr);
    int port = -1;
    ASSERT_GT(openPort(server.name().c_str(), &port, B9600, 8, 1, "NONE"), 0);
    int far = server.acceptOne();
    ASSERT_GE(far, 0);
    const std::string prefix = folder.path + "/xfr";
    {
        CaptureStd quiet;
        ASSERT_GT(openLogFile(port, prefix.c_str()), 0);
    }
    close(far);  // the terminal server drops the connection

    CaptureStd cap;
    int sent = 0;
    for (int attempt = 0; attempt < 5 && sent == 0; ++attempt) {
        sent = sendStr(port, "A\r");
    }
    EXPECT_EQ(sent, -1);
    char buf[8];
    EXPECT_EQ(recvStr(port, buf, 7), -1);
    // Not due yet: the next attempt is at most 5 s away.
    const long long due_ms = reopenLostPorts();
    EXPECT_GT(due_ms, clockMonoMs());
    EXPECT_LE(due_ms, clockMonoMs() + 5000);
    const std::string lost = withoutLocation(cap.err());
    EXPECT_EQ(1, occurrences(lost, ") is lost: ")) << lost;
    EXPECT_EQ(0, occurrences(lost, ") is back"));

    CaptureStd back;
    clockSleepUntilMs(due_ms);
    EXPECT_EQ(reopenLostPorts(), -1);  // back: nothing left to reopen
    far = server.acceptOne();
    ASSERT_GE(far, 0);
    EXPECT_EQ(sendStr(port, "B\r"), 0);
    char got[8] = {};
    EXPECT_EQ(read(far, got, sizeof got), 2);
    EXPECT_EQ(std::string(got), "B\r");
    EXPECT_EQ(withoutLocation(back.err()),
              "port " + std::to_string(port) + " (" + server.name() + ") is back\n");
    EXPECT_NE(fcntl(port, F_GETFD) & FD_CLOEXEC, 0) << "the new link is not inherited either";
    EXPECT_NE(readFile(prefix + "_" + std::to_string(kStartSec) + ".log").find("B\r"),
              std::string::npos);
    close(far);
    clockUseReal();
    closePort(port);
}

// A serial device that goes away comes back when a device appears at its path again, as a
// USB adapter plugged back in or a restarted line does.
TEST(Reconnect, SerialDeviceComesBackAtItsPath) {
    RegistryScope scope;
    Folder folder;
    const std::string link = folder.path + "/ser";
    auto first = std::make_unique<FarEnd>(FarEnd::SERIAL);
    std::filesystem::create_symlink(first->name(), link);
    clockUseVirtual(kStartSec, nullptr, nullptr);
    int port = -1;
    ASSERT_GT(openPort(link.c_str(), &port, B9600, 8, 1, "NONE"), 0);
    first.reset();  // unplugged

    CaptureStd cap;
    EXPECT_EQ(sendStr(port, "#01q0\n"), -1);
    FarEnd second(FarEnd::SERIAL);
    const termios second_before = setDistinctSettings(second.term());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second.name(), link);
    EXPECT_EQ(sendStr(port, "#01q0\n"), -1) << "not before 5 s";
    clockSleepMs(5000);
    EXPECT_EQ(sendStr(port, "#01q1\n"), 0);
    EXPECT_EQ(second.read(), "#01q1\n");
    const std::string err = withoutLocation(cap.err());
    EXPECT_EQ(1, occurrences(err, ") is lost: "));
    EXPECT_EQ(1, occurrences(err, ") is back\n"));
    EXPECT_NE(fcntl(port, F_GETFD) & FD_CLOEXEC, 0) << "the new device is not inherited either";
    clockUseReal();
    closePort(port);
    // The device it came back on gets the settings it had before the reopen.
    expectSameSettings(settingsOf(second.term()), second_before);
}

// One program per bus: a device another program holds is refused with the reason.
// One owner per port on a host: a second open of a port another holder has is refused before
// anything is sent, naming the holder's pid when it is known; once the holder lets go the port
// is free again, and a lock file left by a program that died is taken over, as is one whose
// holder no longer has the device open (a pseudo-terminal's number given again by the system).
TEST(PortOwner, SecondOpenIsRefusedWithTheHoldersPid) {
    const std::string self = std::to_string(getpid());
    enum Holder { THIS_PROGRAM, THROUGH_A_LINK, DEVICE_FLOCK, DEAD_PROGRAM, DEVICE_GONE };
    struct Case {
        const char *what;
        FarEnd::Kind kind;
        Holder holder;
        PortError_t reason;  // PORT_OK: the second open is taken
    } const cases[] = {
        {"a serial device this program holds", FarEnd::SERIAL, THIS_PROGRAM, PORT_ERR_OWNED},
        {"a terminal server's port this program holds", FarEnd::TCP, THIS_PROGRAM, PORT_ERR_OWNED},
        {"a device held through a link to it", FarEnd::SERIAL, THROUGH_A_LINK, PORT_ERR_OWNED},
        {"a device another program flocked", FarEnd::SERIAL, DEVICE_FLOCK, PORT_ERR_LOCKED},
        {"a lock file left by a program that died", FarEnd::TCP, DEAD_PROGRAM, PORT_OK},
        {"a lock held by a program without the device", FarEnd::SERIAL, DEVICE_GONE, PORT_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RegistryScope scope;
        FarEnd dev(c.kind);
        std::string name = dev.name();
        const std::string link = std::filesystem::temp_directory_path() / ("charger_owner_" + self);
        int first = -1, other = -1;
        if (c.holder == THIS_PROGRAM || c.holder == THROUGH_A_LINK) {
            ASSERT_GT(openPort(dev.name().c_str(), &first, B9600, 8, 1, "NONE"), 0);
        }
        if (c.holder == THROUGH_A_LINK) {
            std::filesystem::remove(link);
            std::filesystem::create_symlink(dev.name(), link);
            name = link;
        }
        if (c.holder == DEVICE_FLOCK) {
            other = open(dev.name().c_str(), O_RDWR | O_NOCTTY);
            ASSERT_EQ(flock(other, LOCK_EX), 0);
        }
        std::string lock_file;
        int release[2] = {-1, -1};  // the holder without the device lets go when this closes
        pid_t holder = -1;
        if (c.holder == DEVICE_GONE) {
            ASSERT_GT(openPort(name.c_str(), &first, B9600, 8, 1, "NONE"), 0);
            lock_file = ports->lock_path;
            closePort(first);
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(release), 0);
            holder = fork();
            if (holder == 0) {
                // Nothing of the parent's: above all not the device.
                for (int fd = 3; fd < 1024; fd++) {
                    if (fd != ready[1] && fd != release[0]) {
                        close(fd);
                    }
                }
                const int fd = open(lock_file.c_str(), O_RDWR | O_CREAT, 0644);
                const std::string pid = std::to_string(getpid()) + "\n";
                const bool held =
                    fd >= 0 && flock(fd, LOCK_EX) == 0 && write(fd, pid.data(), pid.size()) > 0;
                char byte = held ? 'y' : 'n';
                (void)!write(ready[1], &byte, 1);
                (void)!read(release[0], &byte, 1);
                _exit(0);
            }
            close(release[0]);
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            ASSERT_EQ(byte, 'y');
            close(ready[0]);
            close(ready[1]);
        }
        if (c.holder == DEAD_PROGRAM) {
            // What a program killed mid-run leaves: its pid in a file nobody locks any more.
            const int probe_fd = openPort(name.c_str(), &first, B9600, 8, 1, "NONE");
            ASSERT_GT(probe_fd, 0);
            lock_file = ports->lock_path;
            closePort(first);
            std::FILE *f = std::fopen(lock_file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("999999\n", f);
            std::fclose(f);
        }
        CaptureStd cap;
        int second = 77;
        const int fd = openPort(name.c_str(), &second, B9600, 8, 1, "NONE");
        EXPECT_EQ(cap.out() + cap.err(), "") << "the caller reports it";
        if (c.reason == PORT_OK) {
            EXPECT_GT(fd, 0) << portStrerror();
            EXPECT_EQ(readFile(lock_file), self + "\n") << "the lock names its new holder";
            closePort(second);
            EXPECT_FALSE(std::filesystem::exists(lock_file)) << "the lock goes with the port";
            if (holder > 0) {
                close(release[1]);
                waitpid(holder, nullptr, 0);
            }
            continue;
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(portError(), c.reason);
        if (c.reason == PORT_ERR_OWNED) {
            EXPECT_EQ(portErrno(), getpid());
            EXPECT_EQ(portStrerror(), "err: openPort: \"" + name +
                                          "\" is in use by another program (pid " + self +
                                          ", lock " + ports->lock_path + ")");
            EXPECT_EQ(readFile(ports->lock_path), self + "\n");
            closePort(first);
        } else {
            EXPECT_EQ(portErrno(), EWOULDBLOCK);
            EXPECT_EQ(portStrerror(), "err: openPort: \"" + name +
                                          "\" is in use by another program: Resource "
                                          "temporarily unavailable");
            close(other);
        }
        // Free again once the holder let go.
        EXPECT_GT(openPort(name.c_str(), &second, B9600, 8, 1, "NONE"), 0) << portStrerror();
        closePort(second);
        std::filesystem::remove(link);
    }
}

}  // namespace
