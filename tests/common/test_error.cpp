// The progress line: shown on a terminal only, rewritten in place, and erased before a report.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "error.h"

namespace {

// Standard error on the terminal side of a pseudo-terminal for the life of the fixture; what was
// written there is read back from the other side, raw.
class StderrOnTerminal {
   public:
    StderrOnTerminal() {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(slave_, STDERR_FILENO);
    }
    ~StderrOnTerminal() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(slave_);
        close(master_);
    }
    std::string written() {
        std::fflush(stderr);
        std::string out;
        char buf[512];
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(master_, &set);
            timeval none{0, 100000};
            if (select(master_ + 1, &set, nullptr, nullptr, &none) <= 0) {
                return out;
            }
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }

   private:
    int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST(Progress, RewrittenInPlaceAndErasedBeforeAReport) {
    StderrOnTerminal term;
    progressShow("refreshing packs: %02X (%d of %d)", 1, 1, 2);
    progressShow("refreshing packs: %02X (%d of %d)", 2, 2, 2);
    const int line = __LINE__ + 1;
    REPORT("err: something\n");
    progressErase();  // already erased by the report: nothing more
    EXPECT_EQ(term.written(),
              "\r\033[Krefreshing packs: 01 (1 of 2)"
              "\r\033[Krefreshing packs: 02 (2 of 2)"
              "\r\033[Ktest_error.cpp:" +
                  std::to_string(line) + ":err: something\n");
}

TEST(Progress, NothingWhenStandardErrorIsNoTerminal) {
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    progressShow("refreshing packs: %02X (%d of %d)", 1, 1, 1);
    progressErase();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

}  // namespace
