// What each transport sets up on its descriptor at open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "far_end.h"
#include "serial.h"

namespace {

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

}  // namespace
