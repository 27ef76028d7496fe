"""The pack history as headless runs leave it: two charges in one run folder add their rows to
the one history.sqlite there, a run killed with SIGKILL in the middle of a charge leaves the
file whole with every row written before, and a file another program holds locked across the
end of a charge gets its rows once it is let go. About five minutes: labelled slow."""

import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from harness import CHARGER_BIN, Simulator, remove_scratch_dir, scratch_dir

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPORT = os.path.join(ROOT, "scripts", "pack-history")
# Two nearly full packs, physics ten times the clock: the stage trips at the next alarm.
SIM_ARGS = ["--packs", "01,02", "--time-scale", "10", "--soc", "0.9"]
# The built-in settings in one stage (a next stage below 0.2 A ends the charge): the history
# needs whole charges, not three stages of each.
PROFILE_DIR = scratch_dir("charger-history-profile-")
PROFILES = os.path.join(PROFILE_DIR, "profiles.toml")
with open(PROFILES, "w") as f:
    f.write('[profiles.one_stage]\nvtrip = 4.2\nvmin = 3.25\nstage_currents = [5.0, 0.0, 0.0]\n'
            'charge_voltage = 35.5\nhotel_voltage = 35.5\nhotel_current = 1.0\n')


def charge(folder, kill_after_status_lines=None, on_line=None):
    """A headless charge with its run folder `folder` (the simulator's files elsewhere); its
    output and exit status. on_line, when given, sees each line of its output as it comes."""
    sim_dir = scratch_dir("charger-history-sim-")
    sim = Simulator(sim_dir, args=SIM_ARGS)
    try:
        proc = subprocess.Popen(
            [CHARGER_BIN, "-cdev", sim.charger_dev, "-bdev", sim.battery_dev, "-batch", "charge",
             "-profile", "one_stage", "-profiles", PROFILES],
            cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        out = ""
        if kill_after_status_lines is not None:
            while out.count("Stages of Charging, stage") < kill_after_status_lines:
                line = proc.stdout.readline()
                if not line:
                    break
                out += line
            proc.send_signal(signal.SIGKILL)
        elif on_line is not None:
            for line in proc.stdout:
                out += line
                on_line(line)
        more, err = proc.communicate(timeout=600)
        return out + more, err, proc.returncode
    finally:
        sim.stop()
        remove_scratch_dir(sim_dir)


def query(path, sql):
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


class History(unittest.TestCase):

    def setUp(self):
        self.folder = scratch_dir("charger-history-", self)
        self.file = os.path.join(self.folder, "history.sqlite")

    def test_two_charges_add_their_rows_and_a_kill_leaves_the_file_whole(self):
        out, err, status = charge(self.folder)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(err, "")
        first = query(self.file, "SELECT pack, outcome FROM charges ORDER BY id")
        self.assertEqual(first, [("01", "vtrip"), ("02", "vtrip")])

        # The second charge in the same folder, and beside it a copy of the folder in which a
        # charge is killed halfway.
        killed = scratch_dir("charger-history-killed-", self)
        for name in os.listdir(self.folder):
            if name.startswith("history.sqlite"):
                shutil.copy(os.path.join(self.folder, name), killed)
        result = {}
        thread = threading.Thread(target=lambda: result.update(kill=charge(killed, 1)))
        thread.start()
        out, err, status = charge(self.folder)
        thread.join()
        self.assertEqual(status, 0, out + err)

        rows = query(self.file, "SELECT pack, procedure, outcome, stage, started < ended,"
                                " energy_wh > 0, readings > 1, max_cell_v >= 4.2 FROM charges"
                                " ORDER BY id")
        self.assertEqual(rows, [("01", "charge", "vtrip", 0, 1, 1, 1, 1),
                                ("02", "charge", "vtrip", 0, 1, 1, 1, 1)] * 2)
        self.assertEqual(query(self.file, "PRAGMA integrity_check"), [("ok",)])
        # The energy recorded is the one the outcome line gave.
        energies = query(self.file, "SELECT pack, energy_wh FROM charges WHERE id > 2")
        for pack, energy in energies:
            self.assertIn("battery %sh: charged to vtrip in stage 0; energy %+0.1f Wh"
                          % (pack, energy), out)

        out, err, status = result["kill"]
        self.assertEqual(status, -signal.SIGKILL, out + err)
        kept = os.path.join(killed, "history.sqlite")
        self.assertEqual(query(kept, "PRAGMA integrity_check"), [("ok",)])
        self.assertEqual(query(kept, "SELECT pack, outcome FROM charges ORDER BY id"), first)

        report = subprocess.run([sys.executable, REPORT, self.file], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(report.returncode, 0, report.stderr)
        lines = report.stdout.splitlines()
        self.assertEqual([l.split()[:2] for l in lines[1:]], [["01", "2"], ["02", "2"]])


    def test_rows_kept_while_another_program_holds_the_file_and_written_once_let_go(self):
        # Another program holds the file's write lock from before the start until the alarm of
        # both packs' outcomes is over: the rows are kept, and written once it lets go.
        holder = sqlite3.connect(self.file, isolation_level=None, timeout=0)
        holder.execute("PRAGMA journal_mode = WAL")
        holder.execute("BEGIN IMMEDIATE")
        told = []

        def let_go(line):
            told.append(line)
            outcomes = sum(1 for l in told if "charged to vtrip" in l)
            if outcomes == 2 and line[:4].isdigit() and holder.in_transaction:
                holder.execute("ROLLBACK")  # the status line that ends that alarm

        try:
            out, err, status = charge(self.folder, on_line=let_go)
        finally:
            holder.close()
        self.assertEqual(status, 0, out + err)
        self.assertEqual(err.count("cannot open pack history"), 1, err)
        self.assertIn("rows are kept until it can be written", err)
        self.assertEqual(err.count("2 rows were written late"), 1, err)
        self.assertNotIn("lost", err)
        self.assertEqual(query(self.file, "SELECT pack, outcome, duration_s > 0 FROM charges"
                                          " ORDER BY id"),
                         [("01", "vtrip", 1), ("02", "vtrip", 1)])


def tearDownModule():
    remove_scratch_dir(PROFILE_DIR)


if __name__ == "__main__":
    unittest.main()
