// The transports: what a client of a TCP link or a pty link sees of the link faults.
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// A link opened in a fresh temporary folder, closed at the end.
class LinkTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/chargesim_link_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        link.name = "battery";
    }
    void TearDown() override {
        linkClose(&link);
        for (int fd : clients) {
            close(fd);
        }
        rmdir(dir.c_str());
    }
    void open(const std::string &endpoint, bool raw = true) {
        ASSERT_TRUE(simParseEndpoint(endpoint, &ep)) << endpoint;
        ep.pty_raw = raw;
        std::string error;
        ASSERT_EQ(linkOpen(&link, ep, &error), 0) << error;
    }
    // A connected and accepted TCP client; -1 when refused.
    int connectClient() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(link.net.bound_port));
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        clients.push_back(fd);
        if (link.net.listen_fd >= 0) {
            pollfd p{link.net.listen_fd, POLLIN, 0};
            poll(&p, 1, 1000);
            linkAccept(&link);
        }
        return fd;
    }
    // What a client's read returns once the link closed: 0 (end) or -errno.
    static int readResult(int fd) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 1000);
        char c;
        ssize_t n = read(fd, &c, 1);
        return n < 0 ? -errno : static_cast<int>(n);
    }

    std::string dir;
    SimEndpoint_t ep;
    SimLinkIo_t link;
    std::vector<int> clients;
};

TEST_F(LinkTest, DropClosesWithFinAndRstResets) {
    open("tcp:127.0.0.1:0");
    int a = connectClient();
    ASSERT_GE(a, 0);
    ASSERT_TRUE(linkDrop(&link));
    EXPECT_EQ(readResult(a), 0);  // orderly end
    int b = connectClient();
    ASSERT_GE(b, 0);
    ASSERT_TRUE(linkReset(&link));
    EXPECT_EQ(readResult(b), -ECONNRESET);
    EXPECT_EQ(link.net.client_fd, -1);
}

TEST_F(LinkTest, RestartedTcpLinkRefusesThenListensOnTheSamePort) {
    open("tcp:127.0.0.1:0");
    int port = link.net.bound_port;
    int a = connectClient();
    ASSERT_GE(a, 0);
    linkClose(&link);
    EXPECT_EQ(readResult(a), 0);
    EXPECT_EQ(connectClient(), -1);  // nobody listens while it is away
    std::string error;
    ASSERT_EQ(linkReopen(&link, ep, &error), 0) << error;
    EXPECT_EQ(link.net.bound_port, port);
    int b = connectClient();
    ASSERT_GE(b, 0);
    ASSERT_EQ(write(b, "x", 1), 1);
    bool closed = true;
    pollfd p{linkDataFd(link), POLLIN, 0};
    poll(&p, 1, 1000);
    EXPECT_EQ(linkRead(&link, &closed), "x");
    EXPECT_FALSE(closed);
}

TEST_F(LinkTest, RestartedPtyIsRemovedThenLinkedAgainAtTheSamePath) {
    std::string path = dir + "/ser10";
    open("pty:" + path);
    EXPECT_FALSE(linkDrop(&link));  // no TCP connection to drop or reset
    EXPECT_FALSE(linkReset(&link));
    int client = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    linkClose(&link);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    int hangup = readResult(client);  // the client's line hung up: end of input, or EIO
    EXPECT_TRUE(hangup == 0 || hangup == -EIO) << hangup;
    std::string error;
    ASSERT_EQ(linkReopen(&link, ep, &error), 0) << error;
    char target[64] = {};
    ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), link.pty.slave_path);
    int again = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    clients.push_back(again);
    ASSERT_EQ(write(link.pty.master_fd, "ok\r\n", 4), 4);
    char buf[8] = {};
    pollfd p{again, POLLIN, 0};
    poll(&p, 1, 1000);
    EXPECT_GT(read(again, buf, sizeof buf), 0);
}

// Raw by default; cooked leaves the terminal's defaults (canonical input, echo, CR-NL
// mapping, signals), which the client program must turn off itself.
TEST_F(LinkTest, PtyRawOrCookedSettings) {
    for (bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw" : "cooked");
        std::string path = dir + "/ser10";
        open("pty:" + path, raw);
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        close(fd);
        for (tcflag_t flag : {tcflag_t(ICANON), tcflag_t(ECHO), tcflag_t(ISIG)}) {
            EXPECT_EQ((tio.c_lflag & flag) != 0, !raw) << flag;
        }
        EXPECT_EQ((tio.c_iflag & ICRNL) != 0, !raw);
        linkClose(&link);
    }
}

}  // namespace
