"""Start-up, menus and shutdown of the built program, seen on its terminal."""

import os
import re
import socket
import unittest

from harness import Station, log_records

TOP_MENU = ("\nCharger Software\ncompiled: [A-Z][a-z]{2} [ \\d]\\d \\d{4}\n\n"
            "1\\.  Low-level battery commands\n2\\.  Low-level charger commands\n"
            "3\\.  Automated charging\nQ\\.  Quit\n\\?\\.  This menu\n")
BATTERY_MENU = ("\nBattery Menu\n\n1.  Set Address\n2.  Set State\n3.  Set Energy Level\n"
                "4.  Set Streaming Mode\n5.  Set Master Mode\n6.  Crash Battery uController\n"
                "7.  Set all batteries to Off State\n8.  Get battery version\n"
                "9.  Enable all batts and disable watchdogs\n0.  Set watchdog state\n"
                "B.  Manually enter batts-online\nI.  Print All Batt Info\nT.  Top Menu\n"
                "?.  This Menu\n")
CHARGER_MENU = ("\nCharger Menu\n\n1.  Initialize\n2.  Reset\n3.  Trigger\n4.  Enable Output\n"
                "5.  Disable Output\n6.  Set OVP\n7.  Set VMax Limit\n8.  Set Voltage\n"
                "9.  Set IMax Limit\n0.  Set Current\nI.  Print All Charger Info\n"
                "T.  Top Menu\n?.  This Menu\n")
AUTO_MENU = ("\nAutomated Charging Menu\n\n1.  Set Vtrip for charging\n2.  Set 3 Currents\n"
             "3.  Set Batts to Charge or Balance\n4.  Charge\n5.  Stop Charge\n"
             "6.  Set Vmin for Balancing/Discharging\n7.  Balance Packs\n"
             "8.  Stop Balance/Discharge - Set Idle State\n"
             "9.  Discharge Pack (enable all batts)\n0.  Set Hotel Voltage/Current\n"
             "D.  Enable (Discharge) all batts and disable watchdogs\n"
             "I.  Print Charging Info\nT.  Top Menu\n?.  This Menu\n")
USAGE = ("usage: charger [-cdev charger_dev_name] [-bdev batt_dev_name] [-debug debug_level]\n"
         "eg.    charger -cdev tcp:localhost:3002 -bdev /dev/ser10 -debug 2\n")


def free_port():
    """A loopback port with nobody listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def press_return(st):
    st.press_return()


class SessionAgainstSimulator(unittest.TestCase):
    """One run from the first prompt to the farewell line, every menu visited on the way."""

    def test_menus_keys_and_quit(self):
        with Station(self) as st:
            press_return(st)
            st.expect("cdev='%s'\nbdev='%s'\ndebug level=0\n" % (st.sim.charger_dev,
                                                                 st.sim.battery_dev))
            st.expect(re.compile(r"Opened log file 'xfr_\d+\.log' for port fd=\d+\n"))
            st.expect(re.compile(r"Opened log file 'battery_\d+\.log' for port fd=\d+\n"))
            st.expect("Batts Online: 01h 02h 03h \n", timeout=30)
            st.expect(re.compile(TOP_MENU))

            st.send("x\n")
            st.expect("Command 'x' not recognized...\n")
            st.send("?\n")
            st.expect(re.compile(TOP_MENU))

            for key, menu in (("1", BATTERY_MENU), ("2", CHARGER_MENU), ("3", AUTO_MENU)):
                st.send(key + "\n")
                st.expect(menu)
                st.send("q\n")  # quits only from the top menu
                st.expect("Command 'q' not recognized...\n")
                st.send("?\n")
                st.expect(menu)
                st.send("t\n")
                st.expect(re.compile(TOP_MENU))

            st.send("1\n")
            st.expect(BATTERY_MENU)
            st.send("T\n")
            st.expect(re.compile(TOP_MENU))
            st.send("Q\n")
            st.expect("\n\nHave a super day...\n")
            self.assertEqual(st.wait_exit(10), 0)
            self.assertNotIn("Have a super day", st.output().split("Have a super day")[0])
            files = st.log_files()
            self.assertEqual(len(files), 2, files)
            self.assertTrue(any(re.fullmatch(r"xfr_\d+\.log", f) for f in files), files)
            self.assertTrue(any(re.fullmatch(r"battery_\d+\.log", f) for f in files), files)


class SessionAgainstPlainListeners(unittest.TestCase):
    """Two loopback ports that never answer: start-up still reaches the menu and quits."""

    def test_start_and_quit_with_silent_ports(self):
        with Station(self, no_sim=True) as st:
            press_return(st)
            cdev = "tcp:127.0.0.1:%d" % st.charger_listener.port
            bdev = "tcp:127.0.0.1:%d" % st.battery_listener.port
            st.expect("cdev='%s'\nbdev='%s'\ndebug level=0\n" % (cdev, bdev))
            st.expect(re.compile(r"Opened log file 'xfr_\d+\.log' for port fd=\d+\n"))
            st.expect(re.compile(r"Opened log file 'battery_\d+\.log' for port fd=\d+\n"))
            st.expect("Batts Online: \n", timeout=60)
            st.expect(re.compile(TOP_MENU))
            st.send("q\n")
            st.expect("\n\nHave a super day...\n")
            self.assertEqual(st.wait_exit(10), 0)
            # Whatever charger logged as sent is exactly what arrived, in order.
            logs = st.logs()
            self.assertEqual("".join(log_records(logs["xfr"])).encode("latin-1"),
                             st.charger_listener.received())
            self.assertEqual("".join(log_records(logs["battery"])).encode("latin-1"),
                             st.battery_listener.received())


class CommandLineRefused(unittest.TestCase):
    """A wrong option word prints the usage text and ends with -1 (exit code 255)."""

    CASES = [
        (["-bogus"], "tcp:localhost:3002", "/dev/ser10", "0"),
        (["-cdev", "tcp:h:1", "--cdev"], "tcp:h:1", "/dev/ser10", "0"),
        (["-bdev", "/dev/x", "-"], "tcp:localhost:3002", "/dev/x", "0"),
        (["-debug", "-1"], "tcp:localhost:3002", "/dev/ser10", "-1"),
        (["foo", "-debug", "3", "-cdev"], "tcp:localhost:3002", "/dev/ser10", "3"),
    ]

    def test_usage_text_and_exit_code(self):
        for argv, cdev, bdev, debug in self.CASES:
            with self.subTest(argv=argv), Station(self, no_sim=True, argv=argv) as st:
                press_return(st)  # the wait for return comes before the command line
                st.expect(USAGE + "default cdev='%s'\ndefault bdev='%s'\n"
                          "default debug level=%s\n" % (cdev, bdev, debug))
                self.assertEqual(st.wait_exit(10), 255)
                self.assertEqual(st.log_files(), [])


class PortsThatCannotOpen(unittest.TestCase):

    def test_charger_port_refused(self):
        port = free_port()
        cdev = "tcp:127.0.0.1:%d" % port
        with Station(self, no_sim=True, argv=["-cdev", cdev, "-bdev", "{bdev}"],
                     separate_stderr=True) as st:
            press_return(st)
            self.assertEqual(st.wait_exit(10), 255)
            err = st.stderr()
            self.assertIn("open of protocol 'tcp' on server '127.0.0.1' on port '%d' failed\n"
                          % port, err)
            self.assertIn("err: Could not open '%s'\n" % cdev, err)
            self.assertNotIn("Opened log file", st.output())
            self.assertEqual(st.battery_listener.received(), b"")

    def test_battery_device_missing(self):
        with Station(self, no_sim=True, argv=["-cdev", "{cdev}", "-bdev", "/nonexistent/ser10"],
                     separate_stderr=True) as st:
            press_return(st)
            self.assertEqual(st.wait_exit(10), 255)
            err = st.stderr()
            self.assertIn('err: openPort: could not open "/nonexistent/ser10": '
                          'No such file or directory\n', err)
            self.assertIn("err: Could not open '/nonexistent/ser10'\n", err)
            # Reports carry the location prefix "file:line:" before the message.
            self.assertRegex(err, r"[\w.]+:\d+:err: Could not open")


if __name__ == "__main__":
    unittest.main()
