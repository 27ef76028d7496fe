// Stands in for three terminal calls in this test program. A pseudo-terminal always reports
// 8 data bits and no parity to its far side, so the settings handed to tcsetattr are recorded
// here; and a pseudo-terminal never fails a drain or a discard, so those failures are made here.
#pragma once

#include <termios.h>

struct TermiosSpy {
    int calls = 0;  // tcsetattr calls so far
    int fd = -1;    // descriptor of the last call
    termios last{};
    int drain_errno = 0;  // when not 0, tcdrain fails with this error
    int flush_errno = 0;  // when not 0, tcflush fails with this error
};

TermiosSpy &termiosSpy();
