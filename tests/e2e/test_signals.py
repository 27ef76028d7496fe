"""Ending signals: SIGINT, SIGTERM and SIGHUP end charger as the quit key does, after the
transaction in flight; a frame being paced out when the signal comes still leaves whole and is
logged, and the terminal is left in canonical mode with echo."""

import re
import signal
import termios
import unittest

from harness import Station, log_records, poll_until

WAIT = 40
FAREWELL = "\n\nHave a super day...\n"
BATT_MENU_TAIL = "T.  Top Menu\n?.  This Menu\n"


class EndingSignals(unittest.TestCase):

    def assertEndedAsQuit(self, st, sig):
        self.assertEqual(st.wait_exit(15), 0)
        screen = st.output()
        if sig == signal.SIGHUP:
            self.assertNotIn("Have a super day", screen)  # nobody is there to read it
        else:
            self.assertTrue(screen.endswith(FAREWELL), screen[-200:])
            self.assertEqual(screen.count("Have a super day"), 1)
        lflag = st.terminal_attrs()[3]
        self.assertEqual(lflag & (termios.ICANON | termios.ECHO), termios.ICANON | termios.ECHO)
        # Both transmit logs hold every frame the equipment received, and the telemetry
        # record is there beside them.
        st.assert_log_matches("battery", "battery")
        st.assert_log_matches("charger", "xfr")
        self.assertTrue(any(re.fullmatch(r"telemetry_\d+\.csv", f) for f in st.log_files()),
                        st.log_files())

    def test_each_signal_at_a_menu(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name), \
                    Station(self, sim_args=["--packs", "01"]) as st:
                st.press_return()
                st.expect("Batts Online: 01h \n", timeout=WAIT)
                st.send("1\n")
                st.expect(BATT_MENU_TAIL)
                # The menu waits for a key or the alarm.
                self.assertTrue(st.wait_in_call("ppoll"), "no wait for a key seen")
                st.signal(sig)
                self.assertEndedAsQuit(st, sig)

    def test_signal_while_a_frame_is_paced_out(self):
        """Set Energy sends "#01e8 1234.50\\n", 14 characters 10 ms apart: the signal comes
        while the first of them wait their turn."""
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), \
                    Station(self, battery="pty", sim_args=["--packs", "01"]) as st:
                st.press_return()
                st.expect("Batts Online: 01h \n", timeout=WAIT)
                st.send("1\n")
                st.expect(BATT_MENU_TAIL)
                st.send("3\n")
                st.expect("Enter batt number in hex [01h ]: ", timeout=WAIT)
                st.wait_reading_terminal()
                st.send("01\n")
                st.expect("Enter Energy Level (", timeout=WAIT)
                st.wait_reading_terminal()
                st.send("1234.5\n")
                # The 10 ms pacing of each character waits in clock_nanosleep.
                self.assertTrue(st.wait_in_call("clock_nanosleep", 5), "no paced send seen")
                st.signal(sig)
                self.assertEndedAsQuit(st, sig)
                self.assertEqual(st.received("battery")[-1], "#01e8 1234.50\n")
                self.assertEqual(log_records(st.logs()["battery"])[-1], "#01e8 1234.50\n")

    def test_signal_during_the_charger_status(self):
        """The status display queries the supply five or six times; the query in flight ends
        with its reply and no later one begins."""
        with Station(self, sim_args=["--packs", "01"]) as st:
            st.press_return()
            st.expect("Batts Online: 01h \n", timeout=WAIT)
            st.send("2\n")
            st.expect("T.  Top Menu\n?.  This Menu\n")
            self.assertTrue(st.wait_frames_logged())
            before = len(st.sim.frame_texts("charger"))
            st.send("I\n")
            self.assertTrue(poll_until(lambda: len(st.sim.frame_texts("charger")) >= before + 2,
                                       WAIT, 0.005), "no supply query seen")
            st.signal(signal.SIGTERM)
            self.assertEndedAsQuit(st, signal.SIGTERM)
            queries = st.sim.frame_texts("charger")[before:]
            self.assertLess(len(queries), 6, queries)

    def test_sigterm_after_the_terminal_went_away(self):
        """A terminal that is not the program's controlling one goes without a SIGHUP: a later
        SIGTERM still ends the program as the quit key does, with 0, its records closed."""
        with Station(self, sim_args=["--packs", "01"], separate_stderr=True) as st:
            st.press_return()
            st.expect("Batts Online: 01h \n", timeout=WAIT)
            self.assertTrue(st.wait_in_call("ppoll"), "no wait for a key seen")
            st.hang_up()
            st.signal(signal.SIGTERM)
            self.assertEqual(st.wait_exit(15), 0, st.stderr())
            st.assert_log_matches("battery", "battery")
            st.assert_log_matches("charger", "xfr")
            self.assertNotIn("tcsetattr", st.stderr())


if __name__ == "__main__":
    unittest.main()
