#!/usr/bin/env python3
"""Timings of the charger program itself against chargesim, and its idle CPU use.

    bench/bench_station.py BUILD_DIR [--idle SECONDS]

build/charger runs on a pseudo-terminal console; each of its ports goes through a relay
here that stamps every byte with CLOCK_MONOTONIC on its way to and from chargesim. Printed,
one "key=value" line each:

  startup   return key to the top menu, over the protocol minimum: the pacing of the
            four start-up frames ((len+1) x 10 ms each), the supply's answer to STAT:OPER:COND?
            (its last query byte to its reply's line feed, at the relay) and the 2048 ms
            discovery wait.
  status    'I' in the charger menu to the last byte printed, over the pacing of the six
            queries plus the supply's answer time to each.
  refresh   'I' in the battery menu (three packs) to the last byte printed, over
            3 packs x 3 queries x (70 ms pacing + 2000 ms wait).
  idle      charger in its top menu and picocom on an idle pty, side by side for SECONDS:
            % of one core each, from the run time in /proc/<pid>/schedstat (nanoseconds);
            the clock ticks of /proc/<pid>/stat are shown beside it.
  key_during_refresh
            '?' typed while the alarm's refresh waits on the bus, to the last byte of the
            menu it prints (goal: 500 ms at most).
  quit_during_refresh
            'Q' typed while the alarm's refresh of a charge waits on the bus, to the last byte
            of the first off command at the bus relay (goal: one exchange, 2.1 s).
"""
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

CHAR_MS = 10.0
DISCOVERY_WAIT_MS = 2048.0
BATTERY_WAIT_MS = 2000.0
STARTUP_FRAMES = ["STAT:OPER:COND?;\r", ":VOLT:PROT:LEV 45.00;\r", ":VOLT 36.00;\r", "!?\r\n"]
STATUS_QUERIES = ["MEAS:VOLT?;\r", ":VOLT?;\r", "MEAS:CURR?;\r", ":CURR?\r", "OUTP:STAT?;\r",
                  "STAT:OPER:COND?;\r"]
BATTERY_FRAME = "#01q0\n"


def now_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1e3


def paced_ms(frame):
    return (len(frame) + 1) * CHAR_MS


class Relay:
    """Forwards one TCP connection to the simulator, stamping every byte both ways."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        # Connected before the host is accepted, so the host's first bytes are stamped as they
        # come, not after a connection of the relay's own.
        self.dev = socket.create_connection(("127.0.0.1", self.target))
        self.lock = threading.Lock()
        self.stamps = []  # (ms, 'tx' host->device | 'rx' device->host, byte)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        host, _ = self.listener.accept()
        dev = self.dev
        for s in (host, dev):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=self._pump, args=(host, dev, "tx"), daemon=True).start()
        self._pump(dev, host, "rx")

    def _pump(self, src, dst, direction):
        while True:
            try:
                data = src.recv(4096)
            except OSError:
                return  # the far side went away at the end of the run
            t = now_ms()
            if not data:
                return
            dst.sendall(data)
            with self.lock:
                self.stamps.extend((t, direction, b) for b in data)

    def since(self, t0):
        with self.lock:
            return [s for s in self.stamps if s[0] >= t0]


def query_ms(query, answer_ms):
    """Least time of one paced query and its answer: the device answers from the query's last
    character, which leaves (len-1) x 10 ms after the first; the send itself lasts
    (len+1) x 10 ms, whichever ends later."""
    return max(paced_ms(query), (len(query) - 1) * CHAR_MS + answer_ms)


def answer_times(stamps, query_ends):
    """Per query (its last byte, in order), ms from that byte at the relay to the reply's
    line feed."""
    # Walk the stream: after each query's last byte, the next reply line feed answers it.
    out = []
    sent = ""
    pending = list(query_ends)
    last_tx = None
    for t, d, b in stamps:
        if d == "tx":
            sent += chr(b)
            if pending and sent.endswith(pending[0]):
                last_tx = t
                sent = ""
                pending.pop(0)
        elif b == 0x0A and last_tx is not None:
            out.append(t - last_tx)
            last_tx = None
    return out


class Console:
    """The charger on a pseudo-terminal; every output chunk stamped."""

    def __init__(self, argv, cwd):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                                     start_new_session=True)
        os.close(slave)
        self.lock = threading.Lock()
        self.chunks = []  # (ms, text)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.chunks.append((now_ms(), data.decode("latin-1")))

    def key(self, text):
        t = now_ms()
        os.write(self.master, text.encode())
        return t

    def wait_for(self, pattern, after, timeout_s=30):
        end = time.time() + timeout_s
        while time.time() < end:
            with self.lock:
                text = ""
                for t, chunk in self.chunks:
                    if t < after:
                        continue
                    text += chunk
                    if re.search(pattern, text):
                        return t
            time.sleep(0.005)
        raise RuntimeError("console never showed %r; it showed:\n%s" % (pattern, self.text()))

    def quiet_after(self, after, quiet_s):
        """Time of the last output chunk after `after`, once nothing came for quiet_s."""
        while True:
            with self.lock:
                last = max([t for t, _ in self.chunks if t >= after], default=None)
            if last is not None and now_ms() - last > quiet_s * 1e3:
                return last
            time.sleep(0.02)

    def text(self):
        with self.lock:
            return "".join(c for _, c in self.chunks)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def cpu_ns(pid):
    """CPU time run so far, in nanoseconds (the scheduler's own count, finer than ticks)."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def main():
    build = sys.argv[1]
    idle_s = 60.0
    if "--idle" in sys.argv:
        idle_s = float(sys.argv[sys.argv.index("--idle") + 1])
    work = tempfile.mkdtemp(prefix="bench_station.")
    sim = subprocess.Popen([os.path.join(build, "chargesim"), "--charger", "tcp:0", "--battery",
                            "tcp:0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, cwd=work, text=True)
    procs = [sim]
    try:
        ports = {}
        for line in sim.stdout:
            m = re.match(r"(charger|battery): tcp 127\.0\.0\.1:(\d+)", line)
            if m:
                ports[m.group(1)] = int(m.group(2))
            if line.startswith("ready"):
                break
        threading.Thread(target=lambda: [None for _ in sim.stdout], daemon=True).start()
        supply, bus = Relay(ports["charger"]), Relay(ports["battery"])
        con = Console([os.path.join(build, "charger"), "-cdev", "tcp:127.0.0.1:%d" % supply.port,
                       "-bdev", "tcp:127.0.0.1:%d" % bus.port], work)
        procs.append(con.proc)
        con.wait_for(r"Press return", 0)
        time.sleep(0.2)

        # Start-up.
        t0 = con.key("\n")
        t_menu = con.wait_for(r"\?\.  This menu", t0)
        stamps = supply.since(t0)
        latency = answer_times(stamps, [STARTUP_FRAMES[0]])
        minimum = (query_ms(STARTUP_FRAMES[0], latency[0]) +
                    sum(paced_ms(f) for f in STARTUP_FRAMES[1:]) + DISCOVERY_WAIT_MS)
        took = t_menu - t0
        first_tx = min(t for t, d, _ in stamps if d == "tx")
        last_bus = max(t for t, d, _ in bus.since(t0) if d == "tx")
        print("startup measured_ms=%.1f minimum_ms=%.1f ratio=%.4f device_ms=%.1f "
              "key_to_first_byte_ms=%.1f discovery_to_menu_ms=%.1f"
              % (took, minimum, took / minimum, latency[0], first_tx - t0, t_menu - last_bus),
              flush=True)
        time.sleep(0.5)

        # Charger status.
        con.key("2\n")
        time.sleep(0.5)
        t0 = con.key("I\n")
        t_end = con.quiet_after(t0, 1.5)
        latency = answer_times(supply.since(t0), STATUS_QUERIES)
        if len(latency) != len(STATUS_QUERIES):
            raise RuntimeError("status: %d replies stamped, not %d" % (len(latency),
                                                                       len(STATUS_QUERIES)))
        minimum = sum(query_ms(q, a) for q, a in zip(STATUS_QUERIES, latency))
        took = t_end - t0
        print("status measured_ms=%.1f minimum_ms=%.1f ratio=%.4f device_ms=%.1f"
              % (took, minimum, took / minimum, sum(latency)), flush=True)

        # Battery refresh of the three packs.
        con.key("T\n")
        time.sleep(0.3)
        con.key("1\n")
        time.sleep(0.5)
        t0 = con.key("I\n")
        t_end = con.quiet_after(t0, 7.0)  # a pack prints after its three queries, 6.2 s
        if os.environ.get("BENCH_DEBUG"):
            print(con.text()[-3000:])
        queries = sum(1 for t, d, b in bus.since(t0) if d == "tx" and b == 0x0A)
        minimum = 3 * 3 * (paced_ms(BATTERY_FRAME) + BATTERY_WAIT_MS)
        took = t_end - t0
        print("refresh packs=3 frames=%d measured_ms=%.1f minimum_ms=%.1f ratio=%.4f"
              % (queries, took, minimum, took / minimum), flush=True)

        # Idle, next to picocom on an idle pty.
        con.key("T\n")
        time.sleep(0.5)
        line_master, line_slave = pty.openpty()
        pico_master, pico_slave = pty.openpty()
        pico = subprocess.Popen(["picocom", "-q", "-b", "9600", os.ttyname(line_slave)],
                                stdin=pico_slave, stdout=pico_slave, stderr=pico_slave,
                                start_new_session=True)
        procs.append(pico)
        drain = threading.Thread(target=lambda: [os.read(pico_master, 4096)
                                                 for _ in iter(int, 1)], daemon=True)
        drain.start()
        time.sleep(1.0)
        tck = os.sysconf("SC_CLK_TCK")
        start = {p.pid: (cpu_ticks(p.pid), cpu_ns(p.pid)) for p in (con.proc, pico)}
        t_start = time.monotonic()
        time.sleep(idle_s)
        span = time.monotonic() - t_start
        for name, p in (("charger", con.proc), ("picocom", pico)):
            ticks = cpu_ticks(p.pid) - start[p.pid][0]
            ns = cpu_ns(p.pid) - start[p.pid][1]
            print("idle program=%s seconds=%.1f cpu_ms=%.2f core_pct=%.4f cpu_ticks=%d "
                  "tick_ms=%.0f" % (name, span, ns / 1e6, 100.0 * ns / 1e9 / span, ticks,
                                    1e3 / tck), flush=True)
        pico.kill()

        # Keys during the alarm's refresh, which shows its progress line on the terminal.
        def next_refresh():
            return con.wait_for(r"refreshing packs: 0[12] ", now_ms(), timeout_s=45)

        t_refresh = next_refresh()
        time.sleep(0.3)
        t0 = con.key("?\n")
        t_menu = con.wait_for(r"\?\.  This menu", t0)
        print("key_during_refresh answered_ms=%.1f refresh_began_ms_before=%.1f"
              % (t_menu - t0, t0 - t_refresh), flush=True)

        # The quit key during a charge's refresh: the first pack off.
        con.key("3\n")
        time.sleep(0.3)
        con.key("4\n")
        con.wait_for(r"state = Start Charging", 0, timeout_s=60)
        con.wait_for(r"<-- oil", 0, timeout_s=60)
        con.key("T\n")
        next_refresh()
        time.sleep(0.3)
        t0 = con.key("Q\n")
        con.proc.wait(timeout=30)
        sent = ""
        t_off = None
        for t, d, b in bus.since(t0):
            if d == "tx":
                sent += chr(b)
                if sent.endswith("bf\n"):
                    t_off = t
                    break
        if t_off is None:
            raise RuntimeError("no off command after the quit key")
        print("quit_during_refresh first_off_ms=%.1f" % (t_off - t0), flush=True)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
