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


def charge_record(rows=80, older=False):
    """Three packs over a three-stage charge, one row each (and the supply's) every 30 s:
    Idle, Start Charging at 60 s, stages 0/1/2 from 90/1200/1800 s, then Stopping at 2160 s,
    Post-Charge, Idle from 2220 s on; rows rows of each source in all. Row 10 of pack 02 failed
    entirely. The stage is written only while charging, as charger does now; older records
    wrote 0 before the charge and 3 after its last stage."""
    lines = [TELEMETRY_HEADER]
    for k in range(rows):
        t = T0 + 30 * k
        state, stage = "Idle", 0
        if k >= 2:
            state = "Start Charging"
        if k >= 3:
            state, stage = "Stages of Charging", 0 if k < 40 else 1 if k < 60 else 2
        if k >= 72:
            state = {72: "Stopping", 73: "Post-Charge"}.get(k, "Idle")
        amps = [5.0, 3.0, 2.0][stage] if state == "Stages of Charging" else 0.0
        if state not in ("Start Charging", "Stages of Charging"):
            stage = ("0" if k < 2 else "3") if older else ""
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


def changing_trace(charging, changes, seconds=1200):
    """A trace of two packs, one row a second: charging(s) tells whether they charge at second
    s; the supply's current limit starts at 5 A and takes the value of each (s, amps) of
    changes from s on."""
    head = ("sim_s,p01_v,p01_i,p01_min_cell,p01_max_cell,p01_temp,p01_state,p01_error,"
            "p02_v,p02_i,p02_min_cell,p02_max_cell,p02_temp,p02_state,p02_error,"
            "vset,iset,ovp,output,vout,iout")
    lines = ["time," + head]
    limit, pending = 5.0, sorted(changes)
    for s in range(seconds):
        while pending and pending[0][0] <= s:
            limit = pending.pop(0)[1]
        on = charging(s)
        amps = (limit - 1) / 2 if on else 0.0
        cell = 3.6 + 0.5 * s / seconds
        pack = "%.3f,%.3f,%.4f,%.4f,%.2f,%s,-" % (8 * cell, -amps, cell - 0.03, cell,
                                                  20 + amps, "c" if on else "f")
        lines.append("%.3f,%.1f,%s,%s,35.50,%.2f,45.00,1,%.3f,%.3f" % (
            T0 + s, s * 60.0, pack, pack, limit, 8 * cell, 2 * amps + 1))
    return lines


# A busy charge as chargesim traces it: the limit climbs as the packs are put on one by one,
# is adjusted every 20 s, and steps down to the rest as they come off at 1100 s.
BUSY_CHANGES = ([(60, 6), (63, 11), (66, 16)] +
                [(100 + 20 * i, 15 if i % 2 == 0 else 16) for i in range(45)] +
                [(1102, 11), (1104, 6), (1106, 5)])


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

    def labels(self, script):
        return [(float(x), text) for text, x in
                re.findall(r'^set label \d+ "([^"]*)" at ([-\d.e]+), graph', script, re.M)]

    def xrange(self, script):
        m = re.search(r"^set xrange \[([-\d.e]+):([-\d.e]+)\]$", script, re.M)
        return float(m.group(1)), float(m.group(2))

    def data(self, script, index):
        """Rows of the index-th pack's data block, each a list of numbers."""
        block = script.split("$pack%d << EOD\n" % index)[1].split("EOD")[0]
        return [[float(v) for v in line.split()] for line in block.splitlines()]

    def test_stage_changes_marked_where_the_state_or_stage_changes(self):
        for older in (False, True):
            with self.subTest(older=older):
                script = self.script_for("telemetry_%d.csv" % T0, charge_record(older=older))
                # Minutes from Start Charging (60 s): stage 0 at 0.5, 1 at 19, 2 at 29,
                # Stopping 35, Post-Charge 35.5, Idle 36.
                self.assertEqual(self.arrows(script), [0, 0.5, 19, 29, 35, 35.5, 36])
                self.assertEqual([text for _, text in self.labels(script)],
                                 ["Start Charging, stage 0", "stage 1", "stage 2",
                                  "Stopping .. Idle"])
                self.assertIn('set xlabel "minutes from the start of the charge, '
                              '2025-12-16 02:51:00"', script)
                # Three packs in every panel; the failed row is left out of pack 02.
                self.assertEqual(script.count("title 'pack 02'"), 4)
                pack02 = self.data(script, 1)
                self.assertEqual(len(pack02), 76)  # rows 0 to 76 are within the margins
                # Current into the pack is positive on charge; the hottest sensor is the oil.
                self.assertEqual(pack02[5][3:], [5, 29])

    def test_span_of_the_first_charge_or_the_whole_record(self):
        # (name, record, options, first and last second drawn, whether it is the charge)
        telemetry = "telemetry_%d.csv" % T0
        busy = changing_trace(lambda s: 60 <= s < 1100, BUSY_CHANGES)
        cases = [
            ("a charge, then 18 minutes of Idle", telemetry, charge_record(rows=110), (),
             (60, 2220), True),
            ("the same with --whole", telemetry, charge_record(rows=110), ("--whole",),
             (0, 3270), False),
            ("still charging at the record's end", telemetry, charge_record(rows=50), (),
             (60, 1470), True),
            ("no charge", telemetry, charge_record(rows=2), (), (0, 30), False),
            ("no pack read during the charge", telemetry, [
                TELEMETRY_HEADER, pack_row(T0, "01", 0.0, 28.0, "Idle"),
                telemetry_row(T0 + 30, "supply", vout="30", auto_state="Start Charging"),
                telemetry_row(T0 + 60, "supply", vout="30", auto_state="Idle"),
                pack_row(T0 + 90, "01", 0.0, 28.0, "Idle")], (), (0, 90), False),
            # A trace's charge runs on to where the supply has stepped down to its rest.
            ("a traced charge", "chargesim_trace.csv", busy, (), (60, 1106), True),
            ("a second traced charge after a rest of 400 s", "chargesim_trace.csv",
             changing_trace(lambda s: 60 <= s < 500 or 900 <= s < 1100,
                            [(60, 16), (505, 5), (900, 16), (1105, 5)]), (), (60, 505), True),
            ("a pause of 100 s between stages", "chargesim_trace.csv",
             changing_trace(lambda s: 60 <= s < 500 or 600 <= s < 1100,
                            [(60, 16), (503, 5), (600, 10), (1105, 5)]), (), (60, 1105), True),
            ("a trace without a charge", "chargesim_trace.csv",
             changing_trace(lambda s: False, [(100, 6)]), (), (0, 1199), False),
            ("a traced charge with --whole", "chargesim_trace.csv", busy, ("--whole",),
             (0, 1199), False),
        ]
        for name, file_name, lines, args, (first, last), of_charge in cases:
            with self.subTest(name):
                script = self.script_for(file_name, lines, *args)
                margin = (last - first) * 0.03
                low, high = self.xrange(script)
                self.assertAlmostEqual(low, -margin / 60, places=4)
                self.assertAlmostEqual(high, (last - first + margin) / 60, places=4)
                self.assertEqual("from the start of the charge" in script, of_charge)
                drawn = [row[0] * 60 + first for row in self.data(script, 0)]
                trace = lines[0].startswith("time,sim_s,")
                every = [float(f[0]) - T0 for f in (line.split(",") for line in lines[1:])
                         if f[0] != "time" and (trace or f[1] == "01")]
                self.assertEqual(len(drawn), len([t for t in every
                                                  if first - margin <= t <= last + margin]))
                for t in drawn:
                    self.assertTrue(first - margin - 1e-3 <= t <= last + margin + 1e-3, t)

    def test_stage_names_never_crowd_each_other(self):
        # 51 changes of the limit over 17 minutes: every one is a line, but a name comes
        # at least 3 % of the width after the one before, and the names of a quick
        # succession share a label.
        script = self.script_for("chargesim_trace.csv",
                                 changing_trace(lambda s: 60 <= s < 1100, BUSY_CHANGES))
        arrows = self.arrows(script)
        self.assertEqual(len(arrows), len(BUSY_CHANGES))
        low, high = self.xrange(script)
        labels = self.labels(script)
        for (x1, text1), (x2, text2) in zip(labels, labels[1:]):
            with self.subTest(text1=text1, text2=text2):
                self.assertGreaterEqual(x2 - x1, 0.03 * (high - low) - 1e-4)
        for x, text in labels:
            with self.subTest(text=text):
                self.assertIn(x, arrows)
                self.assertLessEqual(len(text), 32)
        self.assertEqual(labels[0], (0, "iset 6 A .. 16 A"))
        self.assertEqual(labels[-1][1], "iset 11 A .. 5 A")
        # Two changes 20 s apart (2 % of the width) share one name.
        self.assertIn((round(40 / 60, 4), "iset 15 A, 16 A"),
                      [(round(x, 4), t) for x, t in labels])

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
