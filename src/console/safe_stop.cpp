// charger -safe-stop: leaves the station safe after a run that could not, for the service manager
// after the service ended for any reason, or for an operator after a crash. No terminal, no keys,
// no set-up of the supply beyond its safe point: each port is opened on its own, so that a supply
// that cannot be reached does not keep the packs from being turned off, nor the other way round.
#include <unistd.h>

#include <cstdio>

#include "console.h"
#include "serial.h"

namespace {

// Opens one port and its transmit log (without which it still goes on); -1 when the port itself
// does not open.
void openOne(const char *name, const char *log, int *port) {
    if (!openStationPort(name, port)) {
        *port = -1;
        return;
    }
    openTransmitLog(*port, log);
}

void closeOne(int port) {
    if (port >= 0) {
        closeLogFile(port);
        closePort(port);
    }
}

}  // namespace

int safeStopRun(Station_t *st, const char *cdevname, const char *bdevname) {
    st->xfr_port = -1;
    st->batt_port = -1;
    openOne(cdevname, "xfr", &st->xfr_port);
    openOne(bdevname, "battery", &st->batt_port);
    if (st->xfr_port >= 0) {
        // An addressed supply that did not take its address fails the safe point, which says so.
        (void)scpiBegin(st->xfr_port, nullptr);
    }
    const int failed = autoMakeSafe(st);
    closeOne(st->batt_port);
    closeOne(st->xfr_port);
    releasePorts();
    if (failed == 0) {
        std::printf("Safe stop: every pack read off and the supply at its safe point\n");
    } else {
        std::printf("Safe stop NOT complete:%s%s\n",
                    (failed & AUTO_SAFE_SUPPLY) != 0
                        ? " the supply is not confirmed at its safe point;"
                        : "",
                    (failed & AUTO_SAFE_PACKS) != 0 ? " a pack is not confirmed off;" : "");
    }
    std::fflush(stdout);
    return failed;
}
