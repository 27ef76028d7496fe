"""Headless runs of the built program against chargesim, as systemd runs them: no terminal
(standard input /dev/null, output into pipes), a run folder of their own. The procedure starts by
itself at the first alarm; standard output gets a status line per alarm, the events and the
outcome, the console text goes to its own log, and the exit status says how it went. The runs
go side by side, so the whole file takes about as long as the clean charge (about 3 minutes)."""

import concurrent.futures
import glob
import os
import re
import resource
import signal
import subprocess
import unittest

from harness import (CHARGER_BIN, ROOT, Simulator, log_records, remove_scratch_dir,
                     scratch_dir)

STATUS_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (Stages of Charging, stage \d of 3[^|\n]*|Stopping[^|\n]*|"
                         r"Post-Charge[^|\n]*|Idle|Start Charging[^|\n]*)( \| [0-9A-F]{2}h [^|\n]+)+$", re.M)


# Disks for the records: a small tmpfs of the run's own where it can be mounted (as root),
# else a file size limit that fails the same writes. "full": not one byte free from the start;
# "fills": four pages, less than the run's records need.
DISKS = {"full": (4096, 0), "fills": (16384, 4096)}


def full_disk(folder, kind):
    """Mounts the disk over folder; the limit to run under instead when it cannot be mounted."""
    size, limit = DISKS[kind]
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs",
                              folder], capture_output=True).returncode == 0
    if not mounted:
        return limit
    if kind == "full":
        filler = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:  # ENOSPC: not one byte is left
            pass
        finally:
            os.close(filler)
    return None


class Run:
    """One headless run: what it printed, its exit status, its folder and what the packs saw.
    disk: None, or a key of DISKS for the folder the records are written in (records/)."""

    def __init__(self, sim_args, args, stop_after_status_lines=None, disk=None):
        self.work = scratch_dir("charger-batch-")
        self.records = self.work
        self.mounted = False
        limit = None
        if disk is not None:
            self.records = os.path.join(self.work, "records")
            os.mkdir(self.records)
            limit = full_disk(self.records, disk)
            self.mounted = limit is None
        sim = Simulator(self.work, args=sim_args)

        def limited():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        try:
            proc = subprocess.Popen(
                [CHARGER_BIN, "-cdev", sim.charger_dev, "-bdev", sim.battery_dev] + args,
                cwd=self.records, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True, preexec_fn=limited)
            if stop_after_status_lines is not None:
                self._stop_after(proc, stop_after_status_lines)
            self.out, self.err = proc.communicate(timeout=600)
            self.status = proc.returncode
            self.battery_frames = sim.frame_texts("battery")
            self.charger_frames = sim.frame_texts("charger")
            self.pack_states = {}
            rows = sim.trace()
            if rows:
                for key, value in rows[-1].items():
                    if key.endswith("_state"):
                        self.pack_states[key[1:3]] = value
        finally:
            sim.stop()

    def _stop_after(self, proc, lines):
        """SIGTERM once the run printed this many status lines (the charge is under way)."""
        seen = ""
        while len(STATUS_LINE.findall(seen)) < lines:
            chunk = proc.stdout.readline()
            if not chunk:
                return
            seen += chunk
        proc.send_signal(signal.SIGTERM)

    def console_log(self):
        return self.record("console_*.log")

    def record(self, pattern):
        logs = glob.glob(os.path.join(self.records, pattern))
        if not logs:
            return ""
        with open(logs[0], encoding="latin-1", newline="") as f:
            return f.read()

    def remove(self):
        if self.mounted:
            subprocess.run(["umount", self.records], check=False)
        remove_scratch_dir(self.work)


# A profile whose trip voltage, currents, charge voltage and hotel current all differ from the
# built-in settings, in a folder of its own.
PROFILE_DIR = scratch_dir("charger-batch-profile-")
PROFILES = os.path.join(PROFILE_DIR, "profiles.toml")
with open(PROFILES, "w") as f:
    f.write('[profiles.bay3]\ndescription = "a lower trip"\nvtrip = 4.1\nvmin = 3.3\n'
            'stage_currents = [4.0, 2.5, 1.5]\ncharge_voltage = 34.0\nhotel_voltage = 35.5\n'
            'hotel_current = 0.5\n')

SCENARIOS = {
    # One nearly full pack, physics ten times the clock: each stage trips at the next alarm.
    "clean": (["--packs", "01", "--time-scale", "10", "--soc", "0.9"], ["-batch", "charge"]),
    # The only pack named is in error: nothing goes on charge; the pack not named is left alone.
    "fault": (["--packs", "01,02", "--fault", "pack 02 error T"],
              ["-batch", "charge", "-packs", "02"]),
    "signal": (["--packs", "01", "--time-scale", "10"], ["-batch", "charge"]),
    "time limit": (["--packs", "01"], ["-batch", "charge", "-max-hours", "0.012"]),
    "not on line": (["--packs", "01"], ["-batch", "charge", "-packs", "01,05"]),
    "profile": (["--packs", "01", "--time-scale", "10", "--soc", "0.85"],
                ["-batch", "charge", "-profile", "bay3", "-profiles", PROFILES]),
    # The clean charge with its records on a disk that is full from the start, or fills.
    "disk full": (["--packs", "01", "--time-scale", "10", "--soc", "0.9"],
                  ["-batch", "charge", "-history", "off"]),
    "disk fills": (["--packs", "01", "--time-scale", "10", "--soc", "0.9"],
                   ["-batch", "charge", "-history", "off"]),
    # The clean charge against a supply of each other model.
    "scpi": (["--packs", "01", "--time-scale", "10", "--soc", "0.9", "--supply-model", "scpi"],
             ["-batch", "charge", "-supply", "scpi"]),
    "ack": (["--packs", "01", "--time-scale", "10", "--soc", "0.9", "--supply-model", "ack",
             "--supply-address", "12"],
            ["-batch", "charge", "-supply", "ack", "-supply-address", "12"]),
}


class Batch(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(len(SCENARIOS)) as pool:
            futures = {
                name: pool.submit(Run, sim_args, args, 2 if name == "signal" else None,
                                  name[5:] if name.startswith("disk ") else None)
                for name, (sim_args, args) in SCENARIOS.items()}
            cls.runs = {name: f.result() for name, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        for run in cls.runs.values():
            run.remove()
        remove_scratch_dir(PROFILE_DIR)

    def assert_ends_with_status(self, run, status, words):
        self.assertEqual(status, run.status, run.out + run.err)
        self.assertTrue(run.out.endswith("Exit status %d: %s\n" % (status, words)), run.out)

    def test_clean_charge_ends_at_rest_with_status_0(self):
        run = self.runs["clean"]
        self.assert_ends_with_status(run, 0, "every pack ended normally")
        self.assertIn("Headless charge of packs 01h; it begins at the first alarm\n", run.out)
        states = [m.group(1) for m in STATUS_LINE.finditer(run.out)]
        for state in ("Stages of Charging, stage 1 of 3", "Stages of Charging, stage 3 of 3",
                      "Idle"):
            self.assertTrue([s for s in states if s.startswith(state)], run.out)
        self.assertEqual("Idle", states[-1])
        # Where the charge is: its stage of three, its time, the packs on charge, the limit.
        self.assertRegex(states[0], r"^Stages of Charging, stage 1 of 3, 00:00:\d\d into the "
                                    r"charge, 1 pack on charge, limit 6\.00 A$")
        self.assertIn("\nOutcome of the charge:\nbattery 01h: charged to vtrip in stage 2; energy +",
                      run.out)
        self.assertEqual("", run.err)
        # The console's own text is kept beside the records, not in the journal.
        self.assertIn("Battery info for 01h = #1\n", run.console_log())
        self.assertNotIn("Battery info", run.out)
        for record in ("xfr_*.log", "battery_*.log", "telemetry_*.csv", "outcome_*.csv"):
            self.assertTrue(glob.glob(os.path.join(run.work, record)), record)
        self.assertEqual("f", run.pack_states.get("01"))

    def test_records_lost_on_a_full_disk_give_status_6(self):
        """Every record is written whole or not at all, each file's failure is told once, and
        a run that lost records says so at its end and in its status."""
        for name in ("disk full", "disk fills"):
            with self.subTest(disk=name):
                run = self.runs[name]
                self.assert_ends_with_status(run, 6, "every pack ended normally, but records "
                                             "were lost")
                self.assertRegex(run.out, r"\n[1-9]\d* records? could not be written \(a full "
                                 r"disk or a file size limit\): this run's records are "
                                 r"incomplete\nExit status 6")
                self.assertIn("battery 01h: charged to vtrip in stage 2", run.out)
                failures = re.findall(r"err: cannot write record file '([^']+)'", run.err)
                self.assertTrue(failures, run.err)
                self.assertEqual(len(failures), len(set(failures)), run.err)
                self.assertNotIn("is written again", run.err)
                # What was written is whole: console lines, transmit log frames, telemetry rows.
                console = run.console_log()
                self.assertTrue(console == "" or console.endswith("\n"), console[-200:])
                # A frame ends with its line end: a record cut short would run into the next.
                for pattern, end in (("battery_*.log", "\n"), ("xfr_*.log", "\r")):
                    for record in log_records(run.record(pattern)):
                        self.assertTrue(record.endswith(end), "%s: %r" % (pattern, record))
                rows = run.record("telemetry_*.csv").splitlines()
                for row in rows:
                    self.assertEqual(row.count(","), rows[0].count(","), row)
        self.assertIn("console_", " ".join(re.findall(r"record file '([^']+)'",
                                                      self.runs["disk full"].err)))

    def test_pack_in_error_gives_status_1(self):
        run = self.runs["fault"]
        self.assert_ends_with_status(
            run, 1, "a pack was taken off for an error or did not keep its command")
        self.assertIn("battery 02 error state=Over Temp -- not put on charge\n", run.out)
        self.assertIn("battery 02h: taken off for an error (Over Temp) in stage 0", run.out)
        self.assertNotIn("| 01h", run.out)
        self.assertFalse([f for f in run.battery_frames if f.startswith("#01b")],
                         run.battery_frames)

    def test_signal_stops_safely_with_status_3(self):
        run = self.runs["signal"]
        self.assert_ends_with_status(run, 3, "stopped by a signal")
        self.assertIn("Ending the charge before the program ends\n", run.out)
        self.assertIn("battery 01h: still on when stopped", run.out)
        self.assertEqual("f", run.pack_states.get("01"))

    def test_time_limit_stops_safely_with_status_4(self):
        run = self.runs["time limit"]
        self.assert_ends_with_status(run, 4, "stopped at the time limit")
        self.assertIn("The time limit of 0.012 hours is reached -- ending the charge\n", run.out)
        self.assertEqual("f", run.pack_states.get("01"))

    def test_profile_charge_at_its_own_voltage_currents_and_trip(self):
        run = self.runs["profile"]
        self.assert_ends_with_status(run, 0, "every pack ended normally")
        self.assertIn("Headless charge of packs 01h with profile bay3; it begins at the first "
                      "alarm\n", run.out)
        # The supply's frames: the safe point the run begins with (the hotel voltage and the
        # profile's hotel current), the profile's charge voltage, then per stage one pack's
        # current plus the profile's hotel current; the stop returns to the hotel voltage.
        frames = [f for f in run.charger_frames if "?" not in f]
        self.assertIn(":VOLT 34.00V\\r", frames)
        safe_point = frames.index(":CURR 0.50;\\r")
        self.assertNotIn(":VOLT 35.50V\\r",
                         frames[safe_point:frames.index(":VOLT 34.00V\\r")])
        for limit in (":CURR 4.50;\\r", ":CURR 3.00;\\r", ":CURR 2.00;\\r"):
            self.assertIn(limit, frames)
        self.assertEqual(":VOLT 35.50V\\r", [f for f in frames if f.startswith(":VOLT")][-1])
        # Each stage ends at the profile's trip voltage, not the built-in 4.2 V.
        trips = re.findall(r"battery 01 max_volt=(\d+\.\d+) >= vtrip=4\.100000", run.out)
        self.assertEqual(3, len(trips), run.out)
        self.assertTrue(all(4.1 <= float(v) < 4.2 for v in trips), trips)
        outcome = glob.glob(os.path.join(run.work, "outcome_*.csv"))
        with open(outcome[0]) as f:
            header, row = f.read().splitlines()[:2]
        self.assertTrue(header.endswith(",profile,vtrip,vmin,current_0,current_1,current_2,"
                                        "charge_voltage,hotel_voltage,hotel_current,"
                                        "supply_max_current,max_temp_c"), header)
        self.assertTrue(row.endswith(",bay3,4.1000,3.3000,4.0000,2.5000,1.5000,34.00,35.50,0.50,"
                                     "60.0,"), row)

    def test_clean_charge_against_each_supply_model(self):
        # What the start-up sends first, and texts of the charge, escaped as the frame log has them.
        expected = {
            "scpi": ("supply model='scpi'\n",
                     ["*IDN?\\n", "STAT:OPER:COND?\\n", "VOLT:PROT 45.00\\n", "VOLT 36.00\\n"],
                     ["VOLT 35.50\\n", "OUTP ON\\n", "MEAS:VOLT?\\n", "VOLT:PROT:TRIP?\\n"]),
            "ack": ("supply model='ack' address=12\n", ["ADR 12\\r", "FLT?\\r", "OVP 45.00\\r"],
                    ["PV 35.50\\r", "OUT 1\\r", "MV?\\r", "PC?\\r"]),
        }
        for model, (named, first, during) in expected.items():
            with self.subTest(model=model):
                run = self.runs[model]
                self.assert_ends_with_status(run, 0, "every pack ended normally")
                self.assertIn("battery 01h: charged to vtrip in stage 2; energy +", run.out)
                self.assertIn("debug level=0\n" + named, run.out)
                self.assertEqual(run.out.count("Supply: CHARGESIM,SCPI-PSU,0,1.0\n"),
                                 1 if model == "scpi" else 0, run.out)
                self.assertEqual("", run.err)
                self.assertEqual(first, run.charger_frames[:len(first)])
                for text in during:
                    self.assertIn(text, run.charger_frames)
                self.assertNotIn("(not read)", run.out)
                # Every text of the supply's log is one decode-log knows.
                log = glob.glob(os.path.join(run.work, "xfr_*.log"))
                decoded = subprocess.run([os.path.join(ROOT, "scripts", "decode-log")] + log,
                                         capture_output=True, text=True, check=True).stdout
                self.assertNotIn("unknown", decoded)
                self.assertNotIn("unrecognized", decoded)

    def test_pack_named_not_on_line_is_a_start_up_failure(self):
        run = self.runs["not on line"]
        self.assert_ends_with_status(run, 255, "the procedure could not begin")
        self.assertIn("err: pack 05 is not on line; on line: 01h\n", run.err)
        self.assertFalse([f for f in run.battery_frames if f.endswith("bc\\n")])


if __name__ == "__main__":
    unittest.main()
