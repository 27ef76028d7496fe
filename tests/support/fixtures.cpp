/*
 * Replaces process-wide resources for the length of a test and puts them back: the standard
 * descriptors, the clock and a scratch folder. The capture and stdin classes keep a dup of the
 * original descriptor, lay their own over it with dup2 and reverse that at the end, so objects
 * that overlap on one descriptor must end in reverse order. ScriptedDevice joins a FarEnd to the
 * virtual clock: its clock callback serves the waiting frames, and reply() picks each answer.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <pty.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    // The open descriptor keeps the unlinked file alive, so nothing stays in /tmp even if the test
    // crashes.
    unlink(name);
    return fd;
}

// The whole file, read without moving its offset, which the captured descriptors share.
std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    // The length read so far doubles as the file offset of the next read.
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

std::string repeated(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

std::string drain(int fd) {
    std::string bytes;
    char buf[1024];
    ssize_t n;
    // End of input, an empty non-blocking descriptor and a read error all end the loop alike.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

CaptureStd::CaptureStd() {
    // Text buffered before the capture must reach the old output, or it would turn up in the
    // captured file.
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    file_out_ = tempFile();
    file_err_ = tempFile();
    dup2(file_out_, 1);
    dup2(file_err_, 2);
}

CaptureStd::CaptureStd(const std::string &path) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Appending, so that the writes go on at the start once empty() has cut the file.
    file_out_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (file_out_ < 0) {
        throw std::runtime_error("cannot create " + path);
    }
    // Equal descriptors mark the one-file form; stop() then reads and closes the file once and
    // leaves err_ empty.
    file_err_ = file_out_;
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(file_out_, 1);
    dup2(file_out_, 2);
}

CaptureStd::~CaptureStd() {
    stop();
}

void CaptureStd::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // Flushed while 1 and 2 still point at the files; after the dup2 calls the last buffered text
    // would go to the real console.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    out_ = readAll(file_out_);
    if (file_err_ != file_out_) {
        err_ = readAll(file_err_);
        close(file_err_);
    }
    close(file_out_);
}

std::string CaptureStd::outSoFar() const {
    if (stopped_) {
        return out_;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return readAll(file_out_);
}

// Call this before out() or err(), since both close the files.
void CaptureStd::empty() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {file_out_, file_err_}) {
        if (ftruncate(fd, 0) != 0) {
            std::perror("ftruncate");
        }
        // Truncating does not move the offset; without the seek, the next write to a separate file
        // would leave a run of zero bytes before it.
        lseek(fd, 0, SEEK_SET);
    }
}

std::string CaptureStd::out() {
    stop();
    return out_;
}

std::string CaptureStd::err() {
    stop();
    return err_;
}

namespace {

// Puts fd (which it takes over) behind descriptor 0 and the stream, which starts empty; returns
// the descriptor that keeps what was there.
int takeStdin(int fd) {
    const int saved = dup(0);
    dup2(fd, 0);
    close(fd);
    // Drops characters the stream had read ahead from the old input, and clears an end-of-file
    // mark that would make later reads fail.
    __fpurge(stdin);
    std::clearerr(stdin);
    return saved;
}

void giveBackStdin(int saved) {
    dup2(saved, 0);
    close(saved);
    __fpurge(stdin);
    std::clearerr(stdin);
}

}  // namespace

StdinFeed::StdinFeed(const std::string &text) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Nothing reads the pipe yet, so the text must fit its capacity or this write would block
    // forever.
    if (!text.empty() &&
        write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("short write to the stdin pipe");
    }
    // With the last write end closed, readers meet end of input after the text instead of waiting.
    close(fds[1]);
    saved_ = takeStdin(fds[0]);
    std::setvbuf(stdin, nullptr, _IONBF, 0);
}

StdinFeed::~StdinFeed() {
    giveBackStdin(saved_);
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

TerminalStdin::TerminalStdin(bool canonical) {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    termios t{};
    tcgetattr(slave, &t);
    // Echo stays off so that typed text does not come back to the master side, which nobody reads
    // here.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    if (canonical) {
        t.c_lflag |= ICANON;
    }
    tcsetattr(slave, TCSANOW, &t);
    saved_ = takeStdin(slave);
}

TerminalStdin::~TerminalStdin() {
    giveBackStdin(saved_);
    close(master_);
}

bool TerminalStdin::type(const std::string &text) {
    // In canonical mode a reader gets the text only once it includes a line end.
    return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

ScriptedDevice::ScriptedDevice(Kind kind, char terminator)
    : end_(static_cast<FarEnd::Kind>(kind)), terminator_(terminator) {
    end_.answer = [this](const std::string &frame) { return reply(frame); };
    end_.open(&port_);
    // Started last, when the answer callback is set and the port is open, because onAdvance()
    // serves frames through end_.
    clockUseVirtual(1700000000L, &ScriptedDevice::onAdvance, this);
}

ScriptedDevice::~ScriptedDevice() {
    // The real clock returns before the port closes and end_ is destroyed, as onAdvance() uses
    // end_.
    clockUseReal();
    closePort(port_);
}

long long ScriptedDevice::elapsedMs() const {
    return clockVirtualMs();
}

void ScriptedDevice::onAdvance(void *ctx) {
    auto *self = static_cast<ScriptedDevice *>(ctx);
    self->end_.serve(self->terminator_);
}

// Records the frame even when no reply follows. A set answer leaves the script untouched;
// otherwise each frame uses up one entry, so {nullopt, "OK"} ignores the first frame and answers
// the second.
std::optional<std::string> ScriptedDevice::reply(const std::string &frame) {
    frames.push_back(frame);
    if (answer) {
        return answer(frame);
    }
    if (replies.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> next = replies.front();
    replies.pop_front();
    return next;
}

TempDir::TempDir() {
    // A writable array, because mkdtemp() fills in the X's in place.
    char name[] = "/tmp/station-records-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = name;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
