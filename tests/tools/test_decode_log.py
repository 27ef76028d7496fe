"""scripts/decode-log: frames to words, every record kind, and the cycler export."""

import csv
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from tools_common import (SCRIPTS, T0, TELEMETRY_HEADER, load_script, pack_row, telemetry_row,
                          use_utc, write)

use_utc()
decode_log = load_script("decode-log")
SCRIPT = os.path.join(SCRIPTS, "decode-log")


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          env=dict(os.environ, TZ="UTC"), timeout=60)


class TempDir(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="decode_log_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


class FrameMeanings(unittest.TestCase):

    def test_battery_frames(self):
        cases = [
            ("#01bf\n", "pack 01 set state Off"),
            ("#01bd\n", "pack 01 set state Discharge"),
            ("#01bc\n", "pack 01 set state Charge"),
            ("#2Abb\n", "pack 2A set state Balance"),
            ("#00bf\n", "all packs set state Off"),
            ("#03we\n", "pack 03 watchdog enable"),
            ("#03wf\n", "pack 03 watchdog disable"),
            ("#03e0\n", "pack 03 get energy"),
            ("#03e8 1234.50\n", "pack 03 set energy counter 1234.5 Wh"),
            ("#03e8 0.00\n", "pack 03 set energy counter 0 Wh"),
            ("#03s0\n", "pack 03 streaming off"),
            ("#03s1\n", "pack 03 streaming on"),
            ("#03m0\n", "pack 03 set slave"),
            ("#03m1\n", "pack 03 set master"),
            ("#03m2\n", "pack 03 get master mode"),
            ("#00?8 05\n", "all packs set address 05"),
            ("#01?8 FF\n", "pack 01 set address FF"),
            ("#03z0\n", "pack 03 get version"),
            ("#03p3\n", "pack 03 crash (reset) microcontroller"),
            ("#FFq0\n", "pack FF summary"),
            ("#FFq1\n", "pack FF cell voltages"),
            ("#FFq2\n", "pack FF temperatures"),
            ("!?\r\n", "discover packs"),
            # Not frames of this protocol.
            ("#01bx\n", "unknown"),
            ("#1bc\n", "unknown"),
            ("#0abc\n", "unknown"),  # addresses are upper-case hex
            ("#01q0 junk\n", "unknown"),
            ("#01e8 lots\n", "unknown"),
            ("#01?8 5\n", "unknown"),
            ("hello\n", "unknown"),
            ("", "unknown"),
        ]
        for frame, meaning in cases:
            with self.subTest(frame=frame):
                self.assertEqual(decode_log.decode_battery(frame), meaning)

    def test_supply_commands(self):
        cases = [
            (":VOLT 35.50V\r", "supply voltage 35.5 V"),
            (":VOLT 36.00;\r", "supply voltage 36 V"),
            (":CURR 5.00;\r", "supply current limit 5 A"),
            (":CURR 12.25;\r", "supply current limit 12.25 A"),
            (":VOLT:PROT:LEV 45.00;\r", "supply over-voltage protection 45 V"),
            ("OUTP:STAT ON;\r", "supply output on"),
            ("OUTP:STAT OFF;\r", "supply output off"),
            ("SYST:SET REM;\r", "supply remote mode"),
            ("*RST;\r", "supply reset"),
            (":VOLT?;\r", "supply read voltage setting"),
            ("MEAS:VOLT?;\r", "supply read output voltage"),
            ("MEAS:CURR?;\r", "supply read output current"),
            (":CURR?\r", "supply read current limit"),
            ("OUTP:STAT?;\r", "supply read output state"),
            ("STAT:OPER:COND?;\r", "supply read operation condition"),
            ("*RST;OUTP:STAT ON;\r", "supply reset; supply output on"),
            # The standard SCPI forms (-supply scpi), ended by a line feed.
            ("*IDN?\n", "supply read identity"),
            ("SYST:REM\n", "supply remote mode"),
            ("OUTP ON\n", "supply output on"),
            ("OUTP OFF\n", "supply output off"),
            ("VOLT:PROT 45.00\n", "supply over-voltage protection 45 V"),
            ("VOLT 35.50\n", "supply voltage 35.5 V"),
            ("CURR 5.00\n", "supply current limit 5 A"),
            ("VOLT?\n", "supply read voltage setting"),
            ("CURR?\n", "supply read current limit"),
            ("OUTP?\n", "supply read output state"),
            ("STAT:OPER:COND?\n", "supply read operation condition"),
            ("VOLT:PROT:TRIP?\n", "supply read protection trip"),
            # The addressed line that answers OK (-supply ack).
            ("ADR 6\r", "supply address 6"),
            ("RMT REM\r", "supply remote mode"),
            ("RST\r", "supply reset"),
            ("OUT 1\r", "supply output on"),
            ("OUT 0\r", "supply output off"),
            ("OVP 45.00\r", "supply over-voltage protection 45 V"),
            ("PV 35.50\r", "supply voltage 35.5 V"),
            ("PC 12.25\r", "supply current limit 12.25 A"),
            ("MV?\r", "supply read output voltage"),
            ("PV?\r", "supply read voltage setting"),
            ("MC?\r", "supply read output current"),
            ("PC?\r", "supply read current limit"),
            ("OUT?\r", "supply read output state"),
            ("FLT?\r", "supply read fault register"),
            ("OUT 2\r", "unknown"),
            ("ADR x\r", "unknown"),
            (":VOLT abc;\r", "unknown"),
            ("SYST:ERR?;\r", "unknown"),
            (":CURR 5.00;\rjunk", "unknown"),
            ("\r", "unknown"),
        ]
        for frame, meaning in cases:
            with self.subTest(frame=frame):
                self.assertEqual(decode_log.decode_scpi(frame), meaning)

    def test_escapes_round_trip(self):
        for raw, escaped in [("#01q0\n", "#01q0\\n"), ("!?\r\n", "!?\\r\\n"),
                             ("a\\b", "a\\\\b"), ("\x00\x7f\xe9", "\\x00\\x7F\\xE9")]:
            with self.subTest(raw=raw):
                self.assertEqual(decode_log.escape(raw), escaped)
                self.assertEqual(decode_log.unescape(escaped), raw)


class TransmitLogs(TempDir):

    def test_battery_log_records_split_after_each_line_end(self):
        path = write(self.path("battery_%d.log" % T0), [
            "S%d: !?\r" % T0,
            "S%d: #01q0" % (T0 + 1),
            "S%d: #00?8 05" % (T0 + 61),
            "S%d: #01e8 12.50" % (T0 + 62),
        ])
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "2025-12-16 02:50:00 battery !?\\r\\n                 discover packs",
            "2025-12-16 02:50:01 battery #01q0\\n                pack 01 summary",
            "2025-12-16 02:51:01 battery #00?8 05\\n             all packs set address 05",
            "2025-12-16 02:51:02 battery #01e8 12.50\\n          pack 01 set energy counter 12.5 Wh",
        ])

    def test_supply_log_records_end_in_a_bare_carriage_return(self):
        # Nothing separates the records but the carriage return that ends each command.
        path = write(self.path("xfr_%d.log" % T0), [
            "S%d: SYST:SET REM;" % T0,
            "S%d: :VOLT 35.50V" % T0,
            "S%d: MEAS:VOLT?;" % (T0 + 2),
            "S%d: :CURR?" % (T0 + 3),
        ], end="\r")
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "2025-12-16 02:50:00 supply  SYST:SET REM;\\r        supply remote mode",
            "2025-12-16 02:50:00 supply  :VOLT 35.50V\\r         supply voltage 35.5 V",
            "2025-12-16 02:50:02 supply  MEAS:VOLT?;\\r          supply read output voltage",
            "2025-12-16 02:50:03 supply  :CURR?\\r               supply read current limit",
        ])

    def test_supply_log_of_the_scpi_model_splits_after_each_line_feed(self):
        path = write(self.path("xfr_%d.log" % T0), [
            "S%d: *IDN?" % T0,
            "S%d: VOLT 35.50" % (T0 + 1),
            "S%d: MEAS:VOLT?" % (T0 + 2),
        ], end="\n")
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "2025-12-16 02:50:00 supply  *IDN?\\n                supply read identity",
            "2025-12-16 02:50:01 supply  VOLT 35.50\\n           supply voltage 35.5 V",
            "2025-12-16 02:50:02 supply  MEAS:VOLT?\\n           supply read output voltage",
        ])

    def test_record_start_only_after_a_line_end(self):
        # "S123: " inside a text is part of that text, not the start of a record.
        text = "S%d: #01S99: x\nS%d: #02bc\n" % (T0, T0 + 1)
        lines = list(decode_log.transmit_lines(text, "battery"))
        self.assertEqual(len(lines), 2)
        self.assertIn("#01S99: x\\n", lines[0])
        self.assertTrue(lines[0].endswith("unknown"))
        self.assertTrue(lines[1].endswith("pack 02 set state Charge"))

    def test_port_from_content_when_the_name_does_not_say(self):
        battery = write(self.path("copy1.log"), ["S%d: #01bc" % T0])
        supply = write(self.path("copy2.log"), ["S%d: *RST;" % T0], end="\r")
        result = run(battery, supply)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("battery #01bc\\n", result.stdout)
        self.assertIn("pack 01 set state Charge", result.stdout)
        self.assertIn("supply  *RST;\\r", result.stdout)
        self.assertIn("supply reset", result.stdout)


class SimulatorRecords(TempDir):

    def test_frame_log_with_and_without_direction(self):
        cases = [
            ("1765853400.250 battery rx #01bc\\n",
             "2025-12-16 02:50:00.250 battery #01bc\\n                pack 01 set state Charge"),
            ("1765853400.300 battery tx #01c\\r\\n",
             "2025-12-16 02:50:00.300 battery #01c\\r\\n               reply from pack"),
            ("1765853401.000 charger rx :CURR 5.00;\\r",
             "2025-12-16 02:50:01.000 supply  :CURR 5.00;\\r          supply current limit 5 A"),
            ("1765853401.999 charger tx 35.50\\r\\n",
             "2025-12-16 02:50:01.999 supply  35.50\\r\\n              reply from supply"),
            # Older logs: seconds since the simulator started, frames received only.
            ("12.345 battery #00?8 05\\n",
             "+12.345 s battery #00?8 05\\n             all packs set address 05"),
            ("0.5 charger MEAS:VOLT?;\\r",
             "+0.5 s supply  MEAS:VOLT?;\\r          supply read output voltage"),
        ]
        for line, decoded in cases:
            with self.subTest(line=line):
                self.assertEqual(list(decode_log.frames_lines(line + "\n")), [decoded])

    def test_frame_log_file(self):
        path = write(self.path("chargesim_frames.log"), [
            "1765853400.250 battery rx !?\\r\\n",
            "1765853400.300 battery tx 01 02 03\\r\\n",
        ])
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "2025-12-16 02:50:00.250 battery !?\\r\\n                 discover packs",
            "2025-12-16 02:50:00.300 battery 01 02 03\\r\\n           reply from pack",
        ])

    def test_trace_with_epoch_and_older_relative_times(self):
        header = ("p01_v,p01_i,p01_min_cell,p01_max_cell,p01_temp,p01_state,p01_error,"
                  "vset,iset,ovp,output,vout,iout")
        path = write(self.path("chargesim_trace.csv"), [
            "time_s,sim_s," + header,
            "1.000,60.0,29.400,-5.000,3.6000,3.7000,25.00,c,-,35.50,6.00,45.00,1,29.50,6.000",
            "time,sim_s," + header,  # appended by a later run
            "1765853400.500,0.0,28.000,0.000,3.5000,3.5500,20.00,f,C,35.50,5.00,45.00,0,0.00,0.000",
        ])
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "+1.000 s trace     sim 60.0 s: pack 01 Charge 29.40 V -5.00 A cells 3.60..3.70 V "
            "temp 25.0; supply set 35.50 V 6.00 A ovp 45.00 V output on, out 29.50 V 6.00 A",
            "2025-12-16 02:50:00.500 trace     sim 0.0 s: pack 01 Off 28.00 V 0.00 A cells "
            "3.50..3.55 V temp 20.0 error C; supply set 35.50 V 5.00 A ovp 45.00 V output off, "
            "out 0.00 V 0.00 A",
        ])


class Telemetry(TempDir):

    def test_rows_summarized(self):
        cases = [
            (pack_row(T0, "03", -5.0, 29.41, "Stages of Charging", 0, min_volt="3.61",
                      max_volt="3.70"),
             "pack 03 ok Charge 29.41 V -5.00 A cells 3.61..3.70 V max temp 25.0; "
             "auto Stages of Charging stage 0"),
            (pack_row(T0, "01", 0.0, 28.0, "Idle", state="Off", error="Over Temp",
                      max_temp="61.5"),
             "pack 01 ok Off 28.00 V 0.00 A cells 3.60..3.70 V max temp 61.5 error Over Temp; "
             "auto Idle stage 0"),
            # Cells and temperatures failed: what the summary gave is still shown.
            (pack_row(T0, "02", -3.0, 29.0, "Idle", status="failed:cells+temps",
                      temps=[None] * 5),
             "pack 02 failed:cells+temps; Charge 29.00 V -3.00 A cells 3.60..3.70 V "
             "max temp 25.0; auto Idle stage 0"),
            # The summary failed: the cells and sensors give the range and the hottest.
            (telemetry_row(T0, "02", "failed:summary", cell1="3.55", cell2="3.71", cell3="3.60",
                           temp2="31.0", temp5="33.5", auto_state="Idle", auto_stage="0"),
             "pack 02 failed:summary; cells 3.55..3.71 V max temp 33.5; auto Idle stage 0"),
            (telemetry_row(T0, "02", "failed:summary+cells+temps", auto_state="Idle",
                           auto_stage="0"),
             "pack 02 failed:summary+cells+temps; auto Idle stage 0"),
            (telemetry_row(T0, "supply", vout="29.50", iout="16.00", vset="35.50", iset="16.00",
                           output="1", cond="2", auto_state="Stages of Charging", auto_stage="1"),
             "supply ok out 29.50 V 16.00 A set 35.50 V 16.00 A output on cond 2; "
             "auto Stages of Charging stage 1"),
            (telemetry_row(T0, "supply", "failed:iout+cond", vout="29.50", vset="35.50",
                           iset="16.00", output="0", auto_state="Idle", auto_stage="0"),
             "supply failed:iout+cond; out 29.50 V set 35.50 V 16.00 A output off; "
             "auto Idle stage 0"),
        ]
        for line, summary in cases:
            with self.subTest(summary=summary):
                row = next(decode_log.telemetry_rows(TELEMETRY_HEADER + "\n" + line + "\n"))
                self.assertEqual(decode_log.telemetry_summary(row), summary)

    def test_file_lines_carry_milliseconds(self):
        path = write(self.path("telemetry_%d.csv" % T0), [
            TELEMETRY_HEADER,
            pack_row(T0 + 0.125, "03", -5.0, 29.41, "Start Charging"),
            telemetry_row(T0 + 0.5, "supply", "failed:vout+vset+iout+iset+output+cond",
                          auto_state="Start Charging", auto_stage="0"),
        ])
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "2025-12-16 02:50:00.125 telemetry pack 03 ok Charge 29.41 V -5.00 A cells "
            "3.60..3.70 V max temp 25.0; auto Start Charging stage 0",
            "2025-12-16 02:50:00.500 telemetry supply failed:vout+vset+iout+iset+output+cond; "
            "auto Start Charging stage 0",
        ])

    def test_a_record_with_a_column_more_is_read_by_its_own_header(self):
        # Known by its header's first columns under any name; a row short of its header is not
        # whole.
        telemetry = TELEMETRY_HEADER.replace(",cell8,", ",cell8,cell9,")
        pack = pack_row(T0, "01", -5.0, 29.41, "Stages of Charging", 1, "failed:summary",
                        min_volt="", max_volt="", cell1="3.60", cell8="3.70")
        pack = pack.replace(",3.70,", ",3.70,3.95,")  # cell9
        outcome = OUTCOME_HEADER.replace(",error,", ",error,duration_s,")
        cases = [
            ("bay1.csv", [telemetry, pack, pack.rsplit(",", 1)[0]], [
                "2025-12-16 02:50:00.000 telemetry pack 01 failed:summary; Charge 29.41 V "
                "-5.00 A cells 3.60..3.95 V max temp 25.0; auto Stages of Charging stage 1",
                "??????????????????? telemetry unrecognized row"]),
            ("ends.csv", [outcome, "%d,charge,01,vtrip,2,,3600.0,1.00,2.00,1.00" % T0], [
                "2025-12-16 02:50:00 outcome   charge pack 01 vtrip stage 2; "
                "energy 1.00 -> 2.00 Wh (+1.00 Wh)"]),
        ]
        for name, lines, expected in cases:
            with self.subTest(name=name):
                result = run(write(self.path(name), lines))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), expected)

    def test_unknown_and_missing_files_are_reported(self):
        other = write(self.path("notes.txt"), ["nothing to see"])
        good = write(self.path("battery_%d.log" % T0), ["S%d: #01bc" % T0])
        result = run(other, self.path("gone.log"), good)
        self.assertEqual(result.returncode, 1)
        self.assertIn("notes.txt: not a record", result.stderr)
        self.assertIn("gone.log", result.stderr)
        self.assertIn("pack 01 set state Charge", result.stdout)  # the rest still decoded


OUTCOME_HEADER = ("time,procedure,address,outcome,stage,error,energy_start,energy_end,"
                  "energy_change")


class RunFolder(TempDir):
    """Every file a run leaves in its folder, as `decode-log run/*` hands them over."""

    def test_outcome_rows_in_the_records_words(self):
        path = write(self.path("outcome_%d.csv" % T0), [
            OUTCOME_HEADER,
            "%d,charge,01,vtrip,2,,100.00,512.30,412.30" % T0,
            "%d,charge,02,error,0,Over Temp,10.00,45.00,35.00" % T0,
            "%d,charge,03,never_on_line,,,,," % T0,
            "%d,discharge,04,vmin,,,50.00,50.00,-0.00" % (T0 + 60),
            "garbage",
            # A later procedure appends its header again.
            OUTCOME_HEADER,
            "%d,balance,05,stopped,,,1.50,1.25,-0.25" % (T0 + 120),
        ])
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "2025-12-16 02:50:00 outcome   charge pack 01 vtrip stage 2; "
            "energy 100.00 -> 512.30 Wh (+412.30 Wh)",
            "2025-12-16 02:50:00 outcome   charge pack 02 error Over Temp stage 0; "
            "energy 10.00 -> 45.00 Wh (+35.00 Wh)",
            "2025-12-16 02:50:00 outcome   charge pack 03 never_on_line; energy not read",
            "2025-12-16 02:51:00 outcome   discharge pack 04 vmin; "
            "energy 50.00 -> 50.00 Wh (+0.00 Wh)",
            "??????????????????? outcome   unrecognized row",
            "2025-12-16 02:52:00 outcome   balance pack 05 stopped; "
            "energy 1.50 -> 1.25 Wh (-0.25 Wh)",
        ])

    def test_outcome_rows_of_a_run_with_a_profile_name_it(self):
        path = write(self.path("record.csv"), [
            OUTCOME_HEADER + ",profile,vtrip,vmin,current_0,current_1,current_2,charge_voltage,"
            "hotel_voltage,hotel_current,supply_max_current,max_temp_c",
            "%d,charge,01,vtrip,2,,1.00,2.00,1.00,storage,3.8500,3.2500,3.0000,2.0000,1.0000,"
            "35.50,35.5,1.0,60.0,45.0" % T0,
        ])
        result = run(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "2025-12-16 02:50:00 outcome   charge pack 01 vtrip stage 2; "
            "energy 1.00 -> 2.00 Wh (+1.00 Wh); profile storage (vtrip 3.8500 V, charge voltage "
            "35.50 V)",
        ])

    def test_whole_folder_decoded_or_passed_over_with_a_note(self):
        write(self.path("battery_%d.log" % T0), ["S%d: #01bc" % T0])
        write(self.path("outcome_%d.csv" % T0),
              [OUTCOME_HEADER, "%d,charge,01,vtrip,2,,1.00,2.00,1.00" % T0])
        write(self.path("console_%d.log" % T0), ["Batts Online: 01h", "Battery Menu"])
        write(self.path("chargesim_out.log"), ["ready"])
        os.mkfifo(self.path("chargesim.ctl"))  # chargesim's control: a read would never end
        os.mkdir(self.path("cycler"))
        # The pack history as a run leaves it: the database, its write-ahead log and its shared
        # memory; and a copy under another name, known by its first bytes.
        con = sqlite3.connect(self.path("history.sqlite"))
        con.execute("PRAGMA journal_mode = WAL")
        con.execute("CREATE TABLE charges (id INTEGER PRIMARY KEY)")
        con.execute("INSERT INTO charges VALUES (1)")
        con.commit()
        shutil.copy(self.path("history.sqlite"), self.path("old-history.db"))
        history = ["history.sqlite", "history.sqlite-wal", "history.sqlite-shm", "old-history.db"]
        for name in history:
            self.assertTrue(os.path.exists(self.path(name)), name)
        result = run(*sorted(os.path.join(self.dir, n) for n in os.listdir(self.dir)))
        con.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("pack 01 set state Charge", result.stdout)
        self.assertIn("outcome   charge pack 01 vtrip stage 2", result.stdout)
        self.assertCountEqual(result.stderr.splitlines(), [
            "decode-log: %s: messages, readable as they are, passed over"
            % self.path("chargesim_out.log"),
            "decode-log: %s: not a regular file, passed over" % self.path("chargesim.ctl"),
            "decode-log: %s: messages, readable as they are, passed over"
            % self.path("console_%d.log" % T0),
            "decode-log: %s: not a regular file, passed over" % self.path("cycler"),
        ] + ["decode-log: %s: the pack history (SQLite), read with charger-pack-history or "
             "sqlite3, passed over" % self.path(name) for name in history])
        self.assertNotIn("Batts Online", result.stdout)


class StepIndex(unittest.TestCase):

    def test_rule(self):
        cases = [
            ("Start Charging", "0", 1), ("Stages of Charging", "0", 1),
            ("Stages of Charging", "1", 2), ("Stages of Charging", "2", 3),
            ("Idle", "0", 4), ("Stopping", "2", 4), ("Post-Charge", "0", 4),
            ("Start Balancing", "0", 5), ("Balancing", "0", 5),
            ("Start Discharging", "0", 6), ("Discharging", "0", 6),
            ("", "", 7), ("Sleeping", "0", 7),
        ]
        for state, stage, step in cases:
            with self.subTest(state=state, stage=stage):
                self.assertEqual(decode_log.step_index(state, stage), step)


def read_cycler(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


class CyclerExport(TempDir):
    """Pack 03 charges in stage 0, then stage 1, stops, rests and starts a second charge.

    Current into the pack I = -pack_i; power P = I * V. Intervals (trapezoids, seconds):
      0->30    I 0 -> 6    charge 90 As         P 0 -> 174      charge 2610 Ws
      30->90   I 6 -> 6    charge 360 As        P 174 -> 177    charge 10530 Ws
               (the failed row at 60 is left out; both ends are real readings)
      90->120  I 6 -> 3    charge 135 As        P 177 -> 90     charge 4005 Ws
      120->150 I 3 -> -1   zero at 22.5 s: charge 3*22.5/2 = 33.75 As, discharge 1*7.5/2 = 3.75
               P 90 -> -29 zero at 30*90/119 = 22.6891 s: charge 90*22.6891/2 = 1021.0084 Ws,
               discharge 29*7.3109/2 = 106.0084 Ws
      150->180 I -1 -> 0   discharge 15 As      P -29 -> 0      discharge 435 Ws
      180->210 I 0 -> 2    charge 30 As         P 0 -> 58.4     charge 876 Ws
    Cumulative charge As: 0 90 450 585 618.75 618.75 648.75 (/3600 for Ah).
    """

    ROWS = [
        pack_row(T0, "03", 0.0, 28.0, "Start Charging", 0, temps=[25, 26, 24, 25, 30]),
        pack_row(T0 + 2, "01", -4.0, 30.0, "Start Charging", 0),  # another pack
        telemetry_row(T0 + 3, "supply", vout="30", iout="10", vset="35.5", iset="16",
                      output="1", cond="2", auto_state="Start Charging", auto_stage="0"),
        pack_row(T0 + 30, "03", -6.0, 29.0, "Stages of Charging", 0),
        telemetry_row(T0 + 60, "03", "failed:summary+cells+temps",
                      auto_state="Stages of Charging", auto_stage="0"),
        pack_row(T0 + 90, "03", -6.0, 29.5, "Stages of Charging", 0),
        pack_row(T0 + 120, "03", -3.0, 30.0, "Stages of Charging", 1, status="failed:temps",
                 temps=[None] * 5, max_temp="27.5"),
        pack_row(T0 + 150, "03", 1.0, 29.0, "Stopping", 1),
        pack_row(T0 + 180, "03", 0.0, 29.0, "Idle", 0),
        pack_row(T0 + 210, "03", -2.0, 29.2, "Start Charging", 0),
    ]

    def export(self, *files):
        out = self.path("cycler")
        result = run("--cycler", out, *files)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def test_capacities_steps_and_cycles(self):
        out = self.export(write(self.path("telemetry_%d.csv" % T0),
                                [TELEMETRY_HEADER] + self.ROWS))
        self.assertEqual(sorted(os.listdir(out)), ["pack_01.csv", "pack_03.csv"])
        with open(os.path.join(out, "pack_03.csv")) as f:
            self.assertEqual(f.readline().rstrip("\n"), ",".join(decode_log.CYCLER_HEADER))
        rows = read_cycler(os.path.join(out, "pack_03.csv"))
        col = lambda name: [float(r[name]) for r in rows]  # noqa: E731
        self.assertEqual([r["Data_Point"] for r in rows], ["1", "2", "3", "4", "5", "6", "7"])
        self.assertEqual(col("Test_Time(s)"), [0, 30, 90, 120, 150, 180, 210])
        self.assertEqual(rows[0]["Date_Time"], "2025-12-16 02:50:00.000")
        self.assertEqual(col("Current(A)"), [0, 6, 6, 3, -1, 0, 2])
        # The pack reports 0.00 A at rest: into the pack that is 0, never -0.
        self.assertEqual(rows[0]["Current(A)"], "0.0000")
        self.assertEqual(rows[5]["Current(A)"], "0.0000")
        self.assertEqual(col("Voltage(V)"), [28, 29, 29.5, 30, 29, 29, 29.2])
        self.assertEqual([r["Step_Index"] for r in rows], ["1", "1", "1", "2", "4", "4", "1"])
        self.assertEqual(col("Step_Time(s)"), [0, 30, 90, 0, 0, 30, 0])
        self.assertEqual([r["Cycle_Index"] for r in rows], ["1"] * 6 + ["2"])
        # The hottest sensor (oil at 30), or the summary's max_temp when the sensors failed.
        self.assertEqual(col("Temperature(C)_1"), [30, 25, 25, 27.5, 25, 25, 25])
        expected = {
            "Charge_Capacity(Ah)": [0, 90, 450, 585, 618.75, 618.75, 648.75],
            "Discharge_Capacity(Ah)": [0, 0, 0, 0, 3.75, 18.75, 18.75],
            "Charge_Energy(Wh)": [0, 2610, 13140, 17145, 18166.0084, 18166.0084, 19042.0084],
            "Discharge_Energy(Wh)": [0, 0, 0, 0, 106.0084, 541.0084, 541.0084],
        }
        for name, seconds in expected.items():
            for got, want in zip(col(name), seconds):
                with self.subTest(column=name, want=want):
                    self.assertAlmostEqual(got, want / 3600, places=5)
        self.assertEqual(len(read_cycler(os.path.join(out, "pack_01.csv"))), 1)

    def test_no_interval_spans_two_files(self):
        # The same pack in two runs an hour apart: nothing is charged in between.
        first = write(self.path("telemetry_%d.csv" % T0), [
            TELEMETRY_HEADER,
            pack_row(T0, "02", -6.0, 29.0, "Stages of Charging"),
            pack_row(T0 + 60, "02", -6.0, 29.0, "Stages of Charging"),
        ])
        second = write(self.path("telemetry_%d.csv" % (T0 + 3600)), [
            TELEMETRY_HEADER,
            pack_row(T0 + 3600, "02", -6.0, 29.0, "Stages of Charging"),
            pack_row(T0 + 3660, "02", -6.0, 29.0, "Stages of Charging"),
        ])
        rows = read_cycler(os.path.join(self.export(second, first), "pack_02.csv"))
        self.assertEqual([float(r["Test_Time(s)"]) for r in rows], [0, 60, 3600, 3660])
        # 6 A for 60 s in each run: 360 As = 0.1 Ah, twice.
        self.assertEqual([float(r["Charge_Capacity(Ah)"]) for r in rows], [0, 0.1, 0.1, 0.2])

    def test_no_negative_zero_anywhere(self):
        # Readings a hair either side of zero (a pack whose firmware writes more decimals).
        out = self.export(write(self.path("telemetry_%d.csv" % T0), [
            TELEMETRY_HEADER,
            pack_row(T0, "04", 0.0, 28.0, "Idle", temps=[-0.001] * 5),
            telemetry_row(T0 + 30, "04", pack_v="28.00", pack_i="0.00004", temp1="-0.004",
                          auto_state="Idle"),
            telemetry_row(T0 + 60, "04", pack_v="28.00", pack_i="-0.00001", max_temp="-0.001",
                          auto_state="Idle"),
        ]))
        with open(os.path.join(out, "pack_04.csv")) as f:
            text = f.read()
        self.assertNotRegex(text, r"(^|,)-0(\.0*)?(,|$)")
        self.assertEqual([r["Current(A)"] for r in read_cycler(os.path.join(out, "pack_04.csv"))],
                         ["0.0000"] * 3)

    def test_figures_rounding_to_zero_lose_their_sign(self):
        cases = [(-0.0, 4, "0.0000"), (-0.00004, 4, "0.0000"), (0.00004, 4, "0.0000"),
                 (-0.00005001, 4, "-0.0001"), (-0.004, 2, "0.00"), (-10.0, 4, "-10.0000"),
                 (-0.01, 2, "-0.01"), (3.5, 3, "3.500")]
        for value, decimals, text in cases:
            with self.subTest(value=value, decimals=decimals):
                self.assertEqual(decode_log.fixed(value, decimals), text)

    def test_nothing_to_export(self):
        path = write(self.path("telemetry_%d.csv" % T0), [
            TELEMETRY_HEADER,
            telemetry_row(T0, "01", "failed:summary+cells+temps", auto_state="Idle"),
        ])
        result = run("--cycler", self.path("cycler"), path)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no pack readings", result.stderr)


class EnergyCrossCheck(TempDir):
    """The energy the readings integrate to against the pack's own energy counter."""

    @staticmethod
    def rows(addr, amps, minutes, counter_start, counter_change, t0=T0):
        """One reading a minute at 30 V and amps into the pack (negative: out of it), the
        counter moving evenly by counter_change over the minutes: 0.5 Wh per ampere-minute."""
        return [pack_row(t0 + 60 * m, addr, -amps, 30.0, "Stages of Charging",
                         capacity="%.2f" % (counter_start + counter_change * m / minutes))
                for m in range(minutes + 1)]

    def export(self, *records):
        paths = [write(self.path("telemetry_%d.csv" % (T0 + n)), [TELEMETRY_HEADER] + lines)
                 for n, lines in enumerate(records)]
        result = run("--cycler", self.path("cycler"), *paths)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stderr

    def test_warns_when_the_counter_disagrees(self):
        # (case, amps, minutes, counter change in Wh, warning expected)
        cases = [
            ("agrees", 6.0, 60, 180.0, False),
            ("apart by 8 % of the counter's change", 6.0, 60, 195.0, False),
            ("apart by 12 % of the counter's change", 6.0, 60, 205.0, True),
            ("apart by 12.5 % of the counter's change, the counter short", 6.0, 60, 160.0,
             True),
            # chargesim at --time-scale 60: the counter runs 60 times the record's clock.
            ("a simulator run 60 times faster", 6.0, 60, 10800.0, True),
            # A few minutes: the readings' sampling alone makes more than 10 %.
            ("near-empty charge 4 Wh off", 6.0, 2, 10.0, False),
            ("near-empty charge 6 Wh off", 6.0, 2, 12.0, True),
            ("discharge that agrees", -6.0, 60, -180.0, False),
            ("discharge the counter does not see", -6.0, 60, 0.0, True),
            ("counter moving at rest", 0.0, 60, 50.0, True),
        ]
        for case, amps, minutes, change, warns in cases:
            with self.subTest(case):
                stderr = self.export(self.rows("03", amps, minutes, 1000.0, change))
                if not warns:
                    self.assertEqual(stderr, "")
                    continue
                self.assertIn("pack 03", stderr)
                self.assertIn("%+.2f Wh" % (0.5 * amps * minutes), stderr)
                self.assertIn("%+.2f Wh" % change, stderr)
                self.assertEqual(len(stderr.splitlines()), 1)

    def test_only_the_pack_that_disagrees_is_named(self):
        stderr = self.export(self.rows("01", 6.0, 60, 500.0, 180.0) +
                             self.rows("02", 6.0, 60, 500.0, 10800.0))
        self.assertIn("pack 02", stderr)
        self.assertIn("60 times as much", stderr)
        self.assertNotIn("pack 01", stderr)

    def test_compared_over_the_same_span(self):
        # Two runs an hour apart: the counter rose by 200 Wh between them, when no reading
        # was taken; within each run it agrees with the readings.
        stderr = self.export(self.rows("03", 6.0, 20, 1000.0, 60.0),
                             self.rows("03", 6.0, 20, 1260.0, 60.0, t0=T0 + 3600))
        self.assertEqual(stderr, "")
        # The counter is read from the second reading on: the span starts there.
        late = self.rows("03", 6.0, 60, 1000.0, 180.0)
        late[0] = pack_row(T0 - 3600, "03", -6.0, 30.0, "Stages of Charging")
        self.assertEqual(self.export(late), "")


if __name__ == "__main__":
    unittest.main()
