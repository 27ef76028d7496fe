// The saturating number readers of util.h, checked against the C library's own readers on the
// texts where both must agree, and for their invariants everywhere: readDecimal never returns a
// non-finite value, a reader that found no number returns 0.
// The whole input is the text, held in a buffer of exactly its size; ahextoi gets a
// NUL-terminated copy.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "util.h"

namespace {

bool isDigitOf(char c, int base) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// strtoull on the digits only: the readers skip no blanks, sign or "0x", so the reference is fed
// exactly the leading digits.
unsigned long long referenceDigits(std::string_view text, int base) {
    size_t n = 0;
    while (n < text.size() && isDigitOf(text[n], base)) {
        ++n;
    }
    if (n == 0) {
        return 0;
    }
    const std::string digits(text.substr(0, n));
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
    return errno == ERANGE ? ULLONG_MAX : v;
}

void checkDigits(std::string_view text, const std::string &terminated) {
    for (int base : {10, 16}) {
        FUZZ_CHECK(readDigits(text, base) == referenceDigits(text, base), text);
    }
    const unsigned long long hex = referenceDigits(terminated, 16);
    const int expected = hex > INT_MAX ? INT_MAX : static_cast<int>(hex);
    FUZZ_CHECK(ahextoi(terminated.c_str()) == expected, text);
}

// readInt reads as strtoll does (blanks, sign, decimal digits; saturating) on a text without a
// NUL before its digits end.
void checkInt(std::string_view text, const std::string &terminated) {
    bool found = true;
    const long long value = readInt(text, &found);
    if (!found) {
        FUZZ_CHECK(value == 0, text);
    }
    FUZZ_CHECK(readInt(text) == value, text);  // the flag is optional and changes nothing
    if (terminated.size() != text.size()) {
        return;
    }
    char *end = nullptr;
    errno = 0;
    const long long expected = std::strtoll(terminated.c_str(), &end, 10);
    FUZZ_CHECK(found == (end != terminated.c_str()), text);
    FUZZ_CHECK(value == expected, text);
}

// readDecimal is strtod restricted to plain decimal text, finite, from texts of reading size.
void checkDecimal(std::string_view text, const std::string &terminated) {
    bool found = true;
    const double value = readDecimal(text, &found);
    FUZZ_CHECK(std::isfinite(value), text);
    if (!found) {
        FUZZ_CHECK(value == 0.0 && !std::signbit(value), text);
    }
    const double again = readDecimal(text);
    FUZZ_CHECK(std::memcmp(&again, &value, sizeof value) == 0, text);

    // Compare with strtod where it reads only what readDecimal reads: no hexadecimal, "inf" or
    // "nan" spellings, no NUL, and short enough for readDecimal's copy.
    if (terminated.size() != text.size() || text.size() >= 100 ||
        terminated.find_first_of("xXiInN") != std::string::npos) {
        return;
    }
    char *end = nullptr;
    const double expected = std::strtod(terminated.c_str(), &end);
    if (!std::isfinite(expected)) {
        FUZZ_CHECK(!found && value == 0.0, text);  // too large for a double is no number
        return;
    }
    FUZZ_CHECK(found == (end != terminated.c_str()), text);
    if (found) {
        FUZZ_CHECK(std::memcmp(&expected, &value, sizeof value) == 0, text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    std::memcpy(copy.get(), data, size);
    const std::string_view text(copy.get(), size);
    const std::string terminated(text.substr(0, text.find('\0')));  // .c_str() ends at the NUL
    checkDigits(text, terminated);
    checkInt(text, terminated);
    checkDecimal(text, terminated);
    return 0;
}
