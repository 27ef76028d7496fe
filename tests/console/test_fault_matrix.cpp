// Reply faults of a pack, on a TCP bus and on a serial line, in both ways of waiting for a reply,
// as the operator meets them in the battery menu: chargesim's pack hosted in the test, in virtual
// time. For each fault, the text shown for the faulted version query (escaped, never raw control
// bytes), the report it gives, and that the next command reads its own reply; after them all, the
// values shown are the pack's own and the transmit log holds exactly the frames the bus received.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "console.h"
#include "fixtures.h"
#include "sim_station.h"
#include "soak.h"

namespace {

const std::string kVersion = "chargesim pack fw 1.4 sn 10001";

// text as a regular expression that matches it literally.
std::string literal(const std::string &text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

struct ReplyFault {
    const char *name;
    std::string injection;
    std::string report;  // a regex the error stream must contain; empty: none asked for
    std::string shown;   // a regex the text shown for pack 01 must match whole
};

const std::vector<ReplyFault> kReplyFaults = {
    {"silent", "pack 01 silent 1", R"(err: recv(Str|Until) failed with no bytes\n)",
     literal(kVersion)},
    {"late", "pack 01 late 1", R"(err: recv(Str|Until) failed with no bytes\n)",
     literal(kVersion) + ".*"},
    {"short", "pack 01 short 1",
     R"(err: battGetVersion\(\d+, 0x01, \.\.\.\): recvStr returned 3 "#01"\n)", ""},
    {"garbage", "pack 01 garbage 1", "", R"([^\x00-\x1f]*)"},
    {"nul", "pack 01 nul 1", "", R"((\\x00)*)"},
    {"long", "pack 01 long 1", "", literal(kVersion) + R"(\*+)"},
    {"slow", "pack 01 slow 1", "", literal(kVersion)},
    {"xoff", "pack 01 xoff 1", "", R"(\\x13)" + literal(kVersion)},
    {"ctrlc", "pack 01 ctrlc 1", "", R"(\\x03)" + literal(kVersion)},
    {"escape", "pack 01 escape 1", "", literal(R"(chargesim \x1b[2J\x1b[31mpack fw 1.4 sn 10001)")},
    {"wrongaddr", "pack 01 wrongaddr 1",
     R"(err: battGetVersion\(\d+, 0x01, \.\.\.\): reply from another pack or command )",
     literal(kVersion)},
    {"flood", "pack 01 flood", "", literal(kVersion)},
};

struct Screen {
    std::string out, err;
};

Screen press(Station &st, char key) {
    CaptureStd cap;
    EXPECT_TRUE(battMenuKey(&st.station, key)) << key;
    Screen s;
    s.out = cap.out();
    s.err = cap.err();
    return s;
}

// What menu 8 shows for pack 01; false when it shows no line for it.
bool shownVersion(const std::string &out, std::string *shown) {
    static const std::regex line(R"(Battery 01h = #1 reports: ([^\n]*?)\r?\n)");
    std::smatch m;
    if (!std::regex_search(out, m, line)) {
        return false;
    }
    *shown = m[1];
    return true;
}

bool hasRawControl(const std::string &text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// For the summary: bytes outside ASCII as '?'.
std::string ascii(std::string text) {
    for (char &c : text) {
        if (static_cast<unsigned char>(c) >= 0x7f) {
            c = '?';
        }
    }
    return text;
}

const char *transportName(FarEnd::Kind link) {
    return link == FarEnd::TCP ? "tcp" : "serial";
}

// In both ways of waiting for a reply: the fixed wait, and up to the reply's line end.
TEST(FaultMatrix, ReplyFaultsOfAPackInTheBatteryMenu) {
    std::vector<std::string> matrix;  // one line per case, printed at the end
    for (const auto &[link, mode] :
         {std::pair{FarEnd::TCP, BATT_REPLY_FIXED}, std::pair{FarEnd::SERIAL, BATT_REPLY_FIXED},
          std::pair{FarEnd::TCP, BATT_REPLY_LINE}, std::pair{FarEnd::SERIAL, BATT_REPLY_LINE}}) {
        const std::string how =
            std::string(transportName(link)) + (mode == BATT_REPLY_LINE ? " line" : " fixed");
        SCOPED_TRACE(how);
        battSetReplyMode(mode);
        SimOptions opt;
        opt.addresses = {1};
        Station st(opt, false, link);
        st.putOnLine({1});
        const long from_s = clockNow();
        TempDir dir;
        std::optional<TransmitLog> log;
        {
            CaptureStd quiet;  // the log's name is said on the console
            log.emplace(st.station.batt_port, dir.file("battery"));
        }

        // One fault after the other on the same link, as an operator would meet them: whatever
        // a fault leaves on the line would show in the next case.
        for (const ReplyFault &f : kReplyFaults) {
            SCOPED_TRACE(f.name);
            st.inject(f.injection);
            const Screen faulted = press(st, '8');
            std::string shown;
            ASSERT_TRUE(shownVersion(faulted.out, &shown)) << faulted.out;
            // Text from the equipment reaches the screen escaped.
            EXPECT_FALSE(hasRawControl(shown)) << shown;
            EXPECT_EQ(std::string::npos, faulted.out.find('\x1b'));
            EXPECT_TRUE(std::regex_match(shown, std::regex(f.shown))) << shown;
            if (!f.report.empty()) {
                EXPECT_TRUE(std::regex_search(faulted.err, std::regex(f.report))) << faulted.err;
            }
            // The next command reads its own reply: nothing left over from the fault.
            const Screen next = press(st, '8');
            std::string clean;
            ASSERT_TRUE(shownVersion(next.out, &clean)) << next.out;
            EXPECT_EQ(kVersion, clean);
            matrix.push_back(how + " " + f.name + ": " + (f.report.empty() ? "" : "reported; ") +
                             "shown \"" + ascii(shown.substr(0, 48)) + "\"; next reply its own");
        }

        // Values shown after the faults are the pack's own.
        const Screen info = press(st, 'I');
        static const std::regex volts(R"(\n([\d.]+)V [-\d.]+A MaxTemp=)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(info.out, m, volts)) << info.out;
        EXPECT_NEAR(std::stod(m[1]), simPacks(st.sim).at(0).pack_v, 0.011);

        // The transmit log holds every frame the bus received, one record each, in order.
        std::string logged, received;
        long records = 0;
        std::string why;
        ASSERT_TRUE(readTransmitLog(log->take(), '\n', from_s, clockNow(), &logged, &records, &why))
            << why;
        for (const std::string &frame : st.battery_frames) {
            received += frame;
        }
        EXPECT_EQ(received, logged);
        EXPECT_EQ(static_cast<long>(st.battery_frames.size()), records);
    }
    battSetReplyMode(BATT_REPLY_FIXED);
    std::fprintf(stderr, "fault matrix:\n");
    for (const std::string &line : matrix) {
        std::fprintf(stderr, "  %s\n", line.c_str());
    }
}

}  // namespace
