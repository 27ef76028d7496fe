"""Quitting in the middle of a charge, by a signal or by T then Q: before the program ends, every
pack on charge is commanded off and the supply goes to its safe point (the hotel voltage, the
hotel current as its limit), although a stop was asked for; the logs hold every frame the
equipment received, the outcome is given and the exit status is 0."""

import re
import signal
import time
import unittest

from harness import Station, log_records, unescape

WAIT = 40
# The first alarm comes 30 s after start-up; the refresh and the start step of one pack follow.
ALARM_WAIT = 120
FAREWELL = "\n\nHave a super day...\n"


def wait_log_matches(test, st, link, log):
    """The transmit log's records equal the frames the simulator received, in order."""
    deadline = time.monotonic() + 5
    while True:
        sent = log_records(st.logs()[log])
        got = [unescape(t) for t in st.sim.frame_texts(link)]
        if sent == got or time.monotonic() > deadline:
            test.assertEqual(sent, got)
            return
        time.sleep(0.1)


class QuitDuringCharge(unittest.TestCase):

    def test_each_way_of_quitting_leaves_the_equipment_safe(self):
        for way in ("SIGINT", "SIGTERM", "T then Q"):
            with self.subTest(way=way), \
                    Station(self, sim_args=["--packs", "01", "--time-scale", "60"]) as st:
                st.press_return()
                st.expect("Batts Online: 01h \n", timeout=WAIT)
                st.send("3\n")
                st.expect("?.  This Menu\n", timeout=WAIT)
                st.send("4\n")
                st.expect("\nPreparing to Charge packs\n", timeout=WAIT)
                st.expect("state = Start Charging\nBatts to Charge: 01h \n\n", timeout=ALARM_WAIT)
                st.expect("<-- oil\n", timeout=WAIT)  # the end of the start's status block
                time.sleep(0.3)
                charger_before = len(st.sim.frame_texts("charger"))
                battery_before = len(st.sim.frame_texts("battery"))
                if way == "T then Q":
                    st.send("T\n")
                    st.expect("Q.  Quit\n", timeout=WAIT)
                    st.send("Q\n")
                else:
                    st.signal(getattr(signal, way))

                self.assertEqual(st.wait_exit(30), 0)
                screen = st.output()
                self.assertIn("\nEnding the charge before the program ends\n"
                              "Turning battery 01h=#1 off\n"
                              "Supply to the safe point: 35.50 V, 1.00 A\n", screen)
                self.assertIn("\nOutcome of the charge:\n"
                              "battery 01h: still on when stopped in stage 0; energy ", screen)
                self.assertTrue(screen.endswith(FAREWELL), screen[-300:])
                charger_after = [unescape(t) for t in st.sim.frame_texts("charger")[charger_before:]]
                battery_after = [unescape(t) for t in st.sim.frame_texts("battery")[battery_before:]]
                self.assertEqual(charger_after, [":VOLT 35.50V\r", ":CURR 1.00;\r"])
                self.assertEqual(battery_after, ["#01bf\n"])
                wait_log_matches(self, st, "battery", "battery")
                wait_log_matches(self, st, "charger", "xfr")
                files = st.log_files()
                outcome = [f for f in files if re.fullmatch(r"outcome_\d+\.csv", f)]
                self.assertEqual(len(outcome), 1, files)
                with open("%s/%s" % (st.workdir, outcome[0])) as f:
                    rows = f.read().splitlines()
                self.assertEqual(rows[0], "time,procedure,address,outcome,stage,error,"
                                          "energy_start,energy_end,energy_change")
                self.assertRegex(rows[1], r"^\d+,charge,01,stopped,0,,[\d.]+,[\d.]+,-?[\d.]+$")


if __name__ == "__main__":
    unittest.main()
