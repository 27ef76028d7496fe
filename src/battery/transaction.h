// The send-and-read engine under the battery commands: a command's frame, the paced send, the
// wait and the read with its retries, and the reports of a reply that is short or answers some
// other frame. Used by smart_battery.cpp only.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "reply.h"

// The longest reply any command reads: the summary, with room for what follows it.
constexpr int BATT_REPLY_MAX = 79;

// A received reply: the buffer is one longer than the longest read, so the text always ends.
struct BattReply_t {
    std::array<char, BATT_REPLY_MAX + 1> bytes{};
    int count = -1;
    bool doubled = false;  // more than one line answered the frame: the text is empty
    std::string_view text() const { return battReplyText(bytes.data(), bytes.size()); }
};

// How a receive error shows the call: "..." for the arguments, the command's argument, or
// "..." followed by the reply's first character as a signed byte.
enum class BattShown { ELLIPSIS, ARGUMENT, FIRST_BYTE };

// The letters of an argument that picks one of a few values: the letter sent for each value 0,
// 1, ... and the word the trace line shows for it (none when null).
struct BattChoice_t {
    const char *letters;
    const char *const *words;
};

// A row of the command table. The defaults are those of a set command, whose reply is the echo
// of its frame and one status character.
struct BattCommand_t {
    const char *name;  // the function, as the messages name it
    const char *code;  // the letters after the address; the argument's text follows them
    // The trace line written before each send (none when null): a printf format of two strings,
    // %1$s the battery as "#ddd (0xHH)" and %2$s the argument's word.
    const char *trace;
    int recv_max = 9;                       // receive at most this many characters
    int recv_min = 7;                       // a receive of fewer characters is a receive error
    BattShown shown = BattShown::ELLIPSIS;  // how a receive error shows the call
    int attempts = 3;  // sends at most, a further one only after a receive of nothing
    char base = '0';   // the status character that reads as 0, read by the commands only
    // The letters of an argument that picks one of a few values; each follows `code` in a frame.
    const BattChoice_t *choice = nullptr;
};

// One call of a command: the battery and the argument, as each place shows it.
struct BattCall_t {
    int batt_num;
    std::string arg{};   // in the frame, after the command's letters
    std::string word{};  // in the trace line
    int shown = 0;       // in a receive error, when the command shows its argument
};

// printf into a string.
std::string battFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends the call's frame for the table's row and reads the reply, with the row's attempts. The
// whole table gives the codes a line may echo: a line echoing another row's is not this frame's
// reply. Returns the negative send result after the send error (or -1 when the program no longer
// starts exchanges), else 0 with the last receive in reply.
[[nodiscard]] int battExchange(int port, std::span<const BattCommand_t> table, size_t row,
                               const BattCall_t &call, BattReply_t *reply);
