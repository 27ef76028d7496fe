#include "port_helpers.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "fixtures.h"

RegistryScope::RegistryScope() : saved(ports) {
    ports = nullptr;
}

RegistryScope::~RegistryScope() {
    while (ports != nullptr) {
        Port_t *next = ports->next;
        if (ports->fd_log > 0) {
            close(ports->fd_log);
        }
        if (ports->fd > 0) {
            close(ports->fd);
        }
        delete ports;
        ports = next;
    }
    ports = saved;
}

int openDescriptorCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string withoutLocation(const std::string &err) {
    std::string out;
    for (size_t i = 0; i < err.size();) {
        size_t skip = 0;
        for (const std::string_view file : {"serial.cpp:", "transport.cpp:"}) {
            if (err.compare(i, file.size(), file) != 0) {
                continue;
            }
            size_t j = i + file.size();
            const size_t digits = j;
            while (j < err.size() && err[j] >= '0' && err[j] <= '9') {
                ++j;
            }
            if (j > digits && j < err.size() && err[j] == ':') {
                skip = j + 1 - i;
            }
        }
        if (skip > 0) {
            i += skip;
        } else {
            out += err[i++];
        }
    }
    return out;
}
