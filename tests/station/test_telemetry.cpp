// The telemetry record: its header, one row per refresh with every reading in its column, and
// failed readings as empty fields named in the status, never the last values again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "far_end.h"
#include "fixtures.h"
#include "station.h"
#include "telemetry.h"

namespace {

// Serves as the start of virtual time and as the number in the record's file name, so both can be
// predicted.
constexpr long kStartSec = 1700000000L;
// These are 35 columns: three for the row itself, 24 for a pack, six for the supply and two for
// the procedure. Expected rows below depend on this order.
const std::string kHeader =
    "time,source,status,state,error,mode,pack_v,pack_i,max_temp,min_volt,max_volt,water_leak,"
    "capacity,batt_time,cell1,cell2,cell3,cell4,cell5,cell6,cell7,cell8,temp1,temp2,temp3,temp4,"
    "temp5,vout,iout,vset,iset,output,cond,auto_state,auto_stage";

// A folder of its own, the record open in it for the life of the test, in virtual time.
struct Record {
    // mkdtemp replaces the X's in place, so the template must be a writable array. The open is
    // checked with EXPECT because a fatal ASSERT cannot be used in a constructor.
    Record() {
        char tmpl[] = "/tmp/charger-telemetry-XXXXXX";
        dir = mkdtemp(tmpl);
        clockUseVirtual(kStartSec, nullptr, nullptr);
        EXPECT_TRUE(telemetryOpen((dir + "/telemetry").c_str(), kStartSec));
    }
    // The record is closed before its folder is removed, and real time is restored so that later
    // tests in the process do not run on the virtual clock.
    ~Record() {
        telemetryClose();
        clockUseReal();
        std::filesystem::remove_all(dir);
    }
    // Reads the file while the record is still open, so a row must have reached the file by the
    // time the telemetry call returns.
    std::vector<std::string> lines() const {
        std::ifstream in(dir + "/telemetry_" + std::to_string(kStartSec) + ".csv");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    std::string dir;
};

// Cells run from 3.600 to 3.670 and temperatures from 20 to 24, so a value in the wrong column
// shows. batt_alive and fresh stay zero; the row is written from the arrival flags regardless.
SmartBattery_t packAt(int address) {
    SmartBattery_t slot{};
    slot.address = address;
    slot.summary = {
        BATT_STATE_CHARGE, BATT_ERROR_CLEAR, 29.41, -5.0, 25.5, 3.612, 3.701, 0, 812.25, 3725,
        BATT_MODE_MASTER};
    for (int i = 0; i < 8; ++i) {
        slot.volts.cell_volts[i] = 3.6 + i * 0.01;
    }
    for (int i = 0; i < 5; ++i) {
        slot.temps.pack_temps[i] = 20.0 + i;
    }
    return slot;
}

TEST(Telemetry, BatteryRowsHoldWhatArrivedAndNameWhatFailed) {
    Record record;
    ProcedureReading_t procedure;
    procedure.state = "Stages of Charging";
    procedure.stage = 1;
    // Given once, before the rows; the rows that follow carry it in their last two columns.
    telemetryProcedure(procedure);
    const SmartBattery_t slot = packAt(0x0C);
    // Moves virtual time on from the opening, so the expected 1700000001.234 shows that a row is
    // stamped when it is written.
    clockSleepMs(1234);
    // The flags stand for summary, cells and temperatures, in that order: false, true, false
    // becomes failed:summary+temps.
    telemetryBattery(slot, {true, true, true});
    telemetryBattery(slot, {false, true, false});
    telemetryBattery(slot, {true, false, true});

    const std::vector<std::string> lines = record.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(lines[1],
              "1700000001.234,0C,ok,Charge,Clear,Master,29.41,-5.00,25.50,3.612,3.701,0,812.25,"
              "3725,3.600,3.610,3.620,3.630,3.640,3.650,3.660,3.670,20.00,21.00,22.00,23.00,24.00,"
              ",,,,,,Stages of Charging,1");
    EXPECT_EQ(lines[2],
              "1700000001.234,0C,failed:summary+temps,,,,,,,,,,,,3.600,3.610,3.620,3.630,3.640,"
              "3.650,3.660,3.670,,,,,,,,,,,,Stages of Charging,1");
    EXPECT_EQ(lines[3].substr(0, 34), "1700000001.234,0C,failed:cells,Cha");
    for (const std::string &line : lines) {
        // 35 columns need 34 commas, whether fields are filled or empty; this also covers the
        // header and the third row, which is otherwise checked only at its start.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 34) << line;
    }
}

TEST(Telemetry, SupplyRowsLeaveReadingsNotMadeOrFailedEmpty) {
    Record record;
    SCPIState_t scpi{};
    scpi.VOut = 36.1234;
    scpi.IOut = 0.5;
    scpi.VSet = 36.0;
    scpi.ISet = 2.5;
    scpi.OutEnabled = 1;
    scpi.err = 3;
    SupplyReadings_t all{};
    for (int i = 0; i < SUPPLY_READINGS; ++i) {
        all.made[i] = all.arrived[i] = true;
    }
    telemetrySupply(scpi, all);
    SupplyReadings_t off = all;
    // A reading not made leaves its field empty without being called a failure; one made but not
    // arrived is also named in the status. Hence the row says failed:vout and does not mention
    // cond.
    off.made[SUPPLY_COND] = off.arrived[SUPPLY_COND] = false;  // not read with the output off
    off.arrived[SUPPLY_VOUT] = false;
    telemetrySupply(scpi, off);

    const std::vector<std::string> lines = record.lines();
    ASSERT_EQ(lines.size(), 3u);
    // One comma for each of the 24 pack columns, state to temp5; the comma that starts the next
    // piece leads into vout.
    const std::string empty_pack(24, ',');
    EXPECT_EQ(lines[1],
              "1700000000.000,supply,ok" + empty_pack + ",36.1234,0.5000,36.0000,2.5000,1,3,Idle,");
    EXPECT_EQ(lines[2], "1700000000.000,supply,failed:vout" + empty_pack +
                            ",,0.5000,36.0000,2.5000,1,,Idle,");
}

// The refresh itself records its battery: a reading that does not arrive is named, its
// columns left empty, and the battery is no longer fresh.
TEST(Telemetry, RefreshRecordsItsBattery) {
    Record record;
    ScriptedDevice dev(ScriptedDevice::SERIAL, '\n');
    // The two characters at offset 3 pick the query: q1 gets the cells and q0 the summary. Each
    // answer begins with the first five characters of the request.
    dev.answer = [](const std::string &frame) -> std::optional<std::string> {
        const std::string head = frame.substr(0, 5) + " ";
        if (frame.compare(3, 2, "q1") == 0) {
            return head + " 3.70 3.71 3.72 3.73 3.74 3.75 3.76 3.77\r\n";
        }
        if (frame.compare(3, 2, "q0") == 0) {
            SummaryLine line;
            line.head = head;
            return line.text() + "\r\n";
        }
        return std::nullopt;  // temperatures never come
    };
    SmartBattery_t slot{};
    slot.temps.pack_temps[0] = 99.0;  // an old reading that must not be recorded again
    CaptureStd quiet;
    // One missing answer makes the whole refresh return -1, yet the summary and cells that did
    // arrive are still recorded.
    EXPECT_EQ(updateBattInfo(dev.port(), 0x0C, &slot), -1);
    EXPECT_EQ(slot.fresh, 0);
    const std::vector<std::string> lines = record.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(",0C,failed:temps,Charge,"), std::string::npos) << lines[1];
    // 3.770 is the last cell; the six commas after it enclose the five empty temperatures.
    EXPECT_NE(lines[1].find(",3.770,,,,,,"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("99.00"), std::string::npos) << lines[1];
}

// A record that cannot be written is reported once; the program goes on without it.
TEST(Telemetry, FailuresAreReportedOnce) {
    char tmpl[] = "/tmp/charger-telemetry-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    CaptureStd cap;
    EXPECT_FALSE(telemetryOpen((dir + "/missing/telemetry").c_str(), kStartSec));
    telemetryBattery(packAt(1), {true, true, true});  // nothing open: nothing happens

    // On Linux /dev/full can be opened but refuses writes for lack of space. The link bears the
    // name telemetryOpen builds from prefix and start time, so the open succeeds and the failure
    // comes with the first write.
    std::filesystem::create_symlink("/dev/full",
                                    dir + "/full_" + std::to_string(kStartSec) + ".csv");
    EXPECT_FALSE(telemetryOpen((dir + "/full").c_str(), kStartSec));
    telemetryBattery(packAt(1), {true, true, true});
    telemetryClose();
    // Read after the close, so a repeated report from the battery row or from closing would add a
    // line and break the count of two.
    const std::string err = cap.err();
    EXPECT_NE(err.find("err: cannot open telemetry record '" + dir + "/missing/telemetry_"),
              std::string::npos)
        << err;
    EXPECT_EQ(2, std::count(err.begin(), err.end(), '\n'))
        << "one report for each failure: " << err;
    EXPECT_NE(err.find("': No space left on device; its records are lost until it can be "
                       "written again\n"),
              std::string::npos)
        << err;
    std::filesystem::remove_all(dir);
}

}  // namespace
