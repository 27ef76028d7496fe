"""Quitting in the middle of a charge, by a signal or by T then Q: before the program ends,
the supply goes to its safe point (the hotel voltage, the hotel current as its limit) and every
pack on charge is commanded off, although a stop was asked for; the logs hold every frame the
equipment received, the outcome is given; the exit status is 0 after Q, 3 after a signal (the
charge did not come to its end)."""

import concurrent.futures
import os
import re
import signal
import unittest

from harness import Station, log_records

WAIT = 40
# The first alarm comes 30 s after start-up; the refresh and the start step of one pack follow.
ALARM_WAIT = 120
FAREWELL = "\n\nHave a super day...\n"
WAYS = ("SIGINT", "SIGTERM", "T then Q")


def quit_mid_charge(way):
    """One session: a charge of pack 01 under way, then the program ended `way`. Returns what
    the terminal, the equipment and the records show of the end; a wait that times out raises."""
    with Station(sim_args=["--packs", "01", "--time-scale", "60"]) as st:
        st.start_charge("01h ", WAIT, ALARM_WAIT)
        if not st.wait_frames_logged():
            raise AssertionError("the simulator never logged the start's frames")
        charger_before = len(st.sim.frame_texts("charger"))
        battery_before = len(st.sim.frame_texts("battery"))
        if way == "T then Q":
            st.send("T\n")
            st.expect("Q.  Quit\n", timeout=WAIT)
            st.send("Q\n")
        else:
            st.signal(getattr(signal, way))

        code = st.wait_exit(30)
        st.wait_frames_logged()
        logs = st.logs()
        outcome = [f for f in st.log_files() if re.fullmatch(r"outcome_\d+\.csv", f)]
        rows = []
        if len(outcome) == 1:
            with open(os.path.join(st.workdir, outcome[0])) as f:
                rows = f.read().splitlines()
        return {
            "code": code,
            "screen": st.output(),
            "charger_after": st.received("charger")[charger_before:],
            "battery_after": st.received("battery")[battery_before:],
            "logged": {"charger": log_records(logs["xfr"]),
                       "battery": log_records(logs["battery"])},
            "received": {"charger": st.received("charger"),
                         "battery": st.received("battery")},
            "outcome_files": outcome,
            "outcome_rows": rows,
        }


class QuitDuringCharge(unittest.TestCase):

    def test_each_way_of_quitting_leaves_the_equipment_safe(self):
        # Each session waits half a minute for its first alarm: the three wait side by side,
        # each with its own simulator and folder, and are checked here one after the other.
        with concurrent.futures.ThreadPoolExecutor(len(WAYS)) as pool:
            runs = [(way, pool.submit(quit_mid_charge, way)) for way in WAYS]
            for way, run in runs:
                with self.subTest(way=way):
                    end = run.result()
                    self.assertEqual(end["code"], 0 if way == "T then Q" else 3)
                    screen = end["screen"]
                    # The supply's limit down first, then the packs off.
                    self.assertIn("\nEnding the charge before the program ends\n"
                                  "Supply to the safe point: 35.50 V, 1.00 A\n"
                                  "Turning battery 01h=#1 off\n", screen)
                    self.assertIn("\nOutcome of the charge:\n"
                                  "battery 01h: still on when stopped in stage 0; energy ", screen)
                    self.assertTrue(screen.endswith(FAREWELL), screen[-300:])
                    self.assertEqual(end["charger_after"], [":VOLT 35.50V\r", ":CURR 1.00;\r"])
                    self.assertEqual(end["battery_after"], ["#01bf\n"])
                    # Both transmit logs hold every frame the equipment received, in order.
                    self.assertEqual(end["logged"]["battery"], end["received"]["battery"])
                    self.assertEqual(end["logged"]["charger"], end["received"]["charger"])
                    self.assertEqual(len(end["outcome_files"]), 1, end["outcome_files"])
                    rows = end["outcome_rows"]
                    self.assertEqual(rows[0], "time,procedure,address,outcome,stage,error,"
                                              "energy_start,energy_end,energy_change")
                    # Stopped before a second reading of its counter, the energy is not read:
                    # never a change of +0.0 that was not measured.
                    self.assertRegex(rows[1], r"^\d+,charge,01,stopped,0,,"
                                              r"([\d.]+,[\d.]+,-?[\d.]+|,,)$")


if __name__ == "__main__":
    unittest.main()
