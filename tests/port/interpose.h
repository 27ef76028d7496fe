// For the test programs' stand-ins of C library calls: the library's own definition, which each
// stand-in passes on to.
#pragma once

#include <dlfcn.h>

template <typename Fn>
Fn nextDefinition(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
