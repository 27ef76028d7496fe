// The shared helpers: hexadecimal reading for the discovery list, and waits through the clock.
#include <gtest/gtest.h>

#include <string>

#include "clock.h"
#include "util.h"

TEST(Ahextoi, ReadsLeadingHexDigitsOnly) {
    struct Case {
        std::string text;
        int value;
    };
    const Case cases[] = {
        {"1f", 31},
        {"1F", 31},
        {"01F", 31},
        {"7fz", 127},
        {"x1", 0},
        {"", 0},
        {"0A ", 10},
        {"FF\r\n", 255},
        {"aBcDeF", 0xABCDEF},
        {"100", 256},
        {"09", 9},
        {"gA", 0},
        // No white space, sign or base prefix is skipped.
        {" 1F", 0},
        {"-1", 0},
        {"+1", 0},
        {"0x1F", 0},
        // Stops at the text's end even when more bytes follow it in memory.
        {std::string("1\0"
                     "2",
                     3),
         1},
        // Beyond the int range the value saturates, however many digits follow.
        {"7FFFFFFF", 0x7FFFFFFF},
        {"80000000", INT32_MAX},
        {"FFFFFFFF", INT32_MAX},
        {"123456789", INT32_MAX},
        {"1FFFFFFFFFFFFFFFFFFFFFFFF", INT32_MAX},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ahextoi(c.text.c_str()), c.value) << '"' << c.text << '"';
    }
}

TEST(Msleep, WaitsThroughTheClockSeam) {
    clockUseVirtual(1000, nullptr, nullptr);
    msleep(10);
    msleep(2000);
    msleep(2048);
    EXPECT_EQ(clockVirtualMs(), 4058);
    EXPECT_EQ(clockNow(), 1004);
    clockUseReal();
}
