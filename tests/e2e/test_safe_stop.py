"""A console that dies in the middle of a charge leaves packs charging that nothing supervises.
`charger -safe-stop` from another process leaves the station safe and says what it could not do;
a new run turns such packs off before anything else. Each case starts a headless charge, waits
for it to be under way and kills it with SIGKILL; the cases run side by side (about a minute)."""

import concurrent.futures
import signal
import subprocess
import unittest

from harness import CHARGER_BIN, Simulator, remove_scratch_dir, scratch_dir


def killed_mid_charge(sim, work):
    """A headless charge of every pack found, killed with SIGKILL once a pack reads Charge."""
    proc = subprocess.Popen([CHARGER_BIN, "-cdev", sim.charger_dev, "-bdev", sim.battery_dev,
                             "-batch", "charge"], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = ""
    while " Charge " not in seen:
        line = proc.stdout.readline()
        if not line:
            break
        seen += line
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)
    proc.stdout.close()
    return seen


def pack_states(sim):
    rows = sim.trace()
    return {k[1:3]: v for k, v in rows[-1].items() if k.endswith("_state")} if rows else {}


def run_case(name, after_kill, args):
    work = scratch_dir("charger-safe-")
    sim = Simulator(work, args=["--packs", "01,02", "--time-scale", "10"])
    try:
        before = killed_mid_charge(sim, work)
        charging = pack_states(sim)
        for command in after_kill:
            sim.inject(command)
        proc = subprocess.run([CHARGER_BIN, "-cdev", sim.charger_dev, "-bdev", sim.battery_dev]
                              + args, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=300)
        return {"before": before, "charging": charging, "out": proc.stdout, "err": proc.stderr,
                "status": proc.returncode, "after": pack_states(sim),
                "iset": sim.trace()[-1].get("iset")}
    finally:
        sim.stop()
        remove_scratch_dir(work)


CASES = {
    "safe stop": ([], ["-safe-stop"]),
    "safe stop, supply silent": (["charger silent"], ["-safe-stop"]),
    "safe stop, bus gone": (["battery gone"], ["-safe-stop"]),
    "new run": ([], ["-batch", "charge", "-max-hours", "0.001"]),
}


class SafeStop(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            futures = {name: pool.submit(run_case, name, *case) for name, case in CASES.items()}
            cls.runs = {name: f.result() for name, f in futures.items()}

    def test_killed_charge_left_packs_charging(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                self.assertEqual({"01": "c", "02": "c"}, run["charging"], run["before"])

    def test_safe_stop_turns_every_pack_off_and_puts_the_supply_at_its_safe_point(self):
        run = self.runs["safe stop"]
        self.assertEqual(0, run["status"], run["out"] + run["err"])
        self.assertIn("Supply at the safe point: 35.50 V, 1.00 A (read back)\n", run["out"])
        for pack in ("01", "02"):
            self.assertIn("battery %sh: off, watchdog disabled\n" % pack, run["out"])
        self.assertIn("Safe stop: every pack read off and the supply at its safe point\n",
                      run["out"])
        self.assertEqual({"01": "f", "02": "f"}, run["after"])

    def test_safe_stop_does_what_it_can_and_says_what_it_could_not(self):
        silent = self.runs["safe stop, supply silent"]
        self.assertEqual(1, silent["status"], silent["out"] + silent["err"])
        self.assertIn("Supply NOT confirmed at the safe point", silent["out"])
        self.assertIn("battery 01h: off, watchdog disabled\n", silent["out"])
        self.assertEqual({"01": "f", "02": "f"}, silent["after"])
        gone = self.runs["safe stop, bus gone"]
        self.assertEqual(2, gone["status"], gone["out"] + gone["err"])
        self.assertIn("Supply at the safe point: 35.50 V, 1.00 A (read back)\n", gone["out"])
        self.assertIn("No pack answered on the battery bus: none could be turned off\n",
                      gone["out"])
        self.assertIn("Safe stop NOT complete: a pack is not confirmed off;\n", gone["out"])

    def test_new_run_turns_off_the_packs_the_killed_one_left_charging(self):
        run = self.runs["new run"]
        self.assertIn("Before the charge: 2 packs found on charge with no procedure holding them:"
                      " turned off, the supply at its safe point\n", run["out"], run["err"])
        for pack in ("01", "02"):
            self.assertIn("\nbattery %s reports Charge and no procedure holds it -- turning it "
                          "off\n" % pack, run["out"])


if __name__ == "__main__":
    unittest.main()
