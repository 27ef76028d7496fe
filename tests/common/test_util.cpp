// The shared helpers: hexadecimal reading for the discovery list, waits through the clock, and
// record files that stop taking writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "clock.h"
#include "fixtures.h"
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

namespace {

// The reports in err with their location prefix ("util.cpp:<line>:") taken out; a report
// without it stays whole, so a comparison shows it.
std::string withoutLocation(const std::string &err) {
    return std::regex_replace(err, std::regex("(^|\n)util\\.cpp:[0-9]+:"), "$1");
}

// A folder of its own with one record file in it, open for appending as the program opens its
// records; removed with its files afterwards.
struct RecordDir {
    RecordDir() {
        char tmpl[] = "/tmp/charger-record-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/telemetry_1700000000.csv";
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    ~RecordDir() {
        close(fd);
        std::filesystem::remove_all(dir);
    }
    std::string text() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string dir, path;
    int fd = -1;
};

// A file size limit on the process while in scope, with SIGXFSZ ignored so that a write past it
// fails with EFBIG instead of ending the process; both are put back on leaving.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &saved_action);
        getrlimit(RLIMIT_FSIZE, &saved_limit);
        rlimit lower = saved_limit;
        lower.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_limit);
        sigaction(SIGXFSZ, &saved_action, nullptr);
    }
    rlimit saved_limit{};
    struct sigaction saved_action {};
};

const std::string kRow = "1700000000.250,supply,ok,,,,,,,,,,,36.0000,2.5000\n";

}  // namespace

// A full disk: the first lost record is reported, the next ones are counted quietly, and the
// first record written again reports how many were lost. A later failure is a new report.
TEST(RecordAppend, FullDeviceIsReportedWhenItBeginsAndWhenWritingWorksAgain) {
    const std::string name = "xfr_1700000000.log";
    const std::string failing = "err: cannot write record file '" + name +
                                "': No space left on device; its records are lost until it can "
                                "be written again\n";
    struct Case {
        int lost;
        std::string recovered;
    } const cases[] = {
        {1, "record file '" + name + "' is written again; 1 record was lost\n"},
        {3, "record file '" + name + "' is written again; 3 records were lost\n"},
    };
    RecordDir dir;
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const int fd = dup(full);  // the record's number, put on the device or the file in turn
    RecordFile_t file{fd, name};
    std::string written;
    CaptureStd cap;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lost);
        ASSERT_EQ(dup2(full, fd), fd);
        for (int i = 0; i < c.lost; ++i) {
            EXPECT_FALSE(recordAppend(&file, "S1700000000: VOLT?\r"));
            EXPECT_TRUE(recordAppend(&file, "")) << "an empty record ends nothing";
        }
        EXPECT_EQ(file.lost, c.lost);
        ASSERT_EQ(dup2(dir.fd, fd), fd);
        for (const char *record : {"S1700000001: OUTP ON\r", "S1700000002: OUTP?\r"}) {
            EXPECT_TRUE(recordAppend(&file, record));
            written += record;
        }
        EXPECT_EQ(file.lost, 0);
    }
    close(fd);
    close(full);
    const std::string err = cap.err();
    EXPECT_TRUE(err.starts_with("util.cpp:")) << err;
    EXPECT_EQ(withoutLocation(err), failing + cases[0].recovered + failing + cases[1].recovered);
    EXPECT_EQ(dir.text(), written);
}

// A file size limit met within a record: the part that fitted is taken back out, so the file
// holds whole rows only, before and after writing works again.
TEST(RecordAppend, FileSizeLimitLeavesNoPartialRecord) {
    RecordDir dir;
    const std::string header(999, 'h');
    ASSERT_EQ(write(dir.fd, (header + "\n").data(), 1000), 1000);
    RecordFile_t file{dir.fd, "telemetry_1700000000.csv"};
    CaptureStd cap;  // its reports stay far below the limit
    {
        // Room for part of a row only.
        FileSizeLimit limit(1000 + kRow.size() / 2);
        EXPECT_FALSE(recordAppend(&file, kRow));
        EXPECT_EQ(dir.text(), header + "\n");
        EXPECT_FALSE(recordAppend(&file, kRow));
        EXPECT_EQ(file.lost, 2);
    }
    EXPECT_TRUE(recordAppend(&file, kRow));
    EXPECT_EQ(dir.text(), header + "\n" + kRow);
    EXPECT_EQ(withoutLocation(cap.err()),
              "err: cannot write record file 'telemetry_1700000000.csv': File too large; its "
              "records are lost until it can be written again\n"
              "record file 'telemetry_1700000000.csv' is written again; 2 records were lost\n");
}
