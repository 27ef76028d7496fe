// Records on disk are appended to, never truncated, and a trace's header is written again only
// when the columns change.
#include "records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

class RecordsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/chargesim_records_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    void put(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
    std::string contents() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // One run of the simulator appending a trace row under `header`.
    void traceRun(const std::string &header, const std::string &row) {
        std::string error;
        FILE *f = recordOpenTrace(path, header, &error);
        ASSERT_NE(f, nullptr) << error;
        fputs(row.c_str(), f);
        fclose(f);
    }
    std::string path;
};

const std::string HEADER_A = "time,sim_s,p01_v,vset\n";
const std::string HEADER_B = "time,sim_s,p01_v,p02_v,vset\n";

TEST_F(RecordsTest, TraceHeaderOnlyWhenNewOrChanged) {
    traceRun(HEADER_A, "1.000,0.0,30.1,35.5\n");
    traceRun(HEADER_A, "2.000,0.0,30.2,35.5\n");
    traceRun(HEADER_B, "3.000,0.0,30.3,30.4,35.5\n");
    traceRun(HEADER_B, "4.000,0.0,30.3,30.4,35.5\n");
    traceRun(HEADER_A, "5.000,0.0,30.5,35.5\n");
    EXPECT_EQ(contents(), HEADER_A + "1.000,0.0,30.1,35.5\n2.000,0.0,30.2,35.5\n" + HEADER_B +
                              "3.000,0.0,30.3,30.4,35.5\n4.000,0.0,30.3,30.4,35.5\n" + HEADER_A +
                              "5.000,0.0,30.5,35.5\n");
}

TEST_F(RecordsTest, LastHeaderFoundFarBackAndOnlyAtALineStart) {
    std::string rows;
    while (rows.size() < 300000) {         // several blocks of the backward search
        rows += "12.000,0.0,time,35.5\n";  // "time," inside a row is not a header
    }
    put("time_s,sim_s\n1,2\n" + HEADER_B + rows);
    EXPECT_EQ(recordLastTraceHeader(path), HEADER_B);
    traceRun(HEADER_B, "x\n");
    EXPECT_EQ(contents(), "time_s,sim_s\n1,2\n" + HEADER_B + rows + "x\n");
    put("time_s,sim_s\n1,2\n");  // a file of the older format: no header of this one
    EXPECT_EQ(recordLastTraceHeader(path), "");
}

TEST_F(RecordsTest, AppendKeepsWhatWasThereAndEndsACutLine) {
    put("1765850000.100 ready\n1765850001.200 half a li");
    std::string error;
    FILE *f = recordOpenAppend(path, &error);
    ASSERT_NE(f, nullptr) << error;
    fputs("1765850002.300 next\n", f);
    fclose(f);
    EXPECT_EQ(contents(), "1765850000.100 ready\n1765850001.200 half a li\n1765850002.300 next\n");
    // A cut header is no header: the trace starts a whole one.
    put("time,sim_s,p01");
    traceRun(HEADER_A, "1.000,0.0,30.1,35.5\n");
    EXPECT_EQ(contents(), "time,sim_s,p01\n" + HEADER_A + "1.000,0.0,30.1,35.5\n");
}

TEST(RecordStamp, EpochSecondsWithMilliseconds) {
    EXPECT_EQ(recordStamp(1765850000.1234), "1765850000.123");
    double now = recordWallSeconds();
    EXPECT_GT(now, 1.6e9);  // a wall clock, not a monotonic one counting from boot
    EXPECT_EQ(recordStamp(now).size(), 14u);
}

}  // namespace
