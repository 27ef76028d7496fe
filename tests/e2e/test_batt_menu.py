"""The battery menu of the built program against chargesim's three packs, seen on its terminal
and on the simulator's bus: each command with an accepted and a refused entry, the manual entry
of the batteries on line, and the status display.

One session keeps the wall time low: the single-battery commands run while all three packs are
live (about 2 s each), then the manual entry cuts the roster to one pack so that the commands
over every live pack, and the 30-second alarm's refresh, cost one pack each.
"""

import re
import unittest

from harness import Station

PROMPT_ALL = "Enter batt number in hex [01h 02h 03h ]: "
MENU_TAIL = "T.  Top Menu\n?.  This Menu\n"
WAIT = 45  # seconds: a command, possibly after an alarm step over three packs


class BatteryMenu(unittest.TestCase):

    def bus(self, st):
        """Every frame the packs have received so far."""
        return st.received("battery")

    def sync(self, st):
        """Waits until the previous command has finished: the menu reprints only after it, and
        the simulator has logged every frame it sent.

        A due alarm (a refresh of every live pack) may run first, hence the long waits."""
        st.send("?\n")
        st.expect(MENU_TAIL, timeout=WAIT)
        self.assertTrue(st.wait_frames_logged())

    def command(self, st, key, entries, then=None):
        """Types a menu key, then each (prompt, entry) pair as its prompt appears; waits for
        the text `then` when given, and for the end of the command."""
        st.send(key + "\n")
        for prompt, entry in entries:
            st.expect(prompt, timeout=WAIT)
            st.send(entry + "\n")
        if then is not None:
            st.expect(then, timeout=WAIT)
        self.sync(st)

    def assertSent(self, st, before, frames):
        new = self.bus(st)[before:]
        for frame in frames:
            self.assertIn(frame, new)

    def assertNotSent(self, st, before, prefix):
        new = self.bus(st)[before:]
        self.assertEqual([f for f in new if f.startswith(prefix)], [], new)

    def test_battery_menu_commands(self):
        with Station(self) as st:
            st.press_return()
            st.expect("Batts Online: 01h 02h 03h \n", timeout=30)
            st.expect("?.  This menu\n")
            st.send("1\n")
            st.expect("\nBattery Menu\n\n1.  Set Address\n")
            st.expect(MENU_TAIL)

            # Set State: 4 is Balance; 5 is not known and sends nothing.
            n = len(self.bus(st))
            self.command(st, "2", [(PROMPT_ALL, "01"), ("Enter State\t1)Off, 2)Discharge, "
                                   "3)Charge, 4)Balance: ", "4")])
            self.assertSent(st, n, ["#01bb\n"])
            n = len(self.bus(st))
            self.command(st, "2", [(PROMPT_ALL, "01"), ("4)Balance: ", "5")],
                         re.compile(r"batt_menu\.cpp:\d+:err: Batt state 5 is not known\n"))
            self.assertNotSent(st, n, "#01b")

            # Set Energy Level: the prompt shows the last summary read (none yet: 0.00).
            n = len(self.bus(st))
            self.command(st, "3", [(PROMPT_ALL, "02"),
                                   ("Enter Energy Level (0.00C): ", "1500")])
            self.assertSent(st, n, ["#02e8 1500.00\n"])
            for refused, shown in (("4000", "4000.00"), ("nan", "nan")):
                n = len(self.bus(st))
                self.command(st, "3", [(PROMPT_ALL, "02"), ("Enter Energy Level (", refused)],
                             re.compile(r"batt_menu\.cpp:\d+:err: Batt energy=%s is out of "
                                        r"range\n" % shown))
                self.assertNotSent(st, n, "#02e8")

            # Streaming, master and watchdog: 0 and 1 only.
            for key, prompt, entry, frame, bad, message in (
                    ("4", "Enter Streaming Level (1-on, 0-off): ", "0", "#03s0\n", "2",
                     "Batt stream mode=2 is out of range"),
                    ("5", "Enter Master mode (1-master, 0-slave): ", "0", "#01m0\n", "-1",
                     "Batt mode=-1 is out of range"),
                    ("0", "Enter watchdog state (0-disable, 1-enable): ", "0", "#02wf\n", "3",
                     "Batt WDmode=3 is out of range")):
                battery = frame[1:3]
                n = len(self.bus(st))
                self.command(st, key, [(PROMPT_ALL, battery), (prompt, entry)])
                self.assertSent(st, n, [frame])
                n = len(self.bus(st))
                self.command(st, key, [(PROMPT_ALL, battery), (prompt, bad)],
                             re.compile(r"batt_menu\.cpp:\d+:err: " + re.escape(message) + "\n"))
                self.assertNotSent(st, n, frame[:4])

            # A battery that is not live ends the command before its own prompt.
            n = len(self.bus(st))
            self.command(st, "2", [(PROMPT_ALL, "07")],
                         re.compile(r"roster\.cpp:\d+:err: Batt 07 is not alive\n"))
            self.assertNotSent(st, n, "#07")

            # Set Address moves pack 03 to 04 and back; the roster is not changed by it.
            n = len(self.bus(st))
            self.command(st, "1", [("Enter old address in hex(0-all): ", "03"),
                                   ("Enter new address in hex: ", "04")])
            self.command(st, "1", [("Enter old address in hex(0-all): ", "04"),
                                   ("Enter new address in hex: ", "3")])
            self.assertSent(st, n, ["#03?8 04\n", "#04?8 03\n"])
            n = len(self.bus(st))
            self.command(st, "1", [("Enter old address in hex(0-all): ", "03"),
                                   ("Enter new address in hex: ", "100")],
                         re.compile(r"New address = 100h\n(.|\n)*Assertion failed"))
            self.assertNotSent(st, n, "#03?8")

            # Manual entry: 0 is refused but counts, so 07 is never read as a battery.
            n = len(self.bus(st))
            st.send("b\n")
            st.expect("How many batts do you have? ", timeout=WAIT)
            st.send("3\n")
            st.expect("Enter 3 batts that you have online in hex, separated by spaces and end "
                      "with x.\n  ")
            st.send("01 1a 0 07\n")
            st.expect("Batt 01 is online.\nBatt 1a is online.\n"
                      "error: 00 was invalid. skipping...\n\n\n"
                      "Now I think you have these batts online:\n  Batts Online: 01h 1Ah \n")
            self.sync(st)
            # A list ended by x, leaving pack 01 alone on line.
            st.send("B\n")
            st.expect("How many batts do you have? ", timeout=WAIT)
            st.send("5\n")
            st.expect("Enter 5 batts")
            st.send("01 x\n")
            st.expect("Batt 01 is online.\n\n\nNow I think you have these batts online:\n"
                      "  Batts Online: 01h \n")
            self.sync(st)
            # Nothing sent but the alarm's refreshes.
            self.assertEqual([f for f in self.bus(st)[n:] if f[3:5] not in ("q0", "q1", "q2")],
                             [])

            # The commands over every live pack now address 01 alone.
            n = len(self.bus(st))
            self.command(st, "7", [], "Battery 01h = #1 is off\n")
            self.command(st, "8", [], "Battery 01h = #1 reports: chargesim pack fw 1.4 sn 10001")
            self.command(st, "9", [], "Enabling all batts and disabling all watchdogs.\n"
                         "Enabling (Discharging) batt 01 (#001)\n"
                         "Disabling watchdog for batt 01 (#001)\n")
            self.assertSent(st, n, ["#01bf\n", "#01z0\n", "#01bd\n", "#01wf\n"])
            self.assertNotSent(st, n, "#02")
            self.assertNotSent(st, n, "#03")

            # Print All Batt Info refreshes the pack, then prints its fresh readings.
            n = len(self.bus(st))
            st.send("i\n")
            block = st.expect(re.compile(
                r"\nBattery info for 01h = #1\n"
                r"state=(Off|Discharge|Charge|Balance), error=[A-Za-z ]+, mode=Slave\n"
                r"-?\d+\.\d\dV -?\d+\.\d\dA MaxTemp=-?\d+\.\d\d MinVolt=\d+\.\d\d "
                r"MaxVolt=\d+\.\d\d\n"
                r"water leak=0 C=\d+\.\d\dWHr time=\d\d+:\d\d:\d\d\n"
                r"Volts: (\d+\.\d\d ){8}\n"
                r"Temps: (-?\d+\.\d\d ){5}<-- oil\n"), timeout=WAIT)
            self.assertNotIn("C=0.00WHr", block)
            self.assertSent(st, n, ["#01q1\n", "#01q0\n", "#01q2\n"])
            self.sync(st)

            # Crash: a live pack is commanded; a dead one is refused.
            n = len(self.bus(st))
            self.command(st, "6", [("Enter batt number in hex [01h ]: ", "01")])
            self.assertSent(st, n, ["#01p3\n"])
            n = len(self.bus(st))
            self.command(st, "6", [("Enter batt number in hex [01h ]: ", "02")],
                         re.compile(r"roster\.cpp:\d+:err: Batt 02 is not alive\n"))
            self.assertNotSent(st, n, "#02p3")

            st.send("q\n")
            st.expect("Command 'q' not recognized...\n", timeout=WAIT)
            st.send("t\n")
            st.expect("\nCharger Software\n")
            st.send("q\n")
            st.expect("\n\nHave a super day...\n", timeout=30)
            self.assertEqual(st.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()
