"""Records that stop taking writes: charger runs under a small file size limit, so its transmit
logs and its telemetry record reach it within the first exchanges. The program must go on (a
write past the limit must not end it through SIGXFSZ), report each record's failure when it
begins and, once the limit is lifted, report how many records were lost; the records already
written hold whole records only."""

import os
import re
import resource
import sys
import unittest

from harness import Station, log_records
from texts import CHARGER_MENU

WAIT = 30
LIMIT = 400  # bytes: the telemetry header fits, its first row does not

# Runs charger with the file size limit, and with SIGPIPE and SIGXFSZ back at their default
# actions: Python ignores both and the exec would hand that on, hiding a program that does not
# protect itself.
_RUN_LIMITED = (
    "import os, resource, signal, sys\n"
    "for sig in (signal.SIGPIPE, signal.SIGXFSZ):\n"
    "    signal.signal(sig, signal.SIG_DFL)\n"
    "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
    "resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), hard))\n"
    "os.execv(sys.argv[2], sys.argv[2:])\n")
WRAPPER = [sys.executable, "-c", _RUN_LIMITED, str(LIMIT)]
# The records every status refresh adds to: the supply's transmit log and the telemetry record.
NAMES = (r"xfr_\d+\.log", r"telemetry_\d+\.csv")
# The end of a status display; a record report may come anywhere within it.
STATUS_END = re.compile(r"\nErr=\d+ Asts=\S+ Sts=\S+ Fault=\S+\n")


def failing(name):
    return re.compile(r"util\.cpp:\d+:err: cannot write record file '%s': File too large; its "
                      r"records are lost until it can be written again\n" % name)


def recovered(name):
    return re.compile(r"util\.cpp:\d+:record file '%s' is written again; "
                      r"(1 record was|[1-9]\d* records were) lost\n" % name)


class RecordLimits(unittest.TestCase):

    def refresh(self, st):
        """One status display of the supply: its queries and a telemetry row."""
        st.send("I\n")
        st.expect("Charger info\n", timeout=WAIT)
        st.expect(STATUS_END, timeout=WAIT)

    def assertWholeRecords(self, st):
        """Every transmit log record is a whole frame the equipment received, in order, and
        every telemetry row has all its columns."""
        for link, log in (("charger", "xfr"), ("battery", "battery")):
            got = iter(st.received(link))
            for record in log_records(st.logs()[log]):
                self.assertIn(record, got, "%s log: %r is no frame received" % (log, record))
        [csv] = [f for f in st.log_files() if f.startswith("telemetry_")]
        with open(os.path.join(st.workdir, csv), encoding="ascii", newline="") as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"), text[-200:])
        lines = text.splitlines()
        self.assertGreater(len(lines), 1, "rows are written again after the limit is lifted")
        for line in lines:
            self.assertEqual(line.count(","), lines[0].count(","), line)

    def test_limit_reached_then_lifted(self):
        with Station(self, sim_args=["--packs", "01"], wrapper=WRAPPER) as st:
            st.press_return()
            st.expect("Batts Online: 01h \n", timeout=WAIT)
            st.send("2\n")
            st.expect(CHARGER_MENU, timeout=WAIT)
            # The status queries go on past the limit; each record's failure is reported once,
            # when it begins, however many refreshes follow.
            for _ in range(8):
                self.refresh(st)
                if all(failing(n).search(st.output()) for n in NAMES):
                    break
            self.refresh(st)
            screen = st.output()
            for name in NAMES:
                self.assertEqual(len(failing(name).findall(screen)), 1, screen)
                self.assertIsNone(recovered(name).search(screen), screen)
            self.assertTrue(log_records(st.logs()["xfr"]), "the first records were written")

            # Lifted: the next records are written, with the count of the ones lost.
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.prlimit(st.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))
            self.refresh(st)
            st.send("?\n")
            st.expect(CHARGER_MENU, timeout=WAIT)
            screen = st.output()
            for name in NAMES:
                self.assertEqual(len(recovered(name).findall(screen)), 1, screen)
            self.assertTrue(st.wait_frames_logged())
            self.assertWholeRecords(st)

            st.send("t\n")
            st.expect("\nCharger Software\n", timeout=WAIT)
            st.send("q\n")
            st.expect("\n\nHave a super day...\n", timeout=WAIT)
            self.assertEqual(st.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()
