// The operator's key and entry stream through the menus: a console whose station comes from
// initStation, both ports on in-process far ends that answer like the equipment (every bus
// address has a pack; the supply remembers its set points), the fuzz input fed as standard input
// (a pipe behind descriptor 0, then end of input). Each byte read from it is a key handed to
// dispatchKey; the menus read their entries from what follows. The alarm step runs after every
// 16 keys and once at the end. Nothing may crash or run away in virtual time, and no frame may
// carry a value the operator could not have typed: bus addresses 00..FF only, no set point beyond
// its limit, no NaN or infinity anywhere.
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console.h"
#include "loopback_device.h"

namespace {

constexpr size_t kMaxInput = 1024;
constexpr int kKeysPerAlarm = 16;

struct Session_t {
    LoopbackDevice *bus = nullptr;
    LoopbackDevice *supply = nullptr;
    char pack_state[BATT_SLOTS];  // the state letter each pack was last set to
    double volts_set = 0.0, amps_set = 0.0;
    bool output_on = false;
    long long start_ms = 0;
};

Session_t session;

// A set point as the driver formats it ("%0.2f"): a plain number with two decimals, within
// [0, limit] (below the limit only, when open).
bool setPoint(std::string_view text, double limit, bool open, double *value) {
    const size_t point = text.find('.');
    if (point == std::string_view::npos || text.size() - point != 3 ||
        text.find_first_not_of("-0123456789.") != std::string_view::npos) {
        return false;
    }
    *value = std::strtod(std::string(text).c_str(), nullptr);
    return std::isfinite(*value) && *value >= 0.0 && (open ? *value < limit : *value <= limit);
}

bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

std::string answerSupply(const std::string &frame) {
    const std::string_view f = frame;
    double v = 0.0;
    char text[48];
    if (f == "MEAS:VOLT?;\r" || f == ":VOLT?;\r") {
        std::snprintf(text, sizeof text, "%.4f\r\n", session.output_on ? session.volts_set : 0.0);
        return text;
    }
    if (f == "MEAS:CURR?;\r") {
        std::snprintf(text, sizeof text, "%.4f\r\n",
                      session.output_on ? session.amps_set / 2 : 0.0);
        return text;
    }
    if (f == ":CURR?\r") {
        std::snprintf(text, sizeof text, "ISET %.2f\r\n", session.amps_set);
        return text;
    }
    if (f == "OUTP:STAT?;\r") {
        return session.output_on ? "ON\r\n" : "OFF\r\n";
    }
    if (f == "STAT:OPER:COND?;\r") {
        return "3\r\n";
    }
    if (f == "SYST:SET REM;\r" || f == "*RST;\r") {
        return {};
    }
    if (f == "OUTP:STAT ON;\r" || f == "OUTP:STAT OFF;\r") {
        session.output_on = f == "OUTP:STAT ON;\r";
        return {};
    }
    if (startsWith(f, ":VOLT:PROT:LEV ") && f.substr(f.size() - 2) == ";\r") {
        FUZZ_CHECK(setPoint(f.substr(15, f.size() - 17), 45.0, false, &v), f);
        return {};
    }
    if (startsWith(f, ":VOLT ") && f.substr(f.size() - 2) == ";\r") {
        FUZZ_CHECK(setPoint(f.substr(6, f.size() - 8), 45.0, false, &v), f);
        session.volts_set = v;
        return {};
    }
    if (startsWith(f, ":VOLT ") && f.substr(f.size() - 2) == "V\r") {
        FUZZ_CHECK(setPoint(f.substr(6, f.size() - 8), 45.0, true, &v), f);
        session.volts_set = v;
        return {};
    }
    if (startsWith(f, ":CURR ") && f.substr(f.size() - 2) == ";\r") {
        FUZZ_CHECK(setPoint(f.substr(6, f.size() - 8), 60.0, false, &v), f);
        session.amps_set = v;
        return {};
    }
    fuzzFail("unknown supply frame", f);
}

// The pack's answer: the six characters of the echo, then the command's own text.
std::string answerBus(const std::string &frame) {
    const std::string_view f = frame;
    if (f == "!?\r\n") {
        return "01 02 03 \r\n";
    }
    FUZZ_CHECK(f.size() >= 6 && f[0] == '#' && f.back() == '\n', f);
    const int address = frameAddress(f.substr(1, 2));
    FUZZ_CHECK(address >= 0 && address < BATT_SLOTS, f);
    const std::string_view cmd = f.substr(3, f.size() - 4);
    std::string echo(f.substr(0, 5));
    echo += ' ';
    char &state = session.pack_state[address];
    if (cmd.size() == 2 && cmd[0] == 'b') {
        FUZZ_CHECK(cmd[1] != '\0' && std::strchr(BATT_STATE_LETTERS, cmd[1]) != nullptr, f);
        state = cmd[1];
        return echo + "1\r\n";
    }
    if (cmd.size() == 5 && cmd.substr(0, 3) == "?8 ") {
        FUZZ_CHECK(frameAddress(cmd.substr(3, 2)) >= 0, f);
        return echo + "1\r\n";
    }
    if (cmd.size() == 2 && cmd[0] == 'w') {
        FUZZ_CHECK(cmd[1] == 'f' || cmd[1] == 'e', f);
        return echo + "1\r\n";
    }
    if (cmd.size() == 2 && (cmd[0] == 's' || cmd[0] == 'm')) {
        FUZZ_CHECK(cmd[1] == '0' || cmd[1] == '1' || (cmd[0] == 'm' && cmd[1] == '2'), f);
        return echo + (cmd == "m2" ? "0\r\n" : "1\r\n");
    }
    if (startsWith(cmd, "e8 ")) {
        double energy = 0.0;
        FUZZ_CHECK(setPoint(cmd.substr(3), 4000.0, true, &energy), f);
        return echo + "1\r\n";
    }
    if (cmd == "e0") {
        return echo + "1234.50\r\n";
    }
    if (cmd == "z0") {
        return echo + "pack fw 1.4 sn 10042 built for the bench\r\n";
    }
    if (cmd == "p3") {
        return echo + "1\r\n";
    }
    if (cmd == "q0") {
        // Columns as the summary reader takes them; the state is the one last set.
        std::string line = echo + "c- 36.12 -4.50 25.5  3.91 4.05 0 1234.5   01:02:05 m\r\n";
        line[6] = state;
        return line;
    }
    if (cmd == "q1") {
        return echo + " 3.70 3.71 3.72 3.73 3.74 3.75 3.76 3.77\r\n";
    }
    if (cmd == "q2") {
        return echo + " 21.0  21.1  21.2  21.3  20.5\r\n";
    }
    fuzzFail("unknown battery frame", f);
}

void onAdvance(void *) {
    if (clockVirtualMs() - session.start_ms > kVirtualBudgetMs) {
        fuzzFail("virtual time budget exceeded");
    }
    session.bus->pump(answerBus);
    session.supply->pump(answerSupply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static LoopbackDevice bus('\n');
    static LoopbackDevice supply('\r');
    session.bus = &bus;
    session.supply = &supply;
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    // The menus' screens are of no interest here and cost time.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        std::fflush(stdout);
        dup2(null_fd, 1);
        close(null_fd);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    if (session.bus == nullptr) {
        LLVMFuzzerInitialize(nullptr, nullptr);
    }
    session.bus->reset();
    session.supply->reset();
    std::memset(session.pack_state, 'f', sizeof session.pack_state);
    session.volts_set = session.amps_set = 0.0;
    session.output_on = false;
    clockUseVirtual(1700000000L, onAdvance, nullptr);
    session.start_ms = clockVirtualMs();

    auto con = std::make_unique<Console_t>();
    initStation(&con->station, &con->autocharger);
    con->menu = MENU_TOP;
    con->station.xfr_port = session.supply->port();
    con->station.batt_port = session.bus->port();

    feedStdin(data, size);
    bool quit = false;
    int keys = 0;
    char key;
    while (!quit && read(0, &key, 1) == 1) {
        dispatchKey(con.get(), key, &quit);
        FUZZ_CHECK(con->menu >= MENU_TOP && con->menu < MENU_NUM);
        if (++keys % kKeysPerAlarm == 0) {
            autoAlarmStep(&con->station);
        }
    }
    autoAlarmStep(&con->station);
    std::fflush(stdout);

    clockUseReal();
    return 0;
}
