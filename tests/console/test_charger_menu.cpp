// The charger menu and the charger status print, against a charger answering on a real
// descriptor in virtual time, with the operator's lines typed into standard input.
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.h"
#include "error.h"
#include "fixtures.h"
#include "scpi.h"
#include "station.h"

namespace {

// Standard input's buffer while these tests feed it; it must outlive every later use.
char stdin_buffer[BUFSIZ];

using Frames = std::vector<std::string>;
using Replies = std::map<std::string, std::optional<std::string>>;

const std::string kVOut = "MEAS:VOLT?;\r";
const std::string kVSet = ":VOLT?;\r";
const std::string kIOut = "MEAS:CURR?;\r";
const std::string kISet = ":CURR?\r";
const std::string kOut = "OUTP:STAT?;\r";
const std::string kErr = "STAT:OPER:COND?;\r";

// A charger with its output on, answering every query.
const Replies kHealthy = {
    {kVOut, "36.1234\r\n"},   {kVSet, "36.00\r\n"}, {kIOut, "0.5\r\n"},
    {kISet, "ISET 2.50\r\n"}, {kOut, "ON\r\n"},     {kErr, "3\r\n"},
};

Replies with(Replies replies, const std::string &frame, std::optional<std::string> reply) {
    replies[frame] = std::move(reply);
    return replies;
}

// The queries in the order they were made, repeated attempts counted once.
Frames queriesMade(const Frames &frames) {
    Frames made;
    for (const auto &f : frames) {
        if (made.empty() || made.back() != f) {
            made.push_back(f);
        }
    }
    return made;
}

// The console on a scripted charger, with a pipe standing for the operator's terminal: each
// line typed arrives on its own, as a canonical terminal delivers it.
class ChargerMenuTest : public ::testing::Test {
   protected:
    void SetUp() override {
        DEBUG_LEVEL = 0;
        dev_ = std::make_unique<ScriptedDevice>(ScriptedDevice::SERIAL, '\r');
        dev_->answer = [this](const std::string &frame) -> std::optional<std::string> {
            auto it = charger_.find(frame);
            return it == charger_.end() ? std::nullopt : it->second;
        };
        con_ = std::make_unique<Console_t>();
        con_->station.autocharger = &con_->autocharger;
        con_->station.xfr_port = dev_->port();
        con_->menu = MENU_CHARGER;

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        saved_stdin_ = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        typing_ = fds[1];
        __fpurge(stdin);
        std::clearerr(stdin);
        // Buffered like a terminal's stream, whatever an earlier test made of it; a stream that
        // already has a buffer keeps it unless it is given a new one.
        std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
    }

    void TearDown() override {
        close(typing_);
        dup2(saved_stdin_, 0);
        close(saved_stdin_);
        __fpurge(stdin);
        std::clearerr(stdin);
        dev_.reset();
    }

    void type(const std::string &line) {
        if (write(typing_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("short write to standard input");
        }
    }

    // Types the line (if any), hands the key to the menu; returns what it printed.
    std::string press(char key, const std::string &line = "", std::string *err = nullptr) {
        type(line);
        CaptureStd cap;
        bool quit = false;
        dispatchKey(con_.get(), key, &quit);
        if (err != nullptr) {
            *err = cap.err();
        }
        return cap.out();
    }

    std::string printed(void (*print)()) {
        CaptureStd cap;
        print();
        return cap.out();
    }

    Replies charger_ = kHealthy;
    std::unique_ptr<ScriptedDevice> dev_;
    std::unique_ptr<Console_t> con_;
    int saved_stdin_ = -1;
    int typing_ = -1;
};

TEST_F(ChargerMenuTest, MenuText) {
    EXPECT_EQ(printed(printChargerMenu),
              "\nCharger Menu\n\n"
              "1.  Initialize\n"
              "2.  Reset\n"
              "3.  Trigger\n"
              "4.  Enable Output\n"
              "5.  Disable Output\n"
              "6.  Set OVP\n"
              "7.  Set VMax Limit\n"
              "8.  Set Voltage\n"
              "9.  Set IMax Limit\n"
              "0.  Set Current\n"
              "I.  Print All Charger Info\n"
              "T.  Top Menu\n"
              "?.  This Menu\n");
}

// Every key: what the operator sees, what the charger receives, and where the menu stays.
TEST_F(ChargerMenuTest, Keys) {
    struct KeyCase {
        char key;
        std::string typed;
        std::string out;
        Frames sent;
    };
    const std::vector<KeyCase> cases = {
        {'1', "", "Supply: initialize (remote mode) sent\n", {"SYST:SET REM;\r"}},
        {'2', "", "Supply: reset sent\n", {"*RST;\r"}},
        {'3', "", "Supply: trigger -- nothing to send, the supply has no trigger\n", {}},
        {'4', "", "Supply: output on sent\n", {"OUTP:STAT ON;\r"}},
        {'5', "", "Supply: output off sent\n", {"OUTP:STAT OFF;\r"}},
        {'6', "44.5\n", "Enter OVP: Supply: OVP 44.50 V sent\n", {":VOLT:PROT:LEV 44.50;\r"}},
        {'7', "30\n", "Enter VMAX: Supply: VMAX 30.00 V sent\n", {":VOLT 30.00;\r"}},
        {'8',
         "35.5\n",
         "Enter Voltage Set Point: Supply: Voltage Set Point 35.50 V sent\n",
         {":VOLT 35.50V\r"}},
        {'9', "12\n", "Enter IMAX: Supply: IMAX 12.00 A sent\n", {":CURR 12.00;\r"}},
        {'0',
         " 2.25\n",
         "Enter Current Set Point: Supply: Current Set Point 2.25 A sent\n",
         {":CURR 2.25;\r"}},
        {'?', "", printed(printChargerMenu), {}},
        {'\n', "", "", {}},
        {'\r', "", "", {}},
        {'B', "", "Command 'B' not recognized...\n", {}},
        {'q',
         "",
         "Command 'q' not recognized...\nQ quits from the top menu: T goes there first\n",
         {}},
        {'\xE9', "", "Command '\xE9' not recognized...\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("key ") + c.key + " typed " + c.typed);
        dev_->frames.clear();
        std::string err;
        EXPECT_EQ(press(c.key, c.typed, &err), c.out);
        EXPECT_EQ(dev_->frames, c.sent);
        EXPECT_EQ(err, "");
        EXPECT_EQ(con_->menu, MENU_CHARGER);
    }
}

TEST_F(ChargerMenuTest, TopMenuInEitherCase) {
    for (char key : {'T', 't'}) {
        con_->menu = MENU_CHARGER;
        EXPECT_EQ(press(key), printed(printTopMenu)) << key;
        EXPECT_EQ(con_->menu, MENU_TOP) << key;
        EXPECT_TRUE(dev_->frames.empty());
    }
}

// An entry that is not a number sends no default: it is refused with its name.
TEST_F(ChargerMenuTest, EntryThatIsNotANumberSendsNothing) {
    const struct {
        char key;
        const char *out;
        const char *report;
    } cases[] = {
        {'6', "Enter OVP: ", "err: OVP is not a number\n"},
        {'7', "Enter VMAX: ", "err: VMAX is not a number\n"},
        {'8', "Enter Voltage Set Point: ", "err: Voltage Set Point is not a number\n"},
        {'9', "Enter IMAX: ", "err: IMAX is not a number\n"},
        {'0', "Enter Current Set Point: ", "err: Current Set Point is not a number\n"},
    };
    for (const auto &c : cases) {
        for (const char *typed : {"abc\n", "-\n", "\x04\n"}) {
            SCOPED_TRACE(std::string("key ") + c.key + " typed " + typed);
            std::string err;
            EXPECT_EQ(press(c.key, typed, &err), c.out);
            EXPECT_EQ(err.substr(err.find(":err:") + 1), c.report);
        }
    }
    EXPECT_TRUE(dev_->frames.empty());
}

// A value the charger refuses is reported by the driver; the menu adds nothing and stays.
TEST_F(ChargerMenuTest, RefusedValueSendsNothing) {
    std::string err;
    EXPECT_EQ(press('8', "45\n", &err), "Enter Voltage Set Point: ");
    EXPECT_TRUE(dev_->frames.empty());
    EXPECT_NE(err.find(":err: xfrSetVolts(45.000000) >= 45.000000\n"), std::string::npos) << err;
    EXPECT_EQ(con_->menu, MENU_CHARGER);
}

// Each entry reads only its own line: what an earlier entry left unread, readable or not,
// never becomes a later one.
TEST_F(ChargerMenuTest, EntriesNeverReadLeftovers) {
    std::string out;
    out += press('6', "abc 44\n");
    out += press('7', "30\n");
    out += press('9', "12 7\n");
    out += press('0', "2.5\n");
    EXPECT_EQ(out,
              "Enter OVP: Enter VMAX: Supply: VMAX 30.00 V sent\nEnter IMAX: Supply: IMAX 12.00 A "
              "sent\nEnter Current Set Point: Supply: Current Set Point 2.50 A sent\n");
    EXPECT_EQ(dev_->frames, (Frames{":VOLT 30.00;\r", ":CURR 12.00;\r", ":CURR 2.50;\r"}));
}

// The status print: with the output off the refresh ends at the output state, and Err, Asts,
// Sts and Fault, not read, are marked so rather than shown with their older values; with it on,
// everything is fresh. A supply that answers nothing shows no reading at all.
TEST_F(ChargerMenuTest, ChargerInfo) {
    struct InfoCase {
        const char *label;
        char key;
        Replies charger;
        Frames queries;
        std::string out;
    };
    const std::vector<InfoCase> cases = {
        {"off",
         'I',
         with(kHealthy, kOut, "OFF\r\n"),
         {kVOut, kVSet, kIOut, kISet, kOut},
         "Charger info\n"
         "Vout=36.1234V Iout=0.5000A OutputEnable=0\n"
         "Vset=36.0000V Iset=2.5000A\n"
         "Err=(not read) Asts=(not read) Sts=(not read) Fault=(not read)\n\n"},
        {"on",
         'i',
         kHealthy,
         {kVOut, kVSet, kIOut, kISet, kOut, kErr},
         "Charger info\n"
         "Vout=36.1234V Iout=0.5000A OutputEnable=1\n"
         "Vset=36.0000V Iset=2.5000A\n"
         "Err=3 Asts=0x0000 Sts=0x0000 Fault=0x0000\n"
         "(Asts, Sts and Fault are not read: this supply has no such words)\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        charger_ = c.charger;
        dev_->frames.clear();
        con_->station.scpi = SCPIState_t{};
        con_->station.scpi.err = 5;
        con_->station.scpi.asts = 0x12;
        con_->station.scpi.sts = 0x34;
        con_->station.scpi.fault = 0xAB;
        EXPECT_EQ(press(c.key), c.out);
        EXPECT_EQ(dev_->frames, c.queries);
        EXPECT_EQ(con_->menu, MENU_CHARGER);
    }
}

// The refresh stops at the first reading that returns exactly 0; a reading that fails with a
// negative result (no reply at all) does not stop it. Fields after the stop keep their values.
TEST_F(ChargerMenuTest, RefreshStopsAtTheFirstZero) {
    struct RefreshCase {
        const char *label;
        Replies charger;
        int result;
        Frames queries;
        SCPIState_t after;
    };
    // Field order: port, VOut, VSet, IOut, ISet, OutEnabled, err, asts, sts, fault.
    const SCPIState_t before{0, -9, -9, -9, -9, -9, -9, -9, -9, -9};
    const std::vector<RefreshCase> cases = {
        {"all read",
         kHealthy,
         1,
         {kVOut, kVSet, kIOut, kISet, kOut, kErr},
         {0, 36.1234, 36.0, 0.5, 2.5, 1, 3, 0, 0, 0}},
        {"set voltage unreadable",
         with(kHealthy, kVSet, "volts\r\n"),
         0,
         {kVOut, kVSet},
         {0, 36.1234, -9, -9, -9, -9, -9, -9, -9, -9}},
        {"set current without its word",
         with(kHealthy, kISet, "2.50\r\n"),
         0,
         {kVOut, kVSet, kIOut, kISet},
         {0, 36.1234, 36.0, 0.5, -9, -9, -9, -9, -9, -9}},
        {"output off",
         with(kHealthy, kOut, "OFF\r\n"),
         0,
         {kVOut, kVSet, kIOut, kISet, kOut},
         {0, 36.1234, 36.0, 0.5, 2.5, 0, -9, -9, -9, -9}},
        {"condition unreadable",
         with(kHealthy, kErr, "E\r\n"),
         0,
         {kVOut, kVSet, kIOut, kISet, kOut, kErr},
         {0, 36.1234, 36.0, 0.5, 2.5, 1, -9, -9, -9, -9}},
        {"measured voltage silent",
         with(kHealthy, kVOut, std::nullopt),
         1,
         {kVOut, kVSet, kIOut, kISet, kOut, kErr},
         {0, -9, 36.0, 0.5, 2.5, 1, 3, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        charger_ = c.charger;
        dev_->frames.clear();
        SCPIState_t scpi = before;
        int result;
        {
            CaptureStd quiet;  // the silent charger's reports
            result = updateChargerInfo(dev_->port(), &scpi);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(queriesMade(dev_->frames), c.queries);
        EXPECT_DOUBLE_EQ(scpi.VOut, c.after.VOut);
        EXPECT_DOUBLE_EQ(scpi.VSet, c.after.VSet);
        EXPECT_DOUBLE_EQ(scpi.IOut, c.after.IOut);
        EXPECT_DOUBLE_EQ(scpi.ISet, c.after.ISet);
        EXPECT_EQ(scpi.OutEnabled, c.after.OutEnabled);
        EXPECT_EQ(scpi.err, c.after.err);
        EXPECT_EQ(scpi.asts, c.after.asts);
        EXPECT_EQ(scpi.sts, c.after.sts);
        EXPECT_EQ(scpi.fault, c.after.fault);
    }
}

}  // namespace
