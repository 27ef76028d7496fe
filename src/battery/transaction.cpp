#include "transaction.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "error.h"
#include "serial.h"
#include "task.h"
#include "util.h"

namespace {

constexpr int kReplyWaitMs = 2000;

BattReplyMode_t reply_mode = BATT_REPLY_FIXED;

// When the last frame to each address went out; -1 while none has.
std::array<long long, BATT_SLOTS> last_frame_ms = [] {
    std::array<long long, BATT_SLOTS> never{};
    never.fill(-1);
    return never;
}();

void reportRecvError(int port, const BattCommand_t &cmd, const BattCall_t &call,
                     const BattReply_t &reply) {
    const std::string shown = printableText(reply.text());
    const char *text = shown.c_str();
    switch (cmd.shown) {
        case BattShown::FIRST_BYTE:
            REPORT("err: %s(%d, 0x%02x, ...): recvStr returned %d \"%s\" %2x\n", cmd.name, port,
                   call.batt_num, reply.count, text, battSignedByte(reply.bytes[0]));
            break;
        case BattShown::ARGUMENT:
            REPORT("err: %s(%d, 0x%02x, %d): recvStr returned %d \"%s\"\n", cmd.name, port,
                   call.batt_num, call.shown, reply.count, text);
            break;
        case BattShown::ELLIPSIS:
            REPORT("err: %s(%d, 0x%02x, ...): recvStr returned %d \"%s\"\n", cmd.name, port,
                   call.batt_num, reply.count, text);
            break;
    }
}

// Whether two characters are a command code of the table, as a reply echoes them after the
// address: a row's letters (the blank before an argument left out), or for a row whose argument
// picks a letter, its letters followed by one of its choice's letters.
bool isCommandCode(std::span<const BattCommand_t> table, std::string_view code) {
    for (const BattCommand_t &cmd : table) {
        std::string_view letters(cmd.code);
        while (!letters.empty() && letters.back() == ' ') {
            letters.remove_suffix(1);
        }
        if (cmd.choice == nullptr) {
            if (code == letters) {
                return true;
            }
        } else if (code.size() == letters.size() + 1 && code.starts_with(letters) &&
                   std::string_view(cmd.choice->letters).find(code.back()) !=
                       std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Whether a reply line answers some other frame than this one: its address field names another
// pack, or it echoes another command of the table. The broadcast address is answered by
// whichever pack is master and 00 names no pack, so neither address is checked.
bool answersAnotherFrame(std::span<const BattCommand_t> table, std::string_view line,
                         std::string_view frame, int batt_num) {
    if (line.size() < 5 || line[0] != '#' || frame.size() < 5) {
        return false;
    }
    const std::string_view field = line.substr(1, 2);
    if (batt_num != 0 &&
        field.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
        const unsigned long long named = readDigits(field, 16);
        if (named != 0 && named != static_cast<unsigned>(batt_num)) {
            return true;
        }
    }
    const std::string_view code = line.substr(3, 2);
    return code != frame.substr(3, 2) && isCommandCode(table, code) &&
           isCommandCode(table, frame.substr(3, 2));
}

// The reply to this frame among the lines read: the first line that answers no other frame (a
// flood of another command's replies, a reply from another pack) is moved to the buffer's start;
// what came after it is dropped, and the next transaction's flush discards what is still coming.
// false, with the reply emptied, when no line was this frame's. Two lines that both echo this
// frame and differ (as far as both were read) are two answers to it, two packs at one address:
// neither is believed, the reply is emptied and marked doubled, its count left as received so
// that no further attempt is made. The same line twice is one answer repeated (a late one).
bool pickReply(std::span<const BattCommand_t> table, BattReply_t *reply, std::string_view frame,
               int batt_num) {
    if (reply->count <= 0) {
        return true;
    }
    std::string_view rest(reply->bytes.data(), static_cast<size_t>(reply->count));
    const std::string_view echo = frame.substr(0, 5);
    auto next_line = [&rest]() {
        const size_t lf = rest.find('\n');
        const std::string_view line =
            rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
        rest.remove_prefix(line.size());
        return line;
    };
    while (!rest.empty()) {
        const std::string_view line = next_line();
        if (answersAnotherFrame(table, line, frame, batt_num)) {
            continue;
        }
        // Compared up to the shorter: the receive may have cut the second one short.
        auto differs = [&line](std::string_view other) {
            const size_t n = std::min(line.size(), other.size());
            return line.substr(0, n) != other.substr(0, n);
        };
        while (line.starts_with(echo) && !rest.empty()) {
            const std::string_view other = next_line();
            if (other.starts_with(echo) && differs(other)) {
                REPORT("err: more than one reply to \"%s\": \"%s\"\n", printableText(frame).c_str(),
                       printableText(reply->text()).c_str());
                reply->bytes.fill('\0');
                reply->doubled = true;
                return true;
            }
        }
        std::array<char, BATT_REPLY_MAX + 1> kept{};
        std::memcpy(kept.data(), line.data(), line.size());
        reply->bytes = kept;
        reply->count = static_cast<int>(line.size());
        return true;
    }
    return false;
}

// Whether the text read so far holds a whole line that may be this frame's reply (one answering
// another frame does not end the wait).
bool holdsReplyLine(std::span<const BattCommand_t> table, std::string_view got,
                    std::string_view frame, int batt_num) {
    for (size_t lf = got.find('\n'); lf != std::string_view::npos; lf = got.find('\n')) {
        if (!answersAnotherFrame(table, got.substr(0, lf + 1), frame, batt_num)) {
            return true;
        }
        got.remove_prefix(lf + 1);
    }
    return false;
}

void writeTrace(const BattCommand_t &cmd, const BattCall_t &call) {
    if (cmd.trace != nullptr) {
        const std::string battery = battFormat("#%03d (0x%02X)", call.batt_num, call.batt_num);
        const std::string line = battFormat(cmd.trace, battery.c_str(), call.word.c_str()) + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace

void battSetReplyMode(BattReplyMode_t mode) {
    reply_mode = mode;
}

BattReplyMode_t battReplyMode() {
    return reply_mode;
}

long long battLastFrameMs(int batt_num) {
    return batt_num >= 0 && batt_num < BATT_SLOTS ? last_frame_ms[static_cast<size_t>(batt_num)]
                                                  : -1;
}

std::string battFormat(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    std::string text(static_cast<size_t>(std::max(n, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    va_end(args);
    return text;
}

// Flush, paced send, the wait for the reply (fixed, then one receive; or up to its line end),
// and a further attempt, up to the command's attempts,
// only after a receive that brought nothing.
int battExchange(int port, std::span<const BattCommand_t> table, size_t row, const BattCall_t &call,
                 BattReply_t *reply) {
    // The whole exchange, its attempts included, is this task's turn on the port.
    const TaskTurn_t turn(port);
    const BattCommand_t &cmd = table[row];
    const std::string frame = battFormat("#%02X%s%s\n", call.batt_num, cmd.code, call.arg.c_str());
    // The program is ending: one try each, so the end stays bounded.
    const int attempts = clockFinalFrames() ? 1 : cmd.attempts;
    reply->count = -1;
    for (int attempt = 0; attempt < attempts && reply->count <= 0; ++attempt) {
        if (clockExchangesRefused()) {
            return -1;  // the program is ending: no new exchange
        }
        if (DEBUG_LEVEL > TRACE_CMD) {
            writeTrace(cmd, call);
        }
        flushRecv(port);
        const int sent = sendStr(port, frame.c_str());
        if (sent < 0) {
            REPORT("err: %s: sendStr returned %d\n", cmd.name, sent);
            return sent;
        }
        last_frame_ms[static_cast<size_t>(call.batt_num) % BATT_SLOTS] = clockMonoMs();
        reply->bytes.fill('\0');
        // A pack that did not answer in time may still answer late: a further attempt waits the
        // fixed time, so that a late reply is read with it, not taken for the next frame's.
        if (reply_mode == BATT_REPLY_LINE && attempt == 0) {
            reply->count = recvUntil(port, reply->bytes.data(), cmd.recv_max,
                                     clockMonoMs() + kReplyWaitMs, [&](std::string_view got) {
                                         return holdsReplyLine(table, got, frame, call.batt_num);
                                     });
        } else {
            msleep(kReplyWaitMs);
            reply->count = recvStr(port, reply->bytes.data(), cmd.recv_max);
        }
        if (!pickReply(table, reply, frame, call.batt_num)) {
            REPORT("err: %s(%d, 0x%02x, ...): reply from another pack or command \"%s\"\n",
                   cmd.name, port, call.batt_num, printableText(reply->text()).c_str());
            reply->bytes.fill('\0');
            reply->count = 0;
            continue;
        }
        if (reply->count < cmd.recv_min) {
            reportRecvError(port, cmd, call, *reply);
        }
    }
    return 0;
}
