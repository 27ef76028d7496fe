// Operator entries: numbers too long for their variable must not wrap into valid ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "fixtures.h"
#include "station.h"

namespace {

struct HexCase {
    const char *typed;
    bool read;
    unsigned value;
};

TEST(EntryHex, WideNumbersNeverWrapIntoSmallOnes) {
    const HexCase cases[] = {
        {"0a\n", true, 0x0A},
        {"0x0A\n", true, 0x0A},
        {"FF\n", true, 0xFF},
        {"100000005\n", true, UINT_MAX},  // not 05
        {"ffffffff\n", true, 0xFFFFFFFFu},
        {"-1\n", true, 0xFFFFFFFFu},
        {"-5\n", true, 0xFFFFFFFBu},
        {" +5\n", true, 0x05},
        // Long entries saturate whatever their top digits: only a sign makes an entry negative.
        {"FFFFFFFF00000005\n", true, UINT_MAX},  // not 05
        {"-FFFFFFFF00000005\n", true, UINT_MAX},
        {"-100000005\n", true, UINT_MAX},
        {"x\n", false, 0},
        {"-x\n", false, 0},
        {"", false, 0},
    };
    for (const HexCase &c : cases) {
        StdinFeed feed(c.typed);
        unsigned value = 0;
        EXPECT_EQ(entryHex(&value), c.read) << c.typed;
        EXPECT_EQ(value, c.value) << c.typed;
    }
}

TEST(EntryInt, OutOfRangeNumbersSaturate) {
    const struct {
        const char *typed;
        int value;
    } cases[] = {{"4\n", 4}, {"-7\n", -7}, {"4294967299\n", INT_MAX}, {"-4294967299\n", INT_MIN}};
    for (const auto &c : cases) {
        StdinFeed feed(c.typed);
        int value = 0;
        EXPECT_TRUE(entryInt(&value)) << c.typed;
        EXPECT_EQ(value, c.value) << c.typed;
    }
}

// A line typed before a prompt appeared (the rest of "02" after the key '0') is discarded at the
// terminal and in the stream before the prompt is printed, so it never becomes the value.
TEST(Prompt, TypedAheadLineNeverBecomesTheValue) {
    TerminalStdin term(true);  // canonical, as the program sets it: lines arrive whole
    ASSERT_TRUE(term.type("02\n"));
    char key = 0;
    ASSERT_EQ(read(0, &key, 1), 1);  // the key poll takes one byte of the line
    EXPECT_EQ(key, '0');
    ASSERT_TRUE(term.type("7\n"));  // typed on before the prompt shows
    {
        CaptureStd cap;
        prompt("Enter Current Set Point: ");
        EXPECT_EQ(cap.out(), "Enter Current Set Point: ");
    }
    ASSERT_TRUE(term.type("2.5\n"));
    double value = 0;
    EXPECT_TRUE(entryDouble(&value));
    EXPECT_EQ(value, 2.5);
}

}  // namespace
