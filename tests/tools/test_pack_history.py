"""scripts/pack-history on small histories written here: which pack it flags and why (its fall
from its best, its trend, its faults, its spread), what a full charge is and why a pack has none,
the order the rows were written, faults by kind, one pack's rows, CSV, the plot, and files it
cannot read or whose layout is newer."""

import csv
import io
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from tools_common import ROOT, SCRIPTS, load_script

SCRIPT = os.path.join(SCRIPTS, "pack-history")
GNUPLOT = shutil.which("gnuplot")

# The layout as the station writes it (the first version had no start_min_cell_v).
SCHEMA_V1 = """CREATE TABLE charges (id INTEGER PRIMARY KEY, station TEXT NOT NULL,
 pack TEXT NOT NULL, procedure TEXT NOT NULL, profile TEXT, started TEXT, ended TEXT NOT NULL,
 outcome TEXT NOT NULL, stage INTEGER, error TEXT, energy_wh REAL, max_cell_v REAL,
 min_cell_v REAL, max_spread_v REAL, max_temp_c REAL, max_current_a REAL,
 readings INTEGER NOT NULL DEFAULT 0);"""
SCHEMA_V2 = SCHEMA_V1 + "ALTER TABLE charges ADD COLUMN start_min_cell_v REAL;"
SCHEMA_V3 = (SCHEMA_V2 + "ALTER TABLE charges ADD COLUMN supply_model TEXT;"
             "ALTER TABLE charges ADD COLUMN duration_s REAL; PRAGMA user_version = 3;")


def charge(pack, day, energy, outcome="vtrip", start=3.4, spread=0.03, temp=25.0, error=None,
           procedure="charge", station="bay1"):
    month, day = divmod(day - 1, 28)
    return dict(station=station, pack=pack, procedure=procedure,
                started="2026-%02d-%02dT08:00:00Z" % (month + 1, day + 1),
                ended="2026-%02d-%02dT10:00:00Z" % (month + 1, day + 1),
                outcome=outcome, stage=2 if procedure == "charge" else None, error=error,
                energy_wh=energy, max_cell_v=4.2, min_cell_v=start, max_spread_v=spread,
                max_temp_c=temp, max_current_a=5.0, readings=200, start_min_cell_v=start)


class PackHistory(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.file = os.path.join(self.dir, "history.sqlite")

    def write(self, rows, schema=SCHEMA_V3):
        con = sqlite3.connect(self.file)
        con.executescript(schema)
        columns = [r[1] for r in con.execute("PRAGMA table_info(charges)") if r[1] != "id"]
        for row in rows:
            con.execute("INSERT INTO charges (%s) VALUES (%s)"
                        % (",".join(columns), ",".join("?" * len(columns))),
                        [row.get(c) for c in columns])
        con.commit()
        con.close()

    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT, self.file] + list(args),
                              capture_output=True, text=True, timeout=60)

    def summary(self, *args):
        result = self.run_script("--csv", *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return {r["pack"]: r for r in csv.DictReader(io.StringIO(result.stdout))}

    def test_flags_by_energy_and_spread_with_their_thresholds(self):
        # 01 steady; 02 lost 25 % of its best; 03 at 15 % below; 04's spread grew past 0.15 V;
        # 05 lost only in top-ups (a high start), which are not full charges.
        rows = []
        for day, (e1, e2, e3, s4, e5) in enumerate(
                [(300, 300, 300, 0.03, 300), (302, 270, 290, 0.08, 120), (299, 225, 255, 0.16, 90)],
                start=1):
            rows += [charge("01", day, e1), charge("02", day, e2), charge("03", day, e3),
                     charge("04", day, 300, spread=s4),
                     charge("05", day, e5, start=3.4 if day == 1 else 3.95)]
        self.write(rows)
        cases = [
            ([], {"02": "energy 25.0% below best", "04": "spread 0.160 V"}),
            (["--drop", "10"], {"02": "energy 25.0% below best", "03": "energy 15.0% below best",
                                "04": "spread 0.160 V"}),
            (["--drop", "30", "--spread", "0.2"], {}),
            (["--low-start", "4.0"], {"02": "energy 25.0% below best", "04": "spread 0.160 V",
                                      "05": "energy 70.0% below best"}),
        ]
        for args, flagged in cases:
            with self.subTest(args=args):
                lines = self.summary(*args)
                self.assertEqual(sorted(lines), ["01", "02", "03", "04", "05"])
                self.assertEqual({p: r["flag"] for p, r in lines.items() if r["flag"]}, flagged)
        lines = self.summary()
        self.assertEqual((lines["02"]["charges"], lines["02"]["last_wh"], lines["02"]["best_wh"],
                          lines["02"]["change_pct"]), ("3", "225.0", "300.0", "-25.0"))
        self.assertEqual((lines["05"]["full_charges"], lines["05"]["last_wh"]), ("1", "300.0"))
        self.assertEqual((lines["04"]["first_spread_v"], lines["04"]["last_spread_v"]),
                         ("0.03", "0.16"))

    def test_faults_counted_by_kind_and_the_table(self):
        self.write([
            charge("02", 1, 300, temp=31.5),
            charge("02", 2, 40, outcome="error", error="Over Temp", temp=61.0),
            charge("02", 3, 35, outcome="error", error="Over Temp"),
            charge("02", 4, 10, outcome="not_fresh"),
            charge("02", 5, 12, outcome="stopped"),
            charge("02", 6, None, outcome="never_on_line", start=None),
            charge("02", 7, -150, outcome="vmin", procedure="discharge"),
        ])
        line = self.summary()["02"]
        self.assertEqual(line["faults"], "Over Temp x2, never_on_line x1, not_fresh x1")
        self.assertEqual((line["charges"], line["full_charges"], line["max_temp_c"]),
                         ("6", "1", "61.0"))
        table = self.run_script()
        self.assertEqual(table.returncode, 0, table.stderr)
        lines = table.stdout.splitlines()
        self.assertEqual(lines[0].split()[:4], ["pack", "charges", "last", "Wh"])
        self.assertEqual(lines[1].split()[:6], ["02", "6", "300.0", "300.0", "+0.0%",
                                                "0.030->0.030"])

    def test_one_packs_rows_and_several_stations(self):
        self.write([charge("02", 1, 300), charge("01", 1, 310), charge("02", 2, 290),
                    charge("02", 3, 280, station="bay2")])
        result = self.run_script("--pack", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split()[:3], ["station", "ended", "procedure"])
        self.assertEqual([(l.split()[0], l.split()[1], l.split()[7]) for l in lines[1:]],
                         [("bay1", "2026-01-01T10:00:00Z", "300.000"),
                          ("bay1", "2026-01-02T10:00:00Z", "290.000"),
                          ("bay2", "2026-01-03T10:00:00Z", "280.000")])
        rows = list(csv.DictReader(io.StringIO(self.run_script("--pack", "02", "--csv").stdout)))
        self.assertEqual([(r["station"], r["energy_wh"], r["outcome"]) for r in rows],
                         [("bay1", "300.0", "vtrip"), ("bay1", "290.0", "vtrip"),
                          ("bay2", "280.0", "vtrip")])
        # Two stations in one file: each station's pack on its own line.
        self.assertEqual(sorted((r["station"], r["pack"]) for r in
                                csv.DictReader(io.StringIO(self.run_script("--csv").stdout))),
                         [("bay1", "01"), ("bay1", "02"), ("bay2", "02")])
        self.assertEqual(self.run_script("--pack", "zz").returncode, 2)

    def test_first_layout_has_no_full_charges(self):
        rows = [charge("01", 1, 300)]
        del rows[0]["start_min_cell_v"]
        self.write(rows, SCHEMA_V1)
        line = self.summary()["01"]
        self.assertEqual((line["charges"], line["full_charges"], line["last_wh"]), ("1", "0", ""))

    def test_flags_a_steady_fall_and_charges_that_keep_faulting_with_why(self):
        full = lambda wh: (wh, "vtrip", None)
        packs = {
            # Falls 2 % of its best per full charge, to -14 %: under the 20 % of --drop.
            "10": [full(wh) for wh in (300, 294, 288, 282, 276, 270, 264, 258)],
            # Noisy within 3 %, not falling.
            "11": [full(wh) for wh in (300, 306, 297, 303, 300, 297, 306, 300)],
            # The pack that went unflagged: its last full charge -19.6 % of its best, and its
            # last charge, 32 % shorter, ended in a fault (left out of the full charges).
            "12": [full(wh) for wh in (300, 295, 288, 280, 272, 264, 255, 241.2)]
                  + [(164, "not_charging", None)],
            # Two of its last three charges faulted.
            "13": [full(300)] * 6 + [(40, "error", "Over Temp"), full(300),
                                     (20, "over_current", None)],
            # One of its last three.
            "14": [full(300)] * 7 + [(90, "not_fresh", None), full(300)],
            # One sharp drop to -12 %, flat since.
            "15": [full(wh) for wh in (300, 300, 300, 300, 264, 264, 264, 264)],
        }
        self.write([charge(pack, day, wh, outcome=outcome, error=error)
                    for pack, charges in packs.items()
                    for day, (wh, outcome, error) in enumerate(charges, start=1)])
        flags = {p: r["flag"] for p, r in self.summary().items()}
        self.assertEqual(flags, {
            "10": "energy falling 2.0% of best per charge over its last 6 full charges",
            "11": "",
            "12": "energy falling 3.0% of best per charge over its last 6 full charges",
            "13": "2 of its last 3 charges ended in faults (Over Temp, over_current)",
            "14": "",
            "15": "",
        })
        # Raised thresholds leave each of them unflagged.
        flags = self.summary("--trend", "4", "--fault-charges", "3")
        self.assertEqual([p for p, r in flags.items() if r["flag"]], [])
        self.assertIn("FLAGGED: energy falling 2.0% of best per charge", self.run_script().stdout)

    def test_a_pack_without_a_full_charge_says_why(self):
        self.write([charge("01", 1, 40, start=3.95), charge("01", 2, 35, start=3.90),
                    charge("02", 1, 100, outcome="not_fresh"),
                    charge("03", 1, 300)])
        lines = self.summary()
        self.assertEqual(lines["01"]["note"], "no full charge: every start above --low-start "
                                              "3.60 V (its lowest start 3.900 V)")
        self.assertEqual(lines["02"]["note"], "no full charge: none of its 1 charges reached "
                                              "vtrip")
        self.assertEqual(lines["03"]["note"], "")
        table = self.run_script().stdout.splitlines()
        self.assertTrue(table[1].startswith("01"))
        self.assertTrue(table[1].endswith("no full charge: every start above --low-start 3.60 V "
                                          "(its lowest start 3.900 V)"), table[1])

    def test_charges_in_the_order_written_whatever_the_wall_clock(self):
        # The station's clock stepped back before the last charge: its end reads earliest, and
        # it is still the pack's last.
        rows = [charge("01", 10, 300), charge("01", 11, 290), charge("01", 2, 230)]
        self.write(rows)
        line = self.summary()["01"]
        self.assertEqual((line["last_wh"], line["change_pct"]), ("230.0", "-23.333"))
        listed = self.run_script("--pack", "01").stdout.splitlines()[1:]
        self.assertEqual([l.split()[6] for l in listed], ["300.000", "290.000", "230.000"])

    def test_a_newer_layout_is_read_with_a_warning(self):
        self.write([charge("01", 1, 300)], SCHEMA_V3 + "PRAGMA user_version = 4;")
        result = self.run_script("--csv")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("has layout 4, newer than this report knows (3)", result.stderr)
        self.assertIn("bay1,01,1,1,300.0", result.stdout)
        self.assertEqual(self.run_script().stderr, result.stderr)

    def test_files_it_cannot_read(self):
        cases = [("missing", None, "no such file"),
                 ("not a database", b"this is not SQLite\n" * 100, "not a database"),
                 ("no charges", b"", "no table of charges")]
        for name, content, message in cases:
            with self.subTest(name):
                if os.path.exists(self.file):
                    os.remove(self.file)
                if content is not None:
                    with open(self.file, "wb") as f:
                        f.write(content)
                result = self.run_script()
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)

    @unittest.skipIf(GNUPLOT is None, "gnuplot is not installed (apt-get install gnuplot-nox)")
    def test_plot(self):
        self.write([charge(p, d, 300 - d * (10 if p == "02" else 0)) for d in range(1, 6)
                    for p in ("01", "02")])
        out = os.path.join(self.dir, "history.png")
        result = self.run_script("--plot", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_plot_counts_charges_whole_with_dates_draws_thresholds_and_marks_faults(self):
        module = load_script("pack-history")
        rows = []
        for day in range(1, 6):
            rows.append(charge("01", day, 300))
            rows.append(charge("02", day, 300 - 10 * day) if day != 4 else
                        charge("02", day, None, outcome="error", error="Over Temp"))
        rows.append(charge("02", 6, 120, outcome="not_charging"))
        rows.append(charge("01", 6, 300))
        for i, row in enumerate(rows):
            row["id"] = i + 1
            row.setdefault("duration_s", None)
        args = module.main.__globals__["argparse"].Namespace(
            low_start=3.6, drop=20.0, spread=0.15, file="history.sqlite")
        text = module.gnuplot_script(rows, args, "out.png")
        # Charges numbered in the file, whole, each with its date.
        self.assertIn('set xtics ("1\\n01-01" 1, "2\\n01-02" 2, "3\\n01-03" 3, '
                      '"4\\n01-04" 4, "5\\n01-05" 5, "6\\n01-06" 6)', text)
        self.assertIn("charge: its number in the file and its date (2026)", text)
        # Each pack's flag threshold on the energy panel: 20 % below its best.
        self.assertIn("240.000 with lines dt 2 lt 1 title 'pack 01 flag 240.0 Wh (-20%)'", text)
        self.assertIn("232.000 with lines dt 2 lt 2 title 'pack 02 flag 232.0 Wh (-20%)'", text)
        # The faulted charges where they happened: 4 with no energy read (a bar at the foot),
        # 6 with its energy (a cross).
        self.assertIn("set arrow from 4, graph 0 to 4, graph 0.08", text)
        data = text[text.index("$pack1 << EOD"):]
        data = data[:data.index("EOD\n", 14)].splitlines()[1:]
        self.assertEqual([l.split()[0] + " " + l.split()[3] for l in data],
                         ["1 NaN", "2 NaN", "3 NaN", "4 NaN", "5 NaN", "6 120.000"])
        self.assertIn("faulted charge: its energy", text)
        self.assertIn("faulted charge: energy not read", text)



class SameThresholdsAsTheStation(unittest.TestCase):
    """The report's defaults are the thresholds the station flags a pack with on MQTT: one edit
    of either must not leave the other behind."""

    def test_defaults_equal_the_station_constants(self):
        with open(os.path.join(ROOT, "src", "station", "history.h")) as f:
            header = f.read()
        station = dict(re.findall(r"constexpr (?:double|int) (HISTORY_\w+) = ([\d.]+);", header))
        with open(SCRIPT) as f:
            script = f.read()
        report = dict(re.findall(r"^([A-Z_]+) = ([\d.]+)", script, re.M))
        self.assertAlmostEqual(float(station["HISTORY_FLAG_DROP"]) * 100,
                               float(report["DROP_PERCENT"]))
        self.assertAlmostEqual(float(station["HISTORY_FLAG_SPREAD_V"]), float(report["SPREAD_V"]))
        self.assertAlmostEqual(float(station["HISTORY_LOW_START_V"]), float(report["LOW_START_V"]))
        self.assertAlmostEqual(float(station["HISTORY_FLAG_TREND"]) * 100,
                               float(report["TREND_PERCENT"]))
        for name in ("TREND_CHARGES", "TREND_LEAST", "FAULT_CHARGES", "FAULT_WINDOW"):
            self.assertEqual(station["HISTORY_" + name], report[name], name)
        self.assertEqual(station["HISTORY_SCHEMA_VERSION"], report["KNOWN_LAYOUT"])

if __name__ == "__main__":
    unittest.main()
