// A headless run in virtual time against the in-process station: it starts its procedure by
// itself, prints a status line per alarm, ends with the procedure, and its exit status says how
// it went.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "fixtures.h"
#include "sim_station.h"

namespace {

// Drives batchRun through whole headless runs and judges each from outside. A BatchCase holds a
// station set-up, the run options and the expected outcome; the parameterised test builds a
// Station from it, injects the faults, runs the procedure to its end, then compares the exit
// status and searches the captured output and the frames the packs received. The plain tests
// further down cover runs refused before anything is commanded.
struct BatchCase {
    const char *name;
    double time_scale;
    double soc;
    std::vector<std::string> faults;  // injected before the run
    AutoProcedure_t batch;
    // Empty takes in each pack found: the first case names none and expects 01h 02h 03h in the
    // opening line.
    std::vector<int> packs;  // -packs
    // 0 stands for no limit; 0.05 hours is 180 seconds.
    double max_hours;
    int status;
    std::vector<std::string> lines;   // each printed at least once
    // Searched for in the battery frames as well as in the output, so "#03bc" shows that pack 03h
    // was sent no such command, which the printed text alone could not prove.
    std::vector<std::string> absent;  // never printed
};

const BatchCase kBatchRuns[] = {
    {"a clean charge of every pack found ends at rest with status 0",
     10,
     0.45,
     {},
     AUTO_PROC_CHARGE,
     {},
     0,
     BATCH_DONE,
     {"Headless charge of packs 01h 02h 03h; it begins at the first alarm\n",
      " Stages of Charging, stage 1 of 3, 00:0", " into the charge, 3 packs on charge, limit ",
      " A | 01h Charge ", " Stages of Charging, stage 3 of 3, ", " Idle | 01h Off ",
      "battery 01h: charged to vtrip in stage 2; energy +",
      "battery 03h: charged to vtrip in stage 2; energy +",
      "Exit status 0: every pack ended normally\n"},
     {"(not read)"}},
    {"a pack that faults makes status 1; a pack not named is left alone",
     10,
     0.45,
     {"pack 02 error T"},
     AUTO_PROC_CHARGE,
     {0x01, 0x02},
     0,
     BATCH_PACK_FAULT,
     {"Headless charge of packs 01h 02h;", "battery 02 error state=Over Temp -- not put on charge",
      "battery 02h: taken off for an error (Over Temp) in stage 0",
      "battery 01h: charged to vtrip in stage 2",
      "Exit status 1: a pack was taken off for an error or did not keep its command\n"},
     {"| 03h", "#03bc"}},
    {"a battery bus that never answers makes status 2",
     10,
     0.45,
     {"battery gone"},
     AUTO_PROC_CHARGE,
     {},
     0,
     BATCH_LINK_LOST,
     {"| 01h (not read)", "battery 01h: readings not fresh",
      "Exit status 2: readings or a link were lost\n"},
     {}},
    {"the time limit stops the charge safely with status 4",
     1,
     0.45,
     {},
     AUTO_PROC_CHARGE,
     {0x01},
     0.05,
     BATCH_TIME_LIMIT,
     {"The time limit of 0.05 hours is reached -- ending the charge\n",
      "Turning battery 01h=#1 off\n", "battery 01h: still on when stopped",
      "Exit status 4: stopped at the time limit\n"},
     {}},
    {"a discharge of the packs named takes only those, down to vmin",
     10,
     0.3,
     {},
     AUTO_PROC_DISCHARGE,
     {0x02},
     0,
     BATCH_DONE,
     {"Putting battery 02h=#2 into Discharge state", "battery 02h: down to vmin",
      "Exit status 0: every pack ended normally\n"},
     {"Putting battery 01h", "Putting battery 03h", "battery 01h:"}},
};

// Instantiated under the prefix Cases, so its runs are listed as Cases/Batch and do not clash with
// the plain Batch tests below, which have no fixture.
class Batch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batch, RunsTheProcedureAndSaysHowItWent) {
    const BatchCase &c = GetParam();
    SimOptions opt;
    opt.addresses = {1, 2, 3};
    opt.time_scale = c.time_scale;
    opt.initial_soc = c.soc;
    Station st(opt, false);
    st.putOnLine({1, 2, 3});
    // Faults go in before batchRun, so the procedure meets them from its first reading.
    for (const std::string &fault : c.faults) {
        st.inject(fault);
    }
    RunOptions_t run;
    run.batch = c.batch;
    run.packs = c.packs;
    run.max_hours = c.max_hours;

    // Capturing begins after the set-up, so out holds what the run itself printed.
    CaptureStd cap;
    const int status = batchRun(&st.station, run);
    const std::string out = cap.out();
    // The end of the output is enough to explain a failure. The size test keeps the unsigned
    // subtraction from wrapping: 5000 bytes start at 2000, 500 bytes start at 0.
    const std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);

    EXPECT_EQ(c.status, status) << tail;
    // Holds for each ending, the lost link and the time limit included: no procedure may be left
    // running.
    EXPECT_FALSE(autoProcedureRunning(&st.station));
    for (const std::string &line : c.lines) {
        // Each text is looked for by itself; neither their order nor how often they occur is
        // checked.
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << tail;
    }
    std::string frames;
    for (const std::string &frame : st.battery_frames) {
        frames += frame;
    }
    for (const std::string &text : c.absent) {
        EXPECT_EQ(std::string::npos, out.find(text)) << text;
        EXPECT_EQ(std::string::npos, frames.find(text)) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Batch, ::testing::ValuesIn(kBatchRuns),
                         [](const ::testing::TestParamInfo<BatchCase> &info) {
                             // Test names may hold letters, digits and underscores only, so "a
                             // clean charge" becomes "a_clean_charge". Two case names must still
                             // differ after this replacement.
                             std::string n;
                             for (const char *p = info.param.name; *p; p++) {
                                 // std::isalnum is undefined for negative values, hence the cast.
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

// A pack named that is not on line, or no pack on line at all, is a start-up failure: the
// packs on line are named, nothing is commanded, and the run ends with its exit-status line.
TEST(Batch, PacksNotOnLineAreRefused) {
    // In the first row pack 01h is on line and named, yet the missing 04h refuses the whole run.
    const struct {
        std::vector<int> on_line;
        std::vector<int> named;
        std::string report;
    } cases[] = {
        {{1, 2}, {0x01, 0x04}, "err: pack 04 is not on line; on line: 01h 02h\n"},
        {{}, {0x04}, "err: pack 04 is not on line; on line: none\n"},
        {{}, {}, "err: no pack on line\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        // A new station for each row keeps the command and frame records of one row out of the
        // next.
        Station st(SimOptions{}, false);
        st.putOnLine(c.on_line);
        RunOptions_t run;
        run.batch = AUTO_PROC_CHARGE;
        run.packs = c.named;
        CaptureStd cap;
        // The -1 returned matches the printed 255, its low eight bits. The reason goes to standard
        // error, the exit-status line to standard output.
        EXPECT_EQ(-1, batchRun(&st.station, run));
        EXPECT_EQ("Exit status 255: the procedure could not begin\n", cap.out());
        EXPECT_NE(std::string::npos, cap.err().find(c.report)) << cap.err();
        EXPECT_TRUE(st.chargerCommands().empty());
        EXPECT_TRUE(st.batteryFrames(1).empty());
    }
}

// A supply whose protection could not be set at start-up is given no procedure to run unwatched.
TEST(Batch, SupplyWithoutItsProtectionIsGivenNoProcedure) {
    Station st(SimOptions{}, false);
    st.putOnLine({1});
    RunOptions_t run;
    run.batch = AUTO_PROC_CHARGE;
    CaptureStd cap;
    // Pack 01h is on line and none is named, so the false passed here is what refuses the run; the
    // other tests leave that argument out.
    EXPECT_EQ(-1, batchRun(&st.station, run, false));
    EXPECT_EQ("Exit status 255: the procedure could not begin\n", cap.out());
    EXPECT_TRUE(st.chargerCommands().empty());
    EXPECT_TRUE(st.batteryFrames(1).empty());
}

}  // namespace
