#include "util.h"

#include <cstdint>

#include "clock.h"

void msleep(int milliseconds) {
    clockSleepMs(milliseconds);
}

int ahextoi(const char *str) {
    uint32_t value = 0;
    for (; *str != '\0'; ++str) {
        char c = *str;
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return static_cast<int>(value);
}
