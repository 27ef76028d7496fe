// The charger driver against a scripted charger on a real descriptor, in virtual time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "far_end.h"
#include "fixtures.h"
#include "scpi.h"
#include "serial.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Frames = std::vector<std::string>;

// What a refused voltage reports: the location prefix, then the operation's message.
std::string refusedPattern(const std::string &message) {
    return "^scpi\\.cpp:[0-9]+:" + message + "\n$";
}
const std::string kAssertion =
    "^scpi\\.cpp:([0-9]+):Assertion failed on line \\1 in file scpi\\.cpp\n$";

std::string slurp(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the tests in a scratch directory, where the transmit logs are made.
class ScratchDir : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/scpi-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        DEBUG_LEVEL = 0;
    }
    void TearDown() override {
        DEBUG_LEVEL = 0;
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_, old_;
};

struct CommandCase {
    const char *label;
    std::function<int(int port)> call;
    int result;
    const char *sent;   // the frame the charger receives; null when nothing may be sent
    std::string error;  // regular expression for standard error; empty when nothing
};

using CommandTest = ScratchDir;

// Every command's text, and every set point's accepted range: a refused value reaches neither
// the charger nor the transmit log.
TEST_F(CommandTest, TextsAndAcceptedRanges) {
    const std::vector<CommandCase> cases = {
        {"init", scpiInit, 0, "SYST:SET REM;\r", ""},
        {"reset", scpiReset, 0, "*RST;\r", ""},
        {"enable", scpiEnableOutput, 0, "OUTP:STAT ON;\r", ""},
        {"disable", scpiDisableOutput, 0, "OUTP:STAT OFF;\r", ""},
        {"trigger", scpiTrigger, 1, nullptr, ""},

        {"ovp 45", [](int p) { return scpiOverVoltSet(p, 45.0); }, 0, ":VOLT:PROT:LEV 45.00;\r",
         ""},
        {"ovp 0", [](int p) { return scpiOverVoltSet(p, 0.0); }, 0, ":VOLT:PROT:LEV 0.00;\r", ""},
        {"ovp 45.01", [](int p) { return scpiOverVoltSet(p, 45.01); }, -1, nullptr,
         refusedPattern("err: xfrOverVoltSet\\(45\\.010000\\) > 45\\.000000")},
        {"ovp -1", [](int p) { return scpiOverVoltSet(p, -1.0); }, -1, nullptr,
         refusedPattern("err: xfrOverVoltSet\\(-1\\.000000\\) > 45\\.000000")},
        {"ovp nan", [](int p) { return scpiOverVoltSet(p, kNaN); }, -1, nullptr,
         refusedPattern("err: xfrOverVoltSet\\(nan\\) > 45\\.000000")},

        {"vmax 45", [](int p) { return scpiVMax(p, 45.0); }, 0, ":VOLT 45.00;\r", ""},
        {"vmax 36", [](int p) { return scpiVMax(p, 36.0); }, 0, ":VOLT 36.00;\r", ""},
        {"vmax 12.345", [](int p) { return scpiVMax(p, 12.346); }, 0, ":VOLT 12.35;\r", ""},
        {"vmax -0.01", [](int p) { return scpiVMax(p, -0.01); }, -1, nullptr,
         refusedPattern("err: xfrVMax\\(-0\\.010000\\) > 45\\.000000")},
        {"vmax nan", [](int p) { return scpiVMax(p, kNaN); }, -1, nullptr,
         refusedPattern("err: xfrVMax\\(nan\\) > 45\\.000000")},
        {"vmax inf", [](int p) { return scpiVMax(p, kInf); }, -1, nullptr,
         refusedPattern("err: xfrVMax\\(inf\\) > 45\\.000000")},

        {"volts 44.99", [](int p) { return scpiSetVolts(p, 44.99); }, 0, ":VOLT 44.99V\r", ""},
        {"volts 0", [](int p) { return scpiSetVolts(p, 0.0); }, 0, ":VOLT 0.00V\r", ""},
        {"volts 45", [](int p) { return scpiSetVolts(p, 45.0); }, -1, nullptr,
         refusedPattern("err: xfrSetVolts\\(45\\.000000\\) >= 45\\.000000")},
        // Tested as sent: rounding to two decimals must not carry a value onto its limit.
        {"volts 44.996", [](int p) { return scpiSetVolts(p, 44.996); }, -1, nullptr,
         refusedPattern("err: xfrSetVolts\\(44\\.996000\\) >= 45\\.000000")},
        {"volts 44.994", [](int p) { return scpiSetVolts(p, 44.994); }, 0, ":VOLT 44.99V\r", ""},
        {"volts -0.001", [](int p) { return scpiSetVolts(p, -0.001); }, -1, nullptr,
         refusedPattern("err: xfrSetVolts\\(-0\\.001000\\) >= 45\\.000000")},
        {"ovp 44.996", [](int p) { return scpiOverVoltSet(p, 44.996); }, 0,
         ":VOLT:PROT:LEV 45.00;\r", ""},
        {"ovp 45.006", [](int p) { return scpiOverVoltSet(p, 45.006); }, -1, nullptr,
         refusedPattern("err: xfrOverVoltSet\\(45\\.006000\\) > 45\\.000000")},
        {"iset 60.006", [](int p) { return scpiSetCurrent(p, 60.006); }, -2, nullptr, kAssertion},
        {"volts -1", [](int p) { return scpiSetVolts(p, -1.0); }, -1, nullptr,
         refusedPattern("err: xfrSetVolts\\(-1\\.000000\\) >= 45\\.000000")},
        {"volts nan", [](int p) { return scpiSetVolts(p, kNaN); }, -1, nullptr,
         refusedPattern("err: xfrSetVolts\\(nan\\) >= 45\\.000000")},

        {"imax 0", [](int p) { return scpiIMax(p, 0.0); }, 0, ":CURR 0.00;\r", ""},
        {"imax 60", [](int p) { return scpiIMax(p, 60.0); }, 0, ":CURR 60.00;\r", ""},
        {"imax 60.01", [](int p) { return scpiIMax(p, 60.01); }, -2, nullptr, kAssertion},
        {"imax -0.5", [](int p) { return scpiIMax(p, -0.5); }, -2, nullptr, kAssertion},
        {"imax nan", [](int p) { return scpiIMax(p, kNaN); }, -2, nullptr, kAssertion},
        {"iset 0", [](int p) { return scpiSetCurrent(p, 0.0); }, 0, ":CURR 0.00;\r", ""},
        {"iset 60", [](int p) { return scpiSetCurrent(p, 60.0); }, 0, ":CURR 60.00;\r", ""},
        {"iset 60.01", [](int p) { return scpiSetCurrent(p, 60.01); }, -2, nullptr, kAssertion},
        {"iset -inf", [](int p) { return scpiSetCurrent(p, -kInf); }, -2, nullptr, kAssertion},
        {"iset nan", [](int p) { return scpiSetCurrent(p, kNaN); }, -2, nullptr, kAssertion},
    };

    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    {
        CaptureStd quiet;  // the log's opening line
        ASSERT_GT(openLogFile(dev.port(), "xfr"), 0);
    }
    std::filesystem::path log;
    for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
        log = entry.path();
    }
    ASSERT_FALSE(log.empty());

    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        size_t frames_before = dev.frames.size();
        std::string log_before = slurp(log);
        CaptureStd cap;
        int result = c.call(dev.port());
        std::string out = cap.out();
        std::string err = cap.err();

        EXPECT_EQ(result, c.result);
        Frames sent(dev.frames.begin() + static_cast<long>(frames_before), dev.frames.end());
        std::string logged = slurp(log).substr(log_before.size());
        if (c.sent != nullptr) {
            EXPECT_EQ(sent, Frames{c.sent});
            size_t colon = logged.find(": ");
            ASSERT_NE(colon, std::string::npos) << logged;
            EXPECT_TRUE(std::regex_match(logged.substr(0, colon), std::regex("S[0-9]+"))) << logged;
            EXPECT_EQ(logged.substr(colon + 2), c.sent);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(logged, "");
        }
        if (c.error.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_TRUE(std::regex_match(err, std::regex(c.error))) << err;
        }
        EXPECT_EQ(out, "");
    }

    {
        CaptureStd quiet;
        closeLogFile(dev.port());
    }
}

// One query as the tests see it: the value it holds afterwards as a double.
struct QueryUnderTest {
    const char *name;
    const char *sent;
    std::function<int(int port, double *value)> call;
};

const QueryUnderTest kVOut{"VOut", "MEAS:VOLT?;\r",
                           [](int p, double *v) { return scpiGetVOut(p, v); }};
const QueryUnderTest kVSet{"VSet", ":VOLT?;\r", [](int p, double *v) { return scpiGetVSet(p, v); }};
const QueryUnderTest kIOut{"IOut", "MEAS:CURR?;\r",
                           [](int p, double *v) { return scpiGetIOut(p, v); }};
const QueryUnderTest kISet{"ISet", ":CURR?\r", [](int p, double *v) { return scpiGetISet(p, v); }};
const QueryUnderTest kErr{"Err", "STAT:OPER:COND?;\r", [](int p, double *v) {
                              int e = static_cast<int>(*v);
                              int r = scpiGetErr(p, &e);
                              *v = e;
                              return r;
                          }};
const QueryUnderTest kOut{"Out", "OUTP:STAT?;\r", [](int p, double *v) {
                              int s = static_cast<int>(*v);
                              int r = scpiGetOut(p, &s);
                              *v = s;
                              return r;
                          }};

constexpr double kNotStored = 7.0;

struct ReplyCase {
    const QueryUnderTest *query;
    std::string reply;
    int result;
    double value;  // kNotStored when the query must leave it as it was
};

using QueryTest = ScratchDir;

// Each query's text, and how each reading of its reply turns into a result and a value.
TEST_F(QueryTest, RepliesAndPatterns) {
    const std::vector<ReplyCase> cases = {
        {&kVOut, "35.1234\r\n", 1, 35.1234},
        {&kVOut, "  -0.5\r\n", 1, -0.5},
        {&kVOut, "volts\r\n", 0, kNotStored},
        {&kVSet, "36.00\r\n", 1, 36.0},
        {&kVSet, "?\r\n", 0, kNotStored},
        {&kIOut, "12.5\r\n", 1, 12.5},
        {&kISet, "ISET 2.50\r\n", 1, 2.5},
        {&kISet, "ISET\t3\r\n", 1, 3.0},
        {&kISet, "2.50\r\n", 0, kNotStored},
        {&kISet, "iset 2.50\r\n", 0, kNotStored},
        {&kISet, "ISET\r\n", -1, kNotStored},  // ends before the number
        {&kErr, "0\r\n", 1, 0.0},
        {&kErr, "12\r\n", 1, 12.0},
        {&kErr, "E12\r\n", 0, kNotStored},
        {&kOut, "ON\r\n", 1, 1.0},
        {&kOut, "ON\r", 1, 1.0},
        {&kOut, "OFF\r\n", 0, 0.0},
        {&kOut, "on\r\n", 0, 0.0},
        {&kOut, "O\r\n", 0, 0.0},
        // A reply longer than the buffer is cut to its first 19 bytes, never overrun.
        {&kVOut,
         "1234567890123456789"
         "5\r\n",
         1, 1234567890123456789.0},
    };
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.query->name) + " <- " + c.reply);
        dev.frames.clear();
        dev.replies = {c.reply};
        double value = kNotStored;
        CaptureStd cap;
        int result = c.query->call(dev.port(), &value);
        std::string err = cap.err();
        EXPECT_EQ(result, c.result);
        EXPECT_DOUBLE_EQ(value, c.value);
        EXPECT_EQ(dev.frames, Frames{c.query->sent});  // one attempt: a reply came
        EXPECT_EQ(err, "");
    }
}

// A supply that answers one query 1.4 s late: a reply carries no echo of its query, so the late
// one must be awaited and dropped, never read as a later query's reply.
TEST_F(QueryTest, LateReplyNeverPassesForALaterQuery) {
    FarEnd dev(FarEnd::SERIAL);
    int port = -1;
    dev.open(&port);
    struct Supply {
        FarEnd *dev;
        int queries = 0;
        std::vector<std::pair<long long, std::string>> due;  // (virtual ms, reply)
    } supply{&dev, 0, {}};
    clockUseVirtual(
        1700000000L,
        [](void *ctx) {
            auto *s = static_cast<Supply *>(ctx);
            for (const std::string &frame : s->dev->frames('\r')) {
                const std::string reply = frame == "MEAS:VOLT?;\r"   ? "36.10\r\n"
                                          : frame == ":VOLT?;\r"     ? "35.00\r\n"
                                          : frame == "MEAS:CURR?;\r" ? "1.50\r\n"
                                                                     : "0\r\n";
                const long long delay = ++s->queries == 1 ? 1400 : 50;
                s->due.emplace_back(clockVirtualMs() + delay, reply);
            }
            for (auto it = s->due.begin(); it != s->due.end();) {
                if (it->first <= clockVirtualMs()) {
                    s->dev->send(it->second);
                    it = s->due.erase(it);
                } else {
                    ++it;
                }
            }
        },
        &supply);
    double vout = 0, vset = 0, iout = 0;
    {
        CaptureStd quiet;
        EXPECT_EQ(scpiGetVOut(port, &vout), 1);
        EXPECT_EQ(scpiGetVSet(port, &vset), 1);
        EXPECT_EQ(scpiGetIOut(port, &iout), 1);
    }
    clockUseReal();
    closePort(port);
    EXPECT_EQ(vout, 36.10);
    EXPECT_EQ(vset, 35.00);
    EXPECT_EQ(iout, 1.50) << "the late voltage reply must not pass for the current";
}

// A reply cut off before its line end is no reading, however much of a number it holds: "35."
// of "35.25" must not pass for 35. It is reported and the query tries again.
TEST_F(QueryTest, ReplyCutBeforeItsLineEndIsNoReading) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    dev.replies = {std::string("35."), std::string("35.25\r\n")};
    double value = kNotStored;
    CaptureStd cap;
    EXPECT_EQ(scpiGetVSet(dev.port(), &value), 1);
    EXPECT_EQ(value, 35.25);
    EXPECT_EQ(dev.frames, (Frames{":VOLT?;\r", ":VOLT?;\r"}));
    const std::string err = cap.err();
    EXPECT_NE(err.find(":err: xfrGetVset: reply without line end \"35.\"\n"), std::string::npos)
        << err;

    dev.frames.clear();
    dev.replies = {std::string("ON")};
    int out = 1;
    EXPECT_EQ(scpiGetOut(dev.port(), &out), 0);
    EXPECT_EQ(out, 0) << "a cut reply is not ON";
}

// Attempts until the first reply: a silent attempt is retried, a reply ends the retries, and
// after ten silent attempts the query gives up with its value untouched.
TEST_F(QueryTest, RetriesUntilAReply) {
    struct RetryCase {
        const QueryUnderTest *query;
        int silent;  // attempts that receive nothing before the reply
        const char *reply;
        int result;
        double value;
    };
    const std::vector<RetryCase> cases = {
        {&kVOut, 0, "1.25\r\n", 1, 1.25},     {&kVOut, 2, "1.25\r\n", 1, 1.25},
        {&kISet, 9, "ISET 4\r\n", 1, 4.0},    {&kVOut, 10, "1.25\r\n", -1, kNotStored},
        {&kErr, 10, "3\r\n", -1, kNotStored}, {&kOut, 10, "ON\r\n", 0, 0.0},  // never answered: off
    };
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.query->name) + " silent " + std::to_string(c.silent));
        dev.frames.clear();
        dev.replies.clear();
        for (int i = 0; i < c.silent; ++i) {
            dev.replies.push_back(std::nullopt);
        }
        dev.replies.push_back(std::string(c.reply));
        double value = kNotStored;
        CaptureStd cap;
        int result = c.query->call(dev.port(), &value);
        std::string err = cap.err();
        EXPECT_EQ(result, c.result);
        EXPECT_DOUBLE_EQ(value, c.value);
        int attempts = std::min(c.silent + 1, 10);
        EXPECT_EQ(dev.frames, Frames(static_cast<size_t>(attempts), c.query->sent));
        // Each silent attempt is reported once, by the receive.
        std::regex empty_attempt("err: recvLine failed with no bytes\n");
        auto n = std::distance(std::sregex_iterator(err.begin(), err.end(), empty_attempt),
                               std::sregex_iterator());
        EXPECT_EQ(n, std::min(c.silent, 10)) << err;
    }
}

// What an earlier reply left unread on the line is discarded before the query is sent.
TEST_F(QueryTest, StaleInputIsNotTakenForTheReply) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    ASSERT_EQ(write(dev.farFd(), "99.9\r\n", 6), 6);
    dev.replies = {std::string("1.5\r\n")};
    double volts = kNotStored;
    EXPECT_EQ(scpiGetVOut(dev.port(), &volts), 1);
    EXPECT_DOUBLE_EQ(volts, 1.5);
}

// A query that cannot be sent gives up at once: no receive, no retry, value untouched.
TEST_F(QueryTest, SendFailureEndsTheQuery) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    // The port becomes something that cannot drain its output; the descriptor stays taken.
    int null_fd = open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);
    ASSERT_GE(dup2(null_fd, dev.port()), 0);
    close(null_fd);

    for (const QueryUnderTest *q : {&kVSet, &kOut}) {
        SCOPED_TRACE(q->name);
        double value = kNotStored;
        CaptureStd cap;
        int result = q->call(dev.port(), &value);
        std::string err = cap.err();
        EXPECT_LT(result, 0);
        EXPECT_DOUBLE_EQ(value, kNotStored);
        std::string name = q == &kVSet ? "xfrGetVset" : "xfrGetOut";
        EXPECT_NE(err.find(":err: " + name + ": sendStr returned " + std::to_string(result) + "\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("recvStr"), std::string::npos) << err;
        EXPECT_EQ(err.find("sendStr returned"), err.rfind("sendStr returned")) << err;
    }
}

// A read error is reported by the query as well as by the receive.
TEST_F(QueryTest, ReceiveErrorIsReported) {
    std::signal(SIGPIPE, SIG_IGN);  // writing to the reset connection must not end the test
    ScriptedDevice dev(ScriptedDevice::TCP, '\r');
    // Once the query has arrived, the charger's end resets the connection; its descriptor
    // stays taken so that nothing else lands on it.
    dev.answer = [&dev](const std::string &) -> std::optional<std::string> {
        linger reset{1, 0};
        setsockopt(dev.farFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, dev.farFd());
        close(null_fd);
        return std::nullopt;
    };

    double volts = kNotStored;
    CaptureStd cap;
    int result = scpiGetVOut(dev.port(), &volts);
    std::string err = cap.err();
    EXPECT_LT(result, 0);
    EXPECT_DOUBLE_EQ(volts, kNotStored);
    EXPECT_TRUE(std::regex_search(
        err, std::regex("scpi\\.cpp:[0-9]+:err: xfrGetVout: recvStr returned -1\n")))
        << err;
}

// With traces on, every query reports the value it holds and the scan's result.
TEST_F(QueryTest, Traces) {
    struct TraceCase {
        const QueryUnderTest *query;
        const char *reply;
        const char *trace;
    };
    const std::vector<TraceCase> cases = {
        {&kVOut, "35.5\r\n", "xfrGetVout = 35.500000, sscanf returned 1\n"},
        {&kVSet, "x\r\n", "xfrGetVset = 7.000000, sscanf returned 0\n"},
        {&kIOut, "1\r\n", "xfrGetIOut = 1.000000, sscanf returned 1\n"},
        {&kISet, "ISET 2.5\r\n", "xfrGetISet = 2.500000, sscanf returned 1\n"},
        {&kOut, "ON\r\n", "xfrGetOut = 1, sscanf returned 1\n"},
        {&kOut, "OFF\r\n", "xfrGetOut = 0, sscanf returned 0\n"},
        {&kErr, "42\r\n", "xfrGetErr = 42, sscanf returned 1\n"},
    };
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    DEBUG_LEVEL = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.trace);
        dev.replies = {std::string(c.reply)};
        double value = kNotStored;
        CaptureStd cap;
        c.query->call(dev.port(), &value);
        EXPECT_EQ(cap.err(), c.trace);
    }
}

using StatusTest = ScratchDir;

TEST_F(StatusTest, StatusWordsAreClearedWithoutTraffic) {
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\r');
    int asts = 5, sts = 6, fault = 7;
    EXPECT_EQ(scpiGetStatus(dev.port(), &asts, &sts, &fault), 1);
    EXPECT_EQ(asts, 0);
    EXPECT_EQ(sts, 0);
    EXPECT_EQ(fault, 0);
    EXPECT_TRUE(dev.frames.empty());
}

}  // namespace
