/*
 * Each task is a user context with its own mapped stack, and all of them share the one thread.
 * taskCreate prepares the stack and context, taskResume switches onto it, and taskEntry runs the
 * body there until taskSuspend or the body's end switches back to the loop. The pointer running is
 * set for exactly that stretch, and the suspend and turn functions read it to know who is calling.
 * A task that finds a port's turn taken suspends itself and looks again after each resume.
 */
#include "task.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include "error.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TASK_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TASK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TASK_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TASK_TSAN 1
#endif
#ifdef TASK_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef TASK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

struct Task_t {
    ucontext_t context{};
    void *stack = nullptr;  // the mapping: a guard page, then the stack
    size_t mapped = 0;
    void (*body)(void *) = nullptr;
    void *arg = nullptr;
    // Set on the task's own stack just before its last switch away; from then on taskResume
    // refuses the task.
    bool ended = false;
    // Meaningful only while the task is suspended; taskSuspend resets it once the task runs again.
    TaskWait_t wait{};
#ifdef TASK_ASAN
    void *fake_stack = nullptr;
#endif
#ifdef TASK_TSAN
    void *fiber = nullptr;
#endif
};

namespace {

// Deep enough for the alarm step's calls with the sanitizers' larger frames.
constexpr size_t kStackBytes = 1024 * 1024;

// Saved by the swapcontext of each resume, so a task that switches back lands right behind that
// call. There is one such slot, which is why resumes cannot nest.
ucontext_t loop_context;
Task_t *running = nullptr;

#ifdef TASK_ASAN
const void *loop_stack_bottom = nullptr;
size_t loop_stack_size = 0;
#endif
#ifdef TASK_TSAN
void *loop_fiber = nullptr;
#endif

// A slot is free when holder is null, whatever its port says. depth counts the takes its holder
// has not given back yet.
struct Turn_t {
    int port = -1;
    const Task_t *holder = nullptr;
    int depth = 0;
};
std::array<Turn_t, 8> turns{};

size_t pageBytes() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// The switches, told to the sanitizers so that they follow the stacks.
void switchIntoTask(Task_t *task) {
#ifdef TASK_ASAN
    void *loop_fake = nullptr;
    __sanitizer_start_switch_fiber(&loop_fake, static_cast<char *>(task->stack) + pageBytes(),
                                   task->mapped - pageBytes());
#endif
#ifdef TASK_TSAN
    // The first switch always starts from the loop, since taskResume refuses to run inside a task,
    // so the current fiber here is the loop's.
    if (loop_fiber == nullptr) {
        loop_fiber = __tsan_get_current_fiber();
    }
    __tsan_switch_to_fiber(task->fiber, 0);
#endif
    swapcontext(&loop_context, &task->context);
#ifdef TASK_ASAN
    __sanitizer_finish_switch_fiber(loop_fake, nullptr, nullptr);
#endif
}

void switchToLoop(Task_t *task) {
#ifdef TASK_ASAN
    // An ended task's stack is never used again: its fake frames go with it.
    __sanitizer_start_switch_fiber(task->ended ? nullptr : &task->fake_stack, loop_stack_bottom,
                                   loop_stack_size);
#endif
#ifdef TASK_TSAN
    __tsan_switch_to_fiber(loop_fiber, 0);
#endif
    swapcontext(&task->context, &loop_context);
#ifdef TASK_ASAN
    __sanitizer_finish_switch_fiber(task->fake_stack, &loop_stack_bottom, &loop_stack_size);
#endif
}

void taskEntry() {
    // makecontext passes no argument, so the task is found through running, which taskResume sets
    // before switching.
    Task_t *task = running;
#ifdef TASK_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &loop_stack_bottom, &loop_stack_size);
#endif
    task->body(task->arg);
    // Must precede the switch, which reads it to drop the fake stack. With uc_link null, returning
    // from this function would end the thread, so the last act is a switch that is never resumed.
    task->ended = true;
    switchToLoop(task);
}

Turn_t *turnOf(int port) {
    for (Turn_t &t : turns) {
        if (t.holder != nullptr && t.port == port) {
            return &t;
        }
    }
    return nullptr;
}

}  // namespace

Task_t *taskCreate(void (*body)(void *arg), void *arg) {
    const size_t guard = pageBytes();
    const size_t mapped = kStackBytes + guard;
    void *stack = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        REPORT("err: taskCreate could not map a stack\n");
        return nullptr;
    }
    // An overflow faults on the guard page instead of writing over another mapping.
    (void)mprotect(stack, guard, PROT_NONE);
    Task_t *task = new Task_t{};
    task->stack = stack;
    task->mapped = mapped;
    task->body = body;
    task->arg = arg;
    // makecontext needs a context already filled in by getcontext; the stack fields are set
    // between the two calls.
    getcontext(&task->context);
    task->context.uc_stack.ss_sp = static_cast<char *>(stack) + guard;
    task->context.uc_stack.ss_size = kStackBytes;
    task->context.uc_link = nullptr;
    makecontext(&task->context, taskEntry, 0);
#ifdef TASK_TSAN
    task->fiber = __tsan_create_fiber(0);
#endif
    return task;
}

void taskDestroy(Task_t *task) {
    if (task == nullptr) {
        return;
    }
    // Turns still held are freed here, otherwise tasks waiting for those ports would wait on a
    // holder that no longer exists.
    for (Turn_t &t : turns) {
        if (t.holder == task) {
            t = Turn_t{};
        }
    }
#ifdef TASK_TSAN
    __tsan_destroy_fiber(task->fiber);
#endif
    munmap(task->stack, task->mapped);
    delete task;
}

void taskResume(Task_t *task) {
    if (task == nullptr || task->ended || running != nullptr) {
        REPORT_ASSERTION();
        return;
    }
    running = task;
    switchIntoTask(task);
    running = nullptr;
}

bool taskEnded(const Task_t *task) {
    return task == nullptr || task->ended;
}

const TaskWait_t &taskWaitOf(const Task_t *task) {
    return task->wait;
}

bool taskInside() {
    return running != nullptr;
}

void taskSuspend(const TaskWait_t &wait) {
    Task_t *task = running;
    if (task == nullptr) {
        REPORT_ASSERTION();
        return;
    }
    // Stored before the switch, because the loop reads it through taskWaitOf to decide when to
    // resume.
    task->wait = wait;
    switchToLoop(task);
    task->wait = TaskWait_t{};
}

void taskTakeTurn(int port) {
    if (running == nullptr) {
        return;
    }
    // The turn is looked up afresh after every resume: another waiting task may have run first and
    // taken it.
    for (Turn_t *held = turnOf(port); held != nullptr && held->holder != running;
         held = turnOf(port)) {
        taskSuspend(TaskWait_t{0, -1, 0, port});
    }
    if (Turn_t *mine = turnOf(port)) {
        mine->depth++;  // an exchange inside one of the same task's
        return;
    }
    for (Turn_t &t : turns) {
        if (t.holder == nullptr) {
            t = Turn_t{port, running, 1};
            return;
        }
    }
    REPORT_ASSERTION();  // more ports than turns: the exchange goes on unguarded
}

void taskGiveTurn(int port) {
    if (running == nullptr) {
        return;
    }
    Turn_t *mine = turnOf(port);
    // Only the holder's gives count. Two nested takes bring depth to 2; the first give leaves 1
    // and the port stays held, the second reaches 0 and frees the slot.
    if (mine != nullptr && mine->holder == running && --mine->depth == 0) {
        *mine = Turn_t{};
    }
}

bool taskTurnHeldElsewhere(int port) {
    const Turn_t *held = turnOf(port);
    return held != nullptr && held->holder != running;
}
