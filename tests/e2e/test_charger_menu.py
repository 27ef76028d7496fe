"""The charger menu of the built program against chargesim's power supply, seen on its terminal,
in its transmit log and in the frames the simulated supply received: the charger set-up at
start-up, every key of the menu, the prompts, an unreadable and a refused entry, and the status
display with the output on and off.

One session with a single pack keeps the wall time low.
"""

import re
import unittest

from harness import Station, log_records, poll_until
from texts import CHARGER_MENU

WAIT = 30  # seconds: a command, possibly after an alarm step


def status(output_enable, vset, err, rest=r"Asts=0x0000 Sts=0x0000 Fault=0x0000\n"
           r"\(Asts, Sts and Fault are not read: this supply has no such words\)"):
    return re.compile(r"Charger info\nVout=\d+\.\d{4}V Iout=-?\d+\.\d{4}A OutputEnable=%d\n"
                      r"Vset=%s Iset=\d+\.\d{4}A\nErr=%s %s\n\n" %
                      (output_enable, re.escape(vset), err, rest))


class ChargerMenu(unittest.TestCase):

    def charger_frames(self, st):
        return st.received("charger")

    def wait_sent(self, st, before, frames):
        """Waits until the supply has received frames, in that order, after the first `before`."""
        poll_until(lambda: self.charger_frames(st)[before:before + len(frames)] == frames, 5)
        self.assertEqual(self.charger_frames(st)[before:before + len(frames)], frames)

    def sync(self, st):
        """The menu prints nothing after a command: a reprint shows that it has finished."""
        st.send("?\n")
        st.expect(CHARGER_MENU, timeout=WAIT)

    def command(self, st, key, entry=None, prompt=None):
        """One menu command, its entry typed at its prompt; returns the frames it sent."""
        before = len(self.charger_frames(st))
        st.send(key + "\n")
        if prompt is not None:
            st.expect(prompt, timeout=WAIT)
            st.send(entry + "\n")
        self.sync(st)
        # The simulator logs a frame as it arrives: wait until it has every one charger logged.
        self.assertTrue(st.wait_frames_logged())
        return self.charger_frames(st)[before:]

    def test_charger_menu(self):
        with Station(self, sim_args=["--packs", "01"], separate_stderr=True) as st:
            st.press_return()
            st.expect("Batts Online: 01h \n", timeout=WAIT)
            st.expect("?.  This menu\n")

            # Start-up read the condition register, then set the protection and the voltage.
            setup = ["STAT:OPER:COND?;\r", ":VOLT:PROT:LEV 45.00;\r", ":VOLT 36.00;\r"]
            self.assertEqual(log_records(st.logs()["xfr"])[:3], setup)
            self.wait_sent(st, 0, setup)

            st.send("2\n")
            st.expect(CHARGER_MENU)

            # Status with the output on: every field fresh, the condition register non-zero.
            st.send("I\n")
            st.expect(status(1, "36.0000V", r"([1-9]\d*)"), timeout=WAIT)

            # Commands without an entry; Trigger sends nothing.
            for key, frames in (("1", ["SYST:SET REM;\r"]), ("3", []),
                                ("5", ["OUTP:STAT OFF;\r"]), ("4", ["OUTP:STAT ON;\r"])):
                self.assertEqual(self.command(st, key), frames, key)

            # Each entry at its own prompt, sent with two decimals.
            for key, prompt, entry, frame in (
                    ("6", "Enter OVP: ", "44.5", ":VOLT:PROT:LEV 44.50;\r"),
                    ("7", "Enter VMAX: ", "30", ":VOLT 30.00;\r"),
                    ("8", "Enter Voltage Set Point: ", "35.5", ":VOLT 35.50V\r"),
                    ("9", "Enter IMAX: ", "12", ":CURR 12.00;\r"),
                    ("0", "Enter Current Set Point: ", "2.5", ":CURR 2.50;\r")):
                self.assertEqual(self.command(st, key, entry, prompt), [frame], prompt + entry)

            # An entry that is not a number is refused: no default reaches the supply.
            self.assertEqual(self.command(st, "7", "abc", "Enter VMAX: "), [])
            self.assertRegex(st.stderr(), r"supply_menu\.cpp:\d+:err: VMAX is not a number\n")

            # A value the charger refuses: the driver's message, nothing sent.
            self.assertEqual(self.command(st, "8", "45", "Enter Voltage Set Point: "), [])
            self.assertRegex(st.stderr(),
                             r"scpi\.cpp:\d+:err: xfrSetVolts\(45\.000000\) >= 45\.000000\n")
            self.assertEqual(self.command(st, "0", "60.5", "Enter Current Set Point: "), [])
            self.assertRegex(st.stderr(),
                             r"scpi\.cpp:(\d+):Assertion failed on line \1 in file scpi\.cpp\n")

            # Output off: the refresh stops at the output state; Err and the status words, not
            # read, are marked so.
            self.command(st, "8", "35.5", "Enter Voltage Set Point: ")
            self.command(st, "5")
            before = len(self.charger_frames(st))
            st.send("i\n")
            st.expect(status(0, "35.5000V", r"\(not read\)",
                             r"Asts=\(not read\) Sts=\(not read\) Fault=\(not read\)"),
                      timeout=WAIT)
            # The refresh has ended when the menu shows again; by then the simulator has every
            # frame it sent.
            self.sync(st)
            self.assertTrue(st.wait_frames_logged())
            sent = self.charger_frames(st)[before:]
            self.assertEqual(sent[:5], ["MEAS:VOLT?;\r", ":VOLT?;\r", "MEAS:CURR?;\r",
                                        ":CURR?\r", "OUTP:STAT?;\r"])
            self.assertNotIn("STAT:OPER:COND?;\r", sent)

            # Reset, then keys that are no commands here.
            self.assertEqual(self.command(st, "2"), ["*RST;\r"])
            for key in ("B", "q"):
                st.send(key + "\n")
                st.expect("Command '%s' not recognized...\n" % key, timeout=WAIT)

            # Every command sent is in the transmit log, in order.
            records = log_records(st.logs()["xfr"])
            self.assertEqual(records, self.charger_frames(st))

            st.send("t\n")
            st.expect("\nCharger Software\n")
            st.send("q\n")
            st.expect("\n\nHave a super day...\n", timeout=WAIT)
            self.assertEqual(st.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()
