"""The automated-charging menu of the built program against chargesim, typed on its terminal."""

import os
import unittest

from harness import Station, remove_scratch_dir, scratch_dir
from texts import AUTO_MENU


# A refresh of three packs by a due alarm can hold the keys for about 20 seconds.
SLOW = 60


def enter_auto_menu(st):
    st.press_return(timeout=SLOW)
    st.expect("Batts Online: 01h 02h 03h \n", timeout=30)
    st.send("3\n")
    st.expect(AUTO_MENU, timeout=SLOW)


def answer(st, prompt, typed):
    """Waits for a prompt and for the program to read its entry (after discarding what was
    typed ahead), then types."""
    st.expect(prompt, timeout=SLOW)
    st.wait_reading_terminal(SLOW)
    st.send(typed)


class AutoMenuAgainstSimulator(unittest.TestCase):

    def test_settings_selection_and_refusals(self):
        with Station(self) as st:
            enter_auto_menu(st)

            # Trip and minimum voltages: boundary accepted, outside and non-numbers refused.
            st.send("1\n")
            answer(st, "Vtrip=4.2000\tEnter new Vtrip: ", "3.19\n")
            st.expect("err: vtrip=3.1900 is not within range.\n", timeout=SLOW)
            st.send("1\n")
            answer(st, "Vtrip=4.2000\tEnter new Vtrip: ", "4.25\n")
            st.send("6\n")
            answer(st, "Vmin=3.2500\tEnter new Vmin: ", "volts\n")
            st.expect("err: vmin=0.0000 is not within range.\n", timeout=SLOW)
            st.send("6\n")
            answer(st, "Vmin=3.2500\tEnter new Vmin: ", "nan\n")
            st.expect("err: vmin=nan is not within range.\n", timeout=SLOW)
            st.send("6\n")
            answer(st, "Vmin=3.2500\tEnter new Vmin: ", "3.2\n")

            # Three currents; the refused one keeps its stage's value.
            st.send("2\n")
            answer(st, "Charge currents are: 0=5.0000 1=3.0000 2=2.0000 \n"
                       "Enter new currents separated by spaces: ", "0 20 20.5\n")
            st.expect("err: current=20.5000 is out of range\n", timeout=SLOW)
            st.expect("\nNew currents are: 0=0.0000 1=20.0000 2=2.0000 \n", timeout=SLOW)
            # Fewer than three: answered at once, nothing changed, asked again; the next line
            # is the whole entry.
            st.send("2\n")
            answer(st, "Enter new currents separated by spaces: ", "4 2\n")
            answer(st, "Only 2 of the 3 currents typed (current 2 is missing): nothing is "
                       "changed; type all 3 on one line\nEnter new currents separated by spaces: ",
                   "0 20 2\n")
            st.expect("\nNew currents are: 0=0.0000 1=20.0000 2=2.0000 \n", timeout=SLOW)

            # The selection: start-up selected every discovered pack; tokens of every kind.
            st.send("3\n")
            answer(st, "Batts to charge are set to: 01h 02h 03h \n"
                       "Enter new batts to charge in hex separated by spaces: \n",
                   "01  0a -1 100 ff 00\n")
            st.expect("err: batt=FFFFFFFFh is out of range\n", timeout=SLOW)
            st.expect("err: batt=100h is out of range\n", timeout=SLOW)
            st.expect("New batts to charge are: 00h 01h 0Ah FFh \n", timeout=SLOW)

            st.send("I\n")
            st.expect("\nAuto Charger Info:\nvtrip = 4.2500, vmin = 3.2000\n"
                      "Charge states: 0.0000 20.0000 2.0000 \nstate = Idle\n"
                      "Batts to Charge: 00h 01h 0Ah FFh \n\n", timeout=SLOW)

            st.send("x\n")
            st.expect("Command 'x' not recognized...\n", timeout=SLOW)
            st.send("q\n")
            st.expect("Command 'q' not recognized...\nQ quits from the top menu: T goes there "
                      "first\n", timeout=SLOW)
            st.send("t\n")
            st.expect("\nCharger Software\n", timeout=SLOW)
            st.send("q\n")
            st.expect("Have a super day...", timeout=SLOW)
            self.assertEqual(st.wait_exit(30), 0)

    def test_hotel_supply_and_turning_packs_off(self):
        with Station(self) as st:
            enter_auto_menu(st)
            st.send("0\n")
            answer(st, "nominal Voltage=35.5\tEnter new Voltage: ", "36\n")
            st.expect("err: voltage=36.0 is not within range.\n", timeout=SLOW)
            answer(st, "nominal Current=1.0\tEnter new Current: ", "5.0\n")

            # No alarm has read the packs yet: none is shown with values it never read.
            st.send("8\n")
            for a in (1, 2, 3):
                st.expect("Turning battery %02Xh=#%d off\n\nBattery info for %02Xh = #%d\n"
                          "(not read)\n" % (a, a, a, a), timeout=SLOW)
            st.send("I\n")
            st.expect("state = Idle\n", timeout=SLOW)
            st.send("t\n")
            st.expect("\nCharger Software\n", timeout=SLOW)
            st.send("q\n")
            st.expect("Have a super day...", timeout=SLOW)
            self.assertEqual(st.wait_exit(30), 0)
            self.assertTrue(st.wait_frames_logged())

            charger = st.sim.frame_texts("charger")
            # The refused voltage sends the previous one again; the limit is 5 A above 5.0 A.
            hotel = [":VOLT 35.50V\\r", ":CURR 10.00;\\r", "OUTP:STAT ON;\\r"]
            self.assertTrue(any(charger[i:i + 3] == hotel for i in range(len(charger))),
                            charger)
            battery = st.sim.frame_texts("battery")
            for a in (1, 2, 3):
                self.assertIn("#%02Xbf\\n" % a, battery)


class ProfileAtTheConsole(unittest.TestCase):

    def test_menu_starts_from_the_profile(self):
        folder = scratch_dir("charger-profile-")
        self.addCleanup(remove_scratch_dir, folder)
        profiles = os.path.join(folder, "profiles.toml")
        with open(profiles, "w") as f:
            f.write('[profiles.bay2]\nvtrip = 4.05\nvmin = 3.3\nstage_currents = [4, 2.5, 1]\n'
                    'charge_voltage = 34\nhotel_voltage = 33.5\nhotel_current = 0.5\n'
                    'max_temp_c = 45\n')
        argv = ["-cdev", "{cdev}", "-bdev", "{bdev}", "-profile", "bay2", "-profiles", profiles]
        with Station(self, argv=argv) as st:
            st.press_return(timeout=SLOW)
            st.expect("debug level=0\nprofile='bay2' from '%s'\n" % profiles, timeout=SLOW)
            st.expect("Batts Online: 01h 02h 03h \n", timeout=30)
            st.send("3\n")
            st.expect(AUTO_MENU, timeout=SLOW)
            st.send("I\n")
            st.expect("\nAuto Charger Info:\nvtrip = 4.0500, vmin = 3.3000\n"
                      "Charge states: 4.0000 2.5000 1.0000 \nstate = Idle\n"
                      "profile = bay2, charge voltage = 34.00, max temperature = 45.0\n",
                      timeout=SLOW)
            st.send("1\n")
            answer(st, "Vtrip=4.0500\tEnter new Vtrip: ", "4.1\n")
            st.send("0\n")
            answer(st, "nominal Voltage=33.5\tEnter new Voltage: ", "33.5\n")
            answer(st, "nominal Current=0.5\tEnter new Current: ", "0.5\n")
            st.send("T\nQ\n")
            self.assertEqual(st.wait_exit(SLOW), 0)


if __name__ == "__main__":
    unittest.main()
