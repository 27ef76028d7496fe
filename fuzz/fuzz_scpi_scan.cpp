// The supply's reply scan (scpiScanReply) as the driver uses it: the numeric queries with no
// prefix and the set-current query with "ISET ", each read as a double and as an int. The whole
// input is the reply, in a buffer of exactly its size.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "scpi.h"

namespace {

constexpr double kUntouchedD = -12345.5;
constexpr int kUntouchedI = -12345;

struct Scan_t {
    int dres, ires;
    double d;
    int i;
};

Scan_t scan(std::string_view reply, std::string_view prefix) {
    Scan_t s{0, 0, kUntouchedD, kUntouchedI};
    s.dres = scpiScanReply(reply, prefix, &s.d);
    s.ires = scpiScanReply(reply, prefix, &s.i);
    FUZZ_CHECK(s.dres >= -1 && s.dres <= 1, reply);
    FUZZ_CHECK(s.ires >= -1 && s.ires <= 1, reply);
    // The value is stored only when read; a stored double is always finite.
    FUZZ_CHECK(s.dres == 1 ? std::isfinite(s.d) : s.d == kUntouchedD, reply);
    FUZZ_CHECK(s.ires == 1 || s.i == kUntouchedI, reply);
    // Both readings see the same prefix and the same end of text before the number.
    FUZZ_CHECK((s.dres == -1) == (s.ires == -1), reply);
    // Every integer text is a decimal text too (within the length of a reading, and without an
    // exponent that could carry it past a double's range).
    if (s.ires == 1 && reply.size() < 100 && reply.find_first_of("eE") == std::string_view::npos) {
        FUZZ_CHECK(s.dres == 1, reply);
    }
    return s;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    std::memcpy(copy.get(), data, size);
    const std::string_view reply(copy.get(), size);

    const Scan_t plain = scan(reply, "");
    // With no prefix, -1 means nothing but blanks.
    bool only_blanks = true;
    for (char c : reply) {
        only_blanks = only_blanks && isBlank(c);
    }
    FUZZ_CHECK((plain.dres == -1) == only_blanks, reply);

    // "ISET " is the word, then any blanks: the same as the plain scan of what follows the word;
    // a reply that is a part of the word ends before the number, any other does not match.
    const Scan_t iset = scan(reply, "ISET ");
    const std::string_view word = "ISET";
    if (reply.substr(0, word.size()) == word) {
        const Scan_t rest = scan(reply.substr(word.size()), "");
        FUZZ_CHECK(iset.dres == rest.dres && iset.ires == rest.ires, reply);
        FUZZ_CHECK(std::memcmp(&iset.d, &rest.d, sizeof iset.d) == 0 && iset.i == rest.i, reply);
    } else if (reply.size() < word.size() && word.substr(0, reply.size()) == reply) {
        FUZZ_CHECK(iset.dres == -1 && iset.ires == -1, reply);
    } else {
        FUZZ_CHECK(iset.dres == 0 && iset.ires == 0, reply);
    }
    return 0;
}
