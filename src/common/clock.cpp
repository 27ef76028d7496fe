#include "clock.h"

#include <poll.h>
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "task.h"

namespace {

struct VirtualClock_t {
    bool on = false;
    long start_sec = 0;
    long long elapsed_ms = 0;
    long wall_step_s = 0;  // steps of the wall clock since the start
    void (*on_advance)(void *) = nullptr;
    void *ctx = nullptr;
};

VirtualClock_t virt;
volatile sig_atomic_t stop_requested = 0;
bool final_frames = false;

// Granularity of a virtual wait for input: a device hosted in-process gets this often a chance
// to answer while the program waits.
constexpr int kVirtualPollStepMs = 10;

void advance(long long ms) {
    virt.elapsed_ms += ms;
    if (virt.on_advance != nullptr) {
        virt.on_advance(virt.ctx);
    }
}

int pollNow(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r > 0 && (p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return r > 0 ? 1 : r;
}

long long realMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int waitFor(int fd, short events, int timeout_ms) {
    // Inside a task the loop waits for it, beside everything else, and resumes it when the
    // descriptor is ready or the time is up; a look that does not wait stays a plain poll.
    if (taskInside() && timeout_ms > 0) {
        taskSuspend(TaskWait_t{clockMonoMs() + timeout_ms, fd, events});
        return pollNow(fd, events, 0);
    }
    if (virt.on) {
        for (int waited = 0;;) {
            int r = pollNow(fd, events, 0);
            if (r != 0 || waited >= timeout_ms) {
                return r;
            }
            int step =
                timeout_ms - waited < kVirtualPollStepMs ? timeout_ms - waited : kVirtualPollStepMs;
            advance(step);
            waited += step;
        }
    }
    long long deadline = realMs(CLOCK_MONOTONIC) + timeout_ms;
    for (;;) {
        long long left = deadline - realMs(CLOCK_MONOTONIC);
        int r = pollNow(fd, events, left > 0 ? static_cast<int>(left) : 0);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

}  // namespace

long clockNow() {
    if (virt.on) {
        return virt.start_sec + virt.wall_step_s + static_cast<long>(virt.elapsed_ms / 1000);
    }
    return static_cast<long>(time(nullptr));
}

long long clockNowMs() {
    if (virt.on) {
        return (static_cast<long long>(virt.start_sec) + virt.wall_step_s) * 1000 + virt.elapsed_ms;
    }
    return realMs(CLOCK_REALTIME);
}

long long clockMonoMs() {
    return virt.on ? virt.elapsed_ms : realMs(CLOCK_MONOTONIC);
}

void clockSleepMs(int ms) {
    if (ms <= 0) {
        return;
    }
    if (taskInside()) {
        taskSuspend(TaskWait_t{clockMonoMs() + ms});
        return;
    }
    if (virt.on) {
        advance(ms);
        return;
    }
    timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

void clockSleepUntilMs(long long deadline_ms) {
    clockSleepUntilUs(deadline_ms * 1000);
}

long long clockMonoUs() {
    if (virt.on) {
        return virt.elapsed_ms * 1000;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void clockSleepUntilUs(long long deadline_us) {
    if (virt.on) {
        // Virtual time moves in whole milliseconds; a deadline between two waits for the later.
        const long long deadline_ms = (deadline_us + 999) / 1000;
        if (deadline_ms > virt.elapsed_ms) {
            advance(deadline_ms - virt.elapsed_ms);
        }
        return;
    }
    // Woken on the deadline itself rather than up to the kernel's default 50 us of timer slack
    // after it: a paced frame ends that much later otherwise.
    thread_local const bool no_slack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)no_slack;
    // An absolute deadline: the wake-up delay of one sleep is not carried into the next.
    timespec at{static_cast<time_t>(deadline_us / 1000000),
                static_cast<long>(deadline_us % 1000000) * 1000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

int clockWaitReadable(int fd, int timeout_ms) {
    return waitFor(fd, POLLIN, timeout_ms);
}

int clockWaitWritable(int fd, int timeout_ms) {
    return waitFor(fd, POLLOUT, timeout_ms);
}

int clockWaitInput(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return clockWaitAny(&p, 1, timeout_ms, true);
}

int clockWaitAny(pollfd *fds, int count, int timeout_ms, bool end_on_stop) {
    auto polled = [fds, count](int r) {
        for (int i = 0; i < count && r > 0; ++i) {
            if ((fds[i].revents & POLLNVAL) != 0) {
                errno = EBADF;
                return -1;
            }
        }
        return r > 0 ? 1 : r;
    };
    if (virt.on) {
        for (int waited = 0;;) {
            if (end_on_stop && stop_requested != 0) {
                return 0;
            }
            const int r = polled(poll(fds, static_cast<nfds_t>(count), 0));
            if (r != 0 || waited >= timeout_ms) {
                return r;
            }
            const int step =
                timeout_ms - waited < kVirtualPollStepMs ? timeout_ms - waited : kVirtualPollStepMs;
            advance(step);
            waited += step;
        }
    }
    // Signals are held from the test of the flag until ppoll, which lets them in atomically:
    // one that comes in between interrupts the wait instead of being missed for its length. The
    // mask is this thread's own: the process may have the MQTT publisher's thread too.
    sigset_t all;
    sigset_t caller;
    sigfillset(&all);
    const long long deadline = realMs(CLOCK_MONOTONIC) + timeout_ms;
    for (;;) {
        pthread_sigmask(SIG_BLOCK, &all, &caller);
        if (end_on_stop && stop_requested != 0) {
            pthread_sigmask(SIG_SETMASK, &caller, nullptr);
            return 0;
        }
        long long left = deadline - realMs(CLOCK_MONOTONIC);
        left = left > 0 ? left : 0;
        const timespec ts{static_cast<time_t>(left / 1000),
                          static_cast<long>(left % 1000) * 1000000L};
        const int r = ppoll(fds, static_cast<nfds_t>(count), &ts, &caller);
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &caller, nullptr);
        if (r >= 0) {
            return polled(r);
        }
        if (err != EINTR) {
            errno = err;
            return -1;
        }
    }
}

void clockUseVirtual(long start_sec, void (*on_advance)(void *ctx), void *ctx) {
    virt = VirtualClock_t{true, start_sec, 0, 0, on_advance, ctx};
}

void clockUseReal() {
    virt = VirtualClock_t{};
}

long long clockVirtualMs() {
    return virt.elapsed_ms;
}

void clockStepWall(long seconds) {
    virt.wall_step_s += seconds;
}

void clockRequestStop() {
    stop_requested = 1;
}

bool clockStopRequested() {
    return stop_requested != 0;
}

void clockClearStop() {
    stop_requested = 0;
    final_frames = false;
}

void clockBeginFinalFrames() {
    final_frames = true;
}

bool clockFinalFrames() {
    return final_frames;
}

bool clockExchangesRefused() {
    return stop_requested != 0 && !final_frames;
}
