// Wall time of the battery menu's 'I' (refresh and print every live pack) against real
// equipment or chargesim, compared with the minimum the battery protocol mandates:
// per query, 10 ms per frame character, 10 ms after the frame, then the 2000 ms wait.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "serial.h"
#include "station.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_refresh BATTERY_PORT   (e.g. tcp:127.0.0.1:3003)\n");
        return 2;
    }
    int batt_port = 0;
    if (openPort(argv[1], &batt_port, B9600, 8, 1, "NONE") < 0) {
        std::fprintf(stderr, "%s\n", portStrerror().c_str());
        return 1;
    }
    static SmartBattery_t sm_batts[BATT_SLOTS];
    if (battSync(batt_port, sm_batts) < 0) {
        return 1;  // reported by the discovery
    }
    int live = 0;
    for (SmartBattery_t &slot : sm_batts) {
        live += slot.batt_alive != 0 ? 1 : 0;
    }

    std::FILE *sink = std::freopen("/dev/null", "w", stdout);
    auto start = std::chrono::steady_clock::now();
    for (int batt = 0; batt < BATT_SLOTS; ++batt) {
        if (sm_batts[batt].batt_alive != 0) {
            updateBattInfo(batt_port, batt, &sm_batts[batt]);
            printBattInfo(&sm_batts[batt]);
        }
    }
    auto stop = std::chrono::steady_clock::now();
    if (sink == nullptr) {
        return 1;
    }

    const int frame_chars = static_cast<int>(std::strlen("#01q0\n"));
    const double per_query_ms = frame_chars * 10 + 10 + 2000;
    const double minimum_ms = live * 3 * per_query_ms;
    const double measured_ms = std::chrono::duration<double, std::milli>(stop - start).count();
    std::fprintf(stderr, "packs=%d measured=%.1f ms minimum=%.1f ms ratio=%.4f\n", live,
                 measured_ms, minimum_ms, live > 0 ? measured_ms / minimum_ms : 0.0);
    closePort(batt_port);
    return 0;
}
