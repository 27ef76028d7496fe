"""Automated charging of the built program against chargesim, in real time: key '4', then the
alarm steps drive the supply and the packs, as the simulator records them."""

import time
import unittest

from harness import Station, unescape

# The first alarm comes 30 s after start-up; a refresh of three packs takes about 20 s more,
# and putting them on charge another 15 s.
ALARM_WAIT = 150

START_COMMANDS = [":VOLT 35.50V\r", ":CURR 5.00;\r", "OUTP:STAT ON;\r",
                  ":CURR 6.00;\r", ":CURR 11.00;\r", ":CURR 16.00;\r"]


def enter_auto_menu(st):
    st.expect("Press return when batteries are enabled... ")
    time.sleep(0.3)  # the program discards what was typed before its wait
    st.send("\n")
    st.expect("Batts Online: 01h 02h 03h \n", timeout=30)
    st.send("3\n")
    st.expect("?.  This Menu\n", timeout=60)


def commands(st):
    """Frames the supply received that program it (queries left out)."""
    return [unescape(t) for t in st.sim.frame_texts("charger") if "?" not in t]


def contains_run(seq, run):
    return any(seq[i:i + len(run)] == run for i in range(len(seq) - len(run) + 1))


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.5)
    return predicate()


class AutoCharge(unittest.TestCase):

    def test_next_alarm_puts_supply_at_35_5_volts_and_packs_on_charge(self):
        with Station(self, sim_args=["--time-scale", "60"]) as st:
            enter_auto_menu(st)
            st.send("4\n")
            st.expect("\nPreparing to Charge packs\n", timeout=60)
            # The start step ends with the status block, still naming its own state.
            st.expect("\nAuto Charger Info:\nvtrip = 4.2000, vmin = 3.2500\n"
                      "Charge states: 5.0000 3.0000 2.0000 \nstate = Start Charging\n"
                      "Batts to Charge: 01h 02h 03h \n\n", timeout=ALARM_WAIT)
            self.assertTrue(contains_run(commands(st), START_COMMANDS), commands(st))
            battery = [unescape(t) for t in st.sim.frame_texts("battery")]
            for a in (1, 2, 3):
                self.assertIn("#%02Xbc\n" % a, battery)
                self.assertIn("#%02Xwe\n" % a, battery)

            def supply_and_packs_charging():
                rows = st.sim.trace()
                if not rows:
                    return False
                last = rows[-1]
                return (last["vset"] == "35.50" and last["iset"] == "16.00" and
                        last["output"] == "1" and
                        all(last["p%02X_state" % a] == "c" for a in (1, 2, 3)))

            self.assertTrue(wait_for(supply_and_packs_charging, 10), st.sim.trace()[-1:])

    def test_whole_charge_of_nearly_full_packs_rests_in_idle(self):
        with Station(self, sim_args=["--time-scale", "60", "--soc", "0.93"],
                     argv=["-cdev", "{cdev}", "-bdev", "{bdev}", "-debug", "101"],
                     separate_stderr=True) as st:
            enter_auto_menu(st)
            st.send("4\n")
            st.expect("\nPreparing to Charge packs\n", timeout=60)

            def rested():
                err = st.stderr()
                at = err.find("AutoCharger State=Stopping\n")
                return at >= 0 and "AutoCharger State=Idle\n" in err[at:]

            self.assertTrue(wait_for(rested, 480), st.stderr()[-3000:])
            # Half an hour of charge between two alarms takes the packs past their own cell
            # limit: they switch themselves off with an error, come off charge in stage 0, and
            # are not put back, so the charge stops at stage 1.
            out = st.output()
            self.assertIn("Reducing charging current by 5.0 Amps to 0.0 Amps\n", out)
            self.assertIn("No battery can go on charge in stage 1 -- stopping\n", out)
            for a in (1, 2, 3):
                self.assertIn("battery %02X error state=Max cell over voltage -- not put on charge\n"
                              % a, out)
                self.assertIn("battery %02Xh: taken off for an error (Max cell over voltage) in "
                              "stage 0; energy +" % a, out)
            sent = commands(st)
            self.assertTrue(contains_run(sent, START_COMMANDS), sent)
            self.assertEqual([":VOLT 35.50V\r", ":CURR 5.00;\r"], sent[-2:])
            battery = [unescape(t) for t in st.sim.frame_texts("battery")]
            for a in (1, 2, 3):
                self.assertEqual(1, battery.count("#%02Xbc\n" % a), battery)
                self.assertEqual(2, battery.count("#%02Xbf\n" % a), battery)  # off, and the stop


if __name__ == "__main__":
    unittest.main()
