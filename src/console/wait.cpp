// The idle wait of a headless run: until the next thing it has to do (its alarm, a lost port's
// reopen, a stop), or input. The console's own loop waits in loop.cpp.
#include <unistd.h>

#include <cstdio>

#include "clock.h"
#include "console.h"
#include "serial.h"
#include "station.h"

int waitUntilDue(int input_fd, long long due_ms) {
    const long long reopen_ms = reopenLostPorts();
    const long long wake_ms = reopen_ms >= 0 && reopen_ms < due_ms ? reopen_ms : due_ms;
    const long long idle_ms = wake_ms - clockMonoMs();
    std::fflush(stdout);  // prompts and menus reach the terminal before the wait
    // A line already in the input stream's buffer is input waiting, whatever the descriptor says.
    if (input_fd == STDIN_FILENO && stdinBuffered()) {
        return 1;
    }
    return clockWaitInput(input_fd, idle_ms > 0 ? static_cast<int>(idle_ms) : 0);
}
