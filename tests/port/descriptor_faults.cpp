#include "descriptor_faults.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>

#include "interpose.h"

DescriptorFaults &descriptorFaults() {
    static DescriptorFaults faults;
    return faults;
}

// These take the place of the C library's calls for the whole test program, then pass on.
namespace {

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
    static const auto next = nextDefinition<int (*)(int, int, ...)>("fcntl");
    // Every command takes at most one argument, an int or a pointer: passed on as it came.
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (cmd == F_SETFL && descriptorFaults().setfl_errno != 0) {
        return fail(descriptorFaults().setfl_errno);
    }
    return next(fd, cmd, arg);
}

extern "C" int getsockopt(int fd, int level, int name, void *value, socklen_t *len) noexcept {
    static const auto next =
        nextDefinition<int (*)(int, int, int, void *, socklen_t *)>("getsockopt");
    if (level == SOL_SOCKET && name == SO_ERROR && descriptorFaults().so_error_errno != 0) {
        return fail(descriptorFaults().so_error_errno);
    }
    return next(fd, level, name, value, len);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t len) noexcept {
    static const auto next =
        nextDefinition<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    if (descriptorFaults().setsockopt_errno != 0) {
        return fail(descriptorFaults().setsockopt_errno);
    }
    return next(fd, level, name, value, len);
}
