// Cooperative tasks of the program's one loop. A task runs a function on a stack of its own; a
// wait of the clock seam inside it hands the thread back to the loop, which waits on everything
// at once (the operator, both ports, the next deadline) and resumes the task when what it waits
// for has come. Outside a task the same waits block, as a plain program's do.
#pragma once

// What a suspended task waits for: its deadline on the monotonic clock, a descriptor becoming
// readable or writable (fd -1: none), or a port's turn held by another task (turn -1: none).
struct TaskWait_t {
    long long due_ms = 0;
    int fd = -1;
    short events = 0;
    int turn = -1;
};

struct Task_t;

// A task that runs body(arg) when first resumed; null when no stack could be had.
Task_t *taskCreate(void (*body)(void *arg), void *arg);
// Frees a task that has ended, or never began.
void taskDestroy(Task_t *task);
// Runs the task until it waits or ends; from the loop only.
void taskResume(Task_t *task);
bool taskEnded(const Task_t *task);
// What a suspended task waits for.
const TaskWait_t &taskWaitOf(const Task_t *task);
// True on a task's own stack; false on the loop's.
bool taskInside();
// Inside a task: hands the thread back to the loop until it resumes this task.
void taskSuspend(const TaskWait_t &wait);

// One exchange at a time per port: a task that begins one on a port whose turn another task
// holds (suspended in the middle of its own) waits until that one gives it back. Outside tasks
// these do nothing. Turns are kept for a few ports at once, as the station has.
void taskTakeTurn(int port);
void taskGiveTurn(int port);
// Whether another task than the caller holds the port's turn.
bool taskTurnHeldElsewhere(int port);

// Holds a port's turn for its scope.
class TaskTurn_t {
   public:
    explicit TaskTurn_t(int port) : port_(port) { taskTakeTurn(port_); }
    ~TaskTurn_t() { taskGiveTurn(port_); }
    TaskTurn_t(const TaskTurn_t &) = delete;
    TaskTurn_t &operator=(const TaskTurn_t &) = delete;

   private:
    int port_;
};
