// What the MQTT publisher sends, built without the library: the JSON payloads of the readings
// and events, the Home Assistant discovery configs, and the broker's credentials read from their
// file. Pure apart from the credentials, so the payloads are tested as texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "error.h"
#include "mqtt.h"

namespace {

// A number as JSON: its text from the record's digits (reading_texts.h), null for what no JSON
// number can hold ("nan", "inf").
std::string number(const std::string &text) {
    // Only the last character is tested: "12.50" ends in a digit and passes unchanged, while
    // "nan", "inf" and an empty text become null. The text is not otherwise checked, so callers
    // must pass a formatted number.
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text.back())) ? text : "null";
}

// A number with the given digits, for what only the messages carry.
std::string number(double value, const char *fmt) {
    return number(readingsNumberText(value, fmt));
}

// One reading of the record's as a JSON value.
std::string json(const ReadingText_t &reading) {
    // Names become quoted JSON strings; numbers go in bare, so the record's digits are kept as
    // they are.
    return reading.is_name ? mqttJsonString(reading.text) : number(reading.text);
}

// A JSON object written member by member, in order.
struct Object_t {
    // The opening brace alone has size 1, which is how raw() knows that no member has been written
    // yet and no comma is due.
    std::string text = "{";

    // json is pasted in unescaped, so it must already be a complete JSON value; text of any other
    // kind belongs in str(). A name given twice would be written twice.
    Object_t &raw(const char *name, const std::string &json) {
        if (text.size() > 1) {
            text.push_back(',');
        }
        text += mqttJsonString(name);
        text.push_back(':');
        text += json;
        return *this;
    }
    Object_t &str(const char *name, std::string_view value) {
        return raw(name, mqttJsonString(value));
    }
    // Returns a copy with the closing brace and leaves the object itself open.
    std::string close() const { return text + "}"; }
};

// An ordinary function, so the caller's json argument is built even when the reading did not
// arrive; it is then discarded.
std::string orNull(bool arrived, const std::string &json) {
    return arrived ? json : std::string("null");
}

// Appends one item to a JSON array under construction ("[" and the items so far).
void item(std::string *array, const std::string &json) {
    // Size 1 means only "[" is there. The caller appends the closing "]" after the last item.
    if (array->size() > 1) {
        array->push_back(',');
    }
    array->append(json);
}

std::string hex2(int address) {
    char text[8];
    // The mask keeps the text at two digits for any int: 10 gives "0A", 0x10B gives "0B".
    std::snprintf(text, sizeof text, "%02X", address & 0xff);
    return text;
}

// The length of the valid UTF-8 sequence at the start of text, 0 when it does not begin with one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8Length(std::string_view text) {
    // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up. text must
    // not be empty: byte 0 is read without a check.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Leads 0xC0 and 0xC1 fall through to the refusal below, because they could only start
        // overlong forms of ASCII characters.
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would be a surrogate (U+D800 to U+DFFF).
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // lie past U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text returns 0 and nothing
    // is read past the end.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    // Only the second byte has a range that depends on the lead; the third and fourth just have to
    // be continuation bytes.
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Letters, digits, '_' and '-' kept, everything else '_': the form Home Assistant takes for node
// ids and object ids.
std::string safeId(std::string_view text) {
    // Works byte by byte, so the length stays the same: "home/lab" becomes "home_lab".
    std::string out;
    for (char c : text) {
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        out.push_back(kept ? c : '_');
    }
    return out;
}

// One entity of the discovery: what of its state topic's JSON it shows, and as what.
struct Entity_t {
    const char *component;  // "sensor", "binary_sensor"
    const char *field;      // names the object; "{{ value_json.FIELD }}" unless a template is given
    const char *name;
    const char *device_class = nullptr;    // null: none (a text, or a count)
    const char *unit = nullptr;            // null: none
    const char *state_class = nullptr;     // null: none (texts, enumerations, binary sensors)
    const char *value_template = nullptr;  // null: the field itself
    const char *attributes = nullptr;      // json_attributes_template; null: none
    bool all_attributes = false;           // the whole message as attributes
    const char *const *options = nullptr;  // an enumeration's values
    size_t option_count = 0;
};

constexpr const char *kSupplyModes[] = {"CV", "CC"};

// A reading of the pack (PREFIX/pack/AA); available while its reading is fresh.
constexpr Entity_t kPackEntities[] = {
    {"sensor", "pack_v", "Pack voltage", "voltage", "V", "measurement"},
    {"sensor", "pack_i", "Pack current", "current", "A", "measurement"},
    {"sensor", "max_volt", "Highest cell", "voltage", "V", "measurement", nullptr,
     "{{ {'cells': value_json.cells} | tojson }}"},
    {"sensor", "min_volt", "Lowest cell", "voltage", "V", "measurement", nullptr,
     "{{ {'cells': value_json.cells} | tojson }}"},
    {"sensor", "spread", "Cell spread", "voltage", "V", "measurement"},
    {"sensor", "max_temp", "Highest temperature", "temperature", "\u00b0C", "measurement", nullptr,
     "{{ {'temps': value_json.temps} | tojson }}"},
    // A level, which falls as the pack discharges: never a meter that only grows.
    {"sensor", "capacity", "Energy stored", "energy_storage", "Wh", "measurement"},
    {"sensor", "state", "State", "enum", nullptr, nullptr, nullptr, nullptr, false,
     BATT_STATE_NAMES, std::size(BATT_STATE_NAMES)},
    {"sensor", "error", "Error", "enum", nullptr, nullptr, nullptr, nullptr, false,
     BATT_ERROR_NAMES, std::size(BATT_ERROR_NAMES)},
    {"binary_sensor", "water_leak", "Water leak", "moisture", nullptr, nullptr,
     "{{ 'ON' if value_json.water_leak else 'OFF' }}"},
};
// How the pack's part in the latest procedure ended (PREFIX/pack/AA/outcome).
constexpr Entity_t kOutcomeEntities[] = {
    {"sensor", "outcome", "Last outcome", nullptr, nullptr, nullptr, nullptr, nullptr, true},
};
// A pack's history (PREFIX/pack/AA/history): its energy per full charge is what it stores.
constexpr Entity_t kHistoryEntities[] = {
    {"sensor", "charges", "Charges", nullptr, nullptr, "total_increasing"},
    {"sensor", "last_wh", "Last full charge", "energy_storage", "Wh", "measurement"},
    {"sensor", "best_wh", "Best full charge", "energy_storage", "Wh", "measurement"},
    {"binary_sensor", "flagged", "Ageing", "problem", nullptr, nullptr,
     "{{ 'ON' if value_json.flagged else 'OFF' }}", "{{ {'why': value_json.why} | tojson }}"},
};
constexpr Entity_t kSupplyEntities[] = {
    {"sensor", "vout", "Supply voltage", "voltage", "V", "measurement"},
    {"sensor", "iout", "Supply current", "current", "A", "measurement"},
    {"sensor", "vset", "Supply voltage set point", "voltage", "V", "measurement"},
    {"sensor", "iset", "Supply current limit", "current", "A", "measurement"},
    {"binary_sensor", "output", "Supply output", "power", nullptr, nullptr,
     "{{ 'ON' if value_json.output == 1 else 'OFF' }}"},
    {"sensor", "mode", "Supply mode", "enum", nullptr, nullptr, nullptr, nullptr, false,
     kSupplyModes, std::size(kSupplyModes)},
};
constexpr Entity_t kProcedureEntities[] = {
    {"sensor", "state", "Procedure state"},
    {"sensor", "stage", "Procedure stage"},
    {"sensor", "profile", "Procedure profile", nullptr, nullptr, nullptr,
     "{{ value_json.profile.name if value_json.profile is defined else 'built-in' }}",
     "{{ (value_json.profile if value_json.profile is defined else {}) | tojson }}"},
};

// Where a config's entity is and whose it is.
struct Owner_t {
    std::string prefix;
    std::string object_prefix;  // "pack_0A_", "supply_"
    std::string state_topic;
    std::string device;  // the device's JSON
    std::string origin;  // the origin's JSON
    bool fresh_gated;    // available only while the state topic's reading is fresh
};

MqttMessage_t entityConfig(const Owner_t &owner, const Entity_t &e) {
    const std::string object = owner.object_prefix + e.field;
    const std::string value =
        e.value_template ? e.value_template : std::string("{{ value_json.") + e.field + " }}";
    Object_t config;
    config.str("name", e.name)
        .str("unique_id", safeId(owner.prefix) + "_" + object)
        .str("state_topic", owner.state_topic)
        .str("value_template", value);
    if (e.device_class) {
        config.str("device_class", e.device_class);
    }
    if (e.unit) {
        config.str("unit_of_measurement", e.unit);
    }
    if (e.state_class) {
        config.str("state_class", e.state_class);
    }
    if (e.options) {
        std::string options = "[";
        for (size_t i = 0; i < e.option_count; ++i) {
            item(&options, mqttJsonString(e.options[i]));
        }
        config.raw("options", options + "]");
    }
    if (e.attributes || e.all_attributes) {
        config.str("json_attributes_topic", owner.state_topic);
    }
    if (e.attributes) {
        config.str("json_attributes_template", e.attributes);
    }
    const std::string status = owner.prefix + "/status";
    config.str("availability_topic", status);
    if (owner.fresh_gated) {
        // Both: the station on line, and this pack's latest reading fresh.
        std::string availability = "[";
        item(&availability, Object_t().str("topic", status).close());
        item(&availability,
             Object_t()
                 .str("topic", owner.state_topic)
                 .str("value_template", "{{ 'online' if value_json.fresh else 'offline' }}")
                 .close());
        config.raw("availability", availability + "]").str("availability_mode", "all");
    }
    config.raw("device", owner.device).raw("origin", owner.origin);
    return {"homeassistant/" + std::string(e.component) + "/" + safeId(owner.prefix) + "/" +
                object + "/config",
            config.close()};
}

template <size_t N>
void addConfigs(std::vector<MqttMessage_t> *out, const Owner_t &owner,
                const Entity_t (&entities)[N]) {
    for (const Entity_t &e : entities) {
        out->push_back(entityConfig(owner, e));
    }
}

std::string device(const std::string &id, const std::string &name, const char *model,
                   const std::string &sw_version) {
    std::string identifiers = "[";
    item(&identifiers, mqttJsonString(id));
    identifiers.push_back(']');
    Object_t d;
    d.raw("identifiers", identifiers)
        .str("name", name)
        .str("model", model)
        .str("manufacturer", "charger");
    if (!sw_version.empty()) {
        d.str("sw_version", sw_version);
    }
    return d.close();
}

}  // namespace

// Walks the text one UTF-8 sequence at a time. Its length is explicit, so a zero byte inside is
// escaped like other control characters and does not end the text.
std::string mqttJsonString(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8Length(text.substr(i));
        // Advancing by a single byte lets decoding resume at the next one: 0xC3 followed by "("
        // gives U+FFFD and then "(", so the valid character is not lost.
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for one byte that is not UTF-8
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            // Whole sequences are copied unescaped; JSON allows any UTF-8 character from 0x20 up
            // apart from the quote and the backslash.
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

std::string mqttPackPayload(const SmartBattery_t &slot, BattReadings_t readings, long time) {
    std::string cells = "[", temps = "[";
    for (double v : slot.volts.cell_volts) {
        item(&cells, orNull(readings.cells, number(readingsCellText(v))));
    }
    for (double t : slot.temps.pack_temps) {
        item(&temps, orNull(readings.temps, number(readingsTempText(t))));
    }
    Object_t payload;
    for (const ReadingText_t &reading : readingsSummaryTexts(slot.summary)) {
        payload.raw(reading.name, orNull(readings.summary, json(reading)));
    }
    // The cells' spread from the summary's highest and lowest, with the cells' digits.
    payload.raw("spread",
                orNull(readings.summary,
                       number(readingsCellText(slot.summary.max_volt - slot.summary.min_volt))));
    return payload.raw("cells", cells + "]")
        .raw("temps", temps + "]")
        .raw("fresh", readings.summary && readings.cells && readings.temps ? "true" : "false")
        .raw("time", std::to_string(time))
        .close();
}

std::string mqttSupplyPayload(const SCPIState_t &scpi, const SupplyReadings_t &readings,
                              long time) {
    bool fresh = false;
    for (int i = 0; i < SUPPLY_READINGS; ++i) {
        fresh = fresh || readings.made[i];
        if (readings.made[i] && !readings.arrived[i]) {
            fresh = false;
            break;
        }
    }
    Object_t payload;
    for (const SupplyText_t &supply : readingsSupplyTexts(scpi)) {
        const bool read = readings.made[supply.which] && readings.arrived[supply.which];
        payload.raw(supply.reading.name, orNull(read, json(supply.reading)));
    }
    // How the output regulates, from the condition register (1 voltage, 2 current): only with
    // the output read on and the register read in the same refresh.
    const auto read = [&](SupplyReading_t which) {
        return readings.made[which] && readings.arrived[which];
    };
    std::string mode = "null";
    if (read(SUPPLY_OUTPUT) && scpi.OutEnabled == 1 && read(SUPPLY_COND)) {
        mode = (scpi.err & 2) != 0   ? mqttJsonString("CC")
               : (scpi.err & 1) != 0 ? mqttJsonString("CV")
                                     : "null";
    }
    return payload.raw("mode", mode)
        .raw("fresh", fresh ? "true" : "false")
        .raw("time", std::to_string(time))
        .close();
}

std::string mqttProcedurePayload(const ProcedureReading_t &procedure, long time) {
    std::string selection = "[";
    for (int address : procedure.selection) {
        item(&selection, mqttJsonString(hex2(address)));
    }
    Object_t payload;
    payload.str("state", procedure.state)
        .raw("stage", procedure.stage >= 0 ? std::to_string(procedure.stage) : "null")
        .str("procedure", procedure.procedure)
        .raw("running", procedure.running ? "true" : "false")
        .raw("selection", selection + "]");
    // The hotel settings go on every message; the others only with a charge profile, in an
    // object of their own, so the message of a run without one stays as it was.
    Object_t profile;
    profile.str("name", procedure.profile);
    for (const SettingText_t &setting : readingsSettingTexts(procedure)) {
        std::string list = "[";  // one per stage
        for (const std::string &text : setting.texts) {
            item(&list, number(text));
        }
        const std::string value =
            setting.which == SETTING_STAGE_CURRENTS ? list + "]" : number(setting.texts[0]);
        const bool hotel =
            setting.which == SETTING_HOTEL_VOLTAGE || setting.which == SETTING_HOTEL_CURRENT;
        (hotel ? payload : profile).raw(setting.name, value);
    }
    if (!procedure.profile.empty()) {
        payload.raw("profile", profile.close());
    }
    return payload.raw("time", std::to_string(time)).close();
}

std::string mqttEventPayload(std::string_view text, long time) {
    const MqttEventKind_t kind = mqttEventKind(text);
    return Object_t()
        .raw("time", std::to_string(time))
        .raw("pack", kind.pack >= 0 ? mqttJsonString(hex2(kind.pack)) : "null")
        .str("kind", kind.kind)
        .str("text", text)
        .close();
}

namespace {

// The kinds of event, by what their text says, the first that matches; "other" for none.
struct EventPattern_t {
    const char *kind;
    const char *text;  // found anywhere in the event's text
};
constexpr EventPattern_t kEventPatterns[] = {
    {"supply_fault", "SUPPLY FAULT"},
    {"supply_not_answering", "SUPPLY NOT ANSWERING"},
    {"supply_answers", "The supply answers again"},
    {"supply", "supply"},
    {"link_lost", "link lost"},
    {"link_back", "link is back"},
    {"taken_off", "-- taking off charge"},
    {"cut_off", "-- cutting off"},
    {"cut_off", "Cutting off"},
    {"not_put_on", "-- not put on charge"},
    {"not_put_on", "not counted on charge"},
    {"orphan", "no procedure holds it"},
    {"by_hand", "commanded by hand"},
    {"off", "is off now"},
    {"stopping", "-- stopping"},
    {"ending", "before the program ends"},
    {"ending", "time limit"},
    {"outcome", "Outcome of the"},
    {"ended", "ended at"},
    {"at_rest", "rests in Idle"},
};

}  // namespace

MqttEventKind_t mqttEventKind(std::string_view text) {
    MqttEventKind_t out;
    // "battery 0A ..." or "Battery 0Ah ...", where a pack's event names it; an outcome line
    // "battery 0Ah: ..." is its own kind.
    for (const std::string_view word : {"battery ", "Battery "}) {
        const size_t at = text.find(word);
        if (at == std::string_view::npos || text.size() < at + word.size() + 2) {
            continue;
        }
        const std::string_view digits = text.substr(at + word.size(), 2);
        const std::string_view after = text.substr(at + word.size() + 2);
        if (std::isxdigit(static_cast<unsigned char>(digits[0])) &&
            std::isxdigit(static_cast<unsigned char>(digits[1])) &&
            (after.empty() || after[0] == ' ' || after[0] == 'h')) {
            out.pack = static_cast<int>(std::stoi(std::string(digits), nullptr, 16));
            if (at == 0 && after.starts_with("h:")) {
                out.kind = "outcome";
                return out;
            }
            break;
        }
    }
    for (const EventPattern_t &p : kEventPatterns) {
        if (text.find(p.text) != std::string_view::npos) {
            out.kind = p.kind;
            return out;
        }
    }
    return out;
}

std::string mqttPackOutcomeTopic(const std::string &prefix, int address) {
    return mqttPackTopic(prefix, address) + "/outcome";
}

std::string mqttPackOutcomePayload(const PackOutcome_t &end, long time) {
    return Object_t()
        .str("outcome", end.outcome)
        .str("procedure", end.procedure)
        .raw("stage", end.stage >= 0 ? std::to_string(end.stage) : "null")
        .raw("error", end.error.empty() ? "null" : mqttJsonString(end.error))
        .raw("energy_wh", end.energy_known ? number(end.energy_wh, "%.2f") : "null")
        .raw("profile", end.profile.empty() ? "null" : mqttJsonString(end.profile))
        .raw("ended", std::to_string(end.ended))
        .raw("time", std::to_string(time))
        .close();
}

std::string mqttPackTopic(const std::string &prefix, int address) {
    return prefix + "/pack/" + hex2(address);
}

// One level below the pack's topic, so a subscription to PREFIX/pack/+ receives the readings
// without the histories.
std::string mqttPackHistoryTopic(const std::string &prefix, int address) {
    return mqttPackTopic(prefix, address) + "/history";
}

std::string mqttPackHistoryPayload(const PackHistory_t &history, long time) {
    return Object_t()
        .raw("charges", std::to_string(history.charges))
        .raw("last_wh", history.has_energy ? number(history.last_wh, "%.2f") : "null")
        .raw("best_wh", history.has_energy ? number(history.best_wh, "%.2f") : "null")
        .raw("flagged", history.flagged ? "true" : "false")
        .str("why", history.why)
        .raw("time", std::to_string(time))
        .close();
}

std::vector<MqttMessage_t> mqttDiscovery(const std::string &prefix, int address,
                                         const MqttDiscovery_t &what) {
    const std::string node = safeId(prefix);
    Owner_t owner;
    owner.prefix = prefix;
    owner.origin =
        Object_t().str("name", "charger").str("sw_version", what.program_version).close();
    std::vector<MqttMessage_t> out;
    if (address >= 0) {
        const std::string aa = hex2(address);
        owner.device = device(node + "_pack_" + aa, "Pack " + aa + " (" + prefix + ")",
                              "Smart battery pack", what.pack_version);
        owner.object_prefix = "pack_" + aa + "_";
        owner.state_topic = mqttPackTopic(prefix, address);
        owner.fresh_gated = true;
        addConfigs(&out, owner, kPackEntities);
        owner.fresh_gated = false;
        owner.state_topic = mqttPackOutcomeTopic(prefix, address);
        addConfigs(&out, owner, kOutcomeEntities);
        if (what.history) {
            owner.object_prefix = "pack_" + aa + "_history_";
            owner.state_topic = mqttPackHistoryTopic(prefix, address);
            addConfigs(&out, owner, kHistoryEntities);
        }
        return out;
    }
    owner.device = device(node + "_station", "Charging station " + prefix,
                          "Power supply and charging procedure", what.program_version);
    owner.fresh_gated = false;
    owner.object_prefix = "supply_";
    owner.state_topic = prefix + "/supply";
    addConfigs(&out, owner, kSupplyEntities);
    owner.object_prefix = "procedure_";
    owner.state_topic = prefix + "/procedure";
    addConfigs(&out, owner, kProcedureEntities);
    return out;
}

// user and password are written only on success; every failure leaves them untouched.
bool mqttReadCredentials(const std::string &path, std::string *user, std::string *password) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check
    // then refuses it. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        REPORT("err: cannot open MQTT credentials '%s': %s\n", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read below even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        REPORT("err: MQTT credentials '%s' are not a regular file\n", path.c_str());
        close(fd);
        return false;
    }
    // Any permission bit for group or others refuses the file: 0600 & 077 is 0 and passes, 0640 &
    // 077 is 040 and does not.
    if (st.st_mode & 077) {
        REPORT(
            "err: MQTT credentials '%s' may be read or written by others (mode %03o); "
            "chmod 600 it\n",
            path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        close(fd);
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    // Stops at the first newline, at the end of the file or on a read error. The size is tested
    // before each read, so a file without newlines fills at most 4095 + 512 bytes.
    while (text.find('\n') == std::string::npos && text.size() < 4096 &&
           (n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Without a newline find() returns npos and the whole text is the line, so a file lacking the
    // final newline works too.
    std::string line = text.substr(0, text.find('\n'));
    // Drops the carriage return of a CRLF line ending, which would otherwise become part of the
    // password.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // The first colon separates the two, so the password may contain colons: "user:a:b" gives the
    // password "a:b". An empty user is refused; an empty password is accepted.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        REPORT("err: MQTT credentials '%s' do not begin with a line user:password\n", path.c_str());
        return false;
    }
    *user = line.substr(0, colon);
    *password = line.substr(colon + 1);
    return true;
}
