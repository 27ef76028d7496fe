// The equipment's side of a port, hosted in the fuzzing process: the program opens its port
// through openPort ("tcp:127.0.0.1:<n>", the terminal-server form) and this end answers each
// whole frame it receives. The connection is made once per process and kept for every input;
// reset() drops whatever an earlier input left in either direction.
//
// TCP loopback rather than a pseudo-terminal: a pty hands written bytes to the other side from a
// kernel work queue, so whether a reply is readable at the program's next poll would vary from
// run to run; a loopback write is readable at once. Nagle's delay is switched off on both sides
// for the same reason (the program sends one character at a time).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clock.h"
#include "fuzz_check.h"
#include "serial.h"

class LoopbackDevice {
   public:
    // Frames end at `terminator` ('\n' for the battery bus, '\r' for the supply).
    explicit LoopbackDevice(char terminator) : terminator_(terminator) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
            listen(listener, 1) != 0) {
            fuzzFail("loopback listener");
        }
        const std::string name = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        if (openPort(name.c_str(), &port_, B9600, 8, 1, "NONE") < 0) {
            fuzzFail("openPort on the loopback", name);
        }
        far_ = accept(listener, nullptr, nullptr);
        close(listener);
        if (far_ < 0) {
            fuzzFail("accept on the loopback");
        }
        const int one = 1;
        setsockopt(port_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(far_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(far_, F_SETFL, fcntl(far_, F_GETFL) | O_NONBLOCK);
    }

    int port() const { return port_; }

    // Drops what an earlier input left unread on either side.
    void reset() {
        char buf[4096];
        while (recv(port_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        while (recv(far_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        pending_.clear();
    }

    // Reads what the program sent; for each whole frame calls on_frame(frame), which returns
    // the reply to write back (empty: stay silent).
    template <typename OnFrame>
    void pump(OnFrame on_frame) {
        // One read takes all that is waiting unless the buffer fills: this runs at every advance
        // of the clock, so each saved system call counts.
        char buf[4096];
        ssize_t n;
        do {
            n = recv(far_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                pending_.append(buf, static_cast<size_t>(n));
            }
        } while (n == static_cast<ssize_t>(sizeof buf));
        size_t end;
        while ((end = pending_.find(terminator_)) != std::string::npos) {
            const std::string frame = pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            const std::string reply = on_frame(frame);
            if (!reply.empty() && send(far_, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                fuzzFail("far end write");
            }
        }
    }

   private:
    char terminator_;
    int port_ = -1;
    int far_ = -1;
    std::string pending_;
};

// Replies taken from the fuzz input: each line (up to and including its '\n') is the answer to
// one frame, written back whole; an empty line ("\n" alone) is a frame left unanswered. Once the
// lines run out every further frame gets the bare line end, so that the retries of an unanswered
// command do not spend the run waiting out their timeouts.
class ReplyScript {
   public:
    explicit ReplyScript(std::string_view text) : text_(text) {}
    bool exhausted() const { return pos_ >= text_.size(); }
    std::string next() {
        if (exhausted()) {
            return "\r\n";
        }
        size_t end = text_.find('\n', pos_);
        end = end == std::string_view::npos ? text_.size() : end + 1;
        std::string line(text_.substr(pos_, end - pos_));
        pos_ = end;
        return line == "\n" ? std::string() : line;
    }

   private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Virtual time one input may use before it counts as a hang: far beyond the longest legitimate
// run of the menu target (every slot live, every key a full refresh).
constexpr long long kVirtualBudgetMs = 400LL * 24 * 3600 * 1000;

// Two hex digits as the frames write a bus address; -1 for anything else.
inline int frameAddress(std::string_view two) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (two.size() < 2 || digit(two[0]) < 0 || digit(two[1]) < 0) {
        return -1;
    }
    return digit(two[0]) * 16 + digit(two[1]);
}
