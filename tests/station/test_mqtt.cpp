// The MQTT publisher's messages as texts: the readings with the telemetry record's digits and
// null for what did not arrive, event texts made valid JSON whatever their bytes, discovery
// configs Home Assistant can take, and credentials refused when others may read them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "fixtures.h"
#include "mqtt.h"
#include "readings.h"
#include "telemetry.h"

namespace {

// A JSON value as far as the tests look into it: strict parsing (RFC 8259), scalars kept as
// their text.
struct Json {
    enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    std::string text;  // a scalar's text; a string's value unescaped
    std::vector<Json> items;
    std::map<std::string, Json> members;
};

struct Parser {
    std::string_view s;
    size_t i = 0;

    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
            ++i;
        }
    }
    bool literal(std::string_view word) {
        if (s.substr(i, word.size()) != word) {
            return false;
        }
        i += word.size();
        return true;
    }
    bool string(std::string *out) {
        if (!literal("\"")) {
            return false;
        }
        while (i < s.size() && s[i] != '"') {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (++i >= s.size()) {
                    return false;
                }
                const char e = s[i];
                const std::string simple = "\"\\/bfnrt", values = "\"\\/\b\f\n\r\t";
                if (simple.find(e) != std::string::npos) {
                    out->push_back(values[simple.find(e)]);
                } else if (e == 'u' && i + 4 < s.size() &&
                           std::all_of(s.begin() + i + 1, s.begin() + i + 5,
                                       [](char h) { return std::isxdigit(h); })) {
                    const unsigned code = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
                    if (code >= 0x80) {
                        return false;  // the publisher escapes control characters only
                    }
                    out->push_back(static_cast<char>(code));
                    i += 4;
                } else {
                    return false;
                }
            } else {
                out->push_back(static_cast<char>(c));
            }
            ++i;
        }
        return literal("\"");
    }
    bool number(std::string *out) {
        const size_t start = i;
        literal("-");
        if (literal("0")) {
        } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                ++i;
            }
        } else {
            return false;
        }
        if (literal(".")) {
            const size_t digits = i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                ++i;
            }
            if (i == digits) {
                return false;
            }
        }
        *out = std::string(s.substr(start, i - start));
        return true;
    }
    bool value(Json *v) {
        blanks();
        if (literal("null")) {
            v->kind = Json::NUL;
        } else if (literal("true") || literal("false")) {
            v->kind = Json::BOOL;
            v->text = s[i - 1] == 'e' && s[i - 2] == 'u' ? "true" : "false";
        } else if (i < s.size() && s[i] == '"') {
            v->kind = Json::STRING;
            return string(&v->text) && (blanks(), true);
        } else if (literal("[")) {
            v->kind = Json::ARRAY;
            blanks();
            if (!literal("]")) {
                do {
                    v->items.emplace_back();
                    if (!value(&v->items.back())) {
                        return false;
                    }
                } while (literal(","));
                if (!literal("]")) {
                    return false;
                }
            }
        } else if (literal("{")) {
            v->kind = Json::OBJECT;
            blanks();
            if (!literal("}")) {
                do {
                    blanks();
                    std::string name;
                    if (!string(&name) || v->members.count(name)) {
                        return false;
                    }
                    blanks();
                    if (!literal(":") || !value(&v->members[name])) {
                        return false;
                    }
                } while (literal(","));
                if (!literal("}")) {
                    return false;
                }
            }
        } else {
            v->kind = Json::NUMBER;
            if (!number(&v->text)) {
                return false;
            }
        }
        blanks();
        return true;
    }
};

// The value of a whole text; the test fails when it is not one JSON value.
Json parse(const std::string &text) {
    Parser parser{text};
    Json v;
    const bool whole = parser.value(&v) && parser.i == text.size();
    EXPECT_TRUE(whole) << "not JSON: " << text;
    return v;
}

SmartBattery_t roundingPack(int address) {
    SmartBattery_t slot{};
    slot.address = address;
    // Values that round differently at each field's digits.
    slot.summary = {BATT_STATE_CHARGE,
                    BATT_ERROR_WATER_LEAK,
                    29.415,
                    -5.004,
                    25.555,
                    3.6125,
                    3.7014,
                    1,
                    812.255,
                    3725,
                    BATT_MODE_MASTER};
    for (int i = 0; i < 8; ++i) {
        slot.volts.cell_volts[i] = 3.6 + i * 0.01 + 0.0005;
    }
    for (int i = 0; i < 5; ++i) {
        slot.temps.pack_temps[i] = 20.005 + i;
    }
    return slot;
}

const char *const kPackFields[] = {"state",      "error",    "mode",     "pack_v",
                                   "pack_i",     "max_temp", "min_volt", "max_volt",
                                   "water_leak", "capacity", "batt_time"};

TEST(MqttPayload, PackHoldsEveryFieldWithItsTypeAndTime) {
    const Json pack = parse(mqttPackPayload(roundingPack(0x0C), {true, true, true}, 1700000123L));
    ASSERT_EQ(pack.kind, Json::OBJECT);
    EXPECT_EQ(pack.members.at("state").text, "Charge");
    EXPECT_EQ(pack.members.at("error").text, "Water Leak");
    EXPECT_EQ(pack.members.at("mode").text, "Master");
    for (const char *name : {"state", "error", "mode"}) {
        EXPECT_EQ(pack.members.at(name).kind, Json::STRING) << name;
    }
    for (size_t i = 3; i < std::size(kPackFields); ++i) {
        EXPECT_EQ(pack.members.at(kPackFields[i]).kind, Json::NUMBER) << kPackFields[i];
    }
    EXPECT_EQ(pack.members.at("cells").items.size(), 8u);
    EXPECT_EQ(pack.members.at("temps").items.size(), 5u);
    EXPECT_EQ(pack.members.at("fresh").text, "true");
    EXPECT_EQ(pack.members.at("time").text, "1700000123");
    EXPECT_EQ(pack.members.at("spread").kind, Json::NUMBER);
    EXPECT_EQ(pack.members.size(), std::size(kPackFields) + 5);
}

// A reading group that did not arrive is null in every field it fills, never its last values,
// and the pack is not fresh; the groups that arrived are unaffected.
TEST(MqttPayload, PackGroupThatFailedIsNull) {
    const struct {
        BattReadings_t readings;
        bool summary, cells, temps;
    } cases[] = {
        {{false, true, true}, false, true, true},
        {{true, false, true}, true, false, true},
        {{true, true, false}, true, true, false},
        {{false, false, false}, false, false, false},
    };
    for (const auto &c : cases) {
        const Json pack = parse(mqttPackPayload(roundingPack(0x01), c.readings, 1700000000L));
        for (const char *name : kPackFields) {
            EXPECT_EQ(pack.members.at(name).kind == Json::NUL, !c.summary) << name;
        }
        for (const Json &v : pack.members.at("cells").items) {
            EXPECT_EQ(v.kind == Json::NUL, !c.cells);
        }
        for (const Json &v : pack.members.at("temps").items) {
            EXPECT_EQ(v.kind == Json::NUL, !c.temps);
        }
        EXPECT_EQ(pack.members.at("cells").items.size(), 8u);
        EXPECT_EQ(pack.members.at("fresh").text, "false");
    }
}

// The record's row and the published message of the same refresh agree to the digit.
TEST(MqttPayload, PackAndSupplyNumbersAreTheTelemetryRecordsDigits) {
    char tmpl[] = "/tmp/charger-mqtt-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    clockUseVirtual(1700000000L, nullptr, nullptr);
    ASSERT_TRUE(telemetryOpen((dir + "/telemetry").c_str(), 1700000000L));
    const SmartBattery_t slot = roundingPack(0x2A);
    telemetryBattery(slot, {true, true, true});
    SCPIState_t scpi{};
    scpi.VOut = 36.12345;
    scpi.IOut = -0.00005;
    scpi.VSet = 36.0;
    scpi.ISet = 2.55555;
    scpi.OutEnabled = 1;
    scpi.err = 1024;
    SupplyReadings_t all{};
    for (int i = 0; i < SUPPLY_READINGS; ++i) {
        all.made[i] = all.arrived[i] = true;
    }
    telemetrySupply(scpi, all);
    telemetryClose();
    clockUseReal();

    std::ifstream in(dir + "/telemetry_1700000000.csv");
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string f; std::getline(split, f, ',');) {
            fields.push_back(f);
        }
        rows.push_back(fields);
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rows.size(), 3u);
    const auto column = [&](size_t row, const std::string &name) {
        const auto at = std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
        return rows[row].at(static_cast<size_t>(at));
    };

    const Json pack = parse(mqttPackPayload(slot, {true, true, true}, 0));
    for (const char *name : kPackFields) {
        EXPECT_EQ(pack.members.at(name).text, column(1, name)) << name;
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pack.members.at("cells").items[i].text,
                  column(1, "cell" + std::to_string(i + 1)));
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pack.members.at("temps").items[i].text,
                  column(1, "temp" + std::to_string(i + 1)));
    }
    const Json supply = parse(mqttSupplyPayload(scpi, all, 0));
    for (const char *name : {"vout", "iout", "vset", "iset", "output", "cond"}) {
        EXPECT_EQ(supply.members.at(name).text, column(2, name)) << name;
    }
    EXPECT_EQ(supply.members.at("fresh").text, "true");
}

TEST(MqttPayload, SupplyReadingNotMadeOrNotArrivedIsNull) {
    SCPIState_t scpi{};
    scpi.VOut = 1.0;
    SupplyReadings_t readings{};
    for (int i = 0; i < SUPPLY_READINGS; ++i) {
        readings.made[i] = readings.arrived[i] = true;
    }
    readings.made[SUPPLY_COND] = readings.arrived[SUPPLY_COND] = false;  // not read: still fresh
    EXPECT_EQ(mqttSupplyPayload(scpi, readings, 7),
              "{\"vout\":1.0000,\"iout\":0.0000,\"vset\":0.0000,\"iset\":0.0000,\"output\":0,"
              "\"cond\":null,\"mode\":null,\"fresh\":true,\"time\":7}");
    readings.arrived[SUPPLY_IOUT] = false;
    const Json failed = parse(mqttSupplyPayload(scpi, readings, 7));
    EXPECT_EQ(failed.members.at("iout").kind, Json::NUL);
    EXPECT_EQ(failed.members.at("fresh").text, "false");
    EXPECT_EQ(parse(mqttSupplyPayload(scpi, SupplyReadings_t{}, 7)).members.at("fresh").text,
              "false");  // nothing read is not a fresh reading
}

TEST(MqttPayload, ProcedureNamesTheSelectionAndLeavesNoStageOutsideACharge) {
    ProcedureReading_t procedure;
    procedure.state = "Stages of Charging";
    procedure.stage = 2;
    procedure.procedure = "charge";
    procedure.running = true;
    procedure.selection = {0x01, 0x0A, 0xFF};
    procedure.hotel_voltage = 27.5;
    procedure.hotel_current = 0.25;
    EXPECT_EQ(mqttProcedurePayload(procedure, 1700000000L),
              "{\"state\":\"Stages of Charging\",\"stage\":2,\"procedure\":\"charge\","
              "\"running\":true,\"selection\":[\"01\",\"0A\",\"FF\"],\"hotel_voltage\":27.50,"
              "\"hotel_current\":0.25,\"time\":1700000000}");
    // A run with a charge profile tells its name and the settings in force.
    procedure.profile = "storage";
    procedure.vtrip = 3.85;
    procedure.vmin = 3.25;
    procedure.stage_currents[0] = 3.0;
    procedure.stage_currents[1] = 2.0;
    procedure.stage_currents[2] = 1.0;
    procedure.charge_voltage = 35.5;
    procedure.supply_max_current = 60.0;
    EXPECT_EQ(mqttProcedurePayload(procedure, 1700000000L),
              "{\"state\":\"Stages of Charging\",\"stage\":2,\"procedure\":\"charge\","
              "\"running\":true,\"selection\":[\"01\",\"0A\",\"FF\"],\"hotel_voltage\":27.50,"
              "\"hotel_current\":0.25,\"profile\":{\"name\":\"storage\",\"vtrip\":3.8500,"
              "\"vmin\":3.2500,\"stage_currents\":[3.0000,2.0000,1.0000],\"charge_voltage\":35.50,"
              "\"supply_max_current\":60.0,\"max_temp_c\":null},\"time\":1700000000}");
    procedure.max_temp_c = 45.0;
    const Json hot = parse(mqttProcedurePayload(procedure, 1));
    EXPECT_EQ(hot.members.at("profile").members.at("max_temp_c").text, "45.0");
    ProcedureReading_t before;
    before.state = "Idle";
    const Json idle = parse(mqttProcedurePayload(before, 1));
    EXPECT_EQ(idle.members.at("stage").kind, Json::NUL);
    EXPECT_EQ(idle.members.at("selection").items.size(), 0u);
    EXPECT_EQ(idle.members.at("running").text, "false");
}

// Event texts come from the equipment and the operator: any bytes give valid JSON, and bytes
// that are not UTF-8 become U+FFFD one by one.
TEST(MqttPayload, EventTextIsEscapedAndMadeValidUtf8) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"pack 01 taken off", "\"pack 01 taken off\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1b[2J\x7f", 6), "\"\\u0001\\u001b[2J\x7f\""},
        {std::string("nul\0here", 8), "\"nul\\u0000here\""},
        {"25 \xC2\xB0"
         "C, \xE2\x82\xAC, \xF0\x9F\x94\x8B",
         "\"25 \xC2\xB0"
         "C, \xE2\x82\xAC, \xF0\x9F\x94\x8B\""},
        {"\xFF", "\"" + R + "\""},
        {"end \xE2\x82", "\"end " + R + R + "\""},          // cut short
        {"\xC0\xAF", "\"" + R + R + "\""},                  // overlong '/'
        {"\xED\xA0\x80", "\"" + R + R + R + "\""},          // a surrogate
        {"\xF4\x90\x80\x80", "\"" + R + R + R + R + "\""},  // past U+10FFFF
        {"\x80x", "\"" + R + "x\""},                        // a lone continuation byte
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mqttJsonString(c.text), c.json) << c.text;
    }
    const Json event = parse(mqttEventPayload("pack 0A \"off\"\n\xFF", 1700000001L));
    EXPECT_EQ(event.members.at("time").text, "1700000001");
    EXPECT_EQ(event.members.at("text").text, "pack 0A \"off\"\n" + R);
}

// Each config parses, points at the right state topic, and carries what Home Assistant needs
// and accepts: a measurement with its class and unit, the energy stored as a level (never a meter
// that only grows), an enumeration with its options and neither unit nor state class, a text with
// none of them, a binary sensor with its class; the pack's readings available only while fresh,
// its cells and temperatures as attributes; ids built from the prefix, the address and the field
// only. Without a history, none of the history's entities. (Their templates are rendered against
// real payloads by the end-to-end test of the publisher.)
TEST(MqttDiscovery, ConfigsCarryWhatHomeAssistantNeeds) {
    const std::string prefix = "charger/bay 1";
    struct Expected {
        std::string component, device_class, unit, state_class;
        std::vector<std::string> options;
        std::string attributes = "";  // the attributes' template; "*" the whole message
    };
    const std::string degrees =
        "\xC2\xB0"
        "C";
    const Expected volts{"sensor", "voltage", "V", "measurement", {}};
    const Expected amps{"sensor", "current", "A", "measurement", {}};
    const Expected text{"sensor", "", "", "", {}};
    const Expected stored{"sensor", "energy_storage", "Wh", "measurement", {}};
    const std::string cells = "{{ {'cells': value_json.cells} | tojson }}";
    const std::vector<std::string> states(std::begin(BATT_STATE_NAMES), std::end(BATT_STATE_NAMES));
    const std::vector<std::string> errors(std::begin(BATT_ERROR_NAMES), std::end(BATT_ERROR_NAMES));
    // By state topic (after the prefix) and object (the unique id after the node).
    const std::map<std::pair<std::string, std::string>, Expected> expected = {
        {{"/pack/0A", "pack_0A_pack_v"}, volts},
        {{"/pack/0A", "pack_0A_pack_i"}, amps},
        {{"/pack/0A", "pack_0A_max_volt"}, {"sensor", "voltage", "V", "measurement", {}, cells}},
        {{"/pack/0A", "pack_0A_min_volt"}, {"sensor", "voltage", "V", "measurement", {}, cells}},
        {{"/pack/0A", "pack_0A_spread"}, volts},
        {{"/pack/0A", "pack_0A_max_temp"},
         {"sensor",
          "temperature",
          degrees,
          "measurement",
          {},
          "{{ {'temps': value_json.temps} | tojson }}"}},
        {{"/pack/0A", "pack_0A_capacity"}, stored},
        {{"/pack/0A", "pack_0A_state"}, {"sensor", "enum", "", "", states}},
        {{"/pack/0A", "pack_0A_error"}, {"sensor", "enum", "", "", errors}},
        {{"/pack/0A", "pack_0A_water_leak"}, {"binary_sensor", "moisture", "", "", {}}},
        {{"/pack/0A/outcome", "pack_0A_outcome"}, {"sensor", "", "", "", {}, "*"}},
        {{"/pack/0A/history", "pack_0A_history_charges"},
         {"sensor", "", "", "total_increasing", {}}},
        {{"/pack/0A/history", "pack_0A_history_last_wh"}, stored},
        {{"/pack/0A/history", "pack_0A_history_best_wh"}, stored},
        {{"/pack/0A/history", "pack_0A_history_flagged"},
         {"binary_sensor", "problem", "", "", {}, "{{ {'why': value_json.why} | tojson }}"}},
        {{"/supply", "supply_vout"}, volts},
        {{"/supply", "supply_iout"}, amps},
        {{"/supply", "supply_vset"}, volts},
        {{"/supply", "supply_iset"}, amps},
        {{"/supply", "supply_output"}, {"binary_sensor", "power", "", "", {}}},
        {{"/supply", "supply_mode"}, {"sensor", "enum", "", "", {"CV", "CC"}}},
        {{"/procedure", "procedure_state"}, text},
        {{"/procedure", "procedure_stage"}, text},
        {{"/procedure", "procedure_profile"},
         {"sensor",
          "",
          "",
          "",
          {},
          "{{ (value_json.profile if value_json.profile is defined else {}) | tojson }}"}},
    };
    MqttDiscovery_t what;
    what.pack_version = "BMS v2.1";
    what.program_version = "9.8.7";
    std::set<std::string> unique_ids, devices;
    std::map<std::pair<std::string, std::string>, Expected> seen;
    for (int address : {0x0A, -1}) {
        for (const MqttMessage_t &m : mqttDiscovery(prefix, address, what)) {
            SCOPED_TRACE(m.topic);
            const Json config = parse(m.payload);
            ASSERT_EQ(config.kind, Json::OBJECT);
            for (const char *key : {"name", "unique_id", "state_topic", "value_template",
                                    "availability_topic", "device", "origin"}) {
                EXPECT_EQ(config.members.count(key), 1u) << key;
            }
            const std::string &id = config.members.at("unique_id").text;
            EXPECT_TRUE(unique_ids.insert(id).second) << "repeated " << id;
            ASSERT_EQ(id.rfind("charger_bay_1_", 0), 0u) << id;
            EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_-"),
                      std::string::npos)
                << id;
            const std::string object = id.substr(std::string("charger_bay_1_").size());
            const std::string component = m.topic.substr(14, m.topic.find('/', 14) - 14);
            EXPECT_EQ(m.topic,
                      "homeassistant/" + component + "/charger_bay_1/" + object + "/config");
            const std::string &topic = config.members.at("state_topic").text;
            ASSERT_EQ(topic.rfind(prefix, 0), 0u) << topic;
            EXPECT_NE(config.members.at("value_template").text.find("value_json."),
                      std::string::npos);
            EXPECT_EQ(config.members.at("availability_topic").text, "charger/bay 1/status");
            // A pack's reading: available only with the station on line and its reading fresh.
            const bool reading = topic == prefix + "/pack/0A";
            EXPECT_EQ(config.members.count("availability"), reading ? 1u : 0u);
            if (reading) {
                const Json &availability = config.members.at("availability");
                ASSERT_EQ(availability.items.size(), 2u);
                EXPECT_EQ(availability.items[0].members.at("topic").text, "charger/bay 1/status");
                EXPECT_EQ(availability.items[1].members.at("topic").text, topic);
                EXPECT_EQ(availability.items[1].members.at("value_template").text,
                          "{{ 'online' if value_json.fresh else 'offline' }}");
                EXPECT_EQ(config.members.at("availability_mode").text, "all");
            }
            const Json &device = config.members.at("device");
            ASSERT_EQ(device.members.at("identifiers").items.size(), 1u);
            devices.insert(device.members.at("identifiers").items[0].text);
            EXPECT_FALSE(device.members.at("name").text.empty());
            EXPECT_FALSE(device.members.at("model").text.empty());
            EXPECT_EQ(device.members.at("sw_version").text, address >= 0 ? "BMS v2.1" : "9.8.7");
            EXPECT_EQ(config.members.at("origin").members.at("name").text, "charger");
            EXPECT_EQ(config.members.at("origin").members.at("sw_version").text, "9.8.7");

            auto member = [&](const char *key) {
                return config.members.count(key) ? config.members.at(key).text : std::string();
            };
            Expected got{component,
                         member("device_class"),
                         member("unit_of_measurement"),
                         member("state_class"),
                         {},
                         member("json_attributes_template")};
            if (config.members.count("json_attributes_topic")) {
                EXPECT_EQ(member("json_attributes_topic"), topic);
                if (got.attributes.empty()) {
                    got.attributes = "*";
                }
            }
            if (config.members.count("options")) {
                for (const Json &option : config.members.at("options").items) {
                    got.options.push_back(option.text);
                }
            }
            const auto key = std::make_pair(topic.substr(prefix.size()), object);
            EXPECT_TRUE(seen.emplace(key, got).second) << "repeated " << object;
        }
    }
    ASSERT_EQ(seen.size(), expected.size());
    for (const auto &[key, want] : expected) {
        SCOPED_TRACE(key.first + " " + key.second);
        ASSERT_EQ(seen.count(key), 1u);
        const Expected &got = seen.at(key);
        EXPECT_EQ(got.component, want.component);
        EXPECT_EQ(got.device_class, want.device_class);
        EXPECT_EQ(got.unit, want.unit);
        EXPECT_EQ(got.state_class, want.state_class);
        EXPECT_EQ(got.options, want.options);
        EXPECT_EQ(got.attributes, want.attributes);
    }
    EXPECT_EQ(devices.size(), 2u);  // one for the pack, one for the supply and the procedure
    // The same run or the next: the same ids, so Home Assistant keeps the entities.
    EXPECT_EQ(mqttDiscovery(prefix, 0x0A)[0].payload, mqttDiscovery(prefix, 0x0A)[0].payload);
    // Without a history: the pack's entities less the history's; no sw_version not read.
    what.history = false;
    what.pack_version.clear();
    const auto without = mqttDiscovery(prefix, 0x0A, what);
    EXPECT_EQ(without.size(), 11u);
    for (const MqttMessage_t &m : without) {
        EXPECT_EQ(m.topic.find("history"), std::string::npos) << m.topic;
        EXPECT_EQ(parse(m.payload).members.at("device").members.count("sw_version"), 0u);
    }
    // Every field a config's value template reads is in the message of its topic.
    SupplyReadings_t all{};
    for (int i = 0; i < SUPPLY_READINGS; ++i) {
        all.made[i] = all.arrived[i] = true;
    }
    PackOutcome_t end;
    end.outcome = "vtrip";
    const std::map<std::string, Json> payloads = {
        {"/pack/0A", parse(mqttPackPayload(roundingPack(0x0A), {true, true, true}, 0))},
        {"/pack/0A/outcome", parse(mqttPackOutcomePayload(end, 0))},
        {"/pack/0A/history", parse(mqttPackHistoryPayload(PackHistory_t{}, 0))},
        {"/supply", parse(mqttSupplyPayload(SCPIState_t{}, all, 0))},
        {"/procedure", parse(mqttProcedurePayload(ProcedureReading_t{}, 0))},
    };
    for (int address : {0x0A, -1}) {
        for (const MqttMessage_t &m : mqttDiscovery(prefix, address, what)) {
            const Json config = parse(m.payload);
            const std::string tmpl = config.members.at("value_template").text;
            const size_t from = tmpl.find("value_json.") + 11;
            const std::string field = tmpl.substr(from, tmpl.find_first_of(" .}=", from) - from);
            const std::string topic = config.members.at("state_topic").text.substr(prefix.size());
            if (field != "profile") {  // told only by a run with a profile
                EXPECT_EQ(payloads.at(topic).members.count(field), 1u) << topic << " " << field;
            }
        }
    }
}

// The pack's message carries the cells' spread, the supply's how it regulates (with the output
// on and the condition register read), an event the pack it names and its kind.
TEST(MqttPayload, SpreadModeAndEventKinds) {
    SmartBattery_t slot = roundingPack(0x0A);
    slot.summary.max_volt = 4.105;
    slot.summary.min_volt = 4.0;
    EXPECT_EQ(parse(mqttPackPayload(slot, {true, true, true}, 0)).members.at("spread").text,
              "0.105");
    EXPECT_EQ(parse(mqttPackPayload(slot, {false, true, true}, 0)).members.at("spread").kind,
              Json::NUL);
    SupplyReadings_t all{};
    for (int i = 0; i < SUPPLY_READINGS; ++i) {
        all.made[i] = all.arrived[i] = true;
    }
    SupplyReadings_t no_cond = all;
    no_cond.arrived[SUPPLY_COND] = false;
    const struct {
        int output, cond;
        SupplyReadings_t readings;
        const char *mode;  // null: JSON null
    } modes[] = {
        {1, 2, all, "CC"},    {1, 1, all, "CV"},        {1, 0, all, nullptr},
        {0, 2, all, nullptr}, {1, 2, no_cond, nullptr},
    };
    for (const auto &c : modes) {
        SCPIState_t scpi{};
        scpi.OutEnabled = c.output;
        scpi.err = c.cond;
        const Json mode = parse(mqttSupplyPayload(scpi, c.readings, 0)).members.at("mode");
        if (c.mode == nullptr) {
            EXPECT_EQ(mode.kind, Json::NUL) << c.output << " " << c.cond;
        } else {
            EXPECT_EQ(mode.text, c.mode) << c.output << " " << c.cond;
        }
    }
    // Event texts as the procedure writes them.
    const struct {
        const char *text;
        int pack;
        const char *kind;
    } events[] = {
        {"battery 0A max_volt=4.210000 >= vtrip=4.200000 -- taking off charge", 0x0A, "taken_off"},
        {"battery 01h: charged to vtrip in stage 2; energy +40.4 Wh", 0x01, "outcome"},
        {"battery 03 reports Charge and no procedure holds it -- turning it off", 0x03, "orphan"},
        {"Battery 1Fh commanded by hand is taken back and turned off", 0x1F, "by_hand"},
        {"battery 02 did not take the charge command -- not counted on charge", 0x02, "not_put_on"},
        {"*** SUPPLY FAULT: output off -- taking every pack off charge, charge stopped ***", -1,
         "supply_fault"},
        {"*** SUPPLY NOT ANSWERING ***", -1, "supply_not_answering"},
        {"Battery link is back: the packs are read again", -1, "link_back"},
        {"Outcome of the charge:", -1, "outcome"},
        {"The charge ended at 2026-01-04 10:00:00", -1, "ended"},
        {"No battery can go on charge in stage 1 -- stopping", -1, "stopping"},
        {"Cutting off balance of battery 0Bh", 0x0B, "cut_off"},
        {"battery zz is odd", -1, "other"},
    };
    for (const auto &e : events) {
        SCOPED_TRACE(e.text);
        const Json event = parse(mqttEventPayload(e.text, 3));
        EXPECT_EQ(event.members.at("kind").text, e.kind);
        if (e.pack < 0) {
            EXPECT_EQ(event.members.at("pack").kind, Json::NUL);
        } else {
            char aa[12];
            std::snprintf(aa, sizeof aa, "%02X", e.pack);
            EXPECT_EQ(event.members.at("pack").text, aa);
        }
        EXPECT_EQ(event.members.at("text").text, e.text);
    }
    PackOutcome_t end;
    end.pack = 2;
    end.procedure = "charge";
    end.outcome = "error";
    end.stage = 1;
    end.error = "Over Temp";
    end.ended = 1700000000L;
    EXPECT_EQ(mqttPackOutcomePayload(end, 1700000001L),
              "{\"outcome\":\"error\",\"procedure\":\"charge\",\"stage\":1,\"error\":\"Over Temp\","
              "\"energy_wh\":null,\"profile\":null,\"ended\":1700000000,\"time\":1700000001}");
    EXPECT_EQ(mqttPackOutcomeTopic("charger/x", 2), "charger/x/pack/02/outcome");
}

// A pack's history as published: its figures with the record's digits, null energies before
// its first full charge, and the flag as a JSON boolean.
TEST(MqttHistory, PayloadAndTopic) {
    EXPECT_EQ(mqttPackHistoryTopic("charger/bay 1", 0x0A), "charger/bay 1/pack/0A/history");
    EXPECT_EQ(mqttPackHistoryPayload({12, true, 287.456, 331.0, true, "energy 20.3% below best"},
                                     1700000000L),
              "{\"charges\":12,\"last_wh\":287.46,\"best_wh\":331.00,\"flagged\":true,"
              "\"why\":\"energy 20.3% below best\",\"time\":1700000000}");
    EXPECT_EQ(mqttPackHistoryPayload({1, false, 0, 0, false, ""}, 5),
              "{\"charges\":1,\"last_wh\":null,\"best_wh\":null,\"flagged\":false,\"why\":\"\","
              "\"time\":5}");
}

// A credentials file in a folder of its own.
struct CredentialsFile {
    CredentialsFile() {
        char tmpl[] = "/tmp/charger-mqtt-auth-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~CredentialsFile() { std::filesystem::remove_all(dir); }
    std::string write(const std::string &text, mode_t mode) {
        const std::string path = dir + "/auth";
        std::filesystem::remove(path);
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir;
};

TEST(MqttCredentials, OnlyTheOwnersFileIsTakenAndThePasswordNeverShown) {
    const struct {
        std::string text;
        mode_t mode;
        bool taken;
        const char *user, *password;
    } cases[] = {
        {"station:s3cr3t\n", 0600, true, "station", "s3cr3t"},
        {"station:s3cr3t", 0400, true, "station", "s3cr3t"},
        {"station:pa:ss:word\r\nsecond:line\n", 0600, true, "station", "pa:ss:word"},
        {"station:\n", 0600, true, "station", ""},
        {"station:s3cr3t\n", 0640, false, "", ""},
        {"station:s3cr3t\n", 0604, false, "", ""},
        {"station:s3cr3t\n", 0620, false, "", ""},
        {"station:s3cr3t\n", 0602, false, "", ""},
        {"station s3cr3t\n", 0600, false, "", ""},
        {":s3cr3t\n", 0600, false, "", ""},
        {"", 0600, false, "", ""},
    };
    CredentialsFile file;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode));
        const std::string path = file.write(c.text, c.mode);
        std::string user, password;
        CaptureStd capture;
        EXPECT_EQ(mqttReadCredentials(path, &user, &password), c.taken);
        const std::string err = capture.err();
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(err.empty(), c.taken) << err;
        EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    }
    for (const std::string &path : {file.dir, file.dir + "/missing"}) {
        std::string user, password;
        CaptureStd capture;
        EXPECT_FALSE(mqttReadCredentials(path, &user, &password)) << path;
        EXPECT_NE(capture.err().find(path), std::string::npos);
    }
}

#if CHARGER_WITH_MQTT
// A broker on loopback as far as the publisher's tests need one: one connection at a time, its
// connect answered, the packets it sends read, and acknowledged as the test chooses.
class TestBroker {
   public:
    enum { CONNECT = 1, PUBLISH = 3, PUBACK = 4 };
    struct Packet {
        int type = 0;  // the high four bits of the first byte
        int id = 0;    // of a PUBLISH of QoS 1, of a PUBACK
        std::string topic;
        std::string payload;  // a PUBLISH's payload, the whole body of any other packet
    };

    // receive_buffer: a small one makes the publisher's writes block soon.
    explicit TestBroker(int receive_buffer = 0) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) {
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TestBroker() {
        hangUp();
        close(listener_);
    }
    int port() const { return port_; }

    // Takes the next connection and accepts its connect; false when none came in time.
    bool accept() {
        hangUp();
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, kWaitMs) != 1) {
            return false;
        }
        conn_ = ::accept(listener_, nullptr, nullptr);
        if (conn_ < 0 || !readUntil([](const Packet &p) { return p.type == CONNECT; })) {
            return false;
        }
        write(std::string("\x20\x02\x00\x00", 4));
        return true;
    }

    // Reads until a packet of this connection (read before or now) passes `until`; false when
    // the connection ended or time ran out first.
    bool readUntil(const std::function<bool(const Packet &)> &until) {
        for (size_t seen = 0;;) {
            for (; seen < packets.size(); ++seen) {
                if (until(packets[seen])) {
                    return true;
                }
            }
            pollfd in{conn_, POLLIN, 0};
            char buf[65536];
            if (poll(&in, 1, kWaitMs) != 1) {
                return false;
            }
            const ssize_t n = read(conn_, buf, sizeof buf);
            if (n <= 0) {
                return false;
            }
            buffer_.append(buf, static_cast<size_t>(n));
            takePackets();
        }
    }

    void write(const std::string &bytes) {
        EXPECT_EQ(::write(conn_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void puback(int id) { write({'\x40', '\x02', static_cast<char>(id >> 8), char(id & 0xff)}); }
    // A message of the broker's own, QoS 1: the client confirms it.
    void publish(const std::string &topic, int id) {
        const std::string body = twoBytes(static_cast<int>(topic.size())) + topic + twoBytes(id);
        write(std::string{'\x32', static_cast<char>(body.size())} + body);
    }
    void hangUp() {
        if (conn_ >= 0) {
            close(conn_);
            conn_ = -1;
        }
        packets.clear();
        buffer_.clear();
    }

    // Messages read on this connection on topic (and with payload, when given).
    std::vector<Packet> on(const std::string &topic, const std::string &payload = "") const {
        std::vector<Packet> found;
        for (const Packet &p : packets) {
            if (p.type == PUBLISH && p.topic == topic &&
                (payload.empty() || p.payload == payload)) {
                found.push_back(p);
            }
        }
        return found;
    }

    std::vector<Packet> packets;  // read on the current connection

   private:
    static constexpr int kWaitMs = 10000;
    static std::string twoBytes(int n) { return {static_cast<char>(n >> 8), char(n & 0xff)}; }

    void takePackets() {
        for (;;) {
            size_t length = 0, at = 1;
            for (int shift = 0;; shift += 7, ++at) {
                if (at >= buffer_.size()) {
                    return;
                }
                const unsigned char b = static_cast<unsigned char>(buffer_[at]);
                length |= static_cast<size_t>(b & 0x7f) << shift;
                if ((b & 0x80) == 0) {
                    break;
                }
            }
            ++at;
            if (buffer_.size() < at + length) {
                return;
            }
            const auto first = static_cast<unsigned char>(buffer_[0]);
            const std::string body = buffer_.substr(at, length);
            buffer_.erase(0, at + length);
            const auto byte = [&](size_t i) { return static_cast<unsigned char>(body.at(i)); };
            Packet p;
            p.type = first >> 4;
            p.payload = body;
            if (p.type == PUBLISH) {
                const size_t topic_length = byte(0) << 8 | byte(1);
                p.topic = body.substr(2, topic_length);
                size_t rest = 2 + topic_length;
                if ((first & 0x06) != 0) {
                    p.id = byte(rest) << 8 | byte(rest + 1);
                    rest += 2;
                }
                p.payload = body.substr(rest);
            } else if (p.type == PUBACK) {
                p.id = byte(0) << 8 | byte(1);
            }
            packets.push_back(p);
        }
    }

    int listener_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::string buffer_;
};

bool isOnline(const TestBroker::Packet &p) {
    return p.topic == "charger/test/status" && p.payload == "online";
}

PublisherOptions_t testBroker(const TestBroker &broker) {
    return {"127.0.0.1", broker.port(), "charger/test", "", ""};
}

// What has been written to standard error so far while a CaptureStd holds it (a file).
std::string errorSoFar() {
    std::fflush(stderr);
    struct stat st {};
    fstat(STDERR_FILENO, &st);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t n = pread(STDERR_FILENO, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Tries `done` every 10 ms until it holds, for at most 10 s.
bool eventually(const std::function<bool()> &done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            return true;
        }
        usleep(10000);
    }
    return done();
}

// Options that cannot be used are refused at once; a broker that is not there is not a failure,
// and the station's calls go on while nothing listens.
TEST(MqttPublisher, RefusesBadOptionsAndRunsWithoutABroker) {
    mqttClose();  // never opened: nothing to do
    CredentialsFile file;
    const struct {
        PublisherOptions_t options;
        const char *report;
    } refused[] = {
        {{"127.0.0.1", 1883, "charger/#", "", ""}, "prefix 'charger/#'"},
        {{"127.0.0.1", 1883, "charger/x", file.write("u:p\n", 0644), ""}, "chmod 600"},
        {{"127.0.0.1", 1883, "charger/x", "", file.dir + "/no-ca.pem"}, "no-ca.pem"},
        {{"127.0.0.1", 0, "charger/x", "", ""}, "127.0.0.1:0"},
    };
    for (const auto &c : refused) {
        CaptureStd capture;
        EXPECT_FALSE(mqttOpen(c.options)) << c.report;
        EXPECT_NE(capture.err().find(c.report), std::string::npos) << capture.err();
    }

    // A loopback port bound and not listening: every connect is refused.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len);
    CaptureStd capture;
    ASSERT_TRUE(mqttOpen(
        {"127.0.0.1", ntohs(addr.sin_port), "charger/test", file.write("u:p\n", 0600), ""}));
    const std::string down =
        "not reachable (Connection refused) -- publishing begins when it is up";
    const auto readings = [] {
        mqttBattery(roundingPack(1), {true, true, true});
        mqttEvent("pack taken off");
        mqttProcedure(ProcedureReading_t{});
    };
    // The failed first connect is told by the next reading after it, and only once.
    const bool told = eventually([&] {
        readings();
        return errorSoFar().find(down) != std::string::npos;
    });
    readings();
    const long dropped = mqttDropped();  // nothing is handed over while down, so none is dropped
    mqttClose();
    mqttClose();
    close(sock);
    const std::string out = capture.out();
    EXPECT_NE(out.find("MQTT publishing to 127.0.0.1:"), std::string::npos) << out;
    const std::string err = capture.err();
    EXPECT_TRUE(told) << err;
    EXPECT_EQ(err.find(down), err.rfind(down)) << err;
    EXPECT_EQ(dropped, 0);
}

// A broker that takes the connection and then reads nothing more: what waits to be written is
// capped, and the rest is dropped, counted and told once, instead of queueing without bound.
TEST(MqttPublisher, ABrokerThatStopsReadingCostsDroppedMessagesNotMemory) {
    TestBroker broker(4096);
    CaptureStd capture;
    ASSERT_TRUE(mqttOpen(testBroker(broker)));
    ASSERT_TRUE(broker.accept());
    ASSERT_NE(broker.packets[0].payload.find("charger/test/status"), std::string::npos);  // will
    ASSERT_TRUE(broker.readUntil(isOnline));
    // Until the socket's buffers are full and the cap is reached: some megabytes.
    const auto refresh = [](int i) {
        SmartBattery_t slot = roundingPack(i % 64);
        slot.summary.time = i;  // a reading of its own each time
        mqttBattery(slot, {true, true, true});
    };
    for (int i = 0; i < 200000 && mqttDropped() == 0; ++i) {
        refresh(i);
    }
    const long dropped_count = mqttDropped();
    const int waiting = mqttWaiting();
    for (int i = 0; i < 1000; ++i) {
        refresh(i);
    }
    EXPECT_GT(mqttDropped(), dropped_count);  // and every message beyond it
    mqttClose();                              // "offline" is never confirmed: the wait is bounded
    const std::string out = capture.err();
    ASSERT_GT(dropped_count, 0) << capture.out() << out;
    EXPECT_LE(waiting, 300);
    const std::string dropped =
        "MQTT broker 127.0.0.1:" + std::to_string(broker.port()) + " does not keep up: ";
    EXPECT_NE(out.find(dropped), std::string::npos) << out;
    EXPECT_EQ(out.find(dropped), out.rfind(dropped)) << out;
    EXPECT_EQ(out.find("not taken"), std::string::npos) << out;
}

// A message of QoS 1 ("online") not confirmed before a loss is sent again by the library on the
// next connection and confirmed there: it waits until then and is counted once, so the count
// comes back to zero, not below it, and the cap stays what it is.
TEST(MqttPublisher, AMessageSentAgainAfterAReconnectIsCountedOnce) {
    TestBroker broker;
    {
        CaptureStd quiet;
        ASSERT_TRUE(mqttOpen(testBroker(broker)));
    }
    ASSERT_TRUE(broker.accept());
    ASSERT_TRUE(broker.readUntil(isOnline));  // and not confirmed
    const int first = broker.on("charger/test/status", "online").at(0).id;
    broker.hangUp();
    ASSERT_TRUE(broker.accept());  // the publisher comes back a second after the loss
    // The new "online" and the first one again, in either order.
    ASSERT_TRUE(broker.readUntil(
        [&](const auto &) { return broker.on("charger/test/status").size() == 2; }));
    std::set<int> ids;
    for (const TestBroker::Packet &p : broker.on("charger/test/status", "online")) {
        ids.insert(p.id);
        broker.puback(p.id);
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.count(first), 1u);
    // A message of the broker's own, confirmed by the library once it has taken both
    // confirmations before it: everything handed over before has been written.
    broker.publish("elsewhere", 7);
    ASSERT_TRUE(
        broker.readUntil([](const auto &p) { return p.type == TestBroker::PUBACK && p.id == 7; }));
    EXPECT_EQ(mqttWaiting(), 0);
    broker.hangUp();  // "offline" would not be confirmed
    mqttClose();
}

// A retained topic's payload equal to the one last handed over is not sent again (the procedure
// as an alarm begins and as it ends, nothing changed within the second); every connect sends the
// latest payload of each topic again all the same.
TEST(MqttPublisher, APayloadGoesOutOnceAndAgainOnEveryConnect) {
    clockUseVirtual(1700000000L, nullptr, nullptr);  // every payload stamped with the same second
    TestBroker broker;
    {
        CaptureStd quiet;
        ASSERT_TRUE(mqttOpen(testBroker(broker)));
    }
    ASSERT_TRUE(broker.accept());
    ASSERT_TRUE(broker.readUntil(isOnline));
    ProcedureReading_t idle, charging;
    idle.state = "Idle";
    charging.state = "Stages of Charging";
    charging.stage = 0;
    const std::string procedure = "charger/test/procedure", pack = "charger/test/pack/01";
    const std::string idle_payload = mqttProcedurePayload(idle, clockNow());
    const std::string charging_payload = mqttProcedurePayload(charging, clockNow());
    const auto arrived = [&](const std::string &topic, const std::string &payload) {
        return broker.readUntil(
            [&](const auto &p) { return p.topic == topic && p.payload == payload; });
    };

    mqttProcedure(idle);
    mqttBattery(roundingPack(1), {true, true, true});
    mqttProcedure(idle);
    mqttBattery(roundingPack(1), {true, true, true});
    mqttProcedure(charging);
    ASSERT_TRUE(arrived(procedure, charging_payload));
    EXPECT_EQ(broker.on(procedure, idle_payload).size(), 1u);
    EXPECT_EQ(broker.on(pack).size(), 1u);

    broker.hangUp();
    ASSERT_TRUE(broker.accept());
    ASSERT_TRUE(arrived(procedure, charging_payload));  // the latest, once more
    ASSERT_TRUE(broker.readUntil([&](const auto &) { return broker.on(pack).size() == 1; }));
    mqttProcedure(charging);  // what the broker was just given
    mqttProcedure(idle);
    ASSERT_TRUE(arrived(procedure, idle_payload));
    EXPECT_EQ(broker.on(procedure).size(), 2u);
    broker.hangUp();
    mqttClose();
    clockUseReal();
}

// A message the library does not take is dropped, counted with the dropped ones and told once
// with the library's reason; the next goes out as before. Here a prefix as long as a topic may
// be with "/status" after it, so that the longer "/procedure" is one the library refuses.
TEST(MqttPublisher, AMessageTheLibraryDoesNotTakeIsCountedAndToldOnce) {
    TestBroker broker;
    CaptureStd capture;
    PublisherOptions_t options = testBroker(broker);
    options.prefix = "charger/" + std::string(65535 - 7 - 8, 'x');
    ASSERT_TRUE(mqttOpen(options));
    ASSERT_TRUE(broker.accept());
    ASSERT_TRUE(broker.readUntil([&](const auto &p) { return p.payload == "online"; }));
    ProcedureReading_t idle;
    idle.state = "Idle";
    mqttProcedure(idle);
    mqttProcedure(idle);  // not taken the first time, so offered again
    mqttEvent("pack 01 taken off");
    EXPECT_TRUE(broker.readUntil([&](const auto &p) {
        return p.topic == options.prefix + "/event" &&
               p.payload.find("pack 01 taken off") != std::string::npos;
    }));
    EXPECT_EQ(mqttDropped(), 2);
    broker.hangUp();
    mqttClose();
    const std::string err = capture.err();
    const std::string told =
        "MQTT message on " + options.prefix + "/procedure not taken by the library (";
    EXPECT_NE(err.find(told), std::string::npos) << err.substr(0, 200);
    EXPECT_EQ(err.find(told), err.rfind(told));
    EXPECT_EQ(err.find("does not keep up"), std::string::npos);
}
// A pack's history is published after each row the history writes, whichever reading wrote it:
// an outcome, or an alarm that wrote the rows kept while the file could not be written. The
// pack's outcome message goes out before its row's history.
TEST(MqttPublisher, AHistoryWrittenAtAnOutcomeOrALaterAlarmIsPublishedAfterIt) {
    clockUseVirtual(1700000000L, nullptr, nullptr);
    TempDir dir;
    TestBroker broker;
    CaptureStd quiet;
    const std::string folder = dir.file("later");
    ASSERT_FALSE(readingsOpenHistory(folder + "/history.sqlite", "charger/test"));
    ASSERT_TRUE(readingsOpenPublisher(testBroker(broker)));
    ASSERT_TRUE(broker.accept());
    ASSERT_TRUE(broker.readUntil(isOnline));
    const auto end = [](int pack) {
        PackOutcome_t outcome;
        outcome.pack = pack;
        outcome.procedure = "charge";
        outcome.outcome = "stopped";
        outcome.ended = clockNow();
        return outcome;
    };
    // The index of the first message on the topic, once it arrived; -1 when none did.
    const auto first = [&](const std::string &topic) {
        if (!broker.readUntil([&](const auto &p) { return p.topic == topic; })) {
            return -1;
        }
        for (size_t i = 0;; ++i) {
            if (broker.packets[i].topic == topic) {
                return static_cast<int>(i);
            }
        }
    };
    ProcedureReading_t idle;
    idle.state = "Idle";

    readingsPackOutcome(end(0x0A));  // kept: the folder is not there
    const int kept_outcome = first("charger/test/pack/0A/outcome");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    clockSleepMs(20000);  // the next alarm's try of the rows kept
    readingsProcedure(idle);
    const int late_history = first("charger/test/pack/0A/history");
    readingsPackOutcome(end(0x0B));
    const int history = first("charger/test/pack/0B/history");
    const int outcome = first("charger/test/pack/0B/outcome");
    const int procedure = first("charger/test/procedure");
    const std::string late_payload = late_history >= 0 ? broker.packets[late_history].payload : "";
    broker.hangUp();  // "offline" would not be confirmed
    readingsClose();
    clockUseReal();

    EXPECT_GE(kept_outcome, 0);
    EXPECT_GT(late_history, procedure);
    EXPECT_GE(procedure, 0);
    EXPECT_GT(history, outcome);
    EXPECT_GE(outcome, 0);
    EXPECT_NE(late_payload.find("\"charges\":1"), std::string::npos) << late_payload;
}
#endif

}  // namespace
