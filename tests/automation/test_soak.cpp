// The soak in short: hours of virtual time of whole charges with seeded faults, under the same
// checks as the long run (build/bench_soak), and the checks themselves shown to catch faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "soak.h"

namespace {

// Charges, rests and faults of a fixed seed: every charge back at Idle, the transmit logs equal
// to what the far ends received, memory and descriptors flat from the first sample on.
// A simulated day costs some 20 s of wall time (every paced character and every wait for a
// reply is a step of the hosted station), so this runs three hours, sampled hourly.
TEST(Soak, ChargesWithFaultsKeepLogsStateMemoryAndDescriptors) {
    SoakOptions opt;
    opt.days = 3.0 / 24;
    opt.sample_days = 1.0 / 24;
    opt.seed = 20240611;
    opt.fault_chance = 0.15;  // about twice the long run's, to meet every kind in a short run
    SoakResult r = runSoak(opt);
    for (const std::string &f : r.failures) {
        ADD_FAILURE() << f;
    }
    EXPECT_GE(r.charges, 10);
    EXPECT_EQ(3u, r.samples.size());
    EXPECT_GT(r.faults_by_kind["pack silent"], 0);
    EXPECT_GT(r.faults_by_kind["pack error"], 0);
    EXPECT_GT(r.faults_by_kind["supply silent"], 0);
    EXPECT_GT(r.log_records[0], 0);
    EXPECT_GT(r.log_records[1], 0);
}

// What a command wrote on its standard output.
std::string outputOf(const std::string &command) {
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
            out.append(buf, n);
        }
        pclose(pipe);
    }
    return out;
}

// Thirty charges of three packs, each from the same low start after use in service, one pack
// losing 2 % of its capacity per full charge, its last two charges ended by an error it reports:
// the report of the history they leave flags that pack, for its energy and for its charges
// ending in faults, and no other. PACK_HISTORY_SOAK_FILE keeps the file (for a look at the report
// and its plot).
TEST(Soak, ReportFlagsTheAgeingPackAndNoOther) {
    TempDir dir;
    const char *keep = std::getenv("PACK_HISTORY_SOAK_FILE");
    SoakOptions opt;
    opt.days = 30;
    opt.sample_days = 30;
    opt.charges = 30;
    opt.fault_chance = 0;
    opt.start_soc = 0.15;
    opt.setup = {"pack 02 age 0.02"};
    // Its last two charges end in a fault: the pack reports an error from charge 29 on.
    opt.before_charge[29] = {"pack 02 error T"};
    opt.history_file = keep != nullptr ? keep : dir.file("history.sqlite");
    if (keep != nullptr) {
        std::remove(keep);
    }
    SoakResult r = runSoak(opt);
    for (const std::string &f : r.failures) {
        ADD_FAILURE() << f;
    }
    EXPECT_EQ(r.charges, 30);

    const std::string report =
        std::string("python3 ") + CHARGER_SOURCE_DIR + "/scripts/pack-history " + opt.history_file;
    const std::string table = outputOf(report);
    std::istringstream csv(outputOf(report + " --csv"));
    std::string line;
    std::getline(csv, line);
    ASSERT_EQ(line.rfind("station,pack,charges,full_charges,last_wh,best_wh,change_pct,", 0), 0u)
        << line;
    std::map<std::string, std::vector<std::string>> packs;
    while (std::getline(csv, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) {
            fields.push_back(field);
        }
        fields.resize(12);
        packs[fields[1]] = fields;
    }
    ASSERT_EQ(packs.size(), 3u) << table;
    for (const auto &[pack, f] : packs) {
        SCOPED_TRACE(pack + "\n" + table);
        EXPECT_EQ(f[0], "station");
        EXPECT_EQ(f[2], "30");  // every charge has its row
        const double change = std::atof(f[6].c_str());
        if (pack == "02") {
            EXPECT_GE(std::atoi(f[3].c_str()), 15);
            EXPECT_LT(change, -20);
            EXPECT_EQ(f[11].rfind("energy ", 0), 0u) << f[11];
            // Its last charges faulted: said on its line beside its energy.
            EXPECT_NE(f[11].find("of its last 3 charges ended in faults"), std::string::npos)
                << f[11];
        } else {
            EXPECT_EQ(f[3], "30");  // each was a full one
            EXPECT_EQ(f[10], "");   // no fault
            // A charge ends at the first alarm past vtrip: some 3 % of a charge in 5 minutes.
            EXPECT_GT(change, -8);
            EXPECT_EQ(f[11], "");
        }
    }
}

// A charge that does not end within its bound is reported with the seed and what was injected,
// and a stop brings the run back so that the next charges still run.
TEST(Soak, ChargeOverItsBoundIsReportedWithTheSeed) {
    SoakOptions opt;
    opt.days = 0.02;
    opt.seed = 5;
    opt.max_alarms_per_charge = 3;
    SoakResult r = runSoak(opt);
    ASSERT_FALSE(r.failures.empty());
    EXPECT_EQ(0, r.charges);
    const std::string &first = r.failures.front();
    EXPECT_NE(std::string::npos, first.find("seed 5, charge 1, day 1: not back at Idle after 3 "
                                            "alarms"))
        << first;
    EXPECT_NE(std::string::npos, first.find("soc")) << first;  // the injections of the charge
    EXPECT_NE(std::string::npos, first.find("state = Stages of Charging")) << first;
    EXPECT_TRUE(std::any_of(r.failures.begin(), r.failures.end(),
                            [](const std::string &f) { return f.find("seed 5, charge 2,") == 0; }));
}

// The reading of a transmit log against the frames a far end received.
TEST(Soak, TransmitLogRecords) {
    const struct {
        const char *name;
        std::string log;
        bool ok;
        std::string texts;
        long records;
        const char *why;
    } cases[] = {
        {"empty", "", true, "", 0, ""},
        {"records in order", "S100: #01q1\nS100: #01q0\nS101: #02bc\n", true,
         "#01q1\n#01q0\n#02bc\n", 3, ""},
        {"several frames in one record", "S100: #01bc\n#01we\nS100: #02q0\n", true,
         "#01bc\n#01we\n#02q0\n", 2, ""},
        {"last text without its end", "S100: #01q1\nS100: #01q", true, "#01q1\n#01q", 2, ""},
        {"text that a record runs into", "S100: #01S100: #01q0\n", true, "#01S100: #01q0\n", 1, ""},
        {"no header", "#01q1\n", false, "", 0, "no record header at byte 0"},
        {"header without blank", "S100:#01q1\n", false, "", 0, "no record header at byte 0"},
        {"time going back", "S101: #01q1\nS100: #01q0\n", false, "", 0,
         "record time 100 outside 101..200 at byte 12"},
        {"time before the charge", "S99: #01q1\n", false, "", 0, "record time 99 outside"},
        {"time after now", "S201: #01q1\n", false, "", 0, "record time 201 outside"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string texts, why;
        long records = -1;
        ASSERT_EQ(c.ok, readTransmitLog(c.log, '\n', 100, 200, &texts, &records, &why)) << why;
        if (c.ok) {
            EXPECT_EQ(c.texts, texts);
            EXPECT_EQ(c.records, records);
        } else {
            EXPECT_EQ(0u, why.find(c.why)) << why;
        }
    }
}

TEST(Soak, ProcessFigures) {
    // Resident size first: the high-water mark read after it is at least that.
    const long rss = procStatusKb("VmRSS");
    const long hwm = procStatusKb("VmHWM");
    EXPECT_GT(rss, 0);
    EXPECT_GE(hwm, rss);
    EXPECT_EQ(-1, procStatusKb("NoSuchField"));
    const int before = openDescriptors();
    EXPECT_GE(before, 3);
    int fd = dup(0);
    EXPECT_EQ(before + 1, openDescriptors());
    close(fd);
    EXPECT_EQ(before, openDescriptors());
}

}  // namespace
