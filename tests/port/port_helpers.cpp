#include "port_helpers.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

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
    static const std::regex location("serial\\.cpp:[0-9]+:");
    return std::regex_replace(err, location, "");
}
