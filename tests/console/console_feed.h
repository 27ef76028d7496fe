// Feeding the console's standard input from a pipe in the tests.
#pragma once

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace console_test {

// Puts `text` behind descriptor 0 and the standard input stream for the lifetime of the object,
// followed by end of input. The stream is made unbuffered so that each prompt takes only what it
// reads, as it would from a terminal that delivers one line at a time; the rest stays in the pipe.
class StdinFeed {
   public:
    explicit StdinFeed(const std::string &text) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        if (!text.empty() &&
            write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("short write to the stdin pipe");
        }
        close(fds[1]);
        saved_ = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        __fpurge(stdin);
        std::clearerr(stdin);
        std::setvbuf(stdin, nullptr, _IONBF, 0);
    }

    ~StdinFeed() {
        dup2(saved_, 0);
        close(saved_);
        __fpurge(stdin);
        std::clearerr(stdin);
    }

    StdinFeed(const StdinFeed &) = delete;
    StdinFeed &operator=(const StdinFeed &) = delete;

    // What no reader has taken from the pipe yet.
    std::string unread() {
        std::string rest;
        char buf[256];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0) {
            rest.append(buf, static_cast<size_t>(n));
        }
        return rest;
    }

   private:
    int saved_ = -1;
};

}  // namespace console_test
