"""scripts/plot-charge: a readable PNG from a telemetry record or a simulator trace."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from tools_common import (SCRIPTS, T0, TELEMETRY_HEADER, pack_row, telemetry_row, use_utc,
                          write)

use_utc()
SCRIPT = os.path.join(SCRIPTS, "plot-charge")
GNUPLOT = shutil.which("gnuplot")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def charge_record():
    """Three packs over a three-stage charge, one row each (and the supply's) every 30 s:
    Idle, Start Charging at 60 s, stages 0/1/2 from 90/1200/1800 s, then Stopping at 2160 s,
    Post-Charge, Idle. Row 10 of pack 02 failed entirely."""
    lines = [TELEMETRY_HEADER]
    for k in range(80):
        t = T0 + 30 * k
        state, stage = "Idle", 0
        if k >= 2:
            state = "Start Charging"
        if k >= 3:
            state, stage = "Stages of Charging", 0 if k < 40 else 1 if k < 60 else 2
        if k >= 72:
            state, stage = {72: "Stopping", 73: "Post-Charge"}.get(k, "Idle"), 0 if k > 73 else 2
        amps = [5.0, 3.0, 2.0][stage] if state == "Stages of Charging" else 0.0
        for pack, spread in (("01", 0.0), ("02", 0.02), ("03", -0.03)):
            if pack == "02" and k == 10:
                lines.append(telemetry_row(t, pack, "failed:summary+cells+temps",
                                           auto_state=state, auto_stage=stage))
                continue
            cell = 3.6 + 0.6 * (k % 40) / 40 + spread if amps else 3.9 + spread
            lines.append(pack_row(t, pack, -amps, 26.0 + 8 * (cell - 3.25), state, stage,
                                  max_volt="%.3f" % cell,
                                  temps=[22 + amps, 23, 24, 22, 25 + 0.8 * amps]))
        lines.append(telemetry_row(t, "supply", vout="30.0", iout="%.1f" % (3 * amps + 1),
                                   vset="35.5", iset="%.1f" % (3 * amps + 1), output="1",
                                   cond="2", auto_state=state, auto_stage=stage))
    return lines


def trace_record():
    """A simulator trace over 20 minutes, one row a second, iset 16 A then 10 A from 600 s;
    a second header continues the file, as when the simulator is run again."""
    head = ("sim_s,p01_v,p01_i,p01_min_cell,p01_max_cell,p01_temp,p01_state,p01_error,"
            "p02_v,p02_i,p02_min_cell,p02_max_cell,p02_temp,p02_state,p02_error,"
            "vset,iset,ovp,output,vout,iout")
    lines = ["time," + head]
    for s in range(0, 1200):
        amps = 5.0 if s < 600 else 3.0
        cell = 3.6 + 0.5 * s / 1200
        pack = "%.3f,%.3f,%.4f,%.4f,%.2f,c,-" % (8 * cell, -amps, cell - 0.03, cell,
                                                 20 + amps * s / 300)
        lines.append("%.3f,%.1f,%s,%s,35.50,%.2f,45.00,1,%.3f,%.3f" % (
            T0 + s, s * 60.0, pack, pack, 3 * amps + 1, 8 * cell, 2 * amps + 1))
        if s == 899:
            lines.append("time," + head)
    return lines


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class Fixture(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="plot_charge_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_plot(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                              timeout=120, cwd=self.dir)


@unittest.skipIf(GNUPLOT is None, "gnuplot is not installed (apt-get install gnuplot-nox)")
class Pictures(Fixture):

    def check_png(self, path):
        self.assertTrue(os.path.exists(path), path)
        self.assertEqual(png_size(path), (1200, 1500))
        # Four panels of lines and text: far more than an empty frame.
        self.assertGreater(os.path.getsize(path), 20000)

    def test_telemetry_record(self):
        record = write(self.path("telemetry_%d.csv" % T0), charge_record())
        result = self.run_plot("-o", self.path("charge.png"), record)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), self.path("charge.png"))
        self.check_png(self.path("charge.png"))

    def test_trace_beside_its_file_by_default(self):
        trace = write(self.path("chargesim_trace.csv"), trace_record())
        result = self.run_plot(trace)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_png(self.path("chargesim_trace.png"))


class Drawing(Fixture):
    """The gnuplot commands (kept with --script; written before gnuplot runs)."""

    def script_for(self, name, lines, *args):
        record = write(self.path(name), lines)
        self.run_plot("-o", self.path("out.png"), "--script", self.path("plot.gp"), *args,
                      record)
        with open(self.path("plot.gp")) as f:
            return f.read()

    def arrows(self, script):
        return [float(x) for x in re.findall(r"^set arrow \d+ from ([\d.]+), graph 0", script,
                                             re.M)]

    def test_stage_changes_marked_where_the_state_or_stage_changes(self):
        script = self.script_for("telemetry_%d.csv" % T0, charge_record())
        # Minutes from the first row: Start Charging 1, stage 0 at 1.5, 1 at 20, 2 at 30,
        # Stopping 36, Post-Charge 36.5, Idle 37.
        self.assertEqual(self.arrows(script), [1, 1.5, 20, 30, 36, 36.5, 37])
        labels = re.findall(r'^set label \d+ "([^"]*)"', script, re.M)
        self.assertEqual(labels, ["Start Charging > Stages of Charging 0",
                                  "Stages of Charging 1", "Stages of Charging 2",
                                  "Stopping > Post-Charge > Idle"])
        self.assertIn('set xlabel "minutes from 2025-12-16 02:50:00"', script)
        # Three packs in every panel; the failed row is left out of pack 02.
        self.assertEqual(script.count("title 'pack 02'"), 4)
        pack02 = script.split("$pack1 << EOD\n")[1].split("EOD")[0].splitlines()
        self.assertEqual(len(pack02), 79)
        # Current into the pack is positive on charge; the hottest sensor is the oil's.
        self.assertEqual(pack02[5].split()[3:], ["5", "29"])

    def test_trip_line_at_the_given_voltage(self):
        for args, volts in [((), "4.2"), (("--vtrip", "4.1"), "4.1")]:
            with self.subTest(args=args):
                script = self.script_for("telemetry_%d.csv" % T0, charge_record(), *args)
                self.assertRegex(script, r", %s with lines [^\n]*title 'vtrip %s0 V'"
                                 % (volts, volts))

    def test_trace_marks_changes_of_the_current_limit(self):
        script = self.script_for("chargesim_trace.csv", trace_record())
        self.assertEqual(self.arrows(script), [10])
        self.assertIn('"iset 10 A"', script)
        self.assertEqual(script.count("title 'pack 01'"), 4)
        # Rows of both headers are drawn.
        pack01 = script.split("$pack0 << EOD\n")[1].split("EOD")[0].splitlines()
        self.assertEqual(len(pack01), 1200)

    def test_refuses_what_it_cannot_draw(self):
        cases = [
            ("notes.txt", ["hello"], "neither a telemetry record nor a simulator trace"),
            ("telemetry_%d.csv" % T0,
             [TELEMETRY_HEADER, telemetry_row(T0, "supply", vout="30", auto_state="Idle")],
             "no pack readings"),
        ]
        for name, lines, message in cases:
            with self.subTest(name=name):
                result = self.run_plot(write(self.path(name), lines))
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
        result = self.run_plot(self.path("missing.csv"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("missing.csv", result.stderr)


if __name__ == "__main__":
    unittest.main()
