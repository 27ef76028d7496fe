// A headless charge against the simulated supply of each model, from start-up to its end, and the
// supply's protection tripping in the middle of a charge, found and stopping it, in each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console.h"
#include "fixtures.h"
#include "scpi.h"
#include "sim_station.h"

namespace {

using Frames = std::vector<std::string>;

struct ModelCase {
    SimDialect_t model;
    std::string identity;  // what the start-up reads of it
    const char *first;     // the first command of all (the start-up's), or null
    Frames start;          // the supply's commands of the charge's start, in a row
    std::string tripped;   // the supervision's words for the trip
};

const ModelCase kModels[] = {
    {SIM_DIALECT_XFR,
     "",
     nullptr,
     {":VOLT 35.50V\r", ":CURR 5.00;\r", "OUTP:STAT ON;\r"},
     "its output is off (condition register 8)"},
    {SIM_DIALECT_SCPI,
     "CHARGESIM,SCPI-PSU,0,1.0",
     nullptr,
     {"VOLT 35.50\n", "CURR 5.00\n", "OUTP ON\n"},
     "its output is off (condition register 0, its protection tripped)"},
    {SIM_DIALECT_ACK,
     "",
     "ADR 6\r",
     {"PV 35.50\r", "PC 5.00\r", "OUT 1\r"},
     "its output is off (fault register 8)"},
};

SimOptions optionsFor(SimDialect_t model) {
    SimOptions opt;
    opt.addresses = {1, 2, 3};
    opt.time_scale = 10;
    opt.supply_model = model;
    return opt;
}

TEST(SupplyModelCharge, HeadlessChargeRunsToItsEndWithEachModel) {
    for (const ModelCase &c : kModels) {
        SCOPED_TRACE(simDialectName(c.model));
        Station st(optionsFor(c.model), false);
        EXPECT_EQ(st.supply_identity, c.identity);
        st.putOnLine({1, 2, 3});
        RunOptions_t run;
        run.batch = AUTO_PROC_CHARGE;
        std::string out;
        int status = 0;
        {
            CaptureStd cap;
            status = batchRun(&st.station, run);
            out = cap.out();
        }
        EXPECT_EQ(BATCH_DONE, status) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
        EXPECT_NE(out.find("battery 03h: charged to vtrip in stage 2"), std::string::npos);
        EXPECT_NE(out.find("Exit status 0: every pack ended normally\n"), std::string::npos);
        EXPECT_EQ(out.find("(not read)"), std::string::npos) << "every supply reading was read";
        EXPECT_EQ(out.find("SUPPLY"), std::string::npos);
        const Frames all = st.chargerCommands();
        ASSERT_FALSE(all.empty());
        if (c.first != nullptr) {
            EXPECT_EQ(c.first, all.front());
        }
        EXPECT_NE(std::search(all.begin(), all.end(), c.start.begin(), c.start.end()), all.end())
            << testing::PrintToString(all);
    }
}

// The supply's faults in the middle of a charge, each found and stopping it, with every model:
// its protection tripping (the words name where the model keeps it), its output reading far
// from its set point, its link gone.
TEST(SupplyModelCharge, SupplyFaultsAreFoundAndStopTheChargeWithEachModel) {
    struct FaultCase {
        const char *fault;
        int alarms;
        std::string line;  // empty: the model's trip words
    };
    const FaultCase faults[] = {
        {"charger trip", 3, ""},
        {"charger sense 12", 4,
         "\n*** SUPPLY FAULT: its output reads 12.00 V with 35.50 V set, for 2 alarms -- "
         "taking every pack off charge, charge stopped ***\n"},
        {"charger gone", 3,
         "\n*** SUPPLY NOT ANSWERING: taking every pack off charge, charge stopped ***\n"},
    };
    for (const ModelCase &c : kModels) {
        for (const FaultCase &f : faults) {
            SCOPED_TRACE(std::string(simDialectName(c.model)) + ": " + f.fault);
            Station st(optionsFor(c.model), false);
            st.putOnLine({1, 2, 3});
            std::string out;
            {
                CaptureStd cap;
                autoMenuKey(&st.station, '4');
                st.alarm();  // the start
                st.alarm();  // a stage step
                EXPECT_EQ(3, st.station.autocharger->num_batts_on_charge);
                st.inject(f.fault);
                for (int i = 0; i < f.alarms; i++) {
                    st.alarm();
                }
                out = cap.out();
            }
            const std::string line =
                !f.line.empty() ? f.line
                                : "\n*** SUPPLY FAULT: " + c.tripped +
                                      " -- taking every pack off charge, charge stopped ***\n";
            EXPECT_EQ(1, countOf(out, line))
                << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
            EXPECT_EQ(0, st.station.autocharger->num_batts_on_charge);
            EXPECT_FALSE(autoProcedureRunning(&st.station));
            for (const SimPackView &pack : simPacks(st.sim)) {
                EXPECT_EQ('f', pack.state) << pack.address;
            }
        }
    }
}

// An acknowledging supply whose OK to the charge voltage does not come did not take it: no pack
// goes on charge, as behind any supply that did not take its start.
TEST(SupplyModelCharge, CommandWithoutItsOkIsNotTaken) {
    Station st(optionsFor(SIM_DIALECT_ACK), false);
    st.putOnLine({1, 2, 3});
    std::string out, err;
    {
        CaptureStd cap;
        autoMenuKey(&st.station, '4');
        st.inject("charger silent 1");  // the next reply, the charge voltage's OK, never comes
        st.alarm();
        out = cap.out();
        err = cap.err();
    }
    EXPECT_EQ(1, countOf(out,
                         "The supply did not take the charge voltage -- no pack put on "
                         "charge, stopping\n"));
    EXPECT_EQ(1, countOf(err, "err: the supply did not answer OK to \"PV 35.50\" (\"\")\n"));
    for (const SimPackView &pack : simPacks(st.sim)) {
        EXPECT_EQ('f', pack.state) << pack.address;
    }
}

}  // namespace
