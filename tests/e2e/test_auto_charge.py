"""Automated charging of the built program against chargesim, in real time: key '4', then the
first alarm step puts the supply and the packs on charge, as the simulator records them. Whole
charges, to rest in Idle, run in virtual time against the in-process station
(tests/automation/test_alarm.cpp)."""

import unittest

from harness import Station, poll_until

# The first alarm comes 30 s after start-up; a refresh of three packs takes about 20 s more,
# and putting them on charge another 15 s.
ALARM_WAIT = 150

START_COMMANDS = [":VOLT 35.50V\r", ":CURR 5.00;\r", "OUTP:STAT ON;\r",
                  ":CURR 6.00;\r", ":CURR 11.00;\r", ":CURR 16.00;\r"]


def enter_auto_menu(st):
    st.press_return()
    st.expect("Batts Online: 01h 02h 03h \n", timeout=30)
    st.send("3\n")
    st.expect("?.  This Menu\n", timeout=60)


def commands(st):
    """Frames the supply received that program it (queries left out)."""
    return [f for f in st.received("charger") if "?" not in f]


def contains_run(seq, run):
    return any(seq[i:i + len(run)] == run for i in range(len(seq) - len(run) + 1))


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
            self.assertTrue(st.wait_frames_logged())
            self.assertTrue(contains_run(commands(st), START_COMMANDS), commands(st))
            battery = st.received("battery")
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

            self.assertTrue(poll_until(supply_and_packs_charging, 10, 0.5), st.sim.trace()[-1:])


if __name__ == "__main__":
    unittest.main()
