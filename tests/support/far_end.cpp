/*
 * Plays the device behind a port, so that a test can read what the program wrote and reply to it.
 * The constructor makes the endpoint and its name, and open() connects the program to it; over TCP
 * there is no descriptor to read or send on until then. Bytes read by frames() gather in pending_,
 * where takeFrames cuts off the whole frames, and serve() hands these to answer and sends what it
 * returns.
 */
#include "far_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "fixtures.h"
#include "serial.h"

namespace {

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void closeIfOpen(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

// With '\r' as end, "ab\rcd" yields "ab\r" and leaves "cd", which a later call completes once more
// bytes are appended.
std::vector<std::string> takeFrames(std::string *pending, char end) {
    std::vector<std::string> frames;
    size_t pos;
    while ((pos = pending->find(end)) != std::string::npos) {
        frames.push_back(pending->substr(0, pos + 1));
        pending->erase(0, pos + 1);
    }
    return frames;
}

FarEnd::FarEnd(Kind kind, bool listening) : kind_(kind) {
    if (kind == SERIAL) {
        char path[256];
        if (openpty(&fd_, &term_, path, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        // Raw mode turns off echo and line-end translation, which would otherwise send the
        // device's own bytes back to it or alter them.
        termios raw{};
        tcgetattr(fd_, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd_, TCSANOW, &raw);
        setNonBlocking(fd_);
        name_ = path;
        return;
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port is left at zero, so the kernel picks a free port at bind and getsockname tells
    // which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (listening && listen(listener_, 4) != 0)) {
        closeIfOpen(&listener_);
        throw std::runtime_error("loopback listener failed");
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    tcp_port_ = ntohs(addr.sin_port);
    name_ = "tcp:127.0.0.1:" + std::to_string(tcp_port_);
}

FarEnd::~FarEnd() {
    closeIfOpen(&fd_);
    closeIfOpen(&term_);
    closeIfOpen(&listener_);
}

int FarEnd::acceptOne() {
    int far = listener_ < 0 ? -1 : accept(listener_, nullptr, nullptr);
    if (far >= 0) {
        setNonBlocking(far);
        // Each byte goes out as it is written, as a terminal server passes on the line's bytes:
        // held back for an acknowledgement, a reply at line speed would stall in virtual time.
        int one = 1;
        setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return far;
}

int FarEnd::open(int *port) {
    const int fd = openPort(name_.c_str(), port, B9600, 8, 1, "NONE");
    if (fd < 0) {
        throw std::runtime_error("openPort on " + name_ + " failed");
    }
    if (kind_ == TCP) {
        closeIfOpen(&fd_);
        // The kernel completes a connection from the listen queue, so openPort can return before
        // accept runs and one thread can do both.
        fd_ = acceptOne();
        if (fd_ < 0) {
            throw std::runtime_error("no connection on " + name_);
        }
    }
    return fd;
}

// Later reads give an empty text and sends do nothing, as both test fd_; term_ and the listener
// stay open.
void FarEnd::hangUp() {
    closeIfOpen(&fd_);
}

std::string FarEnd::read() {
    return fd_ < 0 ? std::string() : drain(fd_);
}

void FarEnd::send(const std::string &bytes) {
    if (fd_ >= 0 && !bytes.empty() && write(fd_, bytes.data(), bytes.size()) < 0) {
        std::perror("far end write");
    }
}

std::vector<std::string> FarEnd::frames(char end) {
    pending_ += read();
    return takeFrames(&pending_, end);
}

std::vector<std::string> FarEnd::serve(char end) {
    std::vector<std::string> got = frames(end);
    for (const std::string &frame : got) {
        if (answer) {
            if (std::optional<std::string> reply = answer(frame)) {
                send(*reply);
            }
        }
    }
    return got;
}

std::string SummaryLine::text() const {
    constexpr size_t kWidth = 58;
    std::string line(kWidth, ' ');
    line[50] = ':';
    line[53] = ':';
    // Clips a field at the line's end so the length stays 58: six characters put at 54 are cut to
    // four, and mode then overwrites the last of these.
    auto put = [&line](size_t pos, const std::string &field) {
        line.replace(pos, std::min(field.size(), kWidth - pos), field, 0, kWidth - pos);
    };
    put(0, head.substr(0, 6));
    line[6] = state;
    line[7] = error;
    put(9, pack_V);
    put(15, pack_I);
    put(21, max_temp);
    put(27, min_cell);
    put(32, max_cell);
    line[37] = leak;
    put(39, capacity);
    put(48, hours);
    put(51, minutes);
    put(54, seconds);
    line[57] = mode;
    return line;
}

std::string fixedText(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}
