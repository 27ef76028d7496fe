#include "termios_spy.h"

#include <dlfcn.h>

TermiosSpy &termiosSpy() {
    static TermiosSpy spy;
    return spy;
}

// Takes the place of the C library's tcsetattr for the whole test program, then passes on.
extern "C" int tcsetattr(int fd, int action, const termios *settings) noexcept {
    using Real = int (*)(int, int, const termios *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    TermiosSpy &spy = termiosSpy();
    ++spy.calls;
    spy.fd = fd;
    spy.last = *settings;
    return real(fd, action, settings);
}
