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
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "fixtures.h"
#include "mqtt.h"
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

SmartBattery_t packAt(int address) {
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
    const Json pack = parse(mqttPackPayload(packAt(0x0C), {true, true, true}, 1700000123L));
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
    EXPECT_EQ(pack.members.size(), std::size(kPackFields) + 4);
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
        const Json pack = parse(mqttPackPayload(packAt(0x01), c.readings, 1700000000L));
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
    const SmartBattery_t slot = packAt(0x2A);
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
              "\"cond\":null,\"fresh\":true,\"time\":7}");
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

// Each config parses, points at the right state topic and field, and carries what Home
// Assistant needs; ids are built from the prefix, the address and the field only.
TEST(MqttDiscovery, ConfigsCarryWhatHomeAssistantNeeds) {
    const std::string prefix = "charger/bay 1";
    const struct {
        int address;
        std::string state_topic;
        std::set<std::string> fields;
    } cases[] = {
        {0x0A,
         "charger/bay 1/pack/0A",
         {"pack_v", "pack_i", "max_volt", "min_volt", "max_temp", "state", "error"}},
        {-1, "", {"vout", "iout", "state"}},
    };
    std::set<std::string> unique_ids, devices;
    for (const auto &c : cases) {
        std::set<std::string> fields;
        for (const MqttMessage_t &m : mqttDiscovery(prefix, c.address)) {
            SCOPED_TRACE(m.topic);
            const Json config = parse(m.payload);
            ASSERT_EQ(config.kind, Json::OBJECT);
            for (const char *key : {"name", "unique_id", "state_topic", "value_template",
                                    "availability_topic", "device"}) {
                EXPECT_EQ(config.members.count(key), 1u) << key;
            }
            const std::string &id = config.members.at("unique_id").text;
            EXPECT_TRUE(unique_ids.insert(id).second) << "repeated " << id;
            EXPECT_EQ(id.rfind("charger_bay_1_", 0), 0u) << id;
            EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_-"),
                      std::string::npos)
                << id;
            EXPECT_EQ(m.topic, "homeassistant/sensor/charger_bay_1/" +
                                   id.substr(std::string("charger_bay_1_").size()) + "/config");
            const std::string tmpl = config.members.at("value_template").text;
            ASSERT_EQ(tmpl.rfind("{{ value_json.", 0), 0u);
            const std::string field = tmpl.substr(14, tmpl.size() - 17);
            fields.insert(field);
            const std::string &topic = config.members.at("state_topic").text;
            if (c.address >= 0) {
                EXPECT_EQ(topic, c.state_topic);
            } else {
                EXPECT_EQ(topic,
                          field == "state" ? "charger/bay 1/procedure" : "charger/bay 1/supply");
            }
            EXPECT_EQ(config.members.at("availability_topic").text, "charger/bay 1/status");
            const Json &device = config.members.at("device");
            ASSERT_EQ(device.members.at("identifiers").items.size(), 1u);
            devices.insert(device.members.at("identifiers").items[0].text);
            EXPECT_FALSE(device.members.at("name").text.empty());
            EXPECT_FALSE(device.members.at("model").text.empty());

            const std::map<std::string, std::pair<std::string, std::string>> measured = {
                {"pack_v", {"voltage", "V"}},
                {"pack_i", {"current", "A"}},
                {"max_volt", {"voltage", "V"}},
                {"min_volt", {"voltage", "V"}},
                {"max_temp",
                 {"temperature",
                  "\xC2\xB0"
                  "C"}},
                {"vout", {"voltage", "V"}},
                {"iout", {"current", "A"}}};
            if (measured.count(field)) {
                EXPECT_EQ(config.members.at("device_class").text, measured.at(field).first);
                EXPECT_EQ(config.members.at("unit_of_measurement").text, measured.at(field).second);
                EXPECT_EQ(config.members.at("state_class").text, "measurement");
            } else {
                EXPECT_EQ(config.members.count("device_class"), 0u);
                EXPECT_EQ(config.members.count("unit_of_measurement"), 0u);
            }
        }
        EXPECT_EQ(fields, c.fields);
    }
    EXPECT_EQ(devices.size(), 2u);  // one for the pack, one for the supply and the procedure
    // The same run or the next: the same ids, so Home Assistant keeps the entities.
    EXPECT_EQ(mqttDiscovery(prefix, 0x0A)[0].payload, mqttDiscovery(prefix, 0x0A)[0].payload);
    // Every field a pack's config shows is in the pack's message.
    const Json pack = parse(mqttPackPayload(packAt(0x0A), {true, true, true}, 0));
    for (const std::string &field : cases[0].fields) {
        EXPECT_EQ(pack.members.count(field), 1u) << field;
    }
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
    for (int i = 0; i < 3; ++i) {
        mqttBattery(packAt(i), {true, true, true});
        mqttEvent("pack taken off");
        mqttProcedure(ProcedureReading_t{});
        usleep(200000);
    }
    mqttClose();
    mqttClose();
    close(sock);
    const std::string out = capture.out();
    EXPECT_NE(out.find("MQTT publishing to 127.0.0.1:"), std::string::npos) << out;
    const std::string told = capture.err();
    const std::string down =
        "not reachable (Connection refused) -- publishing begins when it is up";
    EXPECT_EQ(told.find(down), told.rfind(down)) << told;
    EXPECT_NE(told.find(down), std::string::npos) << told;
}

// A broker that takes the connection and then reads nothing more: what waits to be written is
// capped, and the rest is dropped, counted and told once, instead of queueing without bound.
TEST(MqttPublisher, ABrokerThatStopsReadingCostsDroppedMessagesNotMemory) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);

    CaptureStd capture;
    ASSERT_TRUE(mqttOpen({"127.0.0.1", ntohs(addr.sin_port), "charger/test", "", ""}));
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 5000), 1);
    const int conn = accept(listener, nullptr, nullptr);
    // The connect request, then the broker's acceptance; read until "online" has come.
    std::string received;
    bool connack_sent = false;
    for (int i = 0; i < 100 && received.find("online") == std::string::npos; ++i) {
        pollfd in{conn, POLLIN, 0};
        if (poll(&in, 1, 50) == 1) {
            char buf[4096];
            const ssize_t n = read(conn, buf, sizeof buf);
            ASSERT_GT(n, 0);
            received.append(buf, static_cast<size_t>(n));
        }
        if (!received.empty() && !connack_sent) {
            const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
            ASSERT_EQ(write(conn, connack, sizeof connack), 4);
            connack_sent = true;
        }
    }
    ASSERT_NE(received.find("charger/test/status"), std::string::npos);  // the last will
    ASSERT_NE(received.find("online"), std::string::npos);
    // Until the socket's buffers are full and the cap is reached: some megabytes.
    for (int i = 0; i < 200000 && mqttDropped() == 0; ++i) {
        mqttBattery(packAt(i % 64), {true, true, true});
    }
    const long dropped_count = mqttDropped();
    for (int i = 0; i < 1000; ++i) {
        mqttBattery(packAt(i % 64), {true, true, true});
    }
    EXPECT_GT(mqttDropped(), dropped_count);  // and every message beyond it
    mqttClose();                              // "offline" is never confirmed: the wait is bounded
    close(conn);
    close(listener);
    const std::string out = capture.err();
    ASSERT_GT(dropped_count, 0) << capture.out() << out;
    const std::string dropped =
        "MQTT broker 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + " does not keep up: ";
    EXPECT_NE(out.find(dropped), std::string::npos) << out;
    EXPECT_EQ(out.find(dropped), out.rfind(dropped)) << out;
}
#endif

}  // namespace
