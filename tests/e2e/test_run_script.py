"""The README's run command: scripts/run.sh brings up charger against chargesim in a run folder,
stops the simulator when charger quits and says where the records are."""

import os
import pty
import select
import signal
import socket
import unittest

from harness import CHARGER_BIN, ROOT, free_port, poll_until, scratch_dir


class RunScript(unittest.TestCase):

    def setUp(self):
        self.workdir = scratch_dir("charger_run_", self)
        # Started from one folder, told to keep its records in another that does not exist yet.
        self.startdir = os.path.join(self.workdir, "start")
        self.rundir = os.path.join(self.workdir, "records")
        os.mkdir(self.startdir)
        self.port = free_port()
        self.pid = None
        self.fd = None
        self.buf = b""

    def tearDown(self):
        if self.pid:
            try:
                os.killpg(self.pid, signal.SIGTERM)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        if self.fd is not None:
            os.close(self.fd)

    def start(self):
        # The build is the test command's; here it would only widen the time in which
        # another test could take the chosen port.
        env = dict(os.environ, BUILD_DIR=os.path.dirname(CHARGER_BIN), CHARGER_SKIP_BUILD="1",
                   CHARGESIM_PORT=str(self.port), CHARGESIM_ARGS="--time-scale 60",
                   RUN_DIR=self.rundir)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(self.startdir)
            os.execve(os.path.join(ROOT, "scripts", "run.sh"), ["run.sh"], env)

    def read_until(self, text, timeout):
        def shown():
            if text.encode() in self.buf.replace(b"\r\n", b"\n"):
                return True
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    self.buf += os.read(self.fd, 4096)
                except OSError:
                    self.fail("ended before %r:\n%s" % (text, self.buf.decode("latin-1")))
            return text.encode() in self.buf.replace(b"\r\n", b"\n")

        if not poll_until(shown, timeout, 0):
            self.fail("no %r within %ss:\n%s" % (text, timeout, self.buf.decode("latin-1")))

    def test_brings_up_charger_and_stops_the_simulator(self):
        self.start()
        self.read_until("charger: tcp 127.0.0.1:%d\n" % self.port, 120)
        # What was typed before the prompt is discarded; once it shows, the return is taken.
        self.read_until("Press return when batteries are enabled... ", 20)
        os.write(self.fd, b"\n")
        self.read_until("cdev='tcp:127.0.0.1:%d'\nbdev='./ser10'\n" % self.port, 10)
        self.read_until("Batts Online: 01h 02h 03h \n", 30)
        self.assertTrue(os.path.islink(os.path.join(self.rundir, "ser10")))
        os.write(self.fd, b"q\n")
        self.read_until("Have a super day...\n", 30)
        self.read_until("run.sh: records are in %s\n" % self.rundir, 30)
        _, status = os.waitpid(self.pid, 0)
        self.pid = None
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        # The simulator is gone: its link and its port are free again.
        self.assertFalse(os.path.lexists(os.path.join(self.rundir, "ser10")))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
        names = os.listdir(self.rundir)
        for wanted in ("chargesim_trace.csv", "chargesim_frames.log", "chargesim_out.log"):
            self.assertIn(wanted, names)
        for prefix in ("xfr_", "battery_"):
            self.assertTrue(any(n.startswith(prefix) for n in names), names)
        self.assertEqual(os.listdir(self.startdir), [])  # nothing left where it was started


if __name__ == "__main__":
    unittest.main()
