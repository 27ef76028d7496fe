// Reading the operator's entries at prompts.
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "station.h"
#include "task.h"
#include "util.h"

namespace {

enum class NumberKind_t { DECIMAL_INT, HEX, REAL };

bool isHexDigit(int c) {
    return std::isxdigit(c) != 0;
}

std::string lowered(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The infinite or undefined value a word names ("inf", "infinity", "nan", signed), as formatted
// input reads it; false for any other text.
bool readValueWord(std::string_view text, double *value) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        text.remove_prefix(1);
    }
    const std::string word = lowered(std::string(text));
    if (word == "inf" || word == "infinity") {
        *value = negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
        return true;
    }
    if (word == "nan") {
        *value = negative ? -std::numeric_limits<double>::quiet_NaN()
                          : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

// Whether c can continue the number read so far, as formatted input decides it: a sign first, a
// "0x" before hex digits, one point and one exponent (itself signed) in a real number.
bool continuesNumber(NumberKind_t kind, const std::string &run, int c) {
    const bool signed_start = !run.empty() && (run[0] == '-' || run[0] == '+');
    const std::string digits = run.substr(signed_start ? 1 : 0);
    if (run.empty() && (c == '-' || c == '+')) {
        return true;
    }
    switch (kind) {
        case NumberKind_t::DECIMAL_INT:
            return std::isdigit(c) != 0;
        case NumberKind_t::HEX:
            if ((c == 'x' || c == 'X') && digits == "0") {
                return true;
            }
            return isHexDigit(c);
        case NumberKind_t::REAL: {
            // The words of the infinite and the undefined value, as formatted input takes them,
            // so that they are shown back as typed when refused.
            if (std::isalpha(c) != 0 && (digits.empty() || std::isalpha(digits[0]) != 0)) {
                const std::string word = lowered(digits + static_cast<char>(c));
                return std::string_view("infinity").starts_with(word) ||
                       std::string_view("nan").starts_with(word);
            }
            const size_t exp = digits.find_first_of("eE");
            if (std::isdigit(c) != 0) {
                return true;
            }
            if (c == '.') {
                return exp == std::string::npos && digits.find('.') == std::string::npos;
            }
            if (c == 'e' || c == 'E') {
                return exp == std::string::npos &&
                       digits.find_first_of("0123456789") != std::string::npos;
            }
            return (c == '-' || c == '+') && exp != std::string::npos && exp + 1 == digits.size();
        }
    }
    return false;
}

// An entry stopped inside its line: what remains of that line is the entry's, not keys.
bool entry_line_open = false;

// The prompt last shown, while the command that showed it runs: the loop shows it again after
// what the alarm printed over it.
std::string open_prompt;

// How long an entry is awaited in one wait of the loop; it is awaited again after each.
constexpr int kEntryWaitMs = 3600 * 1000;

// glibc's stream: what lies between its read pointer and the end of what it read.
bool streamHolds() {
    return stdin->_IO_read_ptr < stdin->_IO_read_end;
}

// The next character of an entry. Inside a task the loop awaits the line, beside the alarm and
// the ports, so that supervision runs on while a prompt is open; a stop ends the entry.
int entryGetc() {
    if (taskInside() && !streamHolds()) {
        while (clockWaitReadable(STDIN_FILENO, kEntryWaitMs) == 0) {
            if (clockStopRequested()) {
                return EOF;
            }
        }
    }
    return std::getc(stdin);
}

// Reads one number's text from the standard input stream as formatted input does: blanks, line
// ends included, skipped; then every character that can continue the number; the first that
// cannot is left for the next read. Prompts end without a line end, so they are flushed first.
// false at the end of input.
bool scanNumberText(NumberKind_t kind, std::string *run, bool fresh) {
    std::fflush(stdout);
    if (fresh) {
        __fpurge(stdin);
    }
    entry_line_open = false;
    int c = entryGetc();
    while (c != EOF && std::isspace(c) != 0) {
        c = entryGetc();
    }
    run->clear();
    while (c != EOF && continuesNumber(kind, *run, c)) {
        run->push_back(static_cast<char>(c));
        c = entryGetc();
    }
    if (c != EOF) {
        std::ungetc(c, stdin);
        entry_line_open = true;
    }
    std::clearerr(stdin);
    return !run->empty() || c != EOF;
}

// Not a number (or end of input): what was typed must not feed the next entry.
bool refuseEntry() {
    __fpurge(stdin);
    entry_line_open = false;
    std::clearerr(stdin);
    return false;
}

}  // namespace

bool readHexEntry(std::string_view text, unsigned *value) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        text.remove_prefix(1);
    }
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        if (text.empty() || !isHexDigit(static_cast<unsigned char>(text[0]))) {
            *value = 0;  // "0x" with no digit after it is the 0 before the x
            return true;
        }
    }
    if (text.empty() || !isHexDigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    *value = hexNarrow(readDigits(text, 16), negative);
    return true;
}

bool stdinBuffered() {
    // The rest of an entry's own line goes with the entry; only the lines after it are keys.
    while (entry_line_open && streamHolds()) {
        entry_line_open = std::getc(stdin) != '\n';
    }
    return streamHolds();
}

bool entryLineEnded() {
    while (streamHolds()) {
        const int c = std::getc(stdin);
        if (c == '\n') {
            entry_line_open = false;
            return true;
        }
        if (c != ' ' && c != '\t' && c != '\r') {
            std::ungetc(c, stdin);
            return false;
        }
    }
    return !entry_line_open;  // nothing after the entry; blanks up to a read not yet made: more
}

void discardTypedAhead() {
    if (isatty(0)) {
        tcflush(0, TCIFLUSH);
    }
    __fpurge(stdin);
    entry_line_open = false;
}

void prompt(const char *fmt, ...) {
    discardTypedAhead();
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    open_prompt.assign(static_cast<size_t>(std::max(n, 0)), '\0');
    std::vsnprintf(open_prompt.data(), open_prompt.size() + 1, fmt, again);
    va_end(again);
    std::fputs(open_prompt.c_str(), stdout);
    std::fflush(stdout);
}

bool promptOpen() {
    return !open_prompt.empty();
}

void promptShowAgain() {
    std::fputs(open_prompt.c_str(), stdout);
    std::fflush(stdout);
}

void promptClose() {
    open_prompt.clear();
}

// Entries are scanned wide and then narrowed, so that a number too long for its variable is never
// taken modulo 2^32 (100000005 must not select battery 05): it becomes the largest value, which
// every range test refuses. A negative hex entry keeps its 32-bit two's complement, as "%x" gives;
// whether it is negative is told by its sign, read apart from the digits, never guessed from the
// value ("%llx" returns -FB as 2^64 - FB, which a long positive entry such as FFFFFFFF00000005
// also reaches).
unsigned hexNarrow(unsigned long long magnitude, bool negative) {
    if (magnitude > UINT_MAX) {
        return UINT_MAX;
    }
    return negative ? 0u - static_cast<unsigned>(magnitude) : static_cast<unsigned>(magnitude);
}

bool entryHex(unsigned *value, bool fresh) {
    std::string run;
    unsigned read = 0;
    if (!scanNumberText(NumberKind_t::HEX, &run, fresh) || !readHexEntry(run, &read)) {
        return refuseEntry();
    }
    *value = read;
    return true;
}

bool entryInt(int *value, bool fresh) {
    std::string run;
    bool found = false;
    const long long wide =
        scanNumberText(NumberKind_t::DECIMAL_INT, &run, fresh) ? readInt(run, &found) : 0;
    if (!found) {
        return refuseEntry();
    }
    *value = saturateInt(wide);
    return true;
}

bool entryDouble(double *value, bool fresh) {
    std::string run;
    bool found = false;
    double read = 0.0;
    if (scanNumberText(NumberKind_t::REAL, &run, fresh)) {
        read = readDecimal(run, &found);
        found = found || readValueWord(run, &read);
    }
    if (!found) {
        return refuseEntry();
    }
    *value = read;
    return true;
}

void flushStdin() {
    int r = clockWaitReadable(0, 0);
    if (r < 0) {
        REPORT("err: flushStdin select failed %d: %s\n", r, std::strerror(errno));
        return;
    }
    if (r > 0) {
        char buf[256];
        ssize_t n = read(0, buf, 255);
        if (n < 0) {
            REPORT("err: flushStdin read failed %d: %s\n", static_cast<int>(n),
                   std::strerror(errno));
        }
    }
}
