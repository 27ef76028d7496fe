"""One session of charger under valgrind's memcheck: start-up, every menu with a status
display, a charge request and its first alarm step, quit. No memory error, no block left
allocated, and no descriptor open at exit besides standard input, output and error.

Slow (about a minute and a half: the first alarm step comes 30 s after start-up, and
valgrind runs the program many times slower). Skipped when valgrind is not installed.
"""

import os
import re
import shutil
import unittest

from harness import Station

WAIT = 120
MENU_TAIL = "T.  Top Menu\n?.  This Menu\n"
VALGRIND = shutil.which("valgrind")


def open_descriptors(report):
    """The descriptors valgrind lists as open at exit, {number: what}, less its own log."""
    out = {}
    for m in re.finditer(r"==\d+== Open (?:[\w ]*descriptor|AF_\w+ socket) (\d+):? ?(.*)", report):
        if not m.group(2).endswith("valgrind.txt"):
            out[int(m.group(1))] = m.group(2)
    return out


@unittest.skipIf(VALGRIND is None, "valgrind is not installed (apt-get install valgrind)")
class UnderMemcheck(unittest.TestCase):

    def test_session_leaves_no_error_leak_or_descriptor(self):
        with Station(self, sim_args=["--packs", "01"], separate_stderr=True,
                     wrapper=[VALGRIND, "--tool=memcheck", "--leak-check=full",
                              "--show-leak-kinds=all", "--track-fds=yes",
                              "--error-exitcode=99",
                              "--log-file=valgrind.txt"]) as st:
            st.press_return(timeout=60)
            st.expect("Batts Online: 01h \n", timeout=WAIT)

            st.send("1\n")
            st.expect(MENU_TAIL, timeout=WAIT)
            st.send("I\n")
            st.expect("Battery info for 01h = #1\n", timeout=WAIT)
            st.send("T\n2\n")
            st.expect("\nCharger Menu\n", timeout=WAIT)
            st.expect(MENU_TAIL, timeout=WAIT)
            st.send("I\n")
            st.expect("Charger info\n", timeout=WAIT)
            st.send("T\n3\n")
            st.expect("\nAutomated Charging Menu\n", timeout=WAIT)
            st.expect(MENU_TAIL, timeout=WAIT)
            st.send("4\n")
            st.expect("\nPreparing to Charge packs\n", timeout=WAIT)
            st.expect("\nAuto Charger Info:\n", timeout=WAIT)  # the alarm step's status block
            st.expect("Batts to Charge: 01h \n", timeout=WAIT)
            st.send("T\n")
            st.expect("\nCharger Software\n", timeout=WAIT)
            st.send("Q\n")
            st.expect("Have a super day...\n", timeout=WAIT)
            code = st.wait_exit(60)

            with open(os.path.join(st.workdir, "valgrind.txt"), encoding="latin-1") as f:
                report = f.read()
            if os.environ.get("CHARGER_E2E_VALGRIND_SHOW"):
                print(report)
            summary = re.search(r"ERROR SUMMARY: (\d+) errors", report)
            self.assertIsNotNone(summary, report)
            self.assertEqual(summary.group(1), "0", report)
            self.assertEqual(code, 0, report)
            if "All heap blocks were freed -- no leaks are possible" not in report:
                for kind in ("definitely lost", "indirectly lost", "possibly lost",
                             "still reachable"):
                    m = re.search(r"%s: ([\d,]+) bytes" % kind, report)
                    self.assertIsNotNone(m, report)
                    self.assertEqual(m.group(1), "0", "%s:\n%s" % (kind, report))
            fds = re.search(r"FILE DESCRIPTORS: (\d+) open(?: \((\d+) std\))? at exit", report)
            self.assertIsNotNone(fds, report)
            self.assertEqual({n: w for n, w in open_descriptors(report).items() if n > 2}, {},
                             report)


if __name__ == "__main__":
    unittest.main()
