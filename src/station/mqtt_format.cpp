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
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text.back())) ? text : "null";
}

// A number with the given digits, for what only the messages carry.
std::string number(double value, const char *fmt) {
    return number(readingsNumberText(value, fmt));
}

// One reading of the record's as a JSON value.
std::string json(const ReadingText_t &reading) {
    return reading.is_name ? mqttJsonString(reading.text) : number(reading.text);
}

// A JSON object written member by member, in order.
struct Object_t {
    std::string text = "{";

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
    std::string close() const { return text + "}"; }
};

std::string orNull(bool arrived, const std::string &json) {
    return arrived ? json : std::string("null");
}

// Appends one item to a JSON array under construction ("[" and the items so far).
void item(std::string *array, const std::string &json) {
    if (array->size() > 1) {
        array->push_back(',');
    }
    array->append(json);
}

std::string hex2(int address) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", address & 0xff);
    return text;
}

// The length of the valid UTF-8 sequence at the start of text, 0 when it does not begin with one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8Length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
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
    std::string out;
    for (char c : text) {
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        out.push_back(kept ? c : '_');
    }
    return out;
}

// One sensor of the discovery: the field of the state topic's JSON it shows.
struct Sensor_t {
    const char *field;
    const char *name;
    const char *device_class;                 // null: a sensor without class (a text, or a count)
    const char *unit;                         // null: none
    const char *state_class = "measurement";  // null: none (texts and enumerations)
    const char *const *options = nullptr;     // an enumeration's values
    size_t option_count = 0;
};

constexpr Sensor_t kPackSensors[] = {
    {"pack_v", "Pack voltage", "voltage", "V"},
    {"pack_i", "Pack current", "current", "A"},
    {"max_volt", "Highest cell", "voltage", "V"},
    {"min_volt", "Lowest cell", "voltage", "V"},
    {"max_temp", "Highest temperature", "temperature", "\u00b0C"},
    {"capacity", "Energy counter", "energy", "Wh", "total_increasing"},
    {"state", "State", "enum", nullptr, nullptr, BATT_STATE_NAMES, std::size(BATT_STATE_NAMES)},
    {"error", "Error", "enum", nullptr, nullptr, BATT_ERROR_NAMES, std::size(BATT_ERROR_NAMES)},
};
// A pack's history (PREFIX/pack/AA/history): its energy per full charge is what it stores.
constexpr Sensor_t kHistorySensors[] = {
    {"charges", "Charges", nullptr, nullptr, "total_increasing"},
    {"last_wh", "Last full charge", "energy_storage", "Wh"},
    {"best_wh", "Best full charge", "energy_storage", "Wh"},
};
constexpr Sensor_t kSupplySensors[] = {
    {"vout", "Supply voltage", "voltage", "V"},
    {"iout", "Supply current", "current", "A"},
    {"vset", "Supply voltage set point", "voltage", "V"},
    {"iset", "Supply current limit", "current", "A"},
};
constexpr Sensor_t kProcedureSensors[] = {
    {"state", "Procedure state", nullptr, nullptr, nullptr},
    {"stage", "Procedure stage", nullptr, nullptr, nullptr},
};

// The members every config has: its name and id, where its state is and the device it is of.
Object_t configHead(const std::string &prefix, const std::string &object, const char *name,
                    const std::string &state_topic, const std::string &value_template) {
    Object_t config;
    config.str("name", name)
        .str("unique_id", safeId(prefix) + "_" + object)
        .str("state_topic", state_topic)
        .str("value_template", value_template);
    return config;
}

MqttMessage_t sensorConfig(const std::string &prefix, const std::string &object,
                           const std::string &state_topic, const Sensor_t &sensor,
                           const std::string &device) {
    Object_t config = configHead(prefix, object, sensor.name, state_topic,
                                 std::string("{{ value_json.") + sensor.field + " }}");
    if (sensor.device_class) {
        config.str("device_class", sensor.device_class);
    }
    if (sensor.unit) {
        config.str("unit_of_measurement", sensor.unit);
    }
    if (sensor.state_class) {
        config.str("state_class", sensor.state_class);
    }
    if (sensor.options) {
        std::string options = "[";
        for (size_t i = 0; i < sensor.option_count; ++i) {
            item(&options, mqttJsonString(sensor.options[i]));
        }
        config.raw("options", options + "]");
    }
    config.str("availability_topic", prefix + "/status").raw("device", device);
    return {"homeassistant/sensor/" + safeId(prefix) + "/" + object + "/config", config.close()};
}

// The pack's flag as a problem that is on or off.
MqttMessage_t flagConfig(const std::string &prefix, const std::string &object,
                         const std::string &state_topic, const std::string &device) {
    Object_t config = configHead(prefix, object, "Ageing", state_topic,
                                 "{{ 'ON' if value_json.flagged else 'OFF' }}");
    config.str("device_class", "problem")
        .str("availability_topic", prefix + "/status")
        .raw("device", device);
    return {"homeassistant/binary_sensor/" + safeId(prefix) + "/" + object + "/config",
            config.close()};
}

std::string device(const std::string &id, const std::string &name, const char *model) {
    std::string identifiers = "[";
    item(&identifiers, mqttJsonString(id));
    identifiers.push_back(']');
    return Object_t()
        .raw("identifiers", identifiers)
        .str("name", name)
        .str("model", model)
        .str("manufacturer", "charger")
        .close();
}

}  // namespace

std::string mqttJsonString(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8Length(text.substr(i));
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
    return payload.raw("fresh", fresh ? "true" : "false").raw("time", std::to_string(time)).close();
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
        .raw("selection", selection + "]")
        .raw("hotel_voltage", number(procedure.hotel_voltage, "%.2f"))
        .raw("hotel_current", number(procedure.hotel_current, "%.2f"));
    // Only a run with a charge profile tells it, so the message of one without stays as it was.
    if (!procedure.profile.empty()) {
        std::string stages = "[";
        for (double current : procedure.stage_currents) {
            item(&stages, number(current, "%.4f"));
        }
        payload.raw(
            "profile",
            Object_t()
                .str("name", procedure.profile)
                .raw("vtrip", number(procedure.vtrip, "%.4f"))
                .raw("vmin", number(procedure.vmin, "%.4f"))
                .raw("stage_currents", stages + "]")
                .raw("charge_voltage", number(procedure.charge_voltage, "%.2f"))
                .raw("supply_max_current", number(procedure.supply_max_current, "%.1f"))
                .raw("max_temp_c", procedure.max_temp_c > 0 ? number(procedure.max_temp_c, "%.1f")
                                                            : std::string("null"))
                .close());
    }
    return payload.raw("time", std::to_string(time)).close();
}

std::string mqttEventPayload(std::string_view text, long time) {
    return Object_t().raw("time", std::to_string(time)).str("text", text).close();
}

std::string mqttPackTopic(const std::string &prefix, int address) {
    return prefix + "/pack/" + hex2(address);
}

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

std::vector<MqttMessage_t> mqttDiscovery(const std::string &prefix, int address) {
    const std::string node = safeId(prefix);
    std::vector<MqttMessage_t> out;
    if (address >= 0) {
        const std::string aa = hex2(address);
        const std::string pack =
            device(node + "_pack_" + aa, "Pack " + aa + " (" + prefix + ")", "Smart battery pack");
        for (const Sensor_t &sensor : kPackSensors) {
            out.push_back(sensorConfig(prefix, "pack_" + aa + "_" + sensor.field,
                                       mqttPackTopic(prefix, address), sensor, pack));
        }
        const std::string history = mqttPackHistoryTopic(prefix, address);
        for (const Sensor_t &sensor : kHistorySensors) {
            out.push_back(sensorConfig(prefix, "pack_" + aa + "_history_" + sensor.field, history,
                                       sensor, pack));
        }
        out.push_back(flagConfig(prefix, "pack_" + aa + "_history_flagged", history, pack));
        return out;
    }
    const std::string station = device(node + "_station", "Charging station " + prefix,
                                       "Power supply and charging procedure");
    for (const Sensor_t &sensor : kSupplySensors) {
        out.push_back(sensorConfig(prefix, std::string("supply_") + sensor.field,
                                   prefix + "/supply", sensor, station));
    }
    for (const Sensor_t &sensor : kProcedureSensors) {
        out.push_back(sensorConfig(prefix, std::string("procedure_") + sensor.field,
                                   prefix + "/procedure", sensor, station));
    }
    return out;
}

bool mqttReadCredentials(const std::string &path, std::string *user, std::string *password) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        REPORT("err: cannot open MQTT credentials '%s': %s\n", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        REPORT("err: MQTT credentials '%s' are not a regular file\n", path.c_str());
        close(fd);
        return false;
    }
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
    while (text.find('\n') == std::string::npos && text.size() < 4096 &&
           (n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        REPORT("err: MQTT credentials '%s' do not begin with a line user:password\n", path.c_str());
        return false;
    }
    *user = line.substr(0, colon);
    *password = line.substr(colon + 1);
    return true;
}
