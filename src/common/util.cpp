/*
 * Number readers, text helpers and record writing that the other layers build on. The integer
 * readers go through readDigits, which stops at the first foreign character and saturates, and
 * then narrow its result to their own range; readDecimal instead delimits the number itself and
 * leaves the conversion to strtod. recordAppend writes through writeAll and, on failure, cuts a
 * regular file back to its earlier size. Losses are counted per file, until writing works again,
 * and for the whole run.
 */
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "error.h"

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The start value 99 lies above either base, so a character that is no digit fails the last test.
// In base 10 an 'A' becomes 10, which is not below the base, and gives -1 as well.
int digitValue(char c, int base) {
    int d = 99;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
    }
    return d < base ? d : -1;
}

size_t skipBlanks(std::string_view text, size_t i) {
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    return i;
}

// The size of a regular file; -1 for a device or a pipe, which cannot be cut back.
off_t regularFileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

}  // namespace

void msleep(int milliseconds) {
    clockSleepMs(milliseconds);
}

unsigned long long readDigits(std::string_view text, int base) {
    constexpr unsigned long long kMax = ~0ULL;
    const auto b = static_cast<unsigned long long>(base);
    unsigned long long value = 0;
    for (char c : text) {
        const int d = digitValue(c, base);
        if (d < 0) {
            break;
        }
        const auto digit = static_cast<unsigned long long>(d);
        // Tested before multiplying, as the product itself could wrap. In base 10,
        // 1844674407370955161 followed by 5 gives exactly the maximum, while a following 6
        // saturates. Once saturated, further digits keep the value there.
        value = value > (kMax - digit) / b ? kMax : value * b + digit;
    }
    return value;
}

int ahextoi(const char *str) {
    const unsigned long long v = readDigits(str, 16);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

long long readInt(std::string_view text, bool *found) {
    size_t i = skipBlanks(text, 0);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view digits = text.substr(i);
    if (found != nullptr) {
        *found = !digits.empty() && isDigit(digits[0]);
    }
    const unsigned long long magnitude = readDigits(digits, 10);
    if (negative) {
        // The negation is reached only for magnitudes up to LLONG_MAX, so it cannot overflow.
        // 9223372036854775808 takes the first branch, and LLONG_MIN is its exact value.
        return magnitude > static_cast<unsigned long long>(LLONG_MAX)
                   ? LLONG_MIN
                   : -static_cast<long long>(magnitude);
    }
    return magnitude > static_cast<unsigned long long>(LLONG_MAX)
               ? LLONG_MAX
               : static_cast<long long>(magnitude);
}

// The number is delimited by hand first, so strtod never sees forms it would accept beyond plain
// decimals: "0x1A" stops at the x and reads as 0, with *found true.
double readDecimal(std::string_view text, bool *found) {
    if (found != nullptr) {
        *found = false;
    }
    size_t i = skipBlanks(text, 0);
    const size_t n = text.size();
    const size_t start = i;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    size_t digits = 0;
    while (i < n && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0.0;
    }
    // The exponent is taken only when a digit follows it: "1.5e-3" is read whole, "12e" as 12.
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < n && isDigit(text[j])) {
            i = j;
            while (i < n && isDigit(text[i])) {
                ++i;
            }
        }
    }
    // A terminated copy for strtod; longer numbers than this are no reading a device sends.
    std::array<char, 128> number{};
    // At most 127 characters are copied, so the zero-filled array keeps a terminator.
    if (i - start >= number.size()) {
        return 0.0;
    }
    std::memcpy(number.data(), text.data() + start, i - start);
    const double value = std::strtod(number.data(), nullptr);
    // A number such as "1e999" turns into infinity here and is reported as not found.
    if (!std::isfinite(value)) {
        return 0.0;
    }
    if (found != nullptr) {
        *found = true;
    }
    return value;
}

bool writeAll(int fd, const char *data, size_t len,
              ssize_t (*write_some)(int, const char *, size_t)) {
    while (len > 0) {
        const ssize_t n = write_some != nullptr ? write_some(fd, data, len) : write(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 sets no errno, so EIO stands in for it. On false, earlier passes
        // may already have written part of the data.
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

namespace {
// Every record lost in this run, whichever file it was for.
long records_lost_in_run = 0;
}  // namespace

long recordsLostInRun() {
    return records_lost_in_run;
}

bool recordAppend(RecordFile_t *file, std::string_view text) {
    if (file == nullptr || file->fd < 0) {
        return false;
    }
    if (text.empty()) {
        return true;  // nothing to write tells nothing about the file
    }
    // Taken before the write, as this is the length the file is cut back to on failure; -1 rules
    // out any cut.
    const off_t before = regularFileSize(file->fd);
    if (writeAll(file->fd, text.data(), text.size())) {
        if (file->lost > 0) {
            REPORT("record file '%s' is written again; %ld record%s lost\n", file->name.c_str(),
                   file->lost, file->lost == 1 ? " was" : "s were");
            file->lost = 0;
        }
        return true;
    }
    // Kept at once, since the size check, the cut and the report can all change errno; it is put
    // back for the caller at the end.
    const int err = errno;
    // A write that stopped partway (the limit or the disk reached within the record) leaves
    // part of a record: it is cut off again, so the next record starts where a record ended.
    // Should the cut fail as well, the partial record stays; nothing more can be done for it.
    if (before >= 0 && regularFileSize(file->fd) > before) {
        [[maybe_unused]] const int cut = ftruncate(file->fd, before);
    }
    records_lost_in_run++;
    // Only the first loss in a row is reported, later ones are just counted. Three failures and
    // then a success give one error report and one notice of 3 lost records.
    if (file->lost++ == 0) {
        REPORT(
            "err: cannot write record file '%s': %s; its records are lost until it can be "
            "written again\n",
            file->name.c_str(), strerror(err));
    }
    errno = err;
    return false;
}

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Compared as an unsigned byte, so bytes from 0x80 up, as in UTF-8 text, pass unchanged
        // even where char is signed. Byte 0x07 splits into the digits 0 and 7 and comes out as
        // \x07.
        if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// Going through the same text gives the same rounding: 57.596 becomes "57.60" and returns as 57.6,
// so a check against a limit of 57.6 sees the value that is really sent.
double asSentWith2Decimals(double value) {
    std::array<char, 400> text{};  // the widest double written with two decimals fits
    std::snprintf(text.data(), text.size(), "%0.2f", value);
    return std::strtod(text.data(), nullptr);
}

std::string localTimeText(long seconds, const char *format) {
    const time_t stamp = seconds;
    tm local{};
    // Stays "?" when localtime_r fails. A caller's format may yield at most 31 characters; the
    // default yields 19.
    char when[32] = "?";
    if (localtime_r(&stamp, &local) != nullptr) {
        std::strftime(when, sizeof when, format, &local);
    }
    return when;
}

std::string hostName() {
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so the name is terminated even if it was
    // truncated to fit.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

int recordOpen(const std::string &name) {
    // O_APPEND places each write at the current end of the file, so after recordAppend cuts a
    // partial record off, the next one begins at the cut.
    return open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}
