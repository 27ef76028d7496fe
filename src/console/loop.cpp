// The console's one loop: it waits on everything at once and runs the alarm step and the
// command of a key as tasks (task.h), so that no wait of one stops the other.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "serial.h"
#include "station.h"
#include "task.h"

namespace {

// An input error stays: the loop waits this long before it looks again, so it does not spin.
constexpr int kInputErrorPauseMs = 100;

// The console's loop and its two tasks: the alarm step, and the command of the key typed last.
// One thread waits on everything at once (the operator, both ports, the next deadline), so that
// no wait of one task (a pack's reply, the supply's retries, a prompt's entry) stops the other:
// a key is answered while a refresh waits on the bus, and the alarm supervises while a prompt is
// open. A command that needs a port takes its turn between two exchanges of the alarm's.
struct Loop_t {
    Console_t *con;
    Task_t *alarm = nullptr;
    Task_t *command = nullptr;
    char key = 0;
    bool quit = false;
    // The alarm began while a prompt awaited its entry: the prompt is shown again under what
    // the alarm printed.
    bool over_prompt = false;
    long events_before = 0;
    bool procedure_before = false;
};

void alarmBody(void *arg) {
    autoAlarmStep(&static_cast<Loop_t *>(arg)->con->station);
}

void commandBody(void *arg) {
    Loop_t *loop = static_cast<Loop_t *>(arg);
    dispatchKey(loop->con, loop->key, &loop->quit);
}

bool awaitsEntry(const Task_t *task) {
    return task != nullptr && !taskEnded(task) && taskWaitOf(task).fd == STDIN_FILENO;
}

// Whether a suspended task may go on: its port's turn free, its descriptor ready, its time up;
// a task awaiting an entry goes on at once when the program is ending, so that it ends too.
bool taskReady(const Task_t *task, long long now_ms, bool ending) {
    const TaskWait_t &wait = taskWaitOf(task);
    if (wait.turn >= 0) {
        return !taskTurnHeldElsewhere(wait.turn);
    }
    if (wait.fd == STDIN_FILENO && ending) {
        return true;
    }
    if (wait.fd >= 0 && clockWaitReadable(wait.fd, 0) != 0) {
        return true;
    }
    return now_ms >= wait.due_ms;
}

bool procedureRunning(const Station_t *st) {
    return st->autocharger->state != CHARGER_IDLE;
}

void beginAlarm(Loop_t *loop) {
    const long t1 = clockNow();
    TRACE(TRACE_ALARM, "ALARM!!! time=%d next alarm=%d\n", static_cast<int>(t1),
          static_cast<int>(t1 + ALARM_PERIOD_MS / 1000));
    loop->alarm = taskCreate(alarmBody, loop);
    if (loop->alarm == nullptr) {
        autoAlarmStep(&loop->con->station);  // no stack to be had: the step runs as one piece
        return;
    }
    loop->over_prompt = awaitsEntry(loop->command) && promptOpen();
    loop->events_before = readingsEventsAnnounced();
    loop->procedure_before = procedureRunning(&loop->con->station);
    if (loop->over_prompt && loop->procedure_before) {
        std::printf("\n");  // the step's text starts under the prompt's line
    }
}

void endAlarm(Loop_t *loop) {
    taskDestroy(loop->alarm);
    loop->alarm = nullptr;
    const bool printed = loop->procedure_before || procedureRunning(&loop->con->station) ||
                         readingsEventsAnnounced() != loop->events_before;
    if (loop->over_prompt && printed && awaitsEntry(loop->command)) {
        promptShowAgain();
    }
    loop->over_prompt = false;
}

void beginCommand(Loop_t *loop, char key) {
    progressErase();  // the answer does not run on from the refresh's progress line
    loop->key = key;
    loop->command = taskCreate(commandBody, loop);
    if (loop->command == nullptr) {
        dispatchKey(loop->con, key, &loop->quit);
    }
}

void endCommand(Loop_t *loop) {
    taskDestroy(loop->command);
    loop->command = nullptr;
    promptClose();
}

// Resumes every task that may go on, until none may; ended tasks are cleared away.
void runReadyTasks(Loop_t *loop, bool ending) {
    for (bool resumed = true; resumed;) {
        resumed = false;
        for (Task_t **task : {&loop->command, &loop->alarm}) {
            if (*task == nullptr || !taskReady(*task, clockMonoMs(), ending)) {
                continue;
            }
            taskResume(*task);
            resumed = true;
            if (taskEnded(*task)) {
                *task == loop->alarm ? endAlarm(loop) : endCommand(loop);
            }
        }
    }
}

}  // namespace

// Runs until the quit key or a stop, then until both tasks have ended: the exchange in flight
// finishes, no new one begins. Between events the loop sleeps until the next thing it has to do:
// a task's deadline, the alarm, a lost port's next reopen. The alarm is scheduled on the monotonic
// clock, so a step of the wall clock neither stalls nor bursts it; a step longer than the period
// delays the next, which then comes at once. A wait that ended much later than it should have
// (the program was stopped, or the machine slept) is told, and what was read before is stale.
void runLoop(Console_t *con) {
    Loop_t loop{con};
    long long next_ms = clockMonoMs() + ALARM_PERIOD_MS;
    // When the loop should have had the thread back at the latest: its wait's end, or the end
    // of a task's run, which never takes long. Far past it, the program was not running.
    long long expected_ms = clockMonoMs();
    auto notePause = [&] {
        const long long late_ms = clockMonoMs() - expected_ms;
        if (late_ms > ALARM_PERIOD_MS) {
            autoNoteLoopPause(&con->station, late_ms);
        }
        expected_ms = clockMonoMs();
    };
    for (;;) {
        // The quit key in the middle of an alarm step: its exchange in flight finishes and no
        // new one begins, as for a signal; the procedure's safe stop comes after.
        if (loop.quit && loop.alarm != nullptr && !clockStopRequested()) {
            clockRequestStop();
        }
        const bool ending = loop.quit || clockStopRequested();
        runReadyTasks(&loop, ending);
        notePause();
        if (ending && loop.alarm == nullptr && loop.command == nullptr) {
            return;
        }
        if (!ending && loop.alarm == nullptr && clockMonoMs() >= next_ms) {
            next_ms = clockMonoMs() + ALARM_PERIOD_MS;
            beginAlarm(&loop);
            continue;
        }
        // A key is read when no command runs; a line typed meanwhile waits for it to end.
        const bool keys = !ending && loop.command == nullptr;
        if (keys && stdinBuffered()) {
            const char key = getKeyBoard();
            if (key != 0) {
                beginCommand(&loop, key);
            }
            continue;
        }
        // What the loop waits for.
        std::array<pollfd, 3> fds{};
        int count = 0;
        long long due_ms = loop.alarm == nullptr && !ending ? next_ms : LLONG_MAX;
        if (keys) {
            fds[count++] = pollfd{STDIN_FILENO, POLLIN, 0};
        }
        for (const Task_t *task : {loop.command, loop.alarm}) {
            if (task == nullptr) {
                continue;
            }
            const TaskWait_t &wait = taskWaitOf(task);
            if (wait.turn < 0) {
                due_ms = std::min(due_ms, wait.due_ms);
                if (wait.fd >= 0) {
                    fds[count++] = pollfd{wait.fd, wait.events, 0};
                }
            }
        }
        const long long reopen_ms = reopenLostPorts();
        if (reopen_ms >= 0) {
            due_ms = std::min(due_ms, reopen_ms);
        }
        std::fflush(stdout);  // prompts and menus reach the terminal before the wait
        const long long before_ms = clockMonoMs();
        const long long wait_ms = std::clamp(due_ms - before_ms, 0LL, 3600LL * 1000);
        const int r = clockWaitAny(fds.data(), count, static_cast<int>(wait_ms), !ending);
        expected_ms = before_ms + wait_ms;
        if (r < 0 && errno != EINTR) {
            REPORT("err: runLoop poll failed: %s\n", std::strerror(errno));
            clockSleepMs(kInputErrorPauseMs);
        }
        notePause();
        if (keys && r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const char key = getKeyBoard();
            if (key != 0) {
                beginCommand(&loop, key);
            }
        }
    }
}
