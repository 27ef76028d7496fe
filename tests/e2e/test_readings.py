"""Readings that cannot be true, headless, against the built programs: a pack whose cell reads
an impossible voltage, two packs answering at one address, a pack not on line charging from the
bus, and a supply that restarts with its output on. Each run is told what it refused or found,
and ends with the exit status its outcome gives. The runs go side by side (about 3 minutes)."""

import concurrent.futures
import re
import subprocess
import unittest

from harness import CHARGER_BIN, Simulator, remove_scratch_dir, scratch_dir

STATUS_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (Stages of Charging, stage \d of 3[^|\n]*|Stopping[^|\n]*|"
                         r"Post-Charge[^|\n]*|Idle|Start Charging[^|\n]*)( \| [^\n]+)?$", re.M)


class Run:
    """One headless charge; `later` is injected once the run printed its first status line."""

    def __init__(self, sim_args, later=None):
        self.work = scratch_dir("charger-readings-")
        sim = Simulator(self.work, args=["--time-scale", "10"] + sim_args)
        try:
            proc = subprocess.Popen(
                [CHARGER_BIN, "-cdev", sim.charger_dev, "-bdev", sim.battery_dev, "-batch",
                 "charge", "-packs", "01"],
                cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
            seen = ""
            if later:
                while not STATUS_LINE.search(seen):
                    line = proc.stdout.readline()
                    if not line:
                        break
                    seen += line
                for command in later:
                    sim.inject(command)
            out, self.err = proc.communicate(timeout=600)
            self.out = seen + out
            self.status = proc.returncode
            self.battery_frames = sim.frame_texts("battery")
            self.charger_frames = sim.frame_texts("charger")
        finally:
            sim.stop()


SCENARIOS = {
    "impossible": (["--packs", "01", "--fault", "pack 01 reads cell3 9.99"], None),
    # Pack 04 is not found on the bus; its answers come first under pack 01's address.
    "two answers": (["--packs", "01,04", "--fault", "pack 04 silent", "--fault", "pack 04 soc 0.9",
                     "--fault", "pack 01 twin 04"], None),
    "unknown load": (["--packs", "01,04", "--fault", "pack 04 silent"], ["pack 04 state c"]),
    "supply reset": (["--packs", "01"], ["charger gone 5", "charger reset"]),
}


SUPPLY_WORDS = "the supply was at fault or fed a load not supervised: stopped at its safe point"


class Readings(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(len(SCENARIOS)) as pool:
            futures = {name: pool.submit(Run, *args) for name, args in SCENARIOS.items()}
            cls.runs = {name: f.result() for name, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        for run in cls.runs.values():
            remove_scratch_dir(run.work)

    def assert_ends_with_status(self, run, status, words):
        self.assertEqual(status, run.status, run.out + run.err)
        self.assertTrue(run.out.endswith("Exit status %d: %s\n" % (status, words)), run.out)

    def never_on_charge(self, run):
        self.assertFalse([f for f in run.battery_frames if f.startswith("#01bc")],
                         run.battery_frames)

    def test_impossible_reading_is_refused_and_the_pack_stays_off(self):
        run = self.runs["impossible"]
        self.assertEqual(1, run.out.count(
            "*** battery 01 READING REFUSED: cell 3 = 9.99 V, outside 0.50 V to 5.00 V -- taken "
            "as not read ***\n"), run.out + run.err)
        self.assertIn("battery 01 reading refused -- not put on charge\n", run.out)
        self.assertIn("battery 01h: readings refused in stage 0;", run.out)
        self.never_on_charge(run)
        self.assert_ends_with_status(run, 2, "readings or a link were lost")

    def test_two_answers_to_one_frame_are_a_bus_fault(self):
        run = self.runs["two answers"]
        self.assertEqual(1, run.out.count(
            "*** battery 01 READING REFUSED: more than one reply to one frame (two packs at one "
            "address) -- taken as not read ***\n"), run.out + run.err)
        self.assertIn("err: more than one reply to \"#01q", run.err)
        self.never_on_charge(run)
        self.assert_ends_with_status(run, 2, "readings or a link were lost")

    def test_a_load_not_supervised_stops_the_charge_at_the_safe_point(self):
        run = self.runs["unknown load"]
        m = re.search(r"\*\*\* LOAD NOT SUPERVISED: the supply gives (\d+\.\d\d) A, "
                      r"(\d+\.\d\d) A more than the packs read charging", run.out)
        self.assertIsNotNone(m, run.out + run.err)
        self.assertGreater(float(m.group(2)), 1.5)
        self.assertIn("battery 01h: taken off for a load not supervised in stage 0;", run.out)
        frames = [f for f in run.charger_frames if "?" not in f]
        self.assertEqual(":CURR 1.00;\\r", frames[-1], frames)
        self.assert_ends_with_status(run, 5, SUPPLY_WORDS)

    def test_a_supply_restarted_with_its_output_on_is_a_supply_fault(self):
        run = self.runs["supply reset"]
        self.assertIn("*** SUPPLY FAULT: its set points read 0.00 V, 0.00 A, not the 35.50 V, "
                      "6.00 A sent (reset or power lost?)", run.out)
        self.assertIn("battery 01h: taken off for a supply fault in stage 0;", run.out)
        self.assertEqual(1, run.out.count("*** SUPPLY FAULT"), run.out)
        self.assert_ends_with_status(run, 5, SUPPLY_WORDS)


if __name__ == "__main__":
    unittest.main()
