/*
 * Records or fails terminal calls through one shared TermiosSpy, whose values last from test to
 * test, so tests compare the call count before and after and set an armed error back to 0.
 */
#include "termios_spy.h"

#include <cerrno>

#include "interpose.h"

TermiosSpy &termiosSpy() {
    static TermiosSpy spy;
    return spy;
}

// These take the place of the C library's calls for the whole test program, then pass on.
extern "C" int tcsetattr(int fd, int action, const termios *settings) noexcept {
    static const auto next = nextDefinition<int (*)(int, int, const termios *)>("tcsetattr");
    TermiosSpy &spy = termiosSpy();
    // Recorded before passing on, so a call the library refuses counts too.
    ++spy.calls;
    spy.fd = fd;
    spy.last = *settings;
    return next(fd, action, settings);
}

extern "C" int tcdrain(int fd) {
    static const auto next = nextDefinition<int (*)(int)>("tcdrain");
    if (termiosSpy().drain_errno != 0) {
        errno = termiosSpy().drain_errno;
        return -1;
    }
    return next(fd);
}

extern "C" int tcflush(int fd, int queue) noexcept {
    static const auto next = nextDefinition<int (*)(int, int)>("tcflush");
    if (termiosSpy().flush_errno != 0) {
        errno = termiosSpy().flush_errno;
        return -1;
    }
    return next(fd, queue);
}
