// Test fixtures shared by the unit tests: captured console output and a scripted device on a
// real descriptor that answers in virtual time.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "far_end.h"

// Everything that can be read from fd (non-blocking) right now.
std::string drain(int fd);

// s written n times over.
std::string repeated(const std::string &s, int n);

// Captures what the code under test writes to standard output and standard error: each into a
// temporary file of its own, or both, interleaved as written, into one named file that stays
// (a long run's console, kept for its failure report).
class CaptureStd {
   public:
    CaptureStd();
    explicit CaptureStd(const std::string &path);
    ~CaptureStd();
    CaptureStd(const CaptureStd &) = delete;
    CaptureStd &operator=(const CaptureStd &) = delete;
    // Stops capturing (idempotent) and returns what was written; into one file, out() has both
    // streams and err() is empty.
    std::string out();
    std::string err();
    // What standard output (or the one file) holds so far, without stopping; may be called from
    // another thread while the code under test writes.
    std::string outSoFar() const;
    // Drops what was captured so far and goes on capturing.
    void empty();

   private:
    void stop();
    int saved_out_ = -1, saved_err_ = -1;
    int file_out_ = -1, file_err_ = -1;  // the same file when both go into one
    std::string out_, err_;
    bool stopped_ = false;
};

// Puts `text` behind descriptor 0 and the standard input stream for the lifetime of the object,
// followed by end of input. The stream is made unbuffered so that each prompt takes only what it
// reads, as it would from a terminal that delivers one line at a time; the rest stays in the pipe.
class StdinFeed {
   public:
    explicit StdinFeed(const std::string &text);
    ~StdinFeed();
    StdinFeed(const StdinFeed &) = delete;
    StdinFeed &operator=(const StdinFeed &) = delete;
    // What no reader has taken from the pipe yet.
    std::string unread();

   private:
    int saved_ = -1;
};

// The operator's terminal on descriptor 0 and the standard input stream for the lifetime of the
// object: a pseudo-terminal with echo off, canonical (lines arrive whole) or not.
class TerminalStdin {
   public:
    explicit TerminalStdin(bool canonical);
    ~TerminalStdin();
    TerminalStdin(const TerminalStdin &) = delete;
    TerminalStdin &operator=(const TerminalStdin &) = delete;
    // Types text on the terminal; true when all of it was written.
    bool type(const std::string &text);

   private:
    int master_ = -1;
    int saved_ = -1;
};

// A device on the far end of a port opened through the port layer, answering from a script. It
// runs the clock in virtual time; whenever the program has sent a whole frame (ended by
// `terminator`), the next scripted reply is written back at once. A reply of std::nullopt stays
// silent. Once the script is used up the device stays silent.
class ScriptedDevice {
   public:
    enum Kind { SERIAL = FarEnd::SERIAL, TCP = FarEnd::TCP };
    ScriptedDevice(Kind kind, char terminator);
    ~ScriptedDevice();

    int port() const { return port_; }       // the descriptor the program uses
    int farFd() const { return end_.fd(); }  // the device side

    std::deque<std::optional<std::string>> replies;
    // Optional: compute the reply from the frame instead of the script.
    std::function<std::optional<std::string>(const std::string &frame)> answer;
    std::vector<std::string> frames;  // every whole frame received, in order

    // Milliseconds of virtual time since the device was made.
    long long elapsedMs() const;

   private:
    static void onAdvance(void *ctx);
    std::optional<std::string> reply(const std::string &frame);
    FarEnd end_;
    char terminator_;
    int port_ = -1;
};

// A folder of its own for a run's files, removed with them at the end.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};
