// Helpers shared by the battery link tests.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

#include "error.h"

// Sets DEBUG_LEVEL for the life of one test and puts the old level back.
struct DebugLevel {
    explicit DebugLevel(int level) : saved(DEBUG_LEVEL) { DEBUG_LEVEL = level; }
    ~DebugLevel() { DEBUG_LEVEL = saved; }
    int saved;
};

// The messages the battery link reported (its commands, smart_battery.cpp, and their
// transaction, transaction.cpp), in order, each without its "file:line:" prefix. Reports of the
// port layer are left out.
inline std::vector<std::string> linkReports(const std::string &err) {
    static const std::regex re(R"((?:smart_battery|transaction)\.cpp:\d+:([^\n]*\n))");
    std::vector<std::string> found;
    for (std::sregex_iterator it(err.begin(), err.end(), re), end; it != end; ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

// True when err is exactly one precondition report of the battery link, with its prefix.
inline bool isOnlyAssertion(const std::string &err) {
    static const std::regex re(
        R"(smart_battery\.cpp:(\d+):Assertion failed on line \1 in file smart_battery\.cpp\n)");
    return std::regex_match(err, re);
}

// How many times needle occurs in text.
inline int occurrences(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Sends each paced character at once on a loopback TCP port. Without it the kernel holds back
// small writes until the far end acknowledges, which in virtual time never comes soon enough.
inline void sendWithoutDelay(int socket_fd) {
    int one = 1;
    setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
