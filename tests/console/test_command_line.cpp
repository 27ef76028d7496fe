// The command line, read once: option words, their values, the help, the usage after a refusal
// and the device-name limits.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "console.h"
#include "error.h"
#include "fixtures.h"

namespace {

// The expected defaults are spelled out here, so a changed default in the program fails these
// cases. The "eg." line in usageText holds the same names as literals of its own and does not
// follow these constants.
const std::string kDefaultCdev = "tcp:localhost:3002";
const std::string kDefaultBdev = "/dev/ser10";

// The arguments are the values in force when the line was refused, which are not always the
// defaults. After `-bdev /dev/ttyUSB0 -debug 7 -cdev`, for example, the lines headed "default"
// show /dev/ttyUSB0 and 7. Tests compare this text exactly, spaces and newlines included.
std::string usageText(const std::string &cdev, const std::string &bdev, int debug) {
    return "usage: charger [-cdev charger_dev_name] [-bdev batt_dev_name] [-debug debug_level]\n"
           "eg.    charger -cdev tcp:localhost:3002 -bdev /dev/ser10 -debug 2\n"
           "default cdev='" +
           cdev + "'\ndefault bdev='" + bdev + "'\ndefault debug level=" + std::to_string(debug) +
           "\n";
}

// -h and --help: the usage with the defaults, then one line per option.
std::string helpText() {
    // Help always expects the built-in values, even when an earlier word changed one: `-cdev
    // tcp:h:1 --help` must still show tcp:localhost:3002. Adjacent literals join without a
    // separator, so a sentence split over two source lines is one output line unless the first
    // part ends in a newline.
    return usageText(kDefaultCdev, kDefaultBdev, 0) +
           "options:\n"
           "  -cdev DEVICE         the power supply's port: a serial device, or tcp:HOST:PORT\n"
           "  -bdev DEVICE         the battery bus's port: a serial device, or tcp:HOST:PORT\n"
           "  -debug LEVEL         traces on standard error up to LEVEL; 0 for none\n"
           "  -batch PROCEDURE     run charge, balance or discharge headless: no terminal, no "
           "keys\n"
           "  -packs 01,02,03      the packs of the headless run, in hex; every pack found if "
           "left out\n"
           "  -max-hours H         end the headless run safely after H hours\n"
           "  -profile NAME        start from the settings of charge profile NAME, not the "
           "built-in\n"
           "  -profiles FILE       the charge profiles' file; /etc/charger/profiles.toml if left "
           "out\n"
           "  -check               print the settings the run would use and end; opens no port\n"
           "  -mqtt HOST[:PORT]    publish the readings to this MQTT broker (port 1883 if left "
           "out)\n"
           "  -mqtt-prefix PREFIX  the topics' prefix; charger/<host name> if left out\n"
           "  -mqtt-auth FILE      the broker's user name and password, as user:password in "
           "FILE\n"
           "  -mqtt-cafile FILE    connect to the broker with TLS, checked against the CAs in "
           "FILE\n"
           "  -history FILE|off    the pack history's file; history.sqlite if left out, off for "
           "none\n"
           "  -bus-reply MODE      how a pack's reply is waited for: line, taken at its line end;\n"
           "                       fixed, read after the fixed 2 s wait (if left out)\n"
           "  -supply MODEL|list   the power supply's model, xfr if left out; list names them\n"
           "  -supply-address N    the supply's address on an addressed line, 0 to 255; 6 if "
           "left out\n"
           "  -safe-stop           leave the station safe after a crash: supply to its safe "
           "point,\n"
           "                       every pack off; opens no terminal, ends with what it could "
           "not do\n"
           "  -h, --help           this text\n"
           "  --version            the program's version\n";
}

// The program's argument vector: its name, then the words given.
class Argv {
   public:
    // The words are all inserted before any pointer is taken. Growing the vector afterwards could
    // move the strings, and the characters of a short string may move with it, which would leave
    // pointers_ dangling.
    explicit Argv(const std::vector<std::string> &args) : words_{"charger"} {
        words_.insert(words_.end(), args.begin(), args.end());
        for (std::string &w : words_) {
            pointers_.push_back(w.data());
        }
        // A null pointer ends the array, as it does for main's argv. It is not counted, because
        // argc() takes its number from words_.
        pointers_.push_back(nullptr);
    }
    // Includes the program name, so an empty list of arguments gives 1.
    int argc() const { return static_cast<int>(words_.size()); }
    // The pointers refer to the characters held in words_, so they are valid only while this
    // object lives. Use it in place: a copy's pointers would still lead into the first object's
    // words.
    char **argv() { return pointers_.data(); }

   private:
    // Owns the characters; it must not change once the constructor has filled pointers_.
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

// Reads the words as the command line; true when they were taken as a run's options, false when
// refused, each as the case expects (err: empty when accepted, else the reason's start).
bool readAsExpected(const std::vector<std::string> &args, const std::string &err,
                    RunOptions_t *run) {
    // This argument vector ends with the function, yet the callers examine run afterwards. What
    // the reader stores in run must therefore not point into these words.
    Argv argv(args);
    CaptureStd cap;
    const CommandLine_t result = commandLineRead(argv.argc(), argv.argv(), run);
    // Standard output is taken and dropped, since these cases judge only the result and standard
    // error. The parameterized test is the one that requires it to be empty.
    cap.out();
    const std::string problem = cap.err();
    if (!err.empty()) {
        EXPECT_EQ(CMDLINE_REFUSED, result);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: it gives 0 or npos. A case may thus give just the beginning of the reason,
        // and the usage that follows is not compared here.
        EXPECT_EQ(0u, problem.rfind("charger: " + err, 0)) << problem;
        // Returned even when an expectation above failed, so the caller skips its field checks for
        // any case that was meant to be refused.
        return false;
    }
    EXPECT_EQ(CMDLINE_RUN, result) << problem;
    // EXPECT_EQ does not leave the function. Returning the real outcome keeps a wrongly refused
    // line from adding a string of misleading field failures to the one already reported.
    return result == CMDLINE_RUN;
}

// The fields cdev, bdev and debug serve two ends: for an accepted line they are what the run's
// options must hold, and for a refused one they are the values the usage must show.
struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;  // after the program name
    CommandLine_t result;
    std::string cdev;
    std::string bdev;
    int debug;
    std::string problem;  // refused: what standard error names before the usage
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandLineCase &c, std::ostream *os) {
    *os << c.name;
}

// One name on each side of the 127-character limit. These and the default names stand above the
// table because it copies them while the globals are initialized, which happens in order of
// definition within a file.
const std::string k127(127, 'a');
const std::string k128(128, 'b');

// Words are read from left to right, so a refusal shows what was set before it. A value that
// begins with a dash is used and then examined again as an option: `-cdev -debug 9` sets the
// device name to "-debug" and also the level to 9, while `-debug -1` sets the level to -1 and is
// then refused for the unknown option '-1'. An oversized level is clamped: 99999999999 becomes
// 2147483647.
const CommandLineCase kCommandLines[] = {
    {"no arguments keep the defaults", {}, CMDLINE_RUN, kDefaultCdev, kDefaultBdev, 0, ""},
    {"all three options",
     {"-cdev", "tcp:h:1", "-bdev", "/dev/ttyS1", "-debug", "3"},
     CMDLINE_RUN,
     "tcp:h:1",
     "/dev/ttyS1",
     3,
     ""},
    {"a debug value with more than its number is refused, named",
     {"-debug", "12abc"},
     CMDLINE_REFUSED,
     kDefaultCdev,
     kDefaultBdev,
     0,
     "the value of '-debug' is not a whole number: '12abc'"},
    {"a debug value without a number is refused, never taken as 0",
     {"-cdev", "tcp:h:1", "-debug", "x"},
     CMDLINE_REFUSED,
     "tcp:h:1",
     kDefaultBdev,
     0,
     "the value of '-debug' is not a whole number: 'x'"},
    {"an empty debug value is refused",
     {"-debug", ""},
     CMDLINE_REFUSED,
     kDefaultCdev,
     kDefaultBdev,
     0,
     "the value of '-debug' is not a whole number: ''"},
    {"a debug level beyond an int saturates",
     {"-debug", "99999999999"},
     CMDLINE_RUN,
     kDefaultCdev,
     kDefaultBdev,
     2147483647,
     ""},
    {"a negative debug value is then read as an option",
     {"-debug", "-1"},
     CMDLINE_REFUSED,
     kDefaultCdev,
     kDefaultBdev,
     -1,
     "unknown option '-1'"},
    {"a plain word is passed over",
     {"foo", "-debug", "2", "bar"},
     CMDLINE_RUN,
     kDefaultCdev,
     kDefaultBdev,
     2,
     ""},
    {"a lone dash is an unknown option",
     {"-"},
     CMDLINE_REFUSED,
     kDefaultCdev,
     kDefaultBdev,
     0,
     "unknown option '-'"},
    {"a double dash is an unknown option",
     {"--cdev", "x"},
     CMDLINE_REFUSED,
     kDefaultCdev,
     kDefaultBdev,
     0,
     "unknown option '--cdev'"},
    {"option words are case-sensitive",
     {"-DEBUG", "4"},
     CMDLINE_REFUSED,
     kDefaultCdev,
     kDefaultBdev,
     0,
     "unknown option '-DEBUG'"},
    {"an option last without a value is refused",
     {"-cdev"},
     CMDLINE_REFUSED,
     kDefaultCdev,
     kDefaultBdev,
     0,
     "option '-cdev' needs a value"},
    {"the usage shows values set earlier on the line",
     {"-bdev", "/dev/ttyUSB0", "-debug", "7", "-cdev"},
     CMDLINE_REFUSED,
     kDefaultCdev,
     "/dev/ttyUSB0",
     7,
     "option '-cdev' needs a value"},
    {"a value beginning with a dash is taken, then examined",
     {"-cdev", "-debug", "9"},
     CMDLINE_RUN,
     "-debug",
     kDefaultBdev,
     9,
     ""},
    {"a 127-character name fits", {"-bdev", k127}, CMDLINE_RUN, kDefaultCdev, k127, 0, ""},
    {"a 128-character name is refused, never cut",
     {"-cdev", k128},
     CMDLINE_REFUSED,
     kDefaultCdev,
     kDefaultBdev,
     0,
     "the value of '-cdev' is longer than 127 characters"},
};

// Carries only the parameter; each row of the table becomes a test of its own under the prefix
// Cases. The plain TEST(CommandLine, ...) tests further down share the name but do not use this
// fixture.
class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Reading the line sets no global: the trace level is the run's until the start-up applies it.
TEST_P(CommandLine, ReadsOptionsOrRefusesWithTheUsage) {
    const CommandLineCase &c = GetParam();
    // Cleared first because another test may have left a level behind; otherwise the check after
    // the read could not tell an old value from one set by the reader.
    DEBUG_LEVEL = 0;
    Argv argv(c.args);
    RunOptions_t run;
    // A stale value shows that the reader starts from the defaults by itself: the case without
    // arguments must end with the default device, not this text.
    run.cdev = "left over from an earlier read";
    CaptureStd cap;
    const CommandLine_t result = commandLineRead(argv.argc(), argv.argv(), &run);

    EXPECT_EQ(result, c.result);
    // Holds for accepted and refused lines alike: only help, the version and the supply list are
    // expected on standard output.
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(DEBUG_LEVEL, 0);
    // The run's options are compared only after acceptance. After a refusal their state is not
    // checked directly, only through the values the usage prints.
    if (c.result == CMDLINE_RUN) {
        EXPECT_EQ(run.cdev, c.cdev);
        EXPECT_EQ(run.bdev, c.bdev);
        EXPECT_EQ(run.debug, c.debug);
        EXPECT_EQ(cap.err(), "");
    } else {
        // The reason, then the usage showing the values in force when it was refused.
        EXPECT_EQ(cap.err(), "charger: " + c.problem + "\n" + usageText(c.cdev, c.bdev, c.debug));
    }
}

// Help and the version are answered whatever else the line holds, on standard output.
TEST(CommandLineAnswers, HelpAndVersion) {
    // The row `-bogus -h` matters most: the unknown option comes first and would be refused by
    // itself, yet the help must win with nothing on standard error. Stopping at the first bad word
    // would break it.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-h"}, helpText()},
        {{"-cdev", "tcp:h:1", "--help"}, helpText()},
        {{"-bogus", "-h"}, helpText()},
        {{"--version"}, std::string("charger ") + CHARGER_VERSION + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Argv argv(c.args);
        RunOptions_t run;
        CaptureStd cap;
        EXPECT_EQ(CMDLINE_ANSWERED, commandLineRead(argv.argc(), argv.argv(), &run));
        EXPECT_EQ(c.out, cap.out());
        EXPECT_EQ("", cap.err());
    }
}

// The options of a headless run and of publishing: each read into the run's options, each bad
// value named, and the companions refused without the option they go with.
TEST(CommandLine, HeadlessAndPublishingOptions) {
    // The defaults from batch onwards let a refused row give just its words and its reason, since
    // those fields are compared only for accepted rows.
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: accepted
        AutoProcedure_t batch = AUTO_PROC_NONE;
        std::vector<int> packs = {};
        double max_hours = 0.0;
        std::string host = "";
        // Also the port expected when `-mqtt` names a host without one.
        int port = 1883;
        // An empty name is what `-history off` must leave, whereas an empty value typed by the
        // user is refused.
        std::string history = "history.sqlite";
    };
    // Pack addresses are hex, with one or two digits, and keep the order given: "02,1" yields 2
    // then 1. Duplicates are judged by value, so "a,0A" names pack 10 twice, and "100" is 256 and
    // refused. The hour limit includes 1000000000 itself but not half an hour more. An IPv6 host
    // needs brackets, which are stripped: "[::1]:1884" gives host ::1 and port 1884, while a bare
    // "::1" is refused.
    const Case cases[] = {
        {{}, "", AUTO_PROC_NONE, {}, 0.0, "", 1883},
        {{"-batch", "charge", "-packs", "01,0a,FF", "-max-hours", "12.5"},
         "",
         AUTO_PROC_CHARGE,
         {0x01, 0x0a, 0xff},
         12.5,
         "",
         1883},
        {{"-batch", "charge", "-packs", "02,1"}, "", AUTO_PROC_CHARGE, {0x02, 0x01}, 0.0, "", 1883},
        // A pack named twice, however written, and the address no pack can have are refused
        // with the address that was wrong, before the start-up sends anything.
        {{"-batch", "charge", "-packs", "01,0a,FF,01"},
         "the value of '-packs' names pack 01 twice"},
        {{"-batch", "charge", "-packs", "a,0A"}, "the value of '-packs' names pack 0A twice"},
        {{"-batch", "charge", "-packs", "00"},
         "the value of '-packs' names 00, an address no pack can have"},
        {{"-batch", "charge", "-packs", "03,0"},
         "the value of '-packs' names 00, an address no pack can have"},
        {{"-batch", "discharge"}, "", AUTO_PROC_DISCHARGE, {}, 0.0, "", 1883},
        {{"-mqtt", "broker.lan"}, "", AUTO_PROC_NONE, {}, 0.0, "broker.lan", 1883},
        {{"-mqtt", "10.0.0.2:8883"}, "", AUTO_PROC_NONE, {}, 0.0, "10.0.0.2", 8883},
        {{"-mqtt", "[::1]:1884"}, "", AUTO_PROC_NONE, {}, 0.0, "::1", 1884},
        {{"-mqtt", "[::1]"}, "", AUTO_PROC_NONE, {}, 0.0, "::1", 1883},
        {{"-batch", "Charge"}, "the value of '-batch' is not charge, balance or discharge"},
        {{"-batch", "charge", "-packs", "1,,2"},
         "the value of '-packs' is not bus addresses in hex separated by commas"},
        {{"-batch", "charge", "-packs", "100"}, "the value of '-packs' is not bus addresses"},
        {{"-batch", "charge", "-max-hours", "1000000000"}, "", AUTO_PROC_CHARGE, {}, 1e9, "", 1883},
        {{"-batch", "charge", "-max-hours", "0"},
         "the value of '-max-hours' is not a positive number of hours up to 1000000000"},
        {{"-batch", "charge", "-max-hours", "1000000000.5"},
         "the value of '-max-hours' is not a positive"},
        {{"-batch", "charge", "-max-hours", "3000000000000"},
         "the value of '-max-hours' is not a positive"},
        {{"-batch", "charge", "-max-hours", std::string(400, '9')},
         "the value of '-max-hours' is not a positive"},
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
        {{"-safe-stop", "-batch", "charge"}, "'-safe-stop' goes alone"},
        // The unit's safe stop gets the headless run's options: it passes over the run's own.
        {{"-safe-stop", "-profile", "low", "-packs", "01,02", "-max-hours", "10", "-mqtt", "h"},
         "",
         AUTO_PROC_NONE,
         {1, 2},
         10.0,
         "h",
         1883},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunOptions_t run;
        // Skips the comparisons for a refused line, whose expected fields are just the struct's
        // defaults.
        if (!readAsExpected(c.args, c.err, &run)) {
            continue;
        }
        EXPECT_EQ(c.batch, run.batch);
        EXPECT_EQ(c.packs, run.packs);
        // Exact comparison of doubles works here because 0, 10, 12.5 and 1e9 all have exact binary
        // forms. A row with a value such as 0.1 would rely on both sides rounding alike.
        EXPECT_EQ(c.max_hours, run.max_hours);
        EXPECT_EQ(c.host, run.publisher.host);
        EXPECT_EQ(c.port, run.publisher.port);
        EXPECT_EQ(c.history, run.history);
    }
}

// How a pack's reply is waited for: the fixed wait unless line is asked for; any other word is
// refused rather than taken as one of them.
TEST(CommandLine, BusReply) {
    // Giving the option twice is allowed and the last one wins: line followed by fixed ends as
    // fixed. The words are case-sensitive, so "Line" is refused.
    const struct {
        std::vector<std::string> args;
        std::string err;  // empty: accepted
        BattReplyMode_t mode = BATT_REPLY_FIXED;
    } cases[] = {
        {{}, ""},
        {{"-bus-reply", "line"}, "", BATT_REPLY_LINE},
        {{"-bus-reply", "line", "-bus-reply", "fixed"}, "", BATT_REPLY_FIXED},
        {{"-bus-reply", "Line"}, "the value of '-bus-reply' is not line or fixed"},
        {{"-bus-reply", ""}, "the value of '-bus-reply' is not line or fixed"},
        {{"-bus-reply"}, "option '-bus-reply' needs a value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunOptions_t run;
        if (readAsExpected(c.args, c.err, &run)) {
            EXPECT_EQ(c.mode, run.bus_reply);
        }
    }
}

// The charge profile's options: -check is the one option without a value.
TEST(CommandLine, ProfileOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: accepted
        std::string profile = "";
        // Taken from the program's own constant, so this test follows a change of path; helpText
        // spells the path out and would have to be changed by hand.
        std::string file = PROFILE_DEFAULT_FILE;
        bool check = false;
        int debug = 0;
    };
    // The row `-check -debug 3` shows that -check does not swallow the next word: the level still
    // becomes 3. Names of 63 and 64 letters stand on either side of the length limit.
    const Case cases[] = {
        {{}, ""},
        {{"-profile", "liion-8s"}, "", "liion-8s"},
        {{"-profile", "storage", "-profiles", "/srv/p.toml", "-check"},
         "",
         "storage",
         "/srv/p.toml",
         true},
        {{"-check", "-debug", "3"}, "", "", PROFILE_DEFAULT_FILE, true, 3},
        {{"-profile", std::string(63, 'a')}, "", std::string(63, 'a')},
        {{"-profile", std::string(64, 'a')},
         "the value of '-profile' is not a profile name: 1 to 63 "
         "letters, digits, '-', '_' or '.'"},
        {{"-profile", "a,b"}, "the value of '-profile' is not a profile name"},
        {{"-profile", ""}, "the value of '-profile' is not a profile name"},
        {{"-profiles", "/srv/p.toml"}, "'-profiles' goes with '-profile'"},
        {{"-profile", "p", "-profiles", ""}, "the value of '-profiles' is not a file name"},
        {{"-profile"}, "option '-profile' needs a value"},
        {{"-safe-stop", "-check"}, "'-safe-stop' goes alone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunOptions_t run;
        if (!readAsExpected(c.args, c.err, &run)) {
            continue;
        }
        EXPECT_EQ(c.profile, run.profile);
        EXPECT_EQ(c.file, run.profiles_file);
        EXPECT_EQ(c.check, run.check);
        EXPECT_EQ(c.debug, run.debug);
    }
}

// The supply's model, refused before anything is opened when the driver has no such row, and the
// address of an addressed line.
TEST(CommandLine, SupplyOptions) {
    // A row that leaves out supply and address expects the defaults, xfr and 6.
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: accepted
        std::string supply = "xfr";
        int address = 6;
    };
    // Both ends of the address range, 0 and 255, are accepted, and 256 is refused. "6a" must not
    // be cut to 6. The first refused model gives its reason up to the newline, so the list of
    // models is checked in full there; the later rows match only the beginning.
    const Case cases[] = {
        {{}, ""},
        {{"-supply", "scpi"}, "", "scpi"},
        {{"-supply", "ack", "-supply-address", "12"}, "", "ack", 12},
        {{"-supply", "ack", "-supply-address", "0"}, "", "ack", 0},
        {{"-supply", "ack", "-supply-address", "255"}, "", "ack", 255},
        {{"-supply", "sorensen"},
         "the value of '-supply' is not a supply model (xfr, scpi, ack)\n"},
        {{"-supply", "XFR"}, "the value of '-supply' is not a supply model"},
        {{"-supply", ""}, "the value of '-supply' is not a supply model"},
        {{"-supply", "ack", "-supply-address", "256"},
         "the value of '-supply-address' is not an address from 0 to 255"},
        {{"-supply", "ack", "-supply-address", "6a"}, "the value of '-supply-address' is not"},
        {{"-supply", "ack", "-supply-address", "-1"}, "the value of '-supply-address' is not"},
        {{"-supply-address", "6"}, "'-supply-address' goes with '-supply'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunOptions_t run;
        if (!readAsExpected(c.args, c.err, &run)) {
            continue;
        }
        EXPECT_EQ(c.supply, run.supply);
        EXPECT_EQ(c.address, run.supply_address);
    }
}

// -supply list names every model, one line each with what it is, the default first.
TEST(CommandLineAnswers, SupplyList) {
    Argv argv({"-supply", "list"});
    RunOptions_t run;
    CaptureStd cap;
    EXPECT_EQ(CMDLINE_ANSWERED, commandLineRead(argv.argc(), argv.argv(), &run));
    const std::string out = cap.out();
    EXPECT_EQ("", cap.err());
    std::vector<std::string> names;
    // Takes one line per newline found, then moves just past it; the loop ends when no newline is
    // left. Text after the last newline would not be counted, so each model's line must be
    // terminated.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        // The name runs up to the first space. On a line without a space, find gives npos and the
        // whole line is taken as the name.
        names.push_back(line.substr(0, line.find(' ')));
        // The longest name has four characters, so a line over 20 must hold more than the bare
        // name.
        EXPECT_GT(line.size(), 20u) << "what the model is: " << line;
    }
    // Compares order and count as well as names, so adding a model to the driver means adding it
    // here too.
    EXPECT_EQ(names, (std::vector<std::string>{"xfr", "scpi", "ack"}));
}

// The function below builds the last part of each test's name from the case's own name, in place
// of a running number.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(kCommandLines),
                         [](const ::testing::TestParamInfo<CommandLineCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be unique. Two cases whose names differ
                             // only in punctuation would therefore collide.
                             std::string n;
                             for (const char *p = info.param.name; *p; p++) {
                                 // "a 127-character name fits" becomes a_127_character_name_fits.
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

}  // namespace
