"""Start-up, menus and shutdown of the built program, seen on its terminal."""

import os
import re
import unittest

from harness import Station, log_records, refusing_port
from texts import AUTO_MENU, BATTERY_MENU, CHARGER_MENU, TOP_MENU, USAGE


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
            # Every record the run writes is named once, before the packs are sought.
            st.expect(re.compile(r"Opened telemetry record 'telemetry_\d+\.csv'\n"
                                 r"Outcome record 'outcome_\d+\.csv', written as each procedure "
                                 r"ends\nOpened pack history 'history\.sqlite'\n"))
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
            self.assertEqual(st.output().count("Have a super day"), 1)
            # The two transmit logs and the telemetry record, all named by the same second.
            files = sorted(f for f in st.log_files()
                           if re.fullmatch(r"(xfr|battery|telemetry)_\d+\.(log|csv)", f))
            self.assertEqual(len(files), 3, st.log_files())
            seconds = {re.search(r"_(\d+)\.", f).group(1) for f in files}
            self.assertEqual(len(seconds), 1, files)
            self.assertEqual([f.split("_")[0] for f in files], ["battery", "telemetry", "xfr"])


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
    """A wrong option word is named, the usage text printed and the program ends with -1 (exit
    code 255) at once, before the wait for return."""

    CASES = [
        (["-bogus"], "tcp:localhost:3002", "/dev/ser10", "0"),
        (["-cdev", "tcp:h:1", "--cdev"], "tcp:h:1", "/dev/ser10", "0"),
        (["-bdev", "/dev/x", "-"], "tcp:localhost:3002", "/dev/x", "0"),
        (["-debug", "-1"], "tcp:localhost:3002", "/dev/ser10", "-1"),
        (["foo", "-debug", "3", "-cdev"], "tcp:localhost:3002", "/dev/ser10", "3"),
        # A wrong value is refused with the word that was wrong, before anything is opened or
        # sent, headless runs included.
        (["-debug", "x"], "tcp:localhost:3002", "/dev/ser10", "0"),
        (["-batch", "charge", "-packs", "01,01"], "tcp:localhost:3002", "/dev/ser10", "0"),
        (["-batch", "charge", "-packs", "00", "-debug", "2"], "tcp:localhost:3002", "/dev/ser10",
         "0"),
    ]

    def test_usage_text_and_exit_code(self):
        for argv, cdev, bdev, debug in self.CASES:
            with self.subTest(argv=argv), Station(self, no_sim=True, argv=argv,
                                                  separate_stderr=True) as st:
                self.assertEqual(st.wait_exit(10), 255)
                # The reason and the usage both on standard error; nothing on the terminal.
                self.assertRegex(st.stderr(), r"^charger: (unknown option|option|the value of) '[^']*'[^\n]*\n" +
                                 re.escape(USAGE + "default cdev='%s'\ndefault bdev='%s'\n"
                                           "default debug level=%s\n" % (cdev, bdev, debug)) + "$")
                self.assertEqual(st.output(), "")
                self.assertEqual(st.log_files(), [])

    def test_help_and_version_at_once(self):
        for argv, text in ((["--help"], USAGE), (["-h"], USAGE), (["--version"], re.compile(r"charger \d+\.\d+\.\d+\n"))):
            with self.subTest(argv=argv), Station(self, no_sim=True, argv=argv) as st:
                st.expect(text)
                self.assertEqual(st.wait_exit(10), 0)
                self.assertNotIn("Press return", st.output())

    def test_help_says_what_each_option_does(self):
        with Station(self, no_sim=True, argv=["--help"]) as st:
            self.assertEqual(st.wait_exit(10), 0)
            lines = st.output().replace("\r\n", "\n").split("\n")
            for option in ("-cdev", "-bdev", "-debug", "-batch", "-packs", "-max-hours", "-mqtt",
                           "-mqtt-prefix", "-mqtt-auth", "-mqtt-cafile", "--version"):
                with self.subTest(option=option):
                    described = [l for l in lines if re.match(r"  %s( \S+)?  +\w" % option, l)]
                    self.assertEqual(len(described), 1, st.output())


class PortsThatCannotOpen(unittest.TestCase):

    def test_charger_port_refused(self):
        holder, port = refusing_port()
        self.addCleanup(holder.close)
        cdev = "tcp:127.0.0.1:%d" % port
        with Station(self, no_sim=True, argv=["-cdev", cdev, "-bdev", "{bdev}"],
                     separate_stderr=True) as st:
            press_return(st)
            self.assertEqual(st.wait_exit(10), 255)
            err = st.stderr()
            self.assertIn("open of protocol 'tcp' on server '127.0.0.1' on port '%d' failed: "
                          "Connection refused\n" % port, err)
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
