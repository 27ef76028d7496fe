// The command line: option words, their values, the usage text and the device-name limits.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "console.h"
#include "error.h"
#include "fixtures.h"

namespace {

const std::string kDefaultCdev = "tcp:localhost:3002";
const std::string kDefaultBdev = "/dev/ser10";

std::string usageText(const std::string &cdev, const std::string &bdev, int debug) {
    return "usage: charger [-cdev charger_dev_name] [-bdev batt_dev_name] [-debug debug_level]\n"
           "eg.    charger -cdev tcp:localhost:3002 -bdev /dev/ser10 -debug 2\n"
           "default cdev='" +
           cdev + "'\ndefault bdev='" + bdev + "'\ndefault debug level=" + std::to_string(debug) +
           "\n";
}

// -h and --help add the options of a headless run and of publishing.
std::string helpText() {
    return usageText(kDefaultCdev, kDefaultBdev, 0) +
           "options of a headless run, and of publishing the readings:\n"
           "       -batch charge|balance|discharge [-packs 01,02,03] [-max-hours H]\n"
           "       -mqtt host[:port] [-mqtt-prefix prefix] [-mqtt-auth file] [-mqtt-cafile "
           "file]\n"
           "       -history file|off   the pack history (default history.sqlite)\n"
           "       -safe-stop   leave the station safe (after a crash) and end\n";
}

// The program's argument vector: its name, then the words given.
class Argv {
   public:
    explicit Argv(const std::vector<std::string> &args) : words_{"charger"} {
        words_.insert(words_.end(), args.begin(), args.end());
        for (std::string &w : words_) {
            pointers_.push_back(w.data());
        }
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return pointers_.data(); }

   private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;  // after the program name
    int result;
    std::string cdev;
    std::string bdev;
    int debug;
    bool usage;  // the usage text, showing the three values above, is the whole output
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandLineCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string k127(127, 'a');
const std::string k128(128, 'b');

const CommandLineCase kCases[] = {
    {"no arguments keep the defaults", {}, 0, kDefaultCdev, kDefaultBdev, 0, false},
    {"all three options",
     {"-cdev", "tcp:h:1", "-bdev", "/dev/ttyS1", "-debug", "3"},
     0,
     "tcp:h:1",
     "/dev/ttyS1",
     3,
     false},
    {"debug 5", {"-debug", "5"}, 0, kDefaultCdev, kDefaultBdev, 5, false},
    {"debug takes the leading integer",
     {"-debug", "12abc"},
     0,
     kDefaultCdev,
     kDefaultBdev,
     12,
     false},
    {"debug without a number is 0", {"-debug", "abc"}, 0, kDefaultCdev, kDefaultBdev, 0, false},
    {"a negative debug value is then read as an option",
     {"-debug", "-1"},
     -1,
     kDefaultCdev,
     kDefaultBdev,
     -1,
     true},
    {"a plain word is passed over",
     {"foo", "-debug", "2", "bar"},
     0,
     kDefaultCdev,
     kDefaultBdev,
     2,
     false},
    {"a lone dash is an unknown option", {"-"}, -1, kDefaultCdev, kDefaultBdev, 0, true},
    {"a double dash is an unknown option",
     {"--cdev", "x"},
     -1,
     kDefaultCdev,
     kDefaultBdev,
     0,
     true},
    {"option words are case-sensitive", {"-DEBUG", "4"}, -1, kDefaultCdev, kDefaultBdev, 0, true},
    {"an option last without a value is refused",
     {"-cdev"},
     -1,
     kDefaultCdev,
     kDefaultBdev,
     0,
     true},
    {"the usage shows values set earlier on the line",
     {"-bdev", "/dev/ttyUSB0", "-debug", "7", "-cdev"},
     -1,
     kDefaultCdev,
     "/dev/ttyUSB0",
     7,
     true},
    {"a value beginning with a dash is taken, then examined",
     {"-cdev", "-debug", "9"},
     0,
     "-debug",
     kDefaultBdev,
     9,
     false},
    {"a 127-character name fits", {"-bdev", k127}, 0, kDefaultCdev, k127, 0, false},
    {"a 128-character name is refused, never cut",
     {"-cdev", k128},
     -1,
     kDefaultCdev,
     kDefaultBdev,
     0,
     true},
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {
   protected:
    void TearDown() override { DEBUG_LEVEL = 0; }
};

TEST_P(CommandLine, ReadsOptionsOrPrintsUsage) {
    const CommandLineCase &c = GetParam();
    DEBUG_LEVEL = 0;
    char cdev[DEVNAME_LEN] = {};
    char bdev[DEVNAME_LEN] = {};
    std::strcpy(cdev, kDefaultCdev.c_str());
    std::strcpy(bdev, kDefaultBdev.c_str());
    // Garbage beyond the default names shows whether a new name is zero-filled.
    std::memset(cdev + kDefaultCdev.size() + 1, 'Z', DEVNAME_LEN - kDefaultCdev.size() - 1);

    Argv argv(c.args);
    CaptureStd cap;
    int result = parseCommandLine(argv.argc(), argv.argv(), cdev, bdev);
    std::string out = cap.out();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(cdev), c.cdev);
    EXPECT_EQ(std::string(bdev), c.bdev);
    EXPECT_EQ(DEBUG_LEVEL, c.debug);
    EXPECT_EQ(out, c.usage ? usageText(c.cdev, c.bdev, c.debug) : "");
    EXPECT_EQ(cap.err(), "");
    if (c.cdev != kDefaultCdev) {
        for (size_t i = c.cdev.size(); i < DEVNAME_LEN; i++) {
            ASSERT_EQ(cdev[i], '\0') << "byte " << i;
        }
    }
}

// Help, the version and a bad command line are answered before the wait for return: the usage or
// the version on standard output, what was wrong named on standard error; a good line goes on
// (-2) and leaves the trace level as it was, for the reading after the wait.
TEST(EarlyCommandLine, HelpVersionAndBadOptionsAtOnce) {
    const struct {
        std::vector<std::string> args;
        int result;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, helpText(), ""},
        {{"-cdev", "tcp:h:1", "--help"}, 0, helpText(), ""},
        {{"--version"}, 0, std::string("charger ") + CHARGER_VERSION + "\n", ""},
        {{"-bogus"},
         -1,
         usageText(kDefaultCdev, kDefaultBdev, 0),
         "charger: unknown option '-bogus'\n"},
        {{"-debug", "3", "-cdev"},
         -1,
         usageText(kDefaultCdev, kDefaultBdev, 3),
         "charger: option '-cdev' needs a value\n"},
        {{"-bdev", k128},
         -1,
         usageText(kDefaultCdev, kDefaultBdev, 0),
         "charger: the value of '-bdev' is longer than 127 characters\n"},
        {{"-cdev", "tcp:h:1", "-debug", "4"}, -2, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err.empty() ? c.out : c.err);
        DEBUG_LEVEL = 0;
        Argv argv(c.args);
        CaptureStd cap;
        EXPECT_EQ(c.result, earlyCommandLine(argv.argc(), argv.argv()));
        EXPECT_EQ(c.out, cap.out());
        EXPECT_EQ(c.err, cap.err());
        if (c.result == -2) {
            EXPECT_EQ(0, DEBUG_LEVEL);
        }
    }
    DEBUG_LEVEL = 0;
}

// The options of a headless run and of publishing: each read into the run's options, each bad
// value named, and the companions refused without the option they go with.
TEST(CommandLine, HeadlessAndPublishingOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: accepted
        AutoProcedure_t batch = AUTO_PROC_NONE;
        std::vector<int> packs = {};
        double max_hours = 0.0;
        std::string host = "";
        int port = 1883;
        std::string history = "history.sqlite";
    };
    const Case cases[] = {
        {{}, "", AUTO_PROC_NONE, {}, 0.0, "", 1883},
        {{"-batch", "charge", "-packs", "01,0a,FF,01", "-max-hours", "12.5"},
         "",
         AUTO_PROC_CHARGE,
         {0x01, 0x0a, 0xff},
         12.5,
         "",
         1883},
        {{"-batch", "discharge"}, "", AUTO_PROC_DISCHARGE, {}, 0.0, "", 1883},
        {{"-mqtt", "broker.lan"}, "", AUTO_PROC_NONE, {}, 0.0, "broker.lan", 1883},
        {{"-mqtt", "10.0.0.2:8883"}, "", AUTO_PROC_NONE, {}, 0.0, "10.0.0.2", 8883},
        {{"-mqtt", "[::1]:1884"}, "", AUTO_PROC_NONE, {}, 0.0, "::1", 1884},
        {{"-mqtt", "[::1]"}, "", AUTO_PROC_NONE, {}, 0.0, "::1", 1883},
        {{"-batch", "Charge"}, "the value of '-batch' is not charge, balance or discharge"},
        {{"-batch", "charge", "-packs", "1,,2"},
         "the value of '-packs' is not bus addresses in hex separated by commas"},
        {{"-batch", "charge", "-packs", "100"}, "the value of '-packs' is not bus addresses"},
        {{"-batch", "charge", "-max-hours", "0"},
         "the value of '-max-hours' is not a positive number of hours"},
        {{"-batch", "charge", "-max-hours", "2h"}, "the value of '-max-hours' is not a positive"},
        {{"-batch", "charge", "-max-hours", "inf"}, "the value of '-max-hours' is not a positive"},
        {{"-packs", "01"}, "'-packs' and '-max-hours' go with '-batch'"},
        {{"-mqtt", "host:0"}, "the value of '-mqtt' is not host[:port]"},
        {{"-mqtt", "host:65536"}, "the value of '-mqtt' is not host[:port]"},
        {{"-mqtt", ":1883"}, "the value of '-mqtt' is not host[:port]"},
        {{"-mqtt", "::1"}, "the value of '-mqtt' is not host[:port]"},
        {{"-mqtt", "h", "-mqtt-prefix", "a/#"}, "the value of '-mqtt-prefix' is not a topic"},
        {{"-mqtt", "h", "-mqtt-prefix", "a/"}, "the value of '-mqtt-prefix' is not a topic"},
        {{"-mqtt-auth", "/etc/x"}, "'-mqtt-prefix', '-mqtt-auth' and '-mqtt-cafile' go with"},
        {{"-history", "/var/lib/h.db"}, "", AUTO_PROC_NONE, {}, 0.0, "", 1883, "/var/lib/h.db"},
        {{"-history", "off"}, "", AUTO_PROC_NONE, {}, 0.0, "", 1883, ""},
        {{"-history", ""}, "the value of '-history' is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        char cdev[DEVNAME_LEN] = "c";
        char bdev[DEVNAME_LEN] = "b";
        Argv argv(c.args);
        RunOptions_t run;
        std::string problem;
        CaptureStd cap;
        const int result = parseCommandLine(argv.argc(), argv.argv(), cdev, bdev, &problem, &run);
        cap.out();
        cap.err();
        if (!c.err.empty()) {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(0u, problem.rfind(c.err, 0)) << problem;
            continue;
        }
        ASSERT_EQ(0, result) << problem;
        EXPECT_EQ(c.batch, run.batch);
        EXPECT_EQ(c.packs, run.packs);
        EXPECT_EQ(c.max_hours, run.max_hours);
        EXPECT_EQ(c.host, run.publisher.host);
        EXPECT_EQ(c.port, run.publisher.port);
        EXPECT_EQ(c.history, run.history);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CommandLineCase> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; p++) {
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

}  // namespace
