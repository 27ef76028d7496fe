"""End-to-end harness: the built `charger` in a pseudo-terminal against `chargesim`.

A Station starts chargesim on free ports (battery bus on TCP or on a pseudo-terminal), then
build/charger with its standard input, output and error on a pty, working in a temporary
directory so that its transmit logs land there. Tests type keys, wait for texts with
time-outs, and read the console text, both transmit logs and the frames the simulator received.

    with Station(self) as st:
        st.press_return()
        st.expect("Batts Online: 01h 02h 03h \\n")
        st.send("q\\n")
        st.expect("Have a super day...")
        self.assertEqual(st.wait_exit(10), 0)

Console text is given with "\\n" line ends: the terminal's "\\r\\n" is folded back to "\\n".
Waiting is done on events (a text shown, a frame logged, a system call entered), never on a
guessed time: poll_until for what can only be looked at. Standard library only.
"""

import ctypes
import glob
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHARGER_BIN = os.path.abspath(os.environ.get("CHARGER_BIN", os.path.join(ROOT, "build", "charger")))
CHARGESIM_BIN = os.path.abspath(
    os.environ.get("CHARGESIM_BIN", os.path.join(ROOT, "build", "chargesim")))


def poll_until(predicate, timeout, interval=0.05):
    """Calls predicate until it returns something true, every `interval` seconds for at most
    `timeout` seconds; returns that value, or the last false one once the time is up (the
    predicate is asked once more at the end, so a slow last call still counts)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        left = deadline - time.monotonic()
        if left <= 0:
            return predicate()
        time.sleep(min(interval, left))


def scratch_dir(prefix, test=None):
    """A new folder for one test's files; with a test, removed when the test ends. Set
    CHARGER_E2E_KEEP to keep it (its name is printed)."""
    path = tempfile.mkdtemp(prefix=prefix)
    if test is not None:
        test.addCleanup(remove_scratch_dir, path)
    return path


def remove_scratch_dir(path):
    if os.environ.get("CHARGER_E2E_KEEP"):
        print("kept", path)
    else:
        shutil.rmtree(path, ignore_errors=True)


# --- system calls as /proc/PID/syscall shows them ------------------------------------------
# Their numbers differ from one architecture to another, so none is written here: each is
# found by blocking a thread of this process in the C library's own call, the one the program
# makes, and reading the number the kernel shows for it.
_libc = ctypes.CDLL(None, use_errno=True)
_CLOCK_MONOTONIC = 1


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


class _PollFd(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_short), ("revents", ctypes.c_short)]


_SYSCALL_NUMBERS = {}


def current_syscall(pid, tid=None):
    """The system call a process (or one of its threads) is in, as /proc gives it: the number
    and then the arguments, as texts; None once it cannot be read."""
    path = "/proc/%d/task/%d/syscall" % (pid, tid) if tid else "/proc/%d/syscall" % pid
    try:
        with open(path) as f:
            return f.read().split()
    except OSError:
        return None


def syscall_number(name):
    """The number of the system call behind the C library's `name` on this machine: "read"
    (a wait for an entry), "clock_nanosleep" (the pacing of each character waits in it) or
    "ppoll" (the console's wait for a key)."""
    if name in _SYSCALL_NUMBERS:
        return _SYSCALL_NUMBERS[name]
    read_end, write_end = os.pipe()
    if name == "clock_nanosleep":
        arg = _Timespec(1, 0)  # a relative second; the thread ends on its own
        call = lambda: _libc.clock_nanosleep(_CLOCK_MONOTONIC, 0, ctypes.byref(arg), None)
        position = 3  # the request, after the clock and the flags
    elif name == "read":
        arg = ctypes.create_string_buffer(1)  # until the pipe is written
        call = lambda: _libc.read(read_end, arg, 1)
        position = 2  # the buffer, after the descriptor
    elif name == "ppoll":
        arg = _PollFd(read_end, select.POLLIN, 0)  # until the pipe is written
        call = lambda: _libc.ppoll(ctypes.byref(arg), 1, None, None)
        position = 1
    else:
        raise ValueError(name)
    marker = hex(ctypes.addressof(arg))
    tid = []
    thread = threading.Thread(target=lambda: (tid.append(threading.get_native_id()), call()),
                              daemon=True)
    thread.start()

    def seen():
        fields = current_syscall(os.getpid(), tid[0]) if tid else None
        if fields and len(fields) > position and fields[position] == marker:
            return fields[0]  # a text, true also for read's number 0
        return None

    number = poll_until(seen, 5, 0.001)
    os.write(write_end, b"x")
    if name != "clock_nanosleep":
        thread.join(5)  # the sleep ends by itself, the others by the write
    os.close(read_end)
    os.close(write_end)
    if not number:
        raise RuntimeError("no thread seen in %s" % name)
    _SYSCALL_NUMBERS[name] = int(number)
    return int(number)


def free_port():
    """A loopback port with nobody listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def refusing_port():
    """(socket, port): the port is bound but not listening, so connections to it are refused
    and no other test can take it while the socket is kept open."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def _fail(test, message):
    if test is not None:
        test.fail(message)
    raise AssertionError(message)


class Listener:
    """A loopback TCP port that accepts one client and keeps what it sends, never answering."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self._received = bytearray()
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(0.2)
        conn = None
        while not self._stop:
            try:
                if conn is None:
                    conn, _ = self.sock.accept()
                    conn.settimeout(0.2)
                data = conn.recv(4096)
                if not data:
                    conn.close()
                    conn = None
                    continue
                with self._lock:
                    self._received += data
            except socket.timeout:
                continue
            except OSError:
                break
        if conn is not None:
            conn.close()

    def received(self):
        with self._lock:
            return bytes(self._received)

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()


class Simulator:
    """chargesim on free ports, with its frame log, CSV trace, messages and control FIFO in
    workdir."""

    def __init__(self, workdir, battery="tcp", args=(), test=None):
        self.test = test
        self.workdir = workdir
        self.frames_path = os.path.join(workdir, "frames.log")
        self.trace_path = os.path.join(workdir, "trace.csv")
        self.control_path = os.path.join(workdir, "control.fifo")
        self.messages_path = os.path.join(workdir, "messages.log")
        battery_ep = "tcp:0" if battery == "tcp" else "pty:" + os.path.join(workdir, "ser10")
        argv = [CHARGESIM_BIN, "--charger", "tcp:0", "--battery", battery_ep,
                "--frames", self.frames_path, "--trace", self.trace_path,
                "--control", self.control_path, "--messages", self.messages_path] + list(args)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._out = b""
        self.charger_port = None
        self.battery_port = None
        self.battery_path = None
        deadline = time.monotonic() + 10
        while b"ready\n" not in self._out:
            if not self._read_stdout(deadline - time.monotonic()):
                err = self.proc.stderr.read1(4096) if self.proc.poll() is not None else b""
                self.stop()
                _fail(test, "chargesim did not get ready: %r %r" % (self._out, err))
        text = self._out.decode()
        m = re.search(r"^charger: tcp [\d.]+:(\d+)$", text, re.M)
        self.charger_port = int(m.group(1))
        m = re.search(r"^battery: tcp [\d.]+:(\d+)$", text, re.M)
        if m:
            self.battery_port = int(m.group(1))
        m = re.search(r"^battery: pty (\S+) -> (\S+)$", text, re.M)
        if m:
            self.battery_path = m.group(2)

    def _read_stdout(self, timeout):
        if timeout <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return False
        data = self.proc.stdout.read1(4096)
        if not data:
            return False
        self._out += data
        return True

    @property
    def charger_dev(self):
        return "tcp:127.0.0.1:%d" % self.charger_port

    @property
    def battery_dev(self):
        if self.battery_port is not None:
            return "tcp:127.0.0.1:%d" % self.battery_port
        return self.battery_path

    def inject(self, command, timeout=5):
        """Sends one injection command; fails the test unless the simulator accepts it."""
        mark = len(self._out)
        fd = os.open(self.control_path, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (command + "\n").encode())
        finally:
            os.close(fd)
        deadline = time.monotonic() + timeout
        while True:
            tail = self._out[mark:].decode(errors="replace")
            if ("ok: %s\n" % command) in tail:
                return tail
            if ("error: %s" % command) in tail:
                _fail(self.test, "chargesim refused %r: %s" % (command, tail))
            if not self._read_stdout(deadline - time.monotonic()):
                _fail(self.test, "chargesim did not answer %r: %r" % (command, tail))

    def stdout(self):
        while self._read_stdout(0.01):
            pass
        return self._out.decode(errors="replace")

    def frames(self):
        """The frame log: one line per frame received or reply sent,
        'EPOCH LINK rx|tx TEXT' with \\r, \\n, \\\\ and \\xHH escapes."""
        try:
            with open(self.frames_path, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def frame_texts(self, link, direction="rx"):
        """Texts on one link ('charger' or 'battery'), escaped: the frames the simulator
        received ("rx", the default) or the replies it sent ("tx")."""
        out = []
        for line in self.frames().splitlines():
            parts = line.split(" ", 3)
            if len(parts) == 4 and parts[1] == link and parts[2] == direction:
                out.append(parts[3])
        return out

    def trace(self):
        """The CSV trace as a list of dicts; a line starting with 'time,' is a header for the
        rows after it (an appended run with other packs writes its own)."""
        with open(self.trace_path, encoding="ascii") as f:
            lines = f.read().splitlines()
        rows, names = [], None
        for line in lines:
            if line.startswith("time,"):
                names = line.split(",")
            elif names and line.count(",") == len(names) - 1:
                rows.append(dict(zip(names, line.split(","))))
        return rows

    def messages(self):
        """The messages file: every line the simulator printed, after its epoch time."""
        try:
            with open(self.messages_path, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Station:
    """chargesim (unless no_sim) and build/charger in a pty, in a temporary directory.

    battery: "tcp" or "pty" (the bus on a pseudo-terminal linked at WORKDIR/ser10).
    sim_args: extra chargesim options, e.g. ["--packs", "01", "--time-scale", "60"].
    no_sim: run against two plain loopback listeners instead (self.charger_listener and
        self.battery_listener keep what charger sent them).
    argv: charger's arguments; default -cdev/-bdev naming the simulator or the listeners.
        Use "{cdev}" and "{bdev}" inside argv to get those names substituted.
    separate_stderr: charger's stderr goes to a file (self.stderr()) instead of the pty.
    wrapper: a command line put before charger's (valgrind and its options).
    """

    def __init__(self, test=None, battery="tcp", sim_args=(), no_sim=False, argv=None,
                 separate_stderr=False, wrapper=()):
        self.test = test
        self.wrapper = list(wrapper)  # a command that runs charger, e.g. valgrind and options
        self.workdir = scratch_dir("charger_e2e_")
        self.sim = None
        self.charger_listener = self.battery_listener = None
        self.proc = None
        self.master = None
        self._buf = b""
        self._pos = 0
        self._stderr_path = os.path.join(self.workdir, "stderr.txt")
        try:
            if no_sim:
                self.charger_listener = Listener()
                self.battery_listener = Listener()
                cdev = "tcp:127.0.0.1:%d" % self.charger_listener.port
                bdev = "tcp:127.0.0.1:%d" % self.battery_listener.port
            else:
                self.sim = Simulator(self.workdir, battery, sim_args, test)
                cdev, bdev = self.sim.charger_dev, self.sim.battery_dev
            if argv is None:
                argv = ["-cdev", "{cdev}", "-bdev", "{bdev}"]
            self.argv = [a.replace("{cdev}", cdev).replace("{bdev}", bdev) for a in argv]
            self._start(separate_stderr)
        except BaseException:
            self.close()
            raise

    def _start(self, separate_stderr):
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[3] |= termios.ICANON | termios.ECHO  # a plain interactive terminal
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self._stderr_file = open(self._stderr_path, "wb") if separate_stderr else None
        self.proc = subprocess.Popen(self.wrapper + [CHARGER_BIN] + self.argv, stdin=slave, stdout=slave,
                                     stderr=self._stderr_file or slave, cwd=self.workdir,
                                     start_new_session=True, close_fds=True)
        os.close(slave)
        self.master = master
        self._cond = threading.Condition()
        self._eof = False
        self._hung_up = False
        self._thread = threading.Thread(target=self._reader, daemon=True)
        self._thread.start()

    # --- console -------------------------------------------------------------------------
    # A thread reads the terminal all the time: the program discards unread terminal output
    # right after its first prompt (tcflush), so output must be taken as soon as it is written.
    def _reader(self):
        while True:
            try:
                # A bounded wait, so that hang_up can stop the reading before it closes the
                # master side.
                if not select.select([self.master], [], [], 0.1)[0] and not self._hung_up:
                    continue
                data = b"" if self._hung_up else os.read(self.master, 65536)
            except OSError:  # EIO: every slave descriptor is closed, the program has gone
                data = b""
            with self._cond:
                if not data:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._buf += data
                self._cond.notify_all()

    def _pump(self, timeout):
        """Waits up to timeout for more output; False once the program's terminal closed."""
        with self._cond:
            if self._eof:
                return False
            size = len(self._buf)
            self._cond.wait_for(lambda: self._eof or len(self._buf) != size, max(0.0, timeout))
            return not (self._eof and len(self._buf) == size)

    def _text(self):
        with self._cond:
            raw = self._buf
        return raw.decode("latin-1").replace("\r\n", "\n")

    def send(self, keys):
        """Types keys on the charger's terminal ("1\\n" is the key 1 and return)."""
        os.write(self.master, keys.encode("latin-1"))

    def _reading_terminal(self):
        """Whether charger waits for its terminal: blocked in a read of descriptor 0, or in its
        loop's wait (ppoll), which awaits an entry beside the ports and the alarm."""
        fields = current_syscall(self.proc.pid) or []
        return (fields[:2] == [str(syscall_number("read")), "0x0"] or
                fields[:1] == [str(syscall_number("ppoll"))])

    def wait_reading_terminal(self, timeout=30):
        """Waits until charger waits for its terminal once the prompt is out: a prompt that
        discards pending input first has done so, and what is typed now is its entry."""
        if not poll_until(self._reading_terminal, timeout, 0.01):
            _fail(self.test, "charger never waited for an entry; screen:\n%s" % self._text())

    def press_return(self, timeout=15):
        """Answers the start-up wait for return; its echo of the key code (10) is consumed.

        The program discards what was typed before it shows its prompt, never after: the
        return is typed once the prompt is seen.
        """
        self.expect("Press return when batteries are enabled... ", timeout)
        self.send("\n")
        self.expect(re.compile(r"\n10\n"), timeout)

    def start_charge(self, online, timeout=40, alarm_timeout=120):
        """From the start-up's wait for return: the packs `online` found ("01h 02h "), then the
        automated menu's charge, up to the end of the start's status block."""
        self.press_return()
        self.expect("Batts Online: %s\n" % online, timeout=timeout)
        self.send("3\n")
        self.expect("?.  This Menu\n", timeout=timeout)
        self.send("4\n")
        self.expect("\nPreparing to Charge packs\n", timeout=timeout)
        self.expect("state = Start Charging\nBatts to Charge: %s\n\n" % online,
                    timeout=alarm_timeout)
        self.expect("<-- oil\n", timeout=timeout)  # the end of the start's status block

    def wait_in_call(self, name, timeout=10):
        """Waits until charger is inside the C library's call `name` (see syscall_number);
        False on time-out or once it has ended."""
        number = str(syscall_number(name))

        def inside():
            fields = current_syscall(self.proc.pid)
            return fields is None or fields[:1] == [number]

        return poll_until(inside, timeout, 0.001) and current_syscall(self.proc.pid) is not None

    def terminal_attrs(self):
        """The settings of charger's terminal (termios.tcgetattr list), read through the pty's
        master side, so also after the program has ended."""
        return termios.tcgetattr(self.master)

    def hang_up(self):
        """Closes the terminal's master side, as a terminal window that goes away: the program's
        terminal is hung up, with no SIGHUP (it is not the program's controlling terminal)."""
        self._hung_up = True
        self._thread.join(2)
        os.close(self.master)
        self.master = None

    def signal(self, sig):
        """Sends a signal to charger itself (not its process group)."""
        self.proc.send_signal(sig)

    def wait_for(self, pattern, timeout):
        """As expect, but returns None on time-out instead of failing."""
        deadline = time.monotonic() + timeout
        ended = False
        while True:
            text = self._text()
            if isinstance(pattern, str):
                at = text.find(pattern, self._pos)
                end = at + len(pattern) if at >= 0 else -1
            else:
                m = pattern.search(text, self._pos)
                end = m.end() if m else -1
            if end >= 0:
                out = text[self._pos:end]
                self._pos = end
                return out
            left = deadline - time.monotonic()
            if left <= 0 or ended:
                return None
            if not self._pump(min(left, 0.2)):
                if self.proc.poll() is not None:
                    # The last output may have come in just before the end was seen: one
                    # more look at the whole text before giving up.
                    ended = True
                    continue
                time.sleep(min(left, 0.05))

    def expect(self, pattern, timeout=15):
        """Waits for a text (str) or a compiled regex in the output after the last match.

        Returns the output from the last match up to the end of this one; fails the test
        with the screen so far on time-out or when the program ends first.
        """
        out = self.wait_for(pattern, timeout)
        if out is None:
            text = self._text()
            _fail(self.test, "expected %r within %ss; the screen after the last match:\n%s"
                  "\n--- whole screen ---\n%s" %
                  (pattern if isinstance(pattern, str) else pattern.pattern, timeout,
                   text[self._pos:], text))
        return out

    def expect_no(self, pattern, seconds, reason):
        """Fails if the text appears within the next seconds. For what can only be shown by its
        absence: `reason` tells why that many seconds are enough for it to have appeared."""
        assert reason, "say why %ss would show %r" % (seconds, pattern)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._pump(min(0.2, deadline - time.monotonic()))
        if pattern in self._text()[self._pos:]:
            _fail(self.test, "unexpected %r (%s) in:\n%s" %
                  (pattern, reason, self._text()[self._pos:]))

    def output(self):
        """Everything the program has written to its terminal so far."""
        self._pump(0.05)
        return self._text()

    def stderr(self):
        """The program's standard error, when started with separate_stderr."""
        if self._stderr_file:
            self._stderr_file.flush()
        try:
            with open(self._stderr_path, encoding="latin-1", newline="") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_exit(self, timeout=15):
        """Waits for the program to end, reading its output meanwhile; its exit code (0..255)."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            _fail(self.test, "charger still running after %ss; screen:\n%s" %
                  (timeout, self._text()))
        with self._cond:
            self._cond.wait_for(lambda: self._eof, 2)
        return self.proc.returncode & 0xFF

    # --- records -------------------------------------------------------------------------
    def logs(self):
        """The transmit logs: {"xfr": text, "battery": text} (empty text when missing)."""
        out = {}
        for prefix in ("xfr", "battery"):
            text = ""
            for path in sorted(glob.glob(os.path.join(self.workdir, prefix + "_*.log"))):
                with open(path, encoding="latin-1", newline="") as f:
                    text += f.read()
            out[prefix] = text
        return out

    def log_files(self):
        """The records charger left: transmit logs and the telemetry record."""
        sim_records = {"frames.log", "messages.log", "trace.csv"}
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.workdir, "*"))
                      if os.path.basename(p).endswith((".log", ".csv"))
                      and os.path.basename(p) not in sim_records)

    def sim_frames(self):
        return self.sim.frames() if self.sim else ""

    def received(self, link):
        """The frames the simulator received on a link ("charger" or "battery"), unescaped."""
        return [unescape(t) for t in self.sim.frame_texts(link)]

    def wait_frames_logged(self, timeout=5):
        """Waits until the simulator has logged every frame charger's transmit logs hold: it
        logs a frame when its terminator arrives, which may be a moment after charger logged
        it as sent. False on time-out."""
        def caught_up():
            logs = self.logs()
            return (len(self.sim.frame_texts("charger")) >= len(log_records(logs["xfr"])) and
                    len(self.sim.frame_texts("battery")) >= len(log_records(logs["battery"])))
        return poll_until(caught_up, timeout)

    def assert_log_matches(self, link, log):
        """The transmit log's records ("xfr" or "battery") equal the frames the simulator
        received on the link, in order; returns them."""
        poll_until(lambda: log_records(self.logs()[log]) == self.received(link), 5)
        sent = log_records(self.logs()[log])
        if sent != self.received(link):
            _fail(self.test, "%s log:\n%r\nframes received on the %s link:\n%r" %
                  (log, sent, link, self.received(link)))
        return sent

    def inject(self, command):
        return self.sim.inject(command)

    # --- end -----------------------------------------------------------------------------
    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(3)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        if getattr(self, "master", None) is not None:
            if self._thread.is_alive():
                self._thread.join(2)
            os.close(self.master)
            self.master = None
        if getattr(self, "_stderr_file", None):
            self._stderr_file.close()
        if self.sim:
            self.sim.stop()
        for listener in (self.charger_listener, self.battery_listener):
            if listener:
                listener.close()
        remove_scratch_dir(self.workdir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def unescape(text):
    """A frame-log text back to its bytes' characters (\\r, \\n, \\\\, \\xHH)."""
    return re.sub(r"\\(r|n|\\|x[0-9A-F]{2})",
                  lambda m: {"r": "\r", "n": "\n", "\\": "\\"}.get(m.group(1)) or
                  chr(int(m.group(1)[1:], 16)), text)


def log_records(log_text):
    """The texts of a transmit log's records ("S<seconds>: <text>"), in order."""
    return [m.group(1) for m in re.finditer(r"S-?\d+: (.*?)(?=S-?\d+: |\Z)", log_text, re.S)]
