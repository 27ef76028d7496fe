"""The chargesim program on its own: command line, transports, control and shutdown."""

import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

from harness import CHARGESIM_BIN, Simulator, poll_until, scratch_dir


def exchange(sock, data, timeout=5):
    """Sends data and returns the reply: up to its line end, or what came before the peer
    closed the connection (nothing, for a peer that closes instead of answering)."""
    try:
        sock.sendall(data)
    except OSError:  # the peer has closed: nothing comes back
        return b""
    got = b""
    sock.settimeout(timeout)
    while not got.endswith(b"\r\n"):
        try:
            chunk = sock.recv(4096)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        got += chunk
    return got


class ChargesimProgram(unittest.TestCase):

    def setUp(self):
        self.workdir = scratch_dir("chargesim_", self)

    def test_help_and_refused_options(self):
        out = subprocess.run([CHARGESIM_BIN, "--help"], capture_output=True, text=True,
                             timeout=10)
        self.assertEqual(out.returncode, 0)
        for option in ("--time-scale", "--pty-cooked", "--messages", "--frames", "--trace"):
            self.assertIn(option, out.stdout)
        for command in ("pack AA FAULT [N]", "pack AA flood", "pack AA error L", "pack AA leak",
                        "pack AA soc X", "pack AA ok", "charger FAULT [N]", "charger flood",
                        "charger ok", "LINK drop", "LINK rst", "LINK restart S", "clear",
                        "status", "help"):
            self.assertRegex(out.stdout, r"(?m)^%s " % re.escape(command))
        for fault in ("silent", "short", "late", "garbage", "nul", "long", "slow", "xoff",
                      "ctrlc", "wrongaddr", "escape"):
            self.assertRegex(out.stdout, r"(?m)^    %s " % fault)
        for argv in (["--bogus"], ["--packs", "0"], ["--charger", "udp:1"], ["--time-scale"],
                     ["--fault", "pack 09 silent"]):
            with self.subTest(argv=argv):
                out = subprocess.run([CHARGESIM_BIN, "--charger", "tcp:0", "--battery", "tcp:0"]
                                     + argv, capture_output=True, text=True, timeout=10)
                self.assertEqual(out.returncode, 2)
                self.assertTrue(out.stderr.startswith("chargesim: "), out.stderr)

    def test_tcp_links_serve_one_client_at_a_time(self):
        sim = Simulator(self.workdir, "tcp")
        try:
            first = socket.create_connection(("127.0.0.1", sim.charger_port))
            self.assertEqual(exchange(first, b":CURR?\r"), b"ISET 5.00\r\n")
            second = socket.create_connection(("127.0.0.1", sim.charger_port))
            self.assertEqual(exchange(second, b":CURR?\r"), b"")  # closed at once
            second.close()
            first.close()
            # Once the simulator has seen the first client leave, the next one is served.
            def next_client_served():
                third = socket.create_connection(("127.0.0.1", sim.charger_port))
                try:
                    return exchange(third, b"OUTP:STAT?;\r")
                finally:
                    third.close()

            self.assertEqual(poll_until(next_client_served, 5, 0.1), b"ON\r\n")

            bus = socket.create_connection(("127.0.0.1", sim.battery_port))
            self.assertEqual(exchange(bus, b"!?\r\n"), b"01 02 03\r\n")
            sim.inject("battery drop")
            self.assertEqual(exchange(bus, b"#01bf\n"), b"")
            bus.close()
            bus = socket.create_connection(("127.0.0.1", sim.battery_port))
            self.assertEqual(exchange(bus, b"#01bf\n"), b"#01bf 1\r\n")
            bus.close()
            self.assertIn("battery: connection dropped", sim.stdout())

            frames = sim.frame_texts("charger")
            self.assertEqual(frames, [":CURR?\\r", "OUTP:STAT?;\\r"])
        finally:
            sim.stop()

    def test_pty_link_control_fifo_trace_and_clean_exit(self):
        sim = Simulator(self.workdir, "pty", ["--trace-period", "0.2", "--packs", "05"])
        link = os.path.join(self.workdir, "ser10")
        try:
            self.assertEqual(sim.battery_path, link)
            self.assertTrue(os.readlink(link).startswith("/dev/pts/"))
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            os.write(fd, b"#05q1\n")
            got = []

            def whole_reply():
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    got.append(os.read(fd, 100))
                return b"".join(got).endswith(b"\r\n")

            poll_until(whole_reply, 5, 0)
            os.close(fd)
            reply = b"".join(got)
            self.assertEqual(len(reply), 48, reply)
            self.assertTrue(reply.startswith(b"#05q1 "))

            text = sim.inject("pack 05 error T")
            self.assertIn("ok: pack 05 error T", text)
            self.assertIn("state=f error=T", sim.inject("status"))
            with self.assertRaises(AssertionError):
                sim.inject("pack 05 melt")
            # A row is written every 0.2 s: the next ones show the error.
            poll_until(lambda: len(sim.trace()) >= 2 and sim.trace()[-1]["p05_error"] == "T", 5)
            rows = sim.trace()
            self.assertGreaterEqual(len(rows), 2)
            self.assertEqual(rows[-1]["p05_error"], "T")
            self.assertEqual(rows[0]["output"], "1")

            sim.proc.send_signal(signal.SIGTERM)
            self.assertEqual(sim.proc.wait(5), 0)
            self.assertFalse(os.path.lexists(link))
            self.assertFalse(os.path.exists(sim.control_path))
        finally:
            sim.stop()

    def test_records_are_appended_with_epoch_times(self):
        before = time.time()
        for run in range(2):
            sim = Simulator(self.workdir, "tcp", ["--trace-period", "0.2"])
            try:
                bus = socket.create_connection(("127.0.0.1", sim.battery_port))
                self.assertEqual(exchange(bus, b"#02bf\n"), b"#02bf 1\r\n")
                bus.close()
                # Rows every 0.2 s: two of each run, and its frames, before it stops.
                self.assertTrue(poll_until(lambda: len(sim.trace()) >= 2 * (run + 1) and
                                           len(sim.frame_texts("battery", "tx")) == run + 1, 5))
                self.assertRegex(sim.stdout(), r"^started \d{10}\.\d{3}\ncharger: ")
            finally:
                sim.stop()
        after = time.time()
        self.assertEqual(sim.frame_texts("battery"), ["#02bf\\n", "#02bf\\n"])
        self.assertEqual(sim.frame_texts("battery", "tx"), ["#02bf 1\\r\\n"] * 2)
        stamps = [float(line.split(" ")[0]) for line in sim.frames().splitlines()]
        self.assertEqual(len(stamps), 4)
        self.assertEqual(stamps, sorted(stamps))
        self.assertTrue(before <= stamps[0] and stamps[-1] <= after, (before, stamps, after))
        with open(sim.trace_path) as f:
            lines = f.read().splitlines()
        self.assertEqual(sum(line.startswith("time,") for line in lines), 1)  # same packs
        self.assertTrue(lines[0].startswith("time,sim_s,p01_v,"))
        rows = sim.trace()
        self.assertGreaterEqual(len(rows), 4)
        self.assertTrue(all(before <= float(r["time"]) <= after for r in rows))
        messages = sim.messages().splitlines()
        started = [m for m in messages if re.fullmatch(r"\d{10}\.\d{3} started \d{10}\.\d{3}", m)]
        self.assertEqual(len(started), 2)
        self.assertEqual(sum(m.endswith(" ready") for m in messages), 2)

    def test_slow_reply_reset_and_restart_over_tcp(self):
        sim = Simulator(self.workdir, "tcp", ["--fault", "charger slow 1"])
        try:
            client = socket.create_connection(("127.0.0.1", sim.charger_port))
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            client.sendall(b":CURR?\r")
            asked = time.monotonic()
            arrivals = []
            client.settimeout(2)
            got = b""
            while not got.endswith(b"\r\n"):
                chunk = client.recv(100)
                got += chunk
                arrivals.append(time.monotonic())
            self.assertEqual(got, b"ISET 5.00\r\n")
            # The first byte leaves after the 50 ms reply delay, the eleventh 10 byte times
            # (10.4 ms) later: never sooner, whatever the load; and not in one piece.
            self.assertGreater(arrivals[-1] - asked, 0.050 + 0.0104 - 0.0005)
            self.assertGreater(len(arrivals), 1)

            sim.inject("charger rst")
            client.settimeout(2)
            with self.assertRaises(ConnectionResetError):
                client.recv(100)
            client.close()

            sim.inject("battery restart 1")
            # The command is acknowledged before it is carried out: the simulator says when.
            self.assertTrue(poll_until(lambda: "battery: link closed for 1 s" in sim.stdout(), 5))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", sim.battery_port)).close()

            def connected():
                try:
                    return socket.create_connection(("127.0.0.1", sim.battery_port))
                except ConnectionRefusedError:
                    return None

            bus = poll_until(connected, 5, 0.1)
            self.assertIsNotNone(bus, "never listened again")
            self.assertEqual(exchange(bus, b"#01bf\n"), b"#01bf 1\r\n")
            bus.close()
            out = sim.stdout()
            self.assertIn("charger: connection reset", out)
            self.assertIn("battery: link closed for 1 s", out)
            self.assertIn("battery: tcp 127.0.0.1:%d\n" % sim.battery_port, out)
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main()
