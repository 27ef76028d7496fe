// Discovery of the packs on the bus: the broadcast, its wait and single read, and what the list
// does to the roster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "link_test_util.h"
#include "smart_battery.h"

namespace {

// A roster as a previous run of discovery and refreshes may have left it: every slot live,
// with a port and telemetry that discovery must not touch.
std::array<SmartBattery_t, BATT_SLOTS> staleRoster() {
    std::array<SmartBattery_t, BATT_SLOTS> roster{};
    for (int i = 0; i < BATT_SLOTS; ++i) {
        roster[i].batt_alive = 1;
        roster[i].port = 42;
        roster[i].address = 1000 + i;
        roster[i].summary.pack_V = 36.0;
        roster[i].volts.cell_volts[0] = 3.9;
        roster[i].temps.pack_temps[4] = 40.0;
    }
    return roster;
}

std::set<int> liveSlots(const std::array<SmartBattery_t, BATT_SLOTS> &roster) {
    std::set<int> live;
    for (int i = 0; i < BATT_SLOTS; ++i) {
        if (roster[i].batt_alive != 0) {
            live.insert(i);
        }
    }
    return live;
}

// What the list does to the roster: each entry in range marks its slot live, one out of range is
// reported instead, and every entry counts. How the list text is read is in test_reply.cpp.
TEST(BattSync, MarksTheListedSlots) {
    struct Case {
        const char *what;
        std::optional<std::string> reply;
        int result;
        std::set<int> live;
        std::vector<std::string> reports;  // out-of-range entries
    };
    const Case cases[] = {
        {"three packs", "01 0A 1F\r\n", 3, {1, 10, 31}, {}},
        {"silent bus", std::nullopt, 0, {}, {}},
        {"listed twice counts twice", "05 05\r\n", 2, {5}, {}},
        // The whole reply is read as the list, not only the text before its first NUL.
        {"NUL inside an entry does not end the list",
         std::string("01\0"
                     "0A\r\n",
                     7),
         2,
         {1, 10},
         {}},
        {"at most 256 entries", repeated("01 ", 300), 256, {1}, {}},
        // Entries whose value cannot index the roster are skipped, reported, and counted.
        {"value 100", "100\r\n", 1, {}, {"err: battSync: entry 256 out of range\n"}},
        {"value above FF",
         "1FF02 03\r\n",
         3,
         {2, 3},
         {"err: battSync: entry 130818 out of range\n"}},
        {"too many digits saturate",
         "FFFFFFFF 05\r\n",
         4,
         {5, 255},
         {"err: battSync: entry 2147483647 out of range\n",
          "err: battSync: entry 1048575 out of range\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {c.reply};
        auto roster = staleRoster();
        CaptureStd cap;
        EXPECT_EQ(battSync(dev.port(), roster.data()), c.result);
        EXPECT_EQ(dev.frames, std::vector<std::string>{"!?\r\n"});
        EXPECT_EQ(liveSlots(roster), c.live);
        for (int i = 0; i < BATT_SLOTS; ++i) {
            ASSERT_EQ(roster[i].address, c.live.count(i) != 0 ? i : 1000 + i) << "slot " << i;
            ASSERT_EQ(roster[i].port, 42);
            ASSERT_EQ(roster[i].summary.pack_V, 36.0);
            ASSERT_EQ(roster[i].volts.cell_volts[0], 3.9);
            ASSERT_EQ(roster[i].temps.pack_temps[4], 40.0);
        }
        EXPECT_EQ(linkReports(cap.err()), c.reports);
    }
}

TEST(BattSync, WaitsBeforeItsSingleRead) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    dev.replies = {"01 02\r\n"};
    auto roster = staleRoster();
    CaptureStd cap;
    EXPECT_EQ(battSync(dev.port(), roster.data()), 2);
    EXPECT_GE(dev.elapsedMs(), 2048);
}

TEST(BattSync, ReadsTheListOverTcp) {
    ScriptedDevice dev(ScriptedDevice::TCP, '\n');
    dev.replies = {"01 0A 1F\r\n"};
    auto roster = staleRoster();
    CaptureStd cap;
    EXPECT_EQ(battSync(dev.port(), roster.data()), 3);
    EXPECT_EQ(liveSlots(roster), (std::set<int>{1, 10, 31}));
}

TEST(BattSync, SilentTcpPeerDoesNotHang) {
    ScriptedDevice dev(ScriptedDevice::TCP, '\n');
    auto roster = staleRoster();
    CaptureStd cap;
    EXPECT_EQ(battSync(dev.port(), roster.data()), 0);
    EXPECT_TRUE(liveSlots(roster).empty());
}

TEST(BattSync, TracesEachPackFound) {
    for (int level : {0, 1}) {
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        dev.replies = {"01 0A FF\r\n"};
        auto roster = staleRoster();
        DebugLevel debug(level);
        CaptureStd cap;
        EXPECT_EQ(battSync(dev.port(), roster.data()), 3);
        EXPECT_EQ(cap.err(), level == 0 ? ""
                                        : "found battery dec=001 hex=01\n"
                                          "found battery dec=010 hex=0a\n"
                                          "found battery dec=255 hex=ff\n");
    }
}

TEST(BattSync, FailuresLeaveNoLiveBattery) {
    {
        // Sending fails: a descriptor that cannot drain stands in for the line.
        ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
        int null_fd = open("/dev/null", O_RDWR);
        ASSERT_GE(dup2(null_fd, dev.port()), 0);
        close(null_fd);
        auto roster = staleRoster();
        CaptureStd cap;
        const int result = battSync(dev.port(), roster.data());
        EXPECT_LT(result, 0);
        EXPECT_TRUE(liveSlots(roster).empty());
        EXPECT_EQ(linkReports(cap.err()),
                  std::vector<std::string>{"err: battSync: sendStr returned " +
                                           std::to_string(result) + "\n"});
    }
    {
        // Reading fails: the descriptor is a write-only one by the time the list is read.
        ScriptedDevice dev(ScriptedDevice::TCP, '\n');
        dev.answer = [&](const std::string &) -> std::optional<std::string> {
            int write_only = open("/dev/null", O_WRONLY);
            dup2(write_only, dev.port());
            close(write_only);
            return std::nullopt;
        };
        auto roster = staleRoster();
        CaptureStd cap;
        EXPECT_EQ(battSync(dev.port(), roster.data()), -1);
        EXPECT_TRUE(liveSlots(roster).empty());
        EXPECT_EQ(linkReports(cap.err()),
                  std::vector<std::string>{"err: battSync: recvStr returned -1\n"});
    }
}

}  // namespace
