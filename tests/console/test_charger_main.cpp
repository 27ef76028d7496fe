// The whole program in-process: start-up failures with their exit codes, and a run against
// two pseudo-terminal ports in virtual time, from the wait for return through the 30-second
// alarms to the farewell line.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "far_end.h"
#include "fixtures.h"

namespace {

const char kWaitPrompt[] = "Press return when batteries are enabled... ";

int runMain(std::vector<std::string> args) {
    args.insert(args.begin(), "charger");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return consoleMain(static_cast<int>(args.size()), argv.data());
}

// Runs each test in an empty directory of its own, where the transmit logs land.
class ChargerMain : public ::testing::Test {
   protected:
    void SetUp() override {
        DEBUG_LEVEL = 0;
        char tmpl[] = "/tmp/charger-main-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
        DEBUG_LEVEL = 0;
        clockUseReal();
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::filesystem::path dir_, old_dir_;
};

// A bad option is named and the usage printed at once, before the wait for return, the terminal,
// the ports or the logs; nothing typed is read.
TEST_F(ChargerMain, UsageErrorBeforeTheWaitForReturn) {
    StdinFeed feed("\n");
    CaptureStd cap;
    int result = runMain({"-bdev", "/dev/ttyS3", "-x"});
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(),
              "charger: unknown option '-x'\n"
              "usage: charger [-cdev charger_dev_name] [-bdev batt_dev_name] "
              "[-debug debug_level]\n"
              "eg.    charger -cdev tcp:localhost:3002 -bdev /dev/ser10 -debug 2\n"
              "default cdev='tcp:localhost:3002'\n"
              "default bdev='/dev/ttyS3'\n"
              "default debug level=0\n");
    EXPECT_EQ(feed.unread(), "\n");
    EXPECT_TRUE(files().empty());
}

// A profile is read before the wait for return, the terminal, the ports or the logs: -check
// prints what the run would use and ends with 0, a bad profile is refused in one line with -1,
// and both without reading anything typed. A good profile goes on and is named in the echo.
TEST_F(ChargerMain, ProfileCheckedBeforeAnythingIsOpened) {
    const std::string file = (dir_ / "profiles.toml").string();
    {
        FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "[profiles.cool]\nvtrip = 4.1\nvmin = 3.3\nstage_currents = [4, 2, 1]\n"
            "charge_voltage = 34\nhotel_voltage = 33\nhotel_current = 0.5\n"
            "max_temp_c = 40\n[profiles.hot]\nvtrip = 4.3\n",
            f);
        std::fclose(f);
    }
    const struct {
        std::vector<std::string> args;
        int result;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-profile", "cool", "-profiles", file, "-check"},
         0,
         "Profile cool from " + file +
             "\n"
             "  vtrip               4.1000 V\n"
             "  vmin                3.3000 V\n"
             "  stage currents      4.0000 2.0000 1.0000 A\n"
             "  charge voltage      34.00 V\n"
             "  hotel voltage       33.0 V\n"
             "  hotel current       0.5 A\n"
             "  supply max current  60.0 A (the most the supply accepts)\n"
             "  max temperature     40.0 °C\n"
             "  min temperature     0.0 °C\n",
         ""},
        {{"-check"},
         0,
         "Built-in settings (no profile)\n"
         "  vtrip               4.2000 V\n"
         "  vmin                3.2500 V\n"
         "  stage currents      5.0000 3.0000 2.0000 A\n"
         "  charge voltage      35.50 V\n"
         "  hotel voltage       35.5 V\n"
         "  hotel current       1.0 A\n"
         "  supply max current  60.0 A (the most the supply accepts)\n"
         "  max temperature     45.0 °C (the station's charge window)\n"
         "  min temperature     0.0 °C\n",
         ""},
        {{"-profile", "hot", "-profiles", file, "-check"},
         -1,
         "",
         "charger: " + file + ":10: profiles.hot.vtrip = 4.3 is out of range (3.2 to 4.25 V)\n"},
        {{"-batch", "charge", "-profile", "warm", "-profiles", file},
         -1,
         "",
         "charger: " + file + ": no profile 'warm'; the file has: cool, hot\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err.empty() ? c.out : c.err);
        StdinFeed feed("\n");
        CaptureStd cap;
        EXPECT_EQ(c.result, runMain(c.args));
        EXPECT_EQ(c.out, cap.out());
        EXPECT_EQ(c.err, cap.err());
        EXPECT_EQ(feed.unread(), "\n");
        EXPECT_EQ(std::vector<std::string>{"profiles.toml"}, files());
    }

    // A good profile goes on to the wait and names itself after the settings.
    StdinFeed feed("");
    CaptureStd cap;
    EXPECT_EQ(-1, runMain({"-profile", "cool", "-profiles", file}));  // no terminal
    EXPECT_EQ(cap.out(), std::string(kWaitPrompt) +
                             "-1\ncdev='tcp:localhost:3002'\nbdev='/dev/ser10'\ndebug level=0\n"
                             "profile='cool' from '" +
                             file + "'\n");
}

TEST_F(ChargerMain, StandardInputThatIsNoTerminalEndsTheStart) {
    StdinFeed feed("");  // end of input at once
    CaptureStd cap;
    EXPECT_EQ(runMain({}), -1);
    EXPECT_EQ(cap.out(), std::string(kWaitPrompt) +
                             "-1\ncdev='tcp:localhost:3002'\nbdev='/dev/ser10'\ndebug level=0\n");
    std::string err = cap.err();
    EXPECT_EQ(err.rfind("scpi_charger.cpp:", 0), 0u) << err;
    EXPECT_NE(err.find(":err: main() could not tcgetattr on stdin: "), std::string::npos) << err;
    EXPECT_TRUE(files().empty());
}

// A pseudo-terminal standing for the operator's terminal on descriptor 0. The program discards
// pending input just before it shows its wait for return, so return is typed once that prompt
// is on the captured output.
class Terminal {
   public:
    Terminal() { std::setvbuf(stdin, nullptr, _IONBF, 0); }
    ~Terminal() { stopPressing(); }
    // Presses return when `console` shows the wait for return, until stopPressing, which must
    // come before the capture's end: the presser reads what it captured.
    void pressReturnAtPrompt(const CaptureStd &console) {
        presser_ = std::thread([this, &console] {
            while (!started) {
                if (console.outSoFar().find(kWaitPrompt) != std::string::npos) {
                    type("\n");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stopPressing() {
        started = true;
        if (presser_.joinable()) {
            presser_.join();
        }
    }
    void type(const std::string &text) {
        if (!tty_.type(text)) {
            std::perror("terminal write");
        }
    }
    bool canonical() const { return (settings().c_lflag & ICANON) != 0; }
    termios settings() const {
        termios t{};
        tcgetattr(0, &t);
        return t;
    }
    std::atomic<bool> started{false};

   private:
    TerminalStdin tty_{false};  // the program sets ICANON itself
    std::thread presser_;
};

TEST_F(ChargerMain, PortsThatCannotBeOpenedEndTheStart) {
    FarEnd charger(FarEnd::SERIAL);
    struct Case {
        std::vector<std::string> args;
        std::string report;
        std::string not_reported;
    };
    const Case cases[] = {
        {{"-cdev", "/nonexistent/xfr", "-bdev", "/nonexistent/batt"},
         ":err: Could not open '/nonexistent/xfr'\n",
         "/nonexistent/batt"},
        {{"-cdev", charger.name(), "-bdev", "/nonexistent/batt"},
         ":err: Could not open '/nonexistent/batt'\n",
         "Could not open '" + charger.name()},
    };
    for (const Case &c : cases) {
        Terminal term;
        const termios at_start = term.settings();  // not canonical: the program sets that itself
        CaptureStd cap;
        term.pressReturnAtPrompt(cap);
        int result = runMain(c.args);
        term.stopPressing();
        std::string err = cap.err();
        EXPECT_EQ(result, -1);
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        EXPECT_EQ(err.find(c.not_reported), std::string::npos) << err;
        // The operator's terminal is given back as it was, though the start failed.
        const termios at_end = term.settings();
        EXPECT_FALSE(term.canonical());
        EXPECT_EQ(at_start.c_lflag, at_end.c_lflag);
        EXPECT_EQ(at_start.c_iflag, at_end.c_iflag);
        EXPECT_TRUE(files().empty());
    }
}

// The far ends of the two ports: a charger that answers every query with 0 and a bus of two
// packs, serviced whenever virtual time advances; the operator's keys are typed on schedule.
struct Bench {
    FarEnd xfr{FarEnd::SERIAL}, batt{FarEnd::SERIAL};
    std::vector<std::string> batt_frames;
    std::vector<long long> batt_frame_ms;  // when each of batt_frames was read
    std::function<void()> on_tick;         // called at every advance, after the far ends
    std::vector<std::pair<long long, std::string>> typing;  // (virtual ms, text)
    size_t typed = 0;
    std::vector<std::pair<long long, long>>
        wall_steps;  // (virtual ms, seconds the wall clock moves)
    size_t stepped = 0;
    Terminal *term = nullptr;
    std::string discovery = "01 02\r\n";

    Bench() {
        xfr.answer = [](const std::string &f) -> std::optional<std::string> {
            if (f.find('?') == std::string::npos) {
                return std::nullopt;
            }
            return "0\r\n";
        };
        batt.answer = [this](const std::string &f) -> std::optional<std::string> {
            std::string head = (f.substr(0, 5) + "      ").substr(0, 6);
            if (f == "!?\r\n") {
                return discovery;
            }
            if (f.compare(3, 2, "q0") == 0) {
                return head + "d- 35.12 -4.50 25.30 3.41 3.52 0 1234.50  01 02 05 s\r\n";
            }
            return head + "3.41 3.42 3.43 3.44 3.45 3.46 3.47 3.48\r\n";
        };
    }

    static void onAdvance(void *ctx) {
        auto *b = static_cast<Bench *>(ctx);
        b->term->started = true;
        b->xfr.serve('\r');
        for (const std::string &f : b->batt.serve('\n')) {
            b->batt_frames.push_back(f);
            b->batt_frame_ms.push_back(clockVirtualMs());
        }
        if (b->on_tick) {
            b->on_tick();
        }
        while (b->typed < b->typing.size() && clockVirtualMs() >= b->typing[b->typed].first) {
            b->term->type(b->typing[b->typed++].second);
        }
        while (b->stepped < b->wall_steps.size() &&
               clockVirtualMs() >= b->wall_steps[b->stepped].first) {
            clockStepWall(b->wall_steps[b->stepped++].second);
        }
    }
};

// The alarm traces, (time, next alarm) in order.
std::vector<std::pair<long, long>> alarmsIn(const std::string &err) {
    std::regex alarm("ALARM!!! time=(\\d+) next alarm=(\\d+)\n");
    std::vector<std::pair<long, long>> alarms;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), alarm);
         it != std::sregex_iterator(); ++it) {
        alarms.emplace_back(std::stol((*it)[1]), std::stol((*it)[2]));
    }
    return alarms;
}

// Start-up finds the packs; with no key the first alarm fires 30 s after start-up, the next
// 30 s after that; a menu trip and the quit key end in the farewell line and 0.
TEST_F(ChargerMain, RunsTheLoopWithItsAlarmsUntilQuit) {
    Bench bench;
    Terminal term;
    bench.term = &term;
    bench.typing = {{5000, "1\n"}, {6000, "q\n"}, {7000, "T\n"}, {75000, "Q\n"}};
    const long start = 1700000000L;
    clockUseVirtual(start, &Bench::onAdvance, &bench);
    const termios at_start = term.settings();  // not canonical: the program sets that itself

    CaptureStd cap;
    term.pressReturnAtPrompt(cap);
    int result = runMain({"-cdev", bench.xfr.name(), "-bdev", bench.batt.name(), "-debug", "102"});
    term.stopPressing();
    clockUseReal();
    std::string out = cap.out();
    std::string err = cap.err();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.rfind(kWaitPrompt, 0), 0u);
    EXPECT_NE(out.find("debug level=102\nOpened log file"), std::string::npos) << out;
    size_t online = out.find("Batts Online: 01h 02h \n\nCharger Software\ncompiled: ");
    EXPECT_NE(online, std::string::npos) << out;
    size_t batt_menu = out.find("\nBattery Menu\n", online);
    size_t refused = out.find("Command 'q' not recognized...\n", batt_menu);
    size_t top = out.find("\nCharger Software\n", batt_menu);
    EXPECT_NE(batt_menu, std::string::npos);
    EXPECT_NE(refused, std::string::npos);
    EXPECT_NE(top, std::string::npos);
    EXPECT_LT(refused, top);
    const std::string farewell = "\n\nHave a super day...\n";
    ASSERT_GT(out.size(), farewell.size());
    EXPECT_EQ(out.substr(out.size() - farewell.size()), farewell);
    // The operator's terminal is given back exactly as it was found.
    const termios at_end = term.settings();
    EXPECT_EQ(at_end.c_iflag, at_start.c_iflag);
    EXPECT_EQ(at_end.c_oflag, at_start.c_oflag);
    EXPECT_EQ(at_end.c_cflag, at_start.c_cflag);
    EXPECT_EQ(at_end.c_lflag, at_start.c_lflag);
    EXPECT_TRUE(std::equal(at_end.c_cc, at_end.c_cc + NCCS, at_start.c_cc));

    // Discovery first; every discovered pack is then refreshed on its port by the alarm.
    ASSERT_FALSE(bench.batt_frames.empty());
    EXPECT_EQ(bench.batt_frames.front(), "!?\r\n");
    for (const char *f : {"#01q0\n", "#02q0\n"}) {
        EXPECT_NE(std::find(bench.batt_frames.begin(), bench.batt_frames.end(), f),
                  bench.batt_frames.end())
            << f;
    }

    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("time = (\\d+)\n")));
    long started = std::stol(m[1]);
    std::vector<std::pair<long, long>> alarms = alarmsIn(err);
    ASSERT_EQ(alarms.size(), 2u) << err;
    EXPECT_GE(alarms[0].first, started + 30);
    EXPECT_LT(alarms[0].first, started + 45);  // start-up itself takes a few seconds
    for (const auto &[t1, next] : alarms) {
        EXPECT_EQ(next, t1 + 30);
    }
    EXPECT_EQ(alarms[1].first, alarms[0].second);
    EXPECT_LE(alarms[1].first - start, 75);

    // The records, and the pack history beside them (its log folded in at the end).
    std::vector<std::string> logs = files();
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0].rfind("battery_", 0), 0u);
    EXPECT_EQ(logs[1], "history.sqlite");
    EXPECT_EQ(logs[2].rfind("telemetry_", 0), 0u);
    EXPECT_EQ(logs[3].rfind("xfr_", 0), 0u);
}

// When refreshing the packs takes longer than 30 s, a late alarm fires once and the next is
// counted from when it fired, not from when it was due.
TEST_F(ChargerMain, LateAlarmsAreCountedFromWhenTheyFire) {
    Bench bench;
    Terminal term;
    bench.term = &term;
    // Sixteen packs: their summaries and one pack's cells and temperatures take over 36 s.
    bench.discovery = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10\r\n";
    bench.typing = {{250000, "Q\n"}};  // during the fourth alarm
    clockUseVirtual(1700000000L, &Bench::onAdvance, &bench);
    CaptureStd cap;
    term.pressReturnAtPrompt(cap);
    int result = runMain({"-cdev", bench.xfr.name(), "-bdev", bench.batt.name(), "-debug", "102"});
    term.stopPressing();
    clockUseReal();
    std::string err = cap.err();
    EXPECT_EQ(result, 0);
    std::vector<std::pair<long, long>> alarms = alarmsIn(err);
    ASSERT_GE(alarms.size(), 3u) << err;
    for (size_t i = 0; i < alarms.size(); i++) {
        EXPECT_EQ(alarms[i].second, alarms[i].first + 30) << i;
        if (i > 0) {
            EXPECT_GE(alarms[i].first - alarms[i - 1].first, 36) << i;
        }
    }
}

// Keys typed while the alarm's refresh of six packs waits on the bus (it began at 32 s and goes on
// past 50 s): one that needs no port is answered at once; the quit key ends the program after the
// exchange in flight, with no further frame to the bus.
TEST_F(ChargerMain, KeysTypedDuringARefreshAreAnsweredAtOnce) {
    Bench bench;
    Terminal term;
    bench.term = &term;
    bench.discovery = "01 02 03 04 05 06\r\n";
    bench.typing = {{40000, "?\n"}, {50000, "Q\n"}};
    clockUseVirtual(1700000000L, &Bench::onAdvance, &bench);
    CaptureStd cap;
    long long menu_again_ms = -1;
    bench.on_tick = [&] {
        const std::string out = cap.outSoFar();
        const size_t first = out.find("\nCharger Software\n");
        if (menu_again_ms < 0 && first != std::string::npos &&
            out.find("\nCharger Software\n", first + 1) != std::string::npos) {
            menu_again_ms = clockVirtualMs();
        }
    };
    term.pressReturnAtPrompt(cap);
    int result = runMain({"-cdev", bench.xfr.name(), "-bdev", bench.batt.name(), "-debug", "102"});
    term.stopPressing();
    const long long ended_ms = clockVirtualMs();
    clockUseReal();
    std::string err = cap.err();
    EXPECT_EQ(result, 0);
    ASSERT_EQ(alarmsIn(err).size(), 1u) << err;
    EXPECT_GE(menu_again_ms, 40000);
    EXPECT_LE(menu_again_ms, 40500);
    // The exchange in flight at the quit key finishes (at most its 2 s wait and its read); the
    // refresh begins no other.
    ASSERT_FALSE(bench.batt_frame_ms.empty());
    EXPECT_LT(bench.batt_frame_ms.back(), 50000);
    EXPECT_LE(ended_ms, 50000 + 2200);
    EXPECT_EQ(std::count(bench.batt_frames.begin(), bench.batt_frames.end(), "#06q2\n"), 0);
    std::string out = cap.out();
    EXPECT_EQ(out.substr(out.size() - 22), "\n\nHave a super day...\n");
}

// The program stopped for 300 s in the middle of a refresh (SIGSTOP, a machine that slept): the
// loop finds its wait ended far past its time, says so once with the length, and the readings of
// the refresh in flight count as stale.
TEST_F(ChargerMain, APauseLongerThanTheAlarmPeriodIsToldOnce) {
    Bench bench;
    Terminal term;
    bench.term = &term;
    bench.typing = {{400000, "Q\n"}};
    clockUseVirtual(1700000000L, &Bench::onAdvance, &bench);
    bool paused = false;
    bench.on_tick = [&] {
        if (!paused && clockVirtualMs() >= 34000) {
            paused = true;  // the monotonic clock runs on, the program does not
            clockSleepUntilUs((clockVirtualMs() + 300000) * 1000);
        }
    };
    CaptureStd cap;
    term.pressReturnAtPrompt(cap);
    int result = runMain({"-cdev", bench.xfr.name(), "-bdev", bench.batt.name(), "-debug", "102"});
    term.stopPressing();
    clockUseReal();
    EXPECT_EQ(result, 0);
    const std::string out = cap.out();
    const std::regex told(
        "\nThe console was paused for (\\d+) s: every reading from before the "
        "pause is stale\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, told)) << out;
    EXPECT_GE(std::stol(m[1]), 270);
    EXPECT_LE(std::stol(m[1]), 302);
    EXPECT_EQ(out.find("The console was paused"), out.rfind("The console was paused"));
}

// The alarm runs on the monotonic clock: a step of the wall clock by an hour, back or forward,
// neither stalls the alarms (and every trip check with them) nor fires them in a burst; only the
// wall-clock seconds in the trace move.
TEST_F(ChargerMain, WallClockStepsNeitherStallNorBurstTheAlarm) {
    for (long step : {-3600L, 3600L}) {
        SCOPED_TRACE(step);
        Bench bench;
        Terminal term;
        bench.term = &term;
        bench.typing = {{130000, "Q\n"}};
        bench.wall_steps = {{45000, step}};
        clockUseVirtual(1700000000L, &Bench::onAdvance, &bench);
        CaptureStd cap;
        term.pressReturnAtPrompt(cap);
        int result =
            runMain({"-cdev", bench.xfr.name(), "-bdev", bench.batt.name(), "-debug", "102"});
        term.stopPressing();
        clockUseReal();
        const std::string err = cap.err();
        EXPECT_EQ(result, 0);
        const std::vector<std::pair<long, long>> alarms = alarmsIn(err);
        ASSERT_EQ(alarms.size(), 4u) << err;
        for (size_t i = 1; i < alarms.size(); i++) {
            const long gap = alarms[i].first - alarms[i - 1].first;
            const long expected = i == 1 ? 30 + step : 30;  // the step falls between 1 and 2
            EXPECT_LE(std::labs(gap - expected), 1) << i << ": " << gap;
        }
    }
}

}  // namespace
