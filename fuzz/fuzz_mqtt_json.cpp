// The MQTT publisher's JSON texts from any bytes: an event text is a valid JSON string of valid
// UTF-8 that decodes back to the input, each byte outside a valid UTF-8 sequence replaced by
// U+FFFD; a pack's and the supply's payloads from any readings (NaN, infinities, huge values
// included) are valid JSON whose numbers follow JSON's grammar.
// Input: the event text; its first 104 bytes (zero-padded) also fill the 13 readings of a pack
// and the supply's, as raw doubles, and bytes 104 and 105, when there, say which readings arrived
// (all of them otherwise).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mqtt.h"

namespace {

// The code point of the valid UTF-8 sequence at the start of text and its length, or length 0:
// decoded first, then judged (shortest form, no surrogate, at most U+10FFFF), unlike the
// publisher's table of lead and second bytes.
size_t decode(std::string_view text, uint32_t *code) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    size_t length = b(0) < 0x80         ? 1
                    : (b(0) >> 5) == 6  ? 2
                    : (b(0) >> 4) == 14 ? 3
                    : (b(0) >> 3) == 30 ? 4
                                        : 0;
    if (length == 0 || length > text.size()) {
        return 0;
    }
    uint32_t c = length == 1 ? b(0) : b(0) & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b(i) & 0x3F);
    }
    static const uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kShortest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        return 0;
    }
    *code = c;
    return length;
}

// What the JSON string must decode to: the input with every byte that does not begin a valid
// sequence replaced by U+FFFD.
std::string expected(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t length = decode(text.substr(i), &code);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Reads one JSON string at json[*i] (the opening quote), unescaped into *out; false when it is
// not one: raw control characters, bytes that are not UTF-8, unknown escapes.
bool readString(std::string_view json, size_t *i, std::string *out) {
    if (*i >= json.size() || json[*i] != '"') {
        return false;
    }
    ++*i;
    while (*i < json.size() && json[*i] != '"') {
        const uint8_t c = static_cast<uint8_t>(json[*i]);
        if (c < 0x20) {
            return false;
        }
        if (c != '\\') {
            uint32_t code = 0;
            const size_t length = decode(json.substr(*i), &code);
            if (length == 0) {
                return false;
            }
            out->append(json.substr(*i, length));
            *i += length;
            continue;
        }
        if (++*i >= json.size()) {
            return false;
        }
        const char e = json[*i];
        const std::string_view simple = "\"\\/bfnrt", values = "\"\\/\b\f\n\r\t";
        if (simple.find(e) != std::string_view::npos) {
            out->push_back(values[simple.find(e)]);
            ++*i;
        } else if (e == 'u' && *i + 4 < json.size() &&
                   json.substr(*i + 1, 4).find_first_not_of("0123456789abcdefABCDEF") ==
                       std::string_view::npos) {
            const unsigned code = std::stoul(std::string(json.substr(*i + 1, 4)), nullptr, 16);
            if (code >= 0x20) {
                return false;  // only control characters are escaped this way
            }
            out->push_back(static_cast<char>(code));
            *i += 5;
        } else {
            return false;
        }
    }
    if (*i >= json.size()) {
        return false;
    }
    ++*i;
    return true;
}

// One JSON value at json[*i]: objects, arrays, strings, null, true, false and numbers in JSON's
// grammar (what nan, inf or a C library's other spellings are not).
bool readValue(std::string_view json, size_t *i) {
    const auto word = [&](std::string_view w) {
        if (json.substr(*i, w.size()) != w) {
            return false;
        }
        *i += w.size();
        return true;
    };
    const auto digits = [&] {
        const size_t start = *i;
        while (*i < json.size() && json[*i] >= '0' && json[*i] <= '9') {
            ++*i;
        }
        return *i > start;
    };
    if (*i >= json.size()) {
        return false;
    }
    std::string ignored;
    switch (json[*i]) {
        case '"':
            return readString(json, i, &ignored);
        case '{':
        case '[': {
            const char close = json[*i] == '{' ? '}' : ']';
            ++*i;
            if (word(std::string_view(&close, 1))) {
                return true;
            }
            do {
                if (close == '}' && !(readString(json, i, &ignored) && word(":"))) {
                    return false;
                }
                if (!readValue(json, i)) {
                    return false;
                }
            } while (word(","));
            return word(std::string_view(&close, 1));
        }
        default:
            if (word("null") || word("true") || word("false")) {
                return true;
            }
            word("-");
            if (!word("0") && !(*i < json.size() && json[*i] != '0' && digits())) {
                return false;
            }
            return !word(".") || digits();
    }
}

bool validJson(std::string_view json) {
    size_t i = 0;
    return readValue(json, &i) && i == json.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    const std::string json = mqttJsonString(text);
    size_t at = 0;
    std::string decoded;
    FUZZ_CHECK(readString(json, &at, &decoded) && at == json.size(), json);
    FUZZ_CHECK(decoded == expected(text), json);
    FUZZ_CHECK(validJson(mqttEventPayload(text, 1700000000L)), text);

    double v[13] = {};
    std::memcpy(v, data, std::min(size, sizeof v));
    SmartBattery_t slot{};
    slot.address = size > 0 ? data[0] : 0;
    slot.summary = {static_cast<BattState_t>(size % 7),
                    static_cast<BattError_t>(size % 13),
                    v[0],
                    v[1],
                    v[2],
                    v[3],
                    v[4],
                    static_cast<int>(size),
                    v[5],
                    -static_cast<int>(size),
                    static_cast<BattMode_t>(size % 5)};
    for (int i = 0; i < 8; ++i) {
        slot.volts.cell_volts[i] = v[6 + i % 7];
    }
    for (int i = 0; i < 5; ++i) {
        slot.temps.pack_temps[i] = v[12 - i];
    }
    const unsigned arrived = size > 104 ? data[104] : 0xFF;
    const unsigned supply_arrived = size > 105 ? data[105] : 0xFF;
    const BattReadings_t readings{(arrived & 1) != 0, (arrived & 2) != 0, (arrived & 4) != 0};
    const std::string pack = mqttPackPayload(slot, readings, 1700000000L);
    FUZZ_CHECK(validJson(pack), pack);

    SCPIState_t scpi{};
    scpi.VOut = v[0];
    scpi.IOut = v[1];
    scpi.VSet = v[2];
    scpi.ISet = v[3];
    scpi.OutEnabled = static_cast<int>(size);
    scpi.err = -static_cast<int>(size);
    SupplyReadings_t made{};
    for (int i = 0; i < SUPPLY_READINGS; ++i) {
        made.made[i] = ((supply_arrived >> i) & 1) != 0 || (arrived & 8) == 0;
        made.arrived[i] = ((supply_arrived >> (i + 1)) & 1) != 0;
    }
    const std::string supply = mqttSupplyPayload(scpi, made, 1700000000L);
    FUZZ_CHECK(validJson(supply), supply);
    return 0;
}
