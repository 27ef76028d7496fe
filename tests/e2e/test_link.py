"""Both ends of the two links: what charger logged as sent is what the equipment received, the
serial line as the equipment's side sees it, and injected equipment faults as charger reports
them."""

import os
import re
import termios
import unittest

from harness import Station, poll_until


def sim_status(st):
    """{address: {field: text}} of the packs, from the simulator's status command."""
    out = {}
    for m in re.finditer(r"^pack ([0-9A-F]{2}) (.*)$", st.inject("status"), re.M):
        out[m.group(1)] = dict(kv.split("=", 1) for kv in m.group(2).split() if "=" in kv)
    return out


class SerialBus(unittest.TestCase):
    """The battery bus on a pseudo-terminal, as a serial device behind ./ser10."""

    def test_line_settings_and_traffic_match_both_ends(self):
        with Station(self, battery="pty") as st:
            st.press_return()
            st.expect("bdev='%s'\n" % st.sim.battery_path)
            st.expect("Batts Online: 01h 02h 03h \n", timeout=30)

            # The line as charger set it up, seen from another descriptor on the same device.
            fd = os.open(st.sim.battery_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                iflag, _, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
            finally:
                os.close(fd)
            self.assertEqual((ispeed, ospeed), (termios.B9600, termios.B9600))
            self.assertEqual(cflag & termios.CSIZE, termios.CS8)
            self.assertFalse(cflag & (termios.PARENB | termios.CSTOPB))
            self.assertEqual(cflag & (termios.CLOCAL | termios.CREAD),
                             termios.CLOCAL | termios.CREAD)
            self.assertFalse(lflag & (termios.ICANON | termios.ECHO))
            self.assertFalse(iflag & (termios.INLCR | termios.IGNCR | termios.ICRNL))
            self.assertEqual((cc[termios.VMIN], cc[termios.VTIME]), (0, 10))

            st.send("q\n")
            st.expect("Have a super day...\n")
            self.assertEqual(st.wait_exit(10), 0)

            battery_sent = st.assert_log_matches("battery", "battery")
            self.assertEqual(battery_sent[0], "!?\r\n")
            charger_sent = st.assert_log_matches("charger", "xfr")
            self.assertEqual(charger_sent[:3], ["STAT:OPER:COND?;\r", ":VOLT:PROT:LEV 45.00;\r",
                                                ":VOLT 36.00;\r"])


def one_pack_station(test):
    """A station with pack 01 alone, past start-up; charger's errors apart."""
    st = Station(test, sim_args=["--packs", "01"], separate_stderr=True)
    test.addCleanup(st.close)
    st.press_return()
    st.expect("Batts Online: 01h \n", timeout=30)
    return st


def watchdog_on(st):
    """Battery menu, watchdog of pack 01 on: one short exchange."""
    st.send("1\n")
    st.expect("\nBattery Menu\n")
    st.send("0\n")
    st.expect("Enter batt number in hex [01h ]: ")
    st.send("01\n")
    st.expect("Enter watchdog state (0-disable, 1-enable): ")
    st.send("1\n")


def wait_in_stderr(st, text, seconds):
    return poll_until(lambda: text in st.stderr(), seconds, 0.1)


class EquipmentFaults(unittest.TestCase):

    def quit(self, st):
        st.send("T\nq\n")
        st.expect("Have a super day...\n", timeout=30)
        self.assertEqual(st.wait_exit(10), 0)

    def test_silent_and_short_replies_and_the_display_of_a_pack(self):
        with Station(self, sim_args=["--fault", "pack 02 silent"], separate_stderr=True) as st:
            st.press_return()
            st.expect("Batts Online: 01h 03h \n", timeout=30)  # a silent pack is not found
            st.inject("pack 01 short 1")
            st.send("1\n")
            st.expect("\nBattery Menu\n")
            st.send("I\n")
            st.expect("Battery info for 01h = #1\n", timeout=40)
            shown = st.expect(re.compile(r"Battery info for 03h = #3\n(.*\n){5}"), timeout=40)
            err = st.stderr()
            self.assertRegex(err, r'err: battQueryCellVolts\(\d+, 0x01, \.\.\.\): '
                                  r'recvStr returned 3 "#01"\n')
            self.assertNotIn("0x03", err)

            # Pack 03's display carries the simulator's own values, read at their columns.
            pack = sim_status(st)["03"]
            m = re.search(r"state=Off, error=Clear, mode=Slave\n"
                          r"([\d.]+)V ([-\d.]+)A MaxTemp=([\d.]+) MinVolt=([\d.]+) "
                          r"MaxVolt=([\d.]+)\nwater leak=0 C=([\d.]+)WHr time=00:00:00\n"
                          r"Volts: (?:[\d.]+ ){8}\nTemps: (?:[\d.]+ ){5}<-- oil\n", shown)
            self.assertIsNotNone(m, shown)
            self.assertAlmostEqual(float(m.group(1)), float(pack["V"]), delta=0.011)
            self.assertAlmostEqual(float(m.group(2)), 0.0)
            self.assertAlmostEqual(float(m.group(3)), float(pack["T"]), delta=0.11)
            low, high = (float(v) for v in pack["cells"].split(".."))
            self.assertAlmostEqual(float(m.group(4)), low, delta=0.011)
            self.assertAlmostEqual(float(m.group(5)), high, delta=0.011)
            self.assertAlmostEqual(float(m.group(6)), float(pack["E"].rstrip("Wh")), delta=0.11)

            st.send("T\nq\n")
            st.expect("Have a super day...\n", timeout=30)
            self.assertEqual(st.wait_exit(10), 0)

    def test_late_reply_costs_one_attempt_on_a_tcp_bus(self):
        # The reply comes after the 2 s wait and the 1 s read: the attempt counts as empty and
        # the frame goes out again; over TCP nothing is flushed, so the late reply is read then.
        st = one_pack_station(self)
        st.inject("pack 01 late 1")
        watchdog_on(st)
        self.quit(st)
        self.assertTrue(st.wait_frames_logged())
        self.assertEqual(st.stderr().count("err: recvStr failed with no bytes\n"), 1)
        self.assertEqual(st.received("battery").count("#01we\n"), 2)

    def test_dropped_battery_connection_does_not_end_the_program(self):
        st = one_pack_station(self)
        st.inject("battery drop")
        st.send("1\n")
        st.expect("\nBattery Menu\n")
        st.send("I\n")
        st.expect("Battery info for 01h = #1\n", timeout=60)
        self.assertIsNone(st.proc.poll())
        self.assertIn("err: battQueryCellVolts", st.stderr())
        self.quit(st)

    def test_lost_port_is_reopened_while_the_console_waits_for_a_key(self):
        # Between keys the loop sleeps until the next thing it has to do; a lost port's reopen,
        # due 5 s after the loss, is one of them, long before the first alarm.
        st = one_pack_station(self)
        st.inject("battery drop")
        watchdog_on(st)
        self.assertTrue(wait_in_stderr(st, "is lost: ", 15), st.stderr())
        self.assertTrue(wait_in_stderr(st, "is back\n", 10), st.stderr())
        self.quit(st)


if __name__ == "__main__":
    unittest.main()
