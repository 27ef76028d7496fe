#include "clock.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace {

struct VirtualClock_t {
    bool on = false;
    long start_sec = 0;
    long long elapsed_ms = 0;
    void (*on_advance)(void *) = nullptr;
    void *ctx = nullptr;
};

VirtualClock_t virt;

// Granularity of a virtual wait for input: a device hosted in-process gets this often a chance
// to answer while the program waits.
constexpr int kVirtualPollStepMs = 10;

void advance(long long ms) {
    virt.elapsed_ms += ms;
    if (virt.on_advance != nullptr) {
        virt.on_advance(virt.ctx);
    }
}

int pollNow(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r > 0 && (p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return r > 0 ? 1 : r;
}

long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

long clockNow() {
    if (virt.on) {
        return virt.start_sec + static_cast<long>(virt.elapsed_ms / 1000);
    }
    return static_cast<long>(time(nullptr));
}

void clockSleepMs(int ms) {
    if (ms <= 0) {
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

int clockWaitReadable(int fd, int timeout_ms) {
    if (virt.on) {
        for (int waited = 0;;) {
            int r = pollNow(fd, 0);
            if (r != 0 || waited >= timeout_ms) {
                return r;
            }
            int step =
                timeout_ms - waited < kVirtualPollStepMs ? timeout_ms - waited : kVirtualPollStepMs;
            advance(step);
            waited += step;
        }
    }
    long long deadline = monotonicMs() + timeout_ms;
    for (;;) {
        long long left = deadline - monotonicMs();
        int r = pollNow(fd, left > 0 ? static_cast<int>(left) : 0);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

void clockUseVirtual(long start_sec, void (*on_advance)(void *ctx), void *ctx) {
    virt = VirtualClock_t{true, start_sec, 0, on_advance, ctx};
}

void clockUseReal() {
    virt = VirtualClock_t{};
}

long long clockVirtualMs() {
    return virt.elapsed_ms;
}
