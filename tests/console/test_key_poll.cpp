// The key poll, the input flush and the top menu text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "fixtures.h"
#include "station.h"

namespace {

class KeyPoll : public ::testing::Test {
   protected:
    void SetUp() override { clockUseVirtual(1700000000L, nullptr, nullptr); }
    void TearDown() override {
        clockUseReal();
        DEBUG_LEVEL = 0;
    }
};

// Keys of one line arrive one per poll, the line end last; then end of input gives no key
// after the whole 100 ms, so an idle loop at end of input does not spin.
TEST_F(KeyPoll, DeliversOneByteAPollThenWaitsOutEndOfInput) {
    StdinFeed feed("1q\n");
    CaptureStd cap;
    std::string keys;
    std::vector<long long> elapsed;
    for (int i = 0; i < 5; i++) {
        keys.push_back(getKeyBoard());
        elapsed.push_back(clockVirtualMs());
    }
    EXPECT_EQ(keys, std::string("1q\n\0\0", 5));
    EXPECT_EQ(elapsed, (std::vector<long long>{0, 0, 0, 100, 200}));
    EXPECT_EQ(cap.err(), "");
}

TEST_F(KeyPoll, NoKeyWithinTheWaitGivesZeroAfter100ms) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(0);
    dup2(fds[0], 0);
    char key = getKeyBoard();
    long long waited = clockVirtualMs();
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(key, 0);
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 120);
}

TEST_F(KeyPoll, TracesEveryKeyAboveLevel4) {
    for (int level : {4, 5}) {
        DEBUG_LEVEL = level;
        StdinFeed feed("7");
        CaptureStd cap;
        EXPECT_EQ(getKeyBoard(), '7');
        EXPECT_EQ(cap.err(), level > 4 ? "getKeyBoard read got '7'\n" : "") << "level " << level;
    }
}

// A descriptor 0 that cannot be polled: reported, no key, no crash.
TEST_F(KeyPoll, PollFailuresAreReportedAndGiveNoKey) {
    CaptureStd cap;
    int saved = dup(0);
    close(0);
    char key = getKeyBoard();
    flushStdin();
    std::string err = cap.err();
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(key, 0);
    EXPECT_NE(err.find("keys.cpp:"), std::string::npos);
    EXPECT_NE(err.find("err: getKeyBoard select failed -1: Bad file descriptor\n"),
              std::string::npos);
    EXPECT_NE(err.find("err: flushStdin select failed -1: Bad file descriptor\n"),
              std::string::npos);
}

// One flush takes at most 255 bytes and never waits.
TEST_F(KeyPoll, FlushDropsAtMost255WaitingBytes) {
    StdinFeed feed(std::string(300, 'x'));
    flushStdin();
    EXPECT_EQ(feed.unread(), std::string(45, 'x'));
    flushStdin();  // nothing waiting (end of input): returns at once
    EXPECT_EQ(clockVirtualMs(), 0);
}

// The operator reads when the program was built, as a date, then the choices.
TEST(TopMenu, PrintsTheMenuWithTheBuildDate) {
    CaptureStd cap;
    printTopMenu();
    printNotRecognized('z');
    const std::string out = cap.out();
    const std::regex menu(
        "\nCharger Software\n"
        "compiled: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] 2[0-9]{3}\n\n"
        "1\\.  Low-level battery commands\n"
        "2\\.  Low-level charger commands\n"
        "3\\.  Automated charging\n"
        "Q\\.  Quit\n"
        "\\?\\.  This menu\n"
        "Command 'z' not recognized\\.\\.\\.\n");
    EXPECT_TRUE(std::regex_match(out, menu)) << out;
}

}  // namespace

// Several lines that reached the input stream in one read (a paste, input from a file): those
// left in the stream's buffer after an entry are the next keys, taken without waiting on the
// descriptor, which has nothing more to say.
TEST(KeyBuffer, LinesLeftInTheStreamBufferAreTakenWithoutWaiting) {
    StdinFeed feed("3.9 7\n4\n");
    static char buffer[BUFSIZ];  // the whole pipe read at once, as from a file or a paste
    std::setvbuf(stdin, buffer, _IOFBF, sizeof buffer);
    double entry = 0;
    ASSERT_TRUE(entryDouble(&entry, false));
    ASSERT_EQ(3.9, entry);
    ASSERT_TRUE(stdinBuffered());
    EXPECT_EQ(1, waitUntilDue(0, clockMonoMs() + 60000));
    EXPECT_EQ('4', getKeyBoard());  // the rest of the entry's line went with the entry
    EXPECT_EQ('\n', getKeyBoard());
    EXPECT_FALSE(stdinBuffered());
}
