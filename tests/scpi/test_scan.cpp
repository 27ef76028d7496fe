// Reading the charger's replies to its queries, from tables of texts: the literal prefix with its
// blanks, then a plain decimal number as a double or, saturating, as an int.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "scpi.h"

namespace {

constexpr double kUntouched = 7.0;

TEST(ScanReply, DecimalAfterThePrefix) {
    struct Case {
        std::string reply;
        const char *prefix;
        int result;
        double value;  // kUntouched unless read
    };
    const Case cases[] = {
        {"35.1234\r\n", "", 1, 35.1234},
        {"  -0.5\r\n", "", 1, -0.5},
        {"+.5", "", 1, 0.5},
        {"1e3\r\n", "", 1, 1000.0},
        {"1e\r\n", "", 1, 1.0},  // an exponent without digits is not part of the number
        {"12.5V", "", 1, 12.5},
        {"ISET 2.50\r\n", "ISET ", 1, 2.5},
        // A blank in the prefix matches any run of blanks, none included.
        {"ISET\t3\r\n", "ISET ", 1, 3.0},
        {"ISET   \t 4", "ISET ", 1, 4.0},
        {"ISET5", "ISET ", 1, 5.0},
        {"2.50\r\n", "ISET ", 0, kUntouched},
        {"iset 2.50\r\n", "ISET ", 0, kUntouched},
        {" ISET 2.50", "ISET ", 0, kUntouched},
        {"ISET x", "ISET ", 0, kUntouched},
        // Ending before the number, within the prefix or after it.
        {"", "", -1, kUntouched},
        {"\r\n", "", -1, kUntouched},
        {"", "ISET ", -1, kUntouched},
        {"ISE", "ISET ", -1, kUntouched},
        {"ISET", "ISET ", -1, kUntouched},
        {"ISET \r\n", "ISET ", -1, kUntouched},
        // No number.
        {"volts\r\n", "", 0, kUntouched},
        {"?\r\n", "", 0, kUntouched},
        {"-", "", 0, kUntouched},
        {".", "", 0, kUntouched},
        {"nan", "", 0, kUntouched},
        {"NAN", "", 0, kUntouched},
        {"inf", "", 0, kUntouched},
        {"-infinity", "", 0, kUntouched},
        {"1e999", "", 0, kUntouched},
        {"-1e999", "", 0, kUntouched},
        // A hexadecimal float is read as plain decimal text: up to the x.
        {"0x1p3", "", 1, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.reply + "\" after \"" + c.prefix + "\"");
        double value = kUntouched;
        EXPECT_EQ(scpiScanReply(c.reply, c.prefix, &value), c.result);
        EXPECT_EQ(value, c.value);
    }
}

TEST(ScanReply, IntegerSaturates) {
    constexpr int kOld = -77;
    struct Case {
        std::string reply;
        int result;
        int value;  // kOld unless read
    };
    const Case cases[] = {
        {"0\r\n", 1, 0},
        {"12\r\n", 1, 12},
        {"  +7", 1, 7},
        {"-0", 1, 0},
        {"12.9", 1, 12},
        {"0x10", 1, 0},
        {"2147483647", 1, INT_MAX},
        {"2147483648", 1, INT_MAX},
        {"-2147483648", 1, INT_MIN},
        {"-2147483649", 1, INT_MIN},
        {"99999999999999999999999999", 1, INT_MAX},
        {"-99999999999999999999999999", 1, INT_MIN},
        {"E12\r\n", 0, kOld},
        {"-", 0, kOld},
        {"+ 1", 0, kOld},
        {"", -1, kOld},
        {" \r\n", -1, kOld},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.reply + "\"");
        int value = kOld;
        EXPECT_EQ(scpiScanReply(c.reply, "", &value), c.result);
        EXPECT_EQ(value, c.value);
    }
}

}  // namespace
