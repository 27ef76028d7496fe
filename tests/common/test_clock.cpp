// The clock seam: virtual time advances by exactly the waits made and lets an in-process
// device answer at each step; real time waits on real descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "clock.h"

namespace {

// A pipe whose read end the waits watch; closed on leaving.
struct Pipe {
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~Pipe() {
        close(rd);
        close(wr);
    }
    int rd = -1, wr = -1;
};

// Stands in for a device hosted in the test: notes each advance and, once the virtual clock
// has reached `write_at_ms`, writes a byte to `fd`.
struct Recorder {
    std::vector<long long> seen_ms;
    long long write_at_ms = -1;
    int fd = -1;
};

void record(void *ctx) {
    auto *r = static_cast<Recorder *>(ctx);
    r->seen_ms.push_back(clockVirtualMs());
    if (r->write_at_ms >= 0 && clockVirtualMs() >= r->write_at_ms) {
        ASSERT_EQ(write(r->fd, "x", 1), 1);
        r->write_at_ms = -1;
    }
}

// Switches to virtual time for one test and back to real time afterwards.
struct VirtualTime {
    VirtualTime(long start_sec, Recorder *r) {
        clockUseVirtual(start_sec, r != nullptr ? &record : nullptr, r);
    }
    ~VirtualTime() { clockUseReal(); }
};

TEST(VirtualClock, SleepsAdvanceExactlyAndSecondsFollow) {
    Recorder rec;
    VirtualTime vt(5000, &rec);
    EXPECT_EQ(clockNow(), 5000);
    EXPECT_EQ(clockVirtualMs(), 0);

    clockSleepMs(999);
    EXPECT_EQ(clockNow(), 5000) << "whole seconds only";
    clockSleepMs(1);
    EXPECT_EQ(clockNow(), 5001);
    clockSleepMs(0);
    clockSleepMs(-5);
    EXPECT_EQ(clockVirtualMs(), 1000) << "no advance for an empty or negative wait";
    clockSleepMs(30000);
    EXPECT_EQ(clockVirtualMs(), 31000);
    EXPECT_EQ(clockNow(), 5031);

    // The hook runs once after every advance, seeing the clock already moved.
    EXPECT_EQ(rec.seen_ms, (std::vector<long long>{999, 1000, 31000}));
}

TEST(VirtualClock, RestartingResetsElapsedTime) {
    {
        VirtualTime vt(100, nullptr);
        clockSleepMs(2500);
    }
    VirtualTime vt(200, nullptr);
    EXPECT_EQ(clockVirtualMs(), 0);
    EXPECT_EQ(clockNow(), 200);
}

TEST(VirtualClock, WaitOnSilentDescriptorRunsOutAfterExactlyTheTimeout) {
    struct Case {
        int timeout_ms;
        long long elapsed_ms;
    } const cases[] = {{1000, 1000}, {100, 100}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout_ms);
        Pipe p;
        Recorder rec;
        VirtualTime vt(0, &rec);
        EXPECT_EQ(clockWaitReadable(p.rd, c.timeout_ms), 0);
        EXPECT_EQ(clockVirtualMs(), c.elapsed_ms);
        EXPECT_EQ(rec.seen_ms.empty() ? 0 : rec.seen_ms.back(), c.elapsed_ms);
    }
}

TEST(VirtualClock, WaitEndsAsSoonAsTheHookWritesData) {
    Pipe p;
    Recorder rec;
    rec.fd = p.wr;
    rec.write_at_ms = 250;
    VirtualTime vt(0, &rec);
    EXPECT_EQ(clockWaitReadable(p.rd, 1000), 1);
    EXPECT_EQ(clockVirtualMs(), 250);
}

TEST(VirtualClock, WaitOnReadyDescriptorTakesNoTime) {
    Pipe p;
    ASSERT_EQ(write(p.wr, "x", 1), 1);
    Recorder rec;
    VirtualTime vt(0, &rec);
    EXPECT_EQ(clockWaitReadable(p.rd, 1000), 1);
    EXPECT_EQ(clockVirtualMs(), 0);
    EXPECT_TRUE(rec.seen_ms.empty());
}

TEST(ClockWait, ClosedDescriptorIsAnErrorInBothModes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    for (bool is_virtual : {false, true}) {
        SCOPED_TRACE(is_virtual ? "virtual" : "real");
        if (is_virtual) {
            clockUseVirtual(0, nullptr, nullptr);
        }
        errno = 0;
        EXPECT_EQ(clockWaitReadable(fds[0], 50), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(clockVirtualMs(), 0);
        clockUseReal();
    }
}

TEST(RealClock, WaitSeesDataOrRunsOut) {
    clockUseReal();
    Pipe p;
    EXPECT_EQ(clockWaitReadable(p.rd, 50), 0);
    ASSERT_EQ(write(p.wr, "x", 1), 1);
    EXPECT_EQ(clockWaitReadable(p.rd, 50), 1);
    // A peer that has gone is readable too: the read that follows reports the end.
    char c;
    ASSERT_EQ(read(p.rd, &c, 1), 1);
    close(p.wr);
    p.wr = -1;
    EXPECT_EQ(clockWaitReadable(p.rd, 50), 1);
}

TEST(RealClock, NowIsTheWallClockAndSleepTakesAtLeastItsTime) {
    clockUseReal();
    long before = static_cast<long>(time(nullptr));
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    clockSleepMs(20);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long long slept_ms = (t1.tv_sec - t0.tv_sec) * 1000LL + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    long now = clockNow();
    EXPECT_GE(slept_ms, 20);
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<long>(time(nullptr)));
    EXPECT_EQ(clockVirtualMs(), 0) << "real waits leave the virtual clock alone";
}

// Deadlines are absolute: a deadline already passed costs nothing, a later one ends exactly on
// it, however late the wait before it ended.
TEST(VirtualClock, SleepUntilEndsOnTheDeadline) {
    Recorder rec;
    VirtualTime vt(100, &rec);
    clockSleepUntilMs(25);
    EXPECT_EQ(clockMonoMs(), 25);
    clockSleepMs(7);  // a late wake-up
    clockSleepUntilMs(30);
    EXPECT_EQ(clockMonoMs(), 32) << "a passed deadline does not wait";
    clockSleepUntilMs(40);
    EXPECT_EQ(clockMonoMs(), 40);
    EXPECT_EQ(rec.seen_ms, (std::vector<long long>{25, 32, 40}));
}

// A step of the wall clock moves the seconds and milliseconds of the records, never the
// monotonic clock that schedules.
TEST(VirtualClock, WallStepsLeaveTheMonotonicClockAlone) {
    VirtualTime vt(1700000000L, nullptr);
    clockSleepMs(1500);
    EXPECT_EQ(clockNow(), 1700000001L);
    EXPECT_EQ(clockNowMs(), 1700000001500LL);
    for (long step : {-3600L, 3600L}) {
        const long long mono = clockMonoMs();
        const long wall = clockNow();
        clockStepWall(step);
        EXPECT_EQ(clockMonoMs(), mono);
        EXPECT_EQ(clockNow(), wall + step);
    }
}

TEST(RealClock, SleepUntilAPassedDeadlineReturnsAtOnce) {
    const long long before = clockMonoMs();
    clockSleepUntilMs(before - 1000);
    clockSleepUntilMs(before + 20);
    EXPECT_GE(clockMonoMs(), before + 20);
    EXPECT_GT(clockNowMs(), 1700000000000LL);
}

}  // namespace

namespace {

// SIGALRM after `ms`; its handler asks for a stop only when `stops` is set, as the program's
// ending signals do.
volatile sig_atomic_t alarm_stops = 0;
void onAlarm(int) {
    if (alarm_stops != 0) {
        clockRequestStop();
    }
}

struct AlarmAfter {
    AlarmAfter(int ms, bool stops) {
        alarm_stops = stops ? 1 : 0;
        struct sigaction sa {};
        sa.sa_handler = onAlarm;  // no SA_RESTART: the wait sees EINTR
        sigaction(SIGALRM, &sa, &before);
        itimerval t{{0, 0}, {0, ms * 1000}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~AlarmAfter() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &before, nullptr);
        clockClearStop();
    }
    struct sigaction before {};
};

long long monoMsNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The main loop's idle wait: input ends it, a stop ends it, however long it was to last; any
// other signal does not.
TEST(RealClock, IdleWaitEndsOnInputOrAStopOnly) {
    clockUseReal();
    Pipe p;
    EXPECT_EQ(clockWaitInput(p.rd, 30), 0);
    ASSERT_EQ(write(p.wr, "k", 1), 1);
    EXPECT_EQ(clockWaitInput(p.rd, 60000), 1);
    char c;
    ASSERT_EQ(read(p.rd, &c, 1), 1);
    {
        AlarmAfter other(20, false);
        const long long t0 = monoMsNow();
        EXPECT_EQ(clockWaitInput(p.rd, 300), 0);
        EXPECT_GE(monoMsNow() - t0, 300);  // the signal did not cut the wait short
    }
    {
        AlarmAfter stop(20, true);
        const long long t0 = monoMsNow();
        EXPECT_EQ(clockWaitInput(p.rd, 60000), 0);
        EXPECT_LT(monoMsNow() - t0, 30000);  // ended by the stop, not the time
        EXPECT_TRUE(clockStopRequested());
        // Once a stop is asked for, the next wait does not begin.
        ASSERT_EQ(write(p.wr, "k", 1), 1);
        EXPECT_EQ(clockWaitInput(p.rd, 60000), 0);
    }
}

TEST(VirtualClock, IdleWaitRunsOutOnTimeOrEndsAtOnceOnAStop) {
    Pipe p;
    Recorder rec;
    rec.fd = p.wr;
    rec.write_at_ms = 25000;
    VirtualTime vt(0, &rec);
    EXPECT_EQ(clockWaitInput(p.rd, 30000), 1);
    EXPECT_EQ(clockVirtualMs(), 25000);
    clockRequestStop();
    EXPECT_EQ(clockWaitInput(p.rd, 30000), 0);
    EXPECT_EQ(clockVirtualMs(), 25000);
    clockClearStop();
}
