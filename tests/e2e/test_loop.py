"""The one loop of the built program against chargesim: a prompt left open during a charge does
not stop the supervision, and the quit key typed while a refresh waits on the bus ends the
charge after the exchange in flight."""

import time
import unittest

from harness import Station, poll_until

WAIT = 40
ALARM_WAIT = 120
ENTRY = "Enter batt number in hex [01h 02h 03h ]: "


class OneLoop(unittest.TestCase):

    def test_prompt_left_open_during_a_charge(self):
        """The packs' watchdogs run out after 45 s without a frame: with the battery menu's
        prompt open for 100 s, the alarm goes on reading them, prints its status blocks above
        the prompt and shows the prompt again; the entry is then taken as typed."""
        with Station(self, sim_args=["--watchdog", "45", "--time-scale", "10"]) as st:
            st.start_charge("01h 02h 03h ", WAIT, ALARM_WAIT)
            st.send("T\n")
            st.expect("Q.  Quit\n", timeout=WAIT)
            st.send("1\n")
            st.expect("?.  This Menu\n", timeout=WAIT)
            st.send("3\n")
            st.expect(ENTRY, timeout=WAIT)
            st.wait_reading_terminal()
            opened = time.monotonic()
            battery_at_open = len(st.received("battery"))
            # Two alarms come and go while the prompt waits.
            st.expect(ENTRY, timeout=ALARM_WAIT)
            st.expect(ENTRY, timeout=ALARM_WAIT)
            self.assertGreaterEqual(time.monotonic() - opened, 45)
            self.assertGreater(len(st.received("battery")), battery_at_open + 6)
            st.wait_reading_terminal()
            st.send("01\n")
            st.expect("Enter Energy Level (", timeout=WAIT)
            st.wait_reading_terminal()
            st.send("none\n")
            screen = st.output()
            self.assertNotIn("WD Timeout", screen)
            self.assertNotIn("No battery can go on charge", screen)
            st.send("T\n")
            st.expect("Q.  Quit\n", timeout=WAIT)
            st.send("Q\n")
            st.expect("Have a super day...", timeout=WAIT)
            self.assertEqual(st.wait_exit(30), 0)

    def test_quit_typed_during_a_refresh(self):
        """Q typed while the alarm's refresh waits on the bus: the refresh begins no other
        exchange, and the packs are turned off next."""
        with Station(self, sim_args=["--time-scale", "10"]) as st:
            st.start_charge("01h 02h 03h ", WAIT, ALARM_WAIT)
            st.send("T\n")
            st.expect("Q.  Quit\n", timeout=WAIT)
            # The next alarm's refresh: its progress line shows on the terminal.
            refreshes = st.output().count("refreshing packs: ")
            self.assertTrue(poll_until(
                lambda: st.output().count("refreshing packs: ") > refreshes,
                ALARM_WAIT, 0.01), "no refresh seen")
            st.wait_frames_logged()
            before = len(st.received("battery"))
            st.send("Q\n")
            st.expect("Have a super day...", timeout=WAIT)
            self.assertEqual(st.wait_exit(30), 0)
            st.wait_frames_logged()
            # After the key, at most the exchange in flight; then the off commands.
            after = st.received("battery")[before:]
            offs = [i for i, f in enumerate(after) if f.endswith("bf\n")]
            self.assertTrue(offs, after)
            self.assertLessEqual(offs[0], 1, after)


if __name__ == "__main__":
    unittest.main()
