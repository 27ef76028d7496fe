// The one seam through which the program reads the clock and waits.
// The program runs on the real clocks; tests switch to virtual time, in which every wait
// returns at once after advancing the virtual clock, so hours of charging run in a blink.
#pragma once

// Wall-clock time in whole seconds since the epoch: for names and records, never for schedules.
long clockNow();
// Wall-clock time in milliseconds since the epoch, for records.
long long clockNowMs();

// Monotonic milliseconds from an arbitrary origin: for schedules and deadlines. A step of the
// wall clock does not move it.
long long clockMonoMs();

// Inside a task (task.h), every wait below but the paced send's hands the thread to the loop
// until its end; elsewhere it blocks.

// Suspends the caller for ms milliseconds.
void clockSleepMs(int ms);
// Suspends the caller until the monotonic clock reads deadline_ms (at once if it has passed).
void clockSleepUntilMs(long long deadline_ms);
// The same in microseconds, for schedules finer than a millisecond (the pacing of characters).
long long clockMonoUs();
void clockSleepUntilUs(long long deadline_us);

// Waits until fd is readable (or writable), at most timeout_ms milliseconds.
// Returns 1 when ready, 0 when the time ran out, -1 on error (errno set).
int clockWaitReadable(int fd, int timeout_ms);
int clockWaitWritable(int fd, int timeout_ms);
// The idle wait of the main loop: as clockWaitReadable, and ends early (0) as soon as a stop is
// requested, even by a signal that arrives just before the wait begins.
int clockWaitInput(int fd, int timeout_ms);
// The one loop's wait: on every descriptor of fds at once (their revents filled in), 1 when any
// is ready; with end_on_stop, as clockWaitInput, it ends at a stop (once the program is ending,
// the loop waits on for what its tasks still finish).
struct pollfd;
int clockWaitAny(pollfd *fds, int count, int timeout_ms, bool end_on_stop);

// Virtual time: the clock starts at start_sec and advances only by the waits above.
// After every advance, on_advance (when not null) is called so that a device hosted in the
// same process can read what was sent to it and answer.
void clockUseVirtual(long start_sec, void (*on_advance)(void *ctx), void *ctx);
void clockUseReal();

// Milliseconds of virtual time elapsed since clockUseVirtual.
long long clockVirtualMs();
// Steps the virtual wall clock by the given seconds without moving the monotonic clock, as an
// operator or a time daemon setting the system clock does.
void clockStepWall(long seconds);

// A stop asked for by a signal: the handler only sets the flag; the loops read it.
void clockRequestStop();
bool clockStopRequested();
void clockClearStop();
// The safe end of a run: the frames that turn the equipment off go out although a stop was asked
// for, each exchange tried once so the end stays bounded. Cleared with the stop.
void clockBeginFinalFrames();
bool clockFinalFrames();
// True when no new exchange may begin: a stop was asked for and the final frames have not begun.
bool clockExchangesRefused();
