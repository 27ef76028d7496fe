// Whole supply queries through the port layer: the program's port is one end of a loopback
// connection, the clock runs in virtual time, and at every advance the far end reads what the
// program sent and answers each query with the next reply of the fuzz input (one per line; an
// empty line leaves a query unanswered, and a query is retried up to ten times).
// The queries run while replies remain: output voltage, set current ("ISET " prefix), output
// state, condition register, then the display's whole refresh (updateChargerInfo).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_device.h"
#include "scpi.h"
#include "station.h"

namespace {

struct Session_t {
    LoopbackDevice *supply = nullptr;
    ReplyScript *script = nullptr;
    std::vector<std::string> frames;
    long long start_ms = 0;
};

Session_t session;

constexpr const char *kQueries[] = {"MEAS:VOLT?;\r", ":VOLT?;\r",     "MEAS:CURR?;\r",
                                    ":CURR?\r",      "OUTP:STAT?;\r", "STAT:OPER:COND?;\r"};

void onAdvance(void *) {
    if (clockVirtualMs() - session.start_ms > kVirtualBudgetMs) {
        fuzzFail("virtual time budget exceeded");
    }
    session.supply->pump([](const std::string &frame) {
        session.frames.push_back(frame);
        return session.script->next();
    });
}

// Only the query asked for went out, once per attempt, at most ten times.
void checkFrames(const char *query) {
    FUZZ_CHECK(session.frames.size() <= 10);
    for (const std::string &f : session.frames) {
        FUZZ_CHECK(f == query, f);
    }
    session.frames.clear();
}

template <typename T>
void checkQuery(int (*get)(int, T *), const char *query) {
    constexpr T kUntouched = static_cast<T>(-4242);
    T value = kUntouched;
    const int r = get(session.supply->port(), &value);
    FUZZ_CHECK(r >= -1 && r <= 1);
    if (r == 1) {
        FUZZ_CHECK(std::isfinite(static_cast<double>(value)));
    } else {
        FUZZ_CHECK(value == kUntouched);
    }
    checkFrames(query);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static LoopbackDevice supply('\r');
    session.supply = &supply;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) {
        return 0;
    }
    if (session.supply == nullptr) {
        LLVMFuzzerInitialize(nullptr, nullptr);
    }
    ReplyScript script(std::string_view(reinterpret_cast<const char *>(data), size));
    session.script = &script;
    session.frames.clear();
    session.supply->reset();
    clockUseVirtual(1700000000L, onAdvance, nullptr);
    session.start_ms = clockVirtualMs();
    const int port = session.supply->port();

    if (!script.exhausted()) {
        checkQuery<double>(scpiGetVOut, kQueries[0]);
    }
    if (!script.exhausted()) {
        checkQuery<double>(scpiGetISet, kQueries[3]);
    }
    if (!script.exhausted()) {
        int out = 99;
        const int r = scpiGetOut(port, &out);
        FUZZ_CHECK((r == 0 || r == 1) && out == r);
        checkFrames(kQueries[4]);
    }
    if (!script.exhausted()) {
        checkQuery<int>(scpiGetErr, kQueries[5]);
    }
    if (!script.exhausted()) {
        SCPIState_t scpi{};
        scpi.VOut = scpi.VSet = scpi.IOut = scpi.ISet = -4242.0;
        scpi.OutEnabled = 7;
        scpi.err = -4242;
        const SCPIState_t before = scpi;
        const int r = updateChargerInfo(port, &scpi);
        FUZZ_CHECK(r >= -1 && r <= 1);
        for (double v : {scpi.VOut, scpi.VSet, scpi.IOut, scpi.ISet}) {
            FUZZ_CHECK(std::isfinite(v));
        }
        FUZZ_CHECK(scpi.OutEnabled == 7 || scpi.OutEnabled == 0 || scpi.OutEnabled == 1);
        FUZZ_CHECK(scpi.port == before.port);
        // The queries go out in the display's order, each retried only while unanswered.
        size_t q = 0;
        for (const std::string &f : session.frames) {
            while (q < std::size(kQueries) && f != kQueries[q]) {
                ++q;
            }
            FUZZ_CHECK(q < std::size(kQueries), f);
        }
        session.frames.clear();
    }

    clockUseReal();
    session.script = nullptr;
    return 0;
}
