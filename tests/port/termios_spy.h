// Records the line settings handed to tcsetattr in this test program. A pseudo-terminal always
// reports 8 data bits and no parity to its far side, so those two are checked here instead.
#pragma once

#include <termios.h>

struct TermiosSpy {
    int calls = 0;  // tcsetattr calls so far
    int fd = -1;    // descriptor of the last call
    termios last{};
};

TermiosSpy &termiosSpy();
