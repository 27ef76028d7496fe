// Whole battery transactions through the port layer: the program's port is one end of a
// loopback connection, the clock runs in virtual time, and at every advance the far end reads
// what the program sent and answers each frame with the next reply of the fuzz input.
// Input: byte 0 the bus address, byte 1 the state to set (0..3, 4 = the Unknown value, which must
// be refused unsent) and the length of the version buffer, then the replies, one per line (an
// empty line leaves a frame unanswered). The commands run in a fixed order while replies remain:
// discovery, summary, cell volts, temperatures, version, energy, master mode, set state.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loopback_device.h"
#include "reply.h"
#include "smart_battery.h"

namespace {

struct Session_t {
    LoopbackDevice *bus = nullptr;
    ReplyScript *script = nullptr;
    std::vector<std::string> frames;
    long long start_ms = 0;
};

Session_t session;

void onAdvance(void *) {
    if (clockVirtualMs() - session.start_ms > kVirtualBudgetMs) {
        fuzzFail("virtual time budget exceeded");
    }
    session.bus->pump([](const std::string &frame) {
        session.frames.push_back(frame);
        return session.script->next();
    });
}

// Every frame on the bus is discovery or a command to the address asked for, in its layout.
void checkFrames(int address) {
    for (const std::string &f : session.frames) {
        if (f == "!?\r\n") {
            continue;
        }
        FUZZ_CHECK(f.size() >= 6 && f[0] == '#' && f.back() == '\n', f);
        FUZZ_CHECK(frameAddress(std::string_view(f).substr(1, 2)) == address, f);
        const std::string cmd = f.substr(3, f.size() - 4);
        FUZZ_CHECK(cmd == "q0" || cmd == "q1" || cmd == "q2" || cmd == "z0" || cmd == "e0" ||
                       cmd == "m2" ||
                       (cmd.size() == 2 && cmd[0] == 'b' &&
                        std::strchr(BATT_STATE_LETTERS, cmd[1]) != nullptr && cmd[1] != '\0'),
                   f);
    }
    session.frames.clear();
}

bool sameBytes(const void *a, const void *b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static LoopbackDevice bus('\n');
    session.bus = &bus;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 8192) {
        return 0;
    }
    if (session.bus == nullptr) {
        LLVMFuzzerInitialize(nullptr, nullptr);
    }
    const int address = data[0];
    const int state = data[1] % 5;
    const int ver_len = 1 + data[1] / 5 % 64;
    ReplyScript script(std::string_view(reinterpret_cast<const char *>(data + 2), size - 2));
    session.script = &script;
    session.frames.clear();
    session.bus->reset();
    clockUseVirtual(1700000000L, onAdvance, nullptr);
    session.start_ms = clockVirtualMs();
    const int port = session.bus->port();

    // Discovery into a roster of exactly its size; only listed slots change.
    {
        std::unique_ptr<SmartBattery_t[]> roster(new SmartBattery_t[BATT_SLOTS]);
        for (int i = 0; i < BATT_SLOTS; ++i) {
            roster[i] = SmartBattery_t{};
            roster[i].batt_alive = static_cast<char>(i & 1);
            roster[i].address = -7;
        }
        const int count = battSync(port, roster.get());
        FUZZ_CHECK(count >= 0 && count <= BATT_SLOTS);
        int alive = 0;
        for (int i = 0; i < BATT_SLOTS; ++i) {
            FUZZ_CHECK(roster[i].batt_alive == 0 || roster[i].batt_alive == 1);
            if (roster[i].batt_alive) {
                ++alive;
                FUZZ_CHECK(roster[i].address == i);
            } else {
                FUZZ_CHECK(roster[i].address == -7);
            }
        }
        FUZZ_CHECK(alive <= count);
    }
    checkFrames(address);

    if (!script.exhausted()) {
        BattSummary_t sum;
        std::memset(&sum, 0x5a, sizeof sum);
        const BattSummary_t before = sum;
        const int r = battQuerySummary(port, address, &sum);
        FUZZ_CHECK(r == 0 || r == -1);
        if (r == 0) {
            FUZZ_CHECK(sum.state >= BATT_STATE_OFF && sum.state <= BATT_STATE_UNKNOWN);
            FUZZ_CHECK(sum.error >= BATT_ERROR_CLEAR && sum.error <= BATT_ERROR_UNKNOWN);
            FUZZ_CHECK(sum.mode >= BATT_MODE_SLAVE && sum.mode <= BATT_MODE_UNKNOWN);
            for (double v :
                 {sum.pack_V, sum.pack_I, sum.max_temp, sum.min_volt, sum.max_volt, sum.capacity}) {
                FUZZ_CHECK(std::isfinite(v));
            }
        } else {
            FUZZ_CHECK(sameBytes(&sum, &before, sizeof sum));
        }
        checkFrames(address);
    }

    if (!script.exhausted()) {
        BattVolts_t cells;
        std::memset(&cells, 0x5a, sizeof cells);
        const BattVolts_t before = cells;
        const int count = battQueryCellVolts(port, address, &cells);
        FUZZ_CHECK(count >= 0 && count <= 8);
        for (int i = 0; i < 8; ++i) {
            FUZZ_CHECK(
                i < count ? std::isfinite(cells.cell_volts[i])
                          : sameBytes(&cells.cell_volts[i], &before.cell_volts[i], sizeof(double)));
        }
        checkFrames(address);
    }

    if (!script.exhausted()) {
        BattTemps_t temps;
        std::memset(&temps, 0x5a, sizeof temps);
        const BattTemps_t before = temps;
        const int count = battQueryTemps(port, address, &temps);
        FUZZ_CHECK(count >= 0 && count <= 5);
        for (int i = 0; i < 5; ++i) {
            FUZZ_CHECK(
                i < count ? std::isfinite(temps.pack_temps[i])
                          : sameBytes(&temps.pack_temps[i], &before.pack_temps[i], sizeof(double)));
        }
        checkFrames(address);
    }

    if (!script.exhausted()) {
        // A buffer of exactly ver_len bytes: a write past it is a heap overflow.
        std::unique_ptr<char[]> ver(new char[static_cast<size_t>(ver_len)]);
        std::memset(ver.get(), 'Z', static_cast<size_t>(ver_len));
        FUZZ_CHECK(battGetVersion(port, address, ver.get(), ver_len) == 0);
        FUZZ_CHECK(std::memchr(ver.get(), '\0', static_cast<size_t>(ver_len)) != nullptr);
        checkFrames(address);
    }

    if (!script.exhausted()) {
        double energy = -1.0;
        FUZZ_CHECK(battGetEnergy(port, address, &energy) == 0);
        FUZZ_CHECK(std::isfinite(energy));
        checkFrames(address);
    }

    if (!script.exhausted()) {
        int mode = 99;
        const int r = battGetMaster(port, address, &mode);
        FUZZ_CHECK(r == mode && r >= -128 - '0' && r <= 127 - '0');
        checkFrames(address);
    }

    if (!script.exhausted()) {
        const int r = battSetState(port, address, static_cast<BattState_t>(state));
        if (state == BATT_STATE_UNKNOWN) {
            FUZZ_CHECK(r == -2 && session.frames.empty());  // never sent to a pack
        } else {
            FUZZ_CHECK(r >= -128 - '1' && r <= 127 - '1');
            for (const std::string &f : session.frames) {
                FUZZ_CHECK(f.size() == 6 && f[3] == 'b' && f[4] == BATT_STATE_LETTERS[state], f);
            }
        }
        checkFrames(address);
    }

    clockUseReal();
    session.script = nullptr;
    return 0;
}
