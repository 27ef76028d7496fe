// The operator's entries of station.h (entryHex, entryInt, entryDouble) read from standard input
// as at a prompt: the input is put in a pipe behind descriptor 0 (then end of input), the stream
// unbuffered as the console reads it. The first byte chooses the entry and whether it starts
// fresh; a second entry (not fresh) then reads what the first left, as the manual roster entry
// does. The rest of the input is what the operator typed.
#include <stdio_ext.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "station.h"
#include "fuzz_check.h"

namespace {

// Longest typing fed at once: the pipe must take it all before anything reads.
constexpr size_t kMaxTyped = 16384;

// The token a hex entry reads, when it is a plain run of hex digits (no sign, no "0x"), after the
// blanks scanf skips; empty otherwise.
std::string plainHexToken(std::string_view typed) {
    size_t i = 0;
    while (i < typed.size() && std::isspace(static_cast<unsigned char>(typed[i]))) {
        ++i;
    }
    size_t j = i;
    while (j < typed.size() && std::isxdigit(static_cast<unsigned char>(typed[j]))) {
        ++j;
    }
    // "0x" is a prefix to scanf, so a lone 0 before an x is not the whole number.
    const bool prefix =
        j - i == 1 && typed[i] == '0' && j < typed.size() && (typed[j] == 'x' || typed[j] == 'X');
    if (j == i || prefix) {
        return {};
    }
    return std::string(typed.substr(i, j - i));
}

void checkHex(std::string_view typed, bool fresh) {
    unsigned value = 0xdeadbeefu;
    const bool read = entryHex(&value, fresh);
    if (!read) {
        FUZZ_CHECK(value == 0xdeadbeefu, typed);
        return;
    }
    // A plain hex number is taken as typed; one too long for 32 bits never wraps onto a small
    // address (100000005 must not become 05) but reads as the largest value.
    const std::string token = plainHexToken(typed);
    if (token.empty()) {
        return;
    }
    size_t lead = token.find_first_not_of('0');
    const size_t significant = lead == std::string::npos ? 0 : token.size() - lead;
    if (significant <= 8) {
        FUZZ_CHECK(value == std::strtoul(token.c_str(), nullptr, 16), typed);
    } else {
        FUZZ_CHECK(value == UINT_MAX, typed);
    }
}

void checkInt(std::string_view typed, bool fresh) {
    int value = -777;
    const bool read = entryInt(&value, fresh);
    if (!read) {
        FUZZ_CHECK(value == -777, typed);
    }
}

void checkDouble(std::string_view typed, bool fresh) {
    double value = -777.25;
    const bool read = entryDouble(&value, fresh);
    if (!read) {
        FUZZ_CHECK(value == -777.25, typed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size - 1 > kMaxTyped) {
        return 0;
    }
    std::string_view typed(reinterpret_cast<const char *>(data + 1), size - 1);
    feedStdin(data + 1, size - 1);
    const unsigned choice = data[0];
    const bool fresh = (choice & 0x08) != 0;
    for (unsigned which : {choice % 3, (choice / 3) % 3}) {
        switch (which) {
            case 0:
                checkHex(typed, fresh);
                break;
            case 1:
                checkInt(typed, fresh);
                break;
            case 2:
                checkDouble(typed, fresh);
                break;
        }
        // Only the first entry sees the typing from its start; the second reads the rest.
        typed = {};
    }
    return 0;
}
