"""Equipment and link faults against the built program: for each fault, what the operator is
told, that the next command is answered by its own reply (values shown are the simulator's),
that the transmit log holds exactly the bytes the equipment received, and whether the link
comes back.

The battery bus's link faults run on a TCP bus and on a pseudo-terminal, one simulator per
transport; the supply faults on TCP. A pack's reply faults are the in-process fault matrix's
(tests/console/test_fault_matrix.cpp), in virtual time. Each case is one row of a table; the
table of outcomes is printed at the end of the run.
"""

import re
import socket
import time
import unittest

from harness import Station, poll_until

VERSION = "chargesim pack fw 1.4 sn 10001"
BATT_MENU_TAIL = "T.  Top Menu\n?.  This Menu\n"
CHARGER_MENU_TAIL = "T.  Top Menu\n?.  This Menu\n"
SHOWN = re.compile(r"Battery 01h = #1 reports: ([^\n]*?)\r?\n")
# A reading not read in this refresh is shown "(not read)", never as an older value.
CHARGER_INFO = re.compile(r"Charger info\nVout=(-?[\d.]+|\(not read\))V? "
                          r"Iout=(-?[\d.]+|\(not read\))A? OutputEnable=(\d|\(not read\))\n"
                          r"Vset=(-?[\d.]+|\(not read\))V? Iset=(-?[\d.]+|\(not read\))A?\n")
WAIT = 40

OUTCOMES = []  # (link, transport, case, outcome), printed at the end


def note(link, transport, case, outcome):
    OUTCOMES.append((link, transport, case, outcome))


def tearDownModule():
    if not OUTCOMES:
        return
    width = max(len(c) for _, _, c, _ in OUTCOMES)
    print("\nfault matrix:")
    print("  %-8s %-5s %-*s  %s" % ("link", "on", width, "case", "outcome"))
    for link, transport, case, outcome in OUTCOMES:
        print("  %-8s %-5s %-*s  %s" % (link, transport, width, case, outcome))


def sim_supply(st):
    line = re.search(r"^charger (.*)$", st.inject("status"), re.M).group(1)
    return dict(kv.split("=", 1) for kv in line.split() if "=" in kv)


def err_since(st, mark):
    return st.stderr()[mark:]


def entries_refused(test, st, what, key, prompt, report, sent, entries):
    """Each (text, label) entry typed at the prompt of `key` is refused with `report`, and no
    frame that `sent` picks out reaches the equipment. `what` is (link, equipment, case)."""
    link, equipment, case = what
    for entry, label in entries:
        mark, before = len(st.stderr()), len(st.received(link))
        st.send(key)
        st.expect(prompt, timeout=WAIT)
        st.wait_reading_terminal()
        st.send(entry)
        st.send("?\n")
        st.expect(BATT_MENU_TAIL if link == "battery" else CHARGER_MENU_TAIL, timeout=WAIT)
        test.assertTrue(st.wait_frames_logged())
        with test.subTest(case=case + " " + label):
            test.assertRegex(err_since(st, mark), report)
            test.assertEqual([f for f in st.received(link)[before:] if sent(f)], [])
        note(equipment, "tcp", case + " " + label, "refused, nothing sent")


# --- battery bus ---------------------------------------------------------------------------
# Link faults: (case, injection, transports)
BATTERY_LINK_CASES = [
    ("drop (FIN)", "battery drop", ("tcp",)),
    ("reset (RST)", "battery rst", ("tcp",)),
    ("restart 3 s", "battery restart 3", ("tcp", "pty")),
]


class BatteryBusFaults(unittest.TestCase):
    """One pack on the bus; the version query (menu 8) is one frame and one reply."""

    def version(self, st):
        """Runs menu 8; the text shown for pack 01 (None if none)."""
        st.send("8\n?\n")
        m = SHOWN.search(st.expect(BATT_MENU_TAIL, timeout=WAIT))
        return m.group(1) if m else None

    def run_link_case(self, st, transport, case, injection):
        mark = len(st.stderr())
        st.inject(injection)
        started = time.monotonic()
        # The link is back when a command is answered again and the port said so.
        answered = poll_until(lambda: (self.version(st) == VERSION and
                                       "is back\n" in err_since(st, mark)), 20, 0.5)
        took = time.monotonic() - started
        err = err_since(st, mark)
        with self.subTest(transport=transport, case=case):
            self.assertRegex(err, r"serial\.cpp:\d+:err: port \d+ \(%s\) is lost: .+\n" %
                             re.escape(st.sim.battery_dev))
            self.assertEqual(err.count("is lost: "), 1, err)
            self.assertRegex(err, r"serial\.cpp:\d+:port \d+ \(%s\) is back\n" %
                             re.escape(st.sim.battery_dev))
            self.assertTrue(answered, "no answer from the pack after %s" % case)
            self.assertLess(took, 12)
        reason = re.search(r"is lost: (.*)\n", err)
        note("battery", transport, case, "lost (%s), back and answering after %.1f s" %
             (reason.group(1) if reason else "not reported", took))

    def run_link_faults(self, transport):
        with Station(self, battery=transport, sim_args=["--packs", "01"],
                     separate_stderr=True) as st:
            st.press_return()
            st.expect("Batts Online: 01h \n", timeout=WAIT)
            st.send("1\n")
            st.expect(BATT_MENU_TAIL)
            for case, injection, transports in BATTERY_LINK_CASES:
                if transport in transports:
                    self.run_link_case(st, transport, case, injection)

            if transport == "tcp":
                # An entry that is not a hex number, and end of input, send nothing.
                entries_refused(self, st, ("battery", "battery", "Set Address"), "1\n",
                                "Enter old address in hex(0-all): ",
                                r"batt_menu\.cpp:\d+:err: Batt address is not a hex number\n",
                                lambda f: "?8" in f,
                                (("x\n", "entry 'x'"), ("\x04", "end of input (^D)")))

            st.send("T\nq\n")
            st.expect("Have a super day...\n", timeout=WAIT)
            self.assertEqual(st.wait_exit(10), 0)
            sent = st.assert_log_matches("battery", "battery")
            note("battery", transport, "transmit log", "%d records, equal to the frames "
                 "received" % len(sent))

    def test_link_faults_on_a_tcp_bus(self):
        self.run_link_faults("tcp")

    def test_link_faults_on_a_serial_bus(self):
        self.run_link_faults("pty")


# --- supply --------------------------------------------------------------------------------
# (case, injection, report expected, whether the faulted command's display must be exact):
# a reply cut short or of random bytes may still be read as a value (see
# test_reply_without_line_end_is_not_a_value), so only the next command is held to it there.
SUPPLY_CASES = [
    ("silent", "charger silent 1", r"err: recvLine failed with no bytes\n", True),
    ("late", "charger late 1", r"err: recvLine failed with no bytes\n", True),
    ("short", "charger short 1", None, False),
    ("garbage", "charger garbage 1", None, False),
    ("nul", "charger nul 1", None, True),
    ("long", "charger long 1", None, True),
    ("slow", "charger slow 1", None, True),
    ("xoff", "charger xoff 1", None, True),
    ("ctrlc", "charger ctrlc 1", None, True),
    ("flood", "charger flood", None, True),
]
SUPPLY_LINK_CASES = [
    ("drop (FIN)", "charger drop"),
    ("reset (RST)", "charger rst"),
    ("restart 3 s", "charger restart 3"),
]


class SupplyFaults(unittest.TestCase):
    """The supply on TCP; the status display (charger menu I) reads five values."""

    def info(self, st):
        st.send("I\n?\n")
        screen = st.expect(CHARGER_MENU_TAIL, timeout=WAIT)
        m = CHARGER_INFO.search(screen)
        self.assertIsNotNone(m, screen)
        return m

    def assertShowsSupply(self, st, m, case):
        sim = sim_supply(st)
        self.assertAlmostEqual(float(m.group(1)), float(sim["vout"]), delta=0.011, msg=case)
        self.assertAlmostEqual(float(m.group(2)), float(sim["iout"]), delta=0.011, msg=case)
        self.assertEqual(m.group(3), "1" if sim["output"] == "on" else "0", case)
        self.assertAlmostEqual(float(m.group(4)), float(sim["vset"]), delta=0.011, msg=case)
        self.assertAlmostEqual(float(m.group(5)), float(sim["iset"]), delta=0.011, msg=case)

    def test_reply_without_line_end_is_not_a_value(self):
        """A supply reply cut to "35." with no line feed is a failed read, not 35 volts."""
        with Station(self, sim_args=["--packs", "01"], separate_stderr=True) as st:
            st.press_return()
            st.expect("Batts Online: 01h \n", timeout=WAIT)
            st.send("2\n")
            st.expect(CHARGER_MENU_TAIL)
            self.set_voltage(st, "35.25")
            st.inject("charger short 1")
            m = self.info(st)
            note("supply", "tcp", "short, display", "shown Vout=%s, supply vout=%s" %
                 (m.group(1), sim_supply(st)["vout"]))
            self.assertShowsSupply(st, m, "short")

    def set_voltage(self, st, volts):
        st.send("8\n")
        st.expect("Enter Voltage Set Point: ", timeout=WAIT)
        st.send("%s\n?\n" % volts)
        st.expect(CHARGER_MENU_TAIL, timeout=WAIT)

    def test_supply_faults(self):
        with Station(self, sim_args=["--packs", "01"], separate_stderr=True) as st:
            st.press_return()
            st.expect("Batts Online: 01h \n", timeout=WAIT)
            st.send("2\n")
            st.expect(CHARGER_MENU_TAIL)
            # A set point other than the start-up one, so that a stale value would show.
            self.set_voltage(st, "35.25")

            for case, injection, report, exact in SUPPLY_CASES:
                mark = len(st.stderr())
                st.inject(injection)
                m = self.info(st)
                err = err_since(st, mark)
                with self.subTest(case=case):
                    self.assertIsNone(st.proc.poll(), "charger ended")
                    if exact:
                        self.assertShowsSupply(st, m, case)
                    if report:
                        self.assertRegex(err, report)
                    self.assertShowsSupply(st, self.info(st), case + ", next")
                shown = "Vout=%s Vset=%s" % (m.group(1), m.group(4))
                sim = sim_supply(st)
                if exact:
                    outcome = "values shown are the supply's"
                else:
                    outcome = "shown %s (supply vout=%s vset=%s)" % (shown, sim["vout"],
                                                                     sim["vset"])
                note("supply", "tcp", case, ("reported; " if report else "") + outcome +
                     "; next reply its own")

            for case, injection in SUPPLY_LINK_CASES:
                mark = len(st.stderr())
                st.inject(injection)
                started = time.monotonic()
                # Each display is a command that meets the lost port, or finds it back.
                poll_until(lambda: self.info(st) and "is back\n" in err_since(st, mark), 20, 0.5)
                took = time.monotonic() - started
                err = err_since(st, mark)
                with self.subTest(case=case):
                    self.assertEqual(err.count("is lost: "), 1, err)
                    self.assertRegex(err, r"serial\.cpp:\d+:port \d+ \(%s\) is back\n" %
                                     re.escape(st.sim.charger_dev))
                    self.assertLess(took, 15)
                    # Commands work again: a new set point reaches the supply and reads back.
                    volts = "35.%02d" % (len(OUTCOMES) % 90 + 10)
                    self.set_voltage(st, volts)
                    self.assertEqual(sim_supply(st)["vset"], volts)
                    self.assertShowsSupply(st, self.info(st), case + ", after")
                reason = re.search(r"is lost: (.*)\n", err)
                note("supply", "tcp", case, "lost (%s), back and answering after %.1f s" %
                     (reason.group(1) if reason else "not reported", took))

            # Entries that are not numbers, and end of input, send nothing.
            entries_refused(self, st, ("charger", "supply", "Set Voltage"), "8\n",
                            "Enter Voltage Set Point: ",
                            r"supply_menu\.cpp:\d+:err: Voltage Set Point is not a number\n",
                            lambda f: f.startswith(":VOLT "),
                            (("abc\n", "entry 'abc'"), ("\x04", "end of input (^D)")))

            st.send("T\nq\n")
            st.expect("Have a super day...\n", timeout=WAIT)
            self.assertEqual(st.wait_exit(10), 0)
            sent = st.assert_log_matches("charger", "xfr")
            note("supply", "tcp", "transmit log", "%d records, equal to the frames received" %
                 len(sent))


# --- the line and the ports themselves --------------------------------------------------------
class LineAndPorts(unittest.TestCase):

    def test_cooked_pty_is_made_raw(self):
        """A pty left cooked by the equipment side: charger's own setup makes it raw, so
        frames arrive as logged and XOFF or ^C in a reply are data."""
        with Station(self, battery="pty", sim_args=["--packs", "01", "--pty-cooked"],
                     separate_stderr=True) as st:
            st.press_return()
            st.expect("Batts Online: 01h \n", timeout=WAIT)
            st.send("1\n")
            st.expect(BATT_MENU_TAIL)
            shown = []
            for injection in ("pack 01 xoff 1", "pack 01 ctrlc 1", None):
                if injection:
                    st.inject(injection)
                st.send("8\n?\n")
                screen = st.expect(BATT_MENU_TAIL, timeout=WAIT)
                shown.append(SHOWN.search(screen).group(1))
            self.assertEqual(shown, ["\\x13" + VERSION, "\\x03" + VERSION, VERSION])
            # A frame with every byte a cooked line would translate: CR, LF and a long text.
            st.send("3\n")
            st.expect("Enter batt number in hex", timeout=WAIT)
            st.send("01\n")
            st.expect("Enter Energy Level (", timeout=WAIT)
            st.send("1234.5\n?\n")
            st.expect(BATT_MENU_TAIL, timeout=WAIT)
            st.send("T\nq\n")
            st.expect("Have a super day...\n", timeout=WAIT)
            self.assertEqual(st.wait_exit(10), 0)
            sent = st.assert_log_matches("battery", "battery")
            self.assertIn("#01e8 1234.50\n", sent)
        note("battery", "pty", "cooked pty (--pty-cooked)",
             "XOFF/^C shown as data; %d frames received exactly as logged" % len(sent))

    def test_listener_that_never_accepts(self):
        """A terminal server whose queue is full: the connect is bounded to 5 s and reported."""
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(0)
        port = server.getsockname()[1]
        filler = socket.create_connection(("127.0.0.1", port))  # fills the queue of one
        self.addCleanup(server.close)
        self.addCleanup(filler.close)
        cdev = "tcp:127.0.0.1:%d" % port
        with Station(self, no_sim=True, argv=["-cdev", cdev, "-bdev", "{bdev}"],
                     separate_stderr=True) as st:
            st.press_return()
            started = time.monotonic()
            code = st.wait_exit(20)
            took = time.monotonic() - started
            err = st.stderr()
            self.assertEqual(code, 255)
            self.assertIn("open of protocol 'tcp' on server '127.0.0.1' on port '%d' failed: "
                          "Connection timed out\n" % port, err)
            self.assertIn("err: Could not open '%s'\n" % cdev, err)
            self.assertLess(took, 8)
            self.assertGreater(took, 4)
        note("supply", "tcp", "listener never accepts",
             "Connection timed out after %.1f s, exit 255" % took)

    def test_second_charger_on_the_same_ports(self):
        """One owner per port on a host, a terminal server's TCP port as a serial device: a
        second charger is refused before it sends anything, naming the first one's pid."""
        for battery in ("pty", "tcp"):
            with self.subTest(battery=battery), \
                    Station(self, battery=battery, sim_args=["--packs", "01"]) as st:
                st.press_return()
                st.expect("Batts Online: 01h \n", timeout=WAIT)
                before = {port: len(st.received(port)) for port in ("battery", "charger")}
                # Over TCP both ports are the first one's; on a device, the bus alone.
                shared = st.sim.charger_dev if battery == "tcp" else st.sim.battery_path
                argv = (["-cdev", shared, "-bdev", st.sim.battery_dev] if battery == "tcp"
                        else ["-cdev", "{cdev}", "-bdev", shared])
                with Station(self, no_sim=True, argv=argv, separate_stderr=True) as second:
                    second.press_return()
                    self.assertEqual(second.wait_exit(15), 255)
                    self.assertIn('err: openPort: "%s" is in use by another program (pid %d, '
                                  'lock ' % (shared, st.proc.pid), second.stderr())
                    self.assertEqual(second.battery_listener.received(), b"")
                    self.assertNotIn("Opened log file", second.output())
                if battery == "tcp":
                    # Under another name of the same host (as from another host), the port
                    # is the terminal server's to refuse: it closes the connection at once.
                    other = shared.replace("127.0.0.1", "localhost")
                    with Station(self, no_sim=True, argv=["-cdev", other, "-bdev", "{bdev}"],
                                 separate_stderr=True) as second:
                        second.press_return()
                        self.assertEqual(second.wait_exit(15), 255)
                        self.assertIn("failed: the terminal server closed the connection at "
                                      "once: its port is in use by another client\n",
                                      second.stderr())
                        self.assertIn("err: Could not open '%s'\n" % other, second.stderr())
                # The first one's links are untouched: nothing came from the second.
                for port, count in before.items():
                    self.assertEqual(st.received(port)[count:], [], port)
                st.send("1\n8\n")
                st.expect("Battery 01h = #1 reports: %s" % VERSION, timeout=WAIT)
                st.send("T\nq\n")
                st.expect("Have a super day...\n", timeout=WAIT)
                self.assertEqual(st.wait_exit(10), 0)
        note("both", "pty, tcp", "second charger on the same ports", "refused (in use by the "
             "first one's pid), exit 255; first one unaffected")

if __name__ == "__main__":
    unittest.main()
