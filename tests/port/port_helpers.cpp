#include "port_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "fixtures.h"

PtyPair::PtyPair() {
    char buf[256];
    if (openpty(&master, &term, buf, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    name = buf;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
    if (master >= 0) {
        close(master);
    }
    if (term >= 0) {
        close(term);
    }
}

TcpListener::TcpListener(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (listening && listen(fd, 4) != 0)) {
        throw std::runtime_error("loopback listener failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() {
    close(fd);
}

int TcpListener::acceptOne() {
    int far = accept(fd, nullptr, nullptr);
    if (far >= 0) {
        fcntl(far, F_SETFL, fcntl(far, F_GETFL) | O_NONBLOCK);
    }
    return far;
}

std::string TcpListener::portName() const {
    return "tcp:127.0.0.1:" + std::to_string(port);
}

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
