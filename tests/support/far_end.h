// The equipment's side of one of the program's ports, for tests that play the charger or the
// packs: a pseudo-terminal (the serial form) or a loopback TCP listener, the frames the program
// sent, the replies to them, and the packs' summary line built from named fields.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Moves the whole frames (each ended by `end`, which it keeps) out of *pending, in order; a
// partial frame stays for its rest.
std::vector<std::string> takeFrames(std::string *pending, char end);

class FarEnd {
   public:
    enum Kind { SERIAL, TCP };

    // SERIAL: a fresh pseudo-terminal, its far side raw and non-blocking. TCP: a loopback socket
    // on a free port; when not `listening` the port stays taken and every connection is refused.
    explicit FarEnd(Kind kind, bool listening = true);
    ~FarEnd();
    FarEnd(const FarEnd &) = delete;
    FarEnd &operator=(const FarEnd &) = delete;

    // The name the program opens: the terminal's path or "tcp:127.0.0.1:<port>".
    const std::string &name() const { return name_; }
    // SERIAL: the terminal side, where the program's line settings can be read and set.
    int term() const { return term_; }
    // TCP: the listening port's number.
    int tcpPort() const { return tcp_port_; }

    // TCP: the far side of the next waiting connection, non-blocking and owned by the caller;
    // -1 when none waits.
    int acceptOne();

    // Opens the program's side through openPort (9600 baud, 8N1) and, over TCP, takes the
    // connection as this far end's. Returns what openPort returns, the program's descriptor
    // (also in *port), which the caller closes; throws when the open fails.
    int open(int *port);

    // The equipment's descriptor: the pseudo-terminal's far side, or over TCP the connection
    // taken by open(); -1 before that or after hangUp().
    int fd() const { return fd_; }
    // Closes the equipment's descriptor: the device is gone.
    void hangUp();

    // Everything the program has sent that has not been read yet.
    std::string read();
    void send(const std::string &bytes);
    // The whole frames (each ended by `end`) the program has sent since the last call.
    std::vector<std::string> frames(char end);

    // The reply to one frame; std::nullopt (or an empty text) sends nothing.
    std::function<std::optional<std::string>(const std::string &frame)> answer;
    // frames(end), each answered at once through `answer` when it is set; returns them.
    std::vector<std::string> serve(char end);

   private:
    Kind kind_;
    int fd_ = -1;
    int term_ = -1;
    int listener_ = -1;
    int tcp_port_ = 0;
    std::string name_;
    std::string pending_;
};

// A pack's summary reply, exactly 58 characters without a line end, from its fields at the
// columns the reader takes them from. Each text field is written from its start column, in
// order of position, over a line of blanks with ':' between the time fields; a field longer than
// its column runs on over the next ones, up to the next letter or non-empty field written.
struct SummaryLine {
    std::string head = "#0Cq0 ";      // 0..5, the echo of the frame; never read
    char state = 'c';                 // 6
    char error = '-';                 // 7
    std::string pack_V = "36.12";     // 9
    std::string pack_I = "-4.50";     // 15
    std::string max_temp = "25.5";    // 21
    std::string min_cell = "3.91";    // 27
    std::string max_cell = "4.05";    // 32
    char leak = '1';                  // 37
    std::string capacity = "1234.5";  // 39
    std::string hours = "01";         // 48
    std::string minutes = "02";       // 51
    std::string seconds = "05";       // 54
    char mode = 'm';                  // 57

    std::string text() const;
};

// value as text with the given number of decimals, as the packs print their readings.
std::string fixedText(double value, int decimals);
