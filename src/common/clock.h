// The one seam through which the program reads the clock and waits.
// The program runs on the real clock; tests switch to virtual time, in which every wait
// returns at once after advancing the virtual clock, so hours of charging run in a blink.
#pragma once

// Wall-clock time in whole seconds since the epoch.
long clockNow();

// Suspends the caller for ms milliseconds.
void clockSleepMs(int ms);

// Waits until fd is readable, at most timeout_ms milliseconds.
// Returns 1 when readable, 0 when the time ran out, -1 on error (errno set).
int clockWaitReadable(int fd, int timeout_ms);

// Virtual time: the clock starts at start_sec and advances only by the waits above.
// After every advance, on_advance (when not null) is called so that a device hosted in the
// same process can read what was sent to it and answer.
void clockUseVirtual(long start_sec, void (*on_advance)(void *ctx), void *ctx);
void clockUseReal();

// Milliseconds of virtual time elapsed since clockUseVirtual.
long long clockVirtualMs();
