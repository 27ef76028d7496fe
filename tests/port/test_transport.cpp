// What each transport sets up on its descriptor at open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "serial.h"

namespace {

// Each paced character must leave in a segment of its own, whatever the peer's acknowledgements.
TEST(Tcp, EveryPortSendsWithoutDelay) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    ASSERT_EQ(listen(listener, 1), 0);
    const std::string name = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    int port = -1;
    ASSERT_GE(openPort(name.c_str(), &port, B9600, 8, 1, "NONE"), 0);
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(getsockopt(port, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0);
    closePort(port);
    close(listener);
}

}  // namespace
