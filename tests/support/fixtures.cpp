#include "fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "clock.h"
#include "serial.h"

namespace {

int tempFile() {
    char name[] = "/tmp/capture-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    unlink(name);
    return fd;
}

std::string readAll(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

std::string drain(int fd) {
    std::string bytes;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

CaptureStd::CaptureStd() {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    file_out_ = tempFile();
    file_err_ = tempFile();
    dup2(file_out_, 1);
    dup2(file_err_, 2);
}

CaptureStd::~CaptureStd() {
    stop();
}

void CaptureStd::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    out_ = readAll(file_out_);
    err_ = readAll(file_err_);
    close(file_out_);
    close(file_err_);
}

std::string CaptureStd::out() {
    stop();
    return out_;
}

std::string CaptureStd::err() {
    stop();
    return err_;
}

StdinFeed::StdinFeed(const std::string &text) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (!text.empty() &&
        write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("short write to the stdin pipe");
    }
    close(fds[1]);
    saved_ = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    __fpurge(stdin);
    std::clearerr(stdin);
    std::setvbuf(stdin, nullptr, _IONBF, 0);
}

StdinFeed::~StdinFeed() {
    dup2(saved_, 0);
    close(saved_);
    __fpurge(stdin);
    std::clearerr(stdin);
}

std::string StdinFeed::unread() {
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
        rest.append(buf, static_cast<size_t>(n));
    }
    return rest;
}

ScriptedDevice::ScriptedDevice(Kind kind, char terminator) : kind_(kind), terminator_(terminator) {
    if (kind == SERIAL) {
        int slave = -1;
        char name[256];
        if (openpty(&far_, &slave, name, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        termios raw{};
        tcgetattr(far_, &raw);
        cfmakeraw(&raw);
        tcsetattr(far_, TCSANOW, &raw);
        if (openPort(name, &port_, B9600, 8, 1, "NONE") < 0) {
            throw std::runtime_error("openPort on pty failed");
        }
        close(slave);
    } else {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
        listen(listener_, 1);
        std::string name = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        if (openPort(name.c_str(), &port_, B9600, 8, 1, "NONE") < 0) {
            throw std::runtime_error("openPort on tcp failed");
        }
        far_ = accept(listener_, nullptr, nullptr);
    }
    fcntl(far_, F_SETFL, fcntl(far_, F_GETFL) | O_NONBLOCK);
    clockUseVirtual(1700000000L, &ScriptedDevice::onAdvance, this);
}

ScriptedDevice::~ScriptedDevice() {
    clockUseReal();
    closePort(port_);
    close(far_);
    if (listener_ >= 0) {
        close(listener_);
    }
}

long long ScriptedDevice::elapsedMs() const {
    return clockVirtualMs();
}

void ScriptedDevice::onAdvance(void *ctx) {
    static_cast<ScriptedDevice *>(ctx)->pump();
}

void ScriptedDevice::pump() {
    pending_ += drain(far_);
    size_t end;
    while ((end = pending_.find(terminator_)) != std::string::npos) {
        std::string frame = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        frames.push_back(frame);
        std::optional<std::string> reply;
        if (answer) {
            reply = answer(frame);
        } else if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
        }
        if (reply && !reply->empty()) {
            if (write(far_, reply->data(), reply->size()) < 0) {
                std::perror("scripted device write");
            }
        }
    }
}
