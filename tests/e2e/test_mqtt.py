"""Publishing the readings over MQTT: charger against chargesim and a mosquitto broker of the
test's own on loopback, read back with mosquitto_sub. The messages agree with the telemetry
record, discovery configs are complete and every Home Assistant template renders (with jinja2, as
Home Assistant renders them) to what the record and the outcome record hold, configs no longer
announced are withdrawn, the end says "offline", and a broker that goes away and comes back is
reported once each way while the console goes on answering."""

import csv
import glob
import json
import os
import pwd
import sys
import shutil
import signal
import socket
import subprocess
import threading
import unittest

from harness import CHARGER_BIN, Simulator, Station, free_port, poll_until, scratch_dir

PREFIX = "charger/test"
PACK_FIELDS = ["state", "error", "mode", "pack_v", "pack_i", "max_temp", "min_volt", "max_volt",
               "water_leak", "capacity", "batt_time"]
CONFIG_KEYS = {"name", "unique_id", "state_topic", "value_template", "availability_topic",
               "device"}


def _missing_tools():
    missing = [t for t in ("mosquitto", "mosquitto_sub")
               if not shutil.which(t) and not os.path.exists("/usr/sbin/" + t)]
    if missing:
        return "not installed: " + ", ".join(missing)
    usage = subprocess.run([CHARGER_BIN, "-h"], capture_output=True, text=True).stdout
    if "-mqtt" not in usage:
        return "this charger has no -mqtt option"
    with open(CHARGER_BIN, "rb") as f:
        if b"this build has no MQTT publishing" in f.read():
            return "this charger was built without libmosquitto"
    return None


SKIP = _missing_tools()


def _jinja2():
    """Debian's python3-jinja2 (scripts/test.sh installs it), or one this Python has."""
    try:
        import jinja2
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import jinja2
        except ImportError:
            return None
    return jinja2


JINJA2 = _jinja2()


def render(template, payload):
    """A config's template on a message, as Home Assistant renders it: value and value_json;
    a name the template reads that is not in the message fails here instead of rendering
    empty."""
    env = JINJA2.Environment(undefined=JINJA2.StrictUndefined)
    return env.from_string(template).render(value=payload, value_json=json.loads(payload))


def configs_of(messages):
    """{object: config} of the discovery configs among the messages, the latest of each topic;
    an empty payload withdraws its config."""
    out = {}
    for topic, payload, _ in messages:
        if topic.startswith("homeassistant/"):
            obj = topic.split("/")[3]
            if payload:
                out[obj] = json.loads(payload)
            else:
                out.pop(obj, None)
    return out


def check_rendering(test, configs, payloads, expected):
    """Every config whose state topic has a payload renders: its value to what expected says
    (a number for a sensor with a unit, one of its options for an enumeration), its attributes
    to a JSON object, its availability to online; expected covers exactly those configs."""
    rendered = set()
    for obj, config in configs.items():
        payload = payloads.get(config["state_topic"])
        if payload is None:
            continue
        rendered.add(obj)
        with test.subTest(obj):
            value = render(config["value_template"], payload)
            test.assertIn(obj, expected)
            test.assertEqual(value, expected[obj])
            if "unit_of_measurement" in config and value != "None":
                float(value)
            if "options" in config and value != "None":
                test.assertIn(value, config["options"])
            if "json_attributes_template" in config:
                test.assertIsInstance(json.loads(render(config["json_attributes_template"],
                                                        payloads[config["json_attributes_topic"]])),
                                      dict)
            for availability in config.get("availability", []):
                if "value_template" in availability:
                    test.assertEqual(render(availability["value_template"],
                                            payloads[availability["topic"]]), "online")
    test.assertEqual(rendered, set(expected))


class Broker:
    """mosquitto on a loopback port of its own, anonymous, without persistence."""

    def __init__(self, test, conf="allow_anonymous true\n", running=True):
        self.test = test
        self.port = free_port()
        self.dir = scratch_dir("charger_mqtt_", test)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # As the test's own user, so that it reads the test's files (run as root, mosquitto
            # would otherwise change to its own user).
            f.write("listener %d 127.0.0.1\npersistence false\nuser %s\n%s" %
                    (self.port, pwd.getpwuid(os.getuid()).pw_name, conf))
        self.proc = None
        if running:
            self.start()
        test.addCleanup(self.stop)

    def start(self):
        binary = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.proc = subprocess.Popen([binary, "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False

        if not poll_until(listening, 10):
            self.test.fail("mosquitto did not listen on %d" % self.port)

    def kill(self):
        """Gone at once, as a crashed broker: no goodbye to its clients."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(5)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Subscriber:
    """mosquitto_sub on the station's topics and on the discovery topics: every message, with
    whether it came as a retained one."""

    def __init__(self, test, broker, args=()):
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
             "-F", "%r %t %p", "-t", PREFIX + "/#", "-t", "homeassistant/#"] + list(args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._messages = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def _read(self):
        for line in self.proc.stdout:
            retained, topic, payload = line.decode("utf-8").rstrip("\n").split(" ", 2)
            with self._lock:
                self._messages.append((topic, payload, retained == "1"))

    def messages(self, topic=None):
        with self._lock:
            return [m for m in self._messages if topic is None or m[0] == topic]

    def wait(self, topic, predicate=lambda payload: True, timeout=30, after=0):
        """The first message on topic from the after-th on that passes predicate; None on
        time-out."""
        def found():
            for t, payload, _ in self.messages(topic)[after:]:
                if predicate(payload):
                    return payload
            return None
        return poll_until(found, timeout, 0.1)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.proc.stdout.close()


def retained(broker, topics, count, timeout=5):
    """The retained messages a new subscriber gets: {topic: payload}."""
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-v",
                          "-W", str(timeout), "-C", str(count), "--retained-only"] +
                         [a for t in topics for a in ("-t", t)],
                         capture_output=True, text=True)
    return dict(line.split(" ", 1) for line in out.stdout.splitlines() if " " in line)


def mqtt_station(test, broker, packs="01", extra=()):
    st = Station(test, sim_args=["--packs", packs], separate_stderr=True,
                 argv=["-cdev", "{cdev}", "-bdev", "{bdev}", "-mqtt",
                       "127.0.0.1:%d" % broker.port, "-mqtt-prefix", PREFIX] + list(extra))
    test.addCleanup(st.close)
    return st


def refresh_packs(st):
    """The battery menu's 'I': every live pack refreshed once (about 6 s a pack)."""
    st.send("1\n")
    st.expect("?.  This Menu\n")
    st.send("i\n")


def telemetry_rows(st, source):
    rows = []
    for path in glob.glob(os.path.join(st.workdir, "telemetry_*.csv")):
        with open(path, newline="") as f:
            rows += [r for r in csv.DictReader(f) if r["source"] == source]
    return rows


@unittest.skipIf(SKIP, SKIP)
class Publishing(unittest.TestCase):

    def test_messages_match_the_record_and_the_end_says_offline(self):
        broker = Broker(self)
        sub = Subscriber(self, broker)
        st = mqtt_station(self, broker)
        st.press_return()
        st.expect("MQTT publishing to 127.0.0.1:%d under %s\n" % (broker.port, PREFIX), 30)
        st.expect("Batts Online: 01h \n", timeout=30)
        self.assertTrue(sub.wait(PREFIX + "/status", lambda p: p == "online"))
        # The signals that end the run reach the station's thread only: the publisher's threads
        # block them.
        threads = other_threads(st.proc.pid)
        self.assertTrue(threads)
        ending = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (
            1 << (signal.SIGTERM - 1))
        for tid, blocked in threads.items():
            self.assertEqual(blocked & ending, ending, "thread %d blocks %x" % (tid, blocked))

        refresh_packs(st)
        pack = sub.wait(PREFIX + "/pack/01", timeout=30)
        self.assertIsNotNone(pack, "no pack message; screen:\n%s" % st.output())
        st.send("t\n")
        st.send("2\n")
        st.expect("?.  This Menu\n")
        st.send("i\n")
        supply = json.loads(sub.wait(PREFIX + "/supply", timeout=15) or "null")

        # The message and the record's row of the same refresh agree to the digit.
        message = json.loads(pack)
        row = telemetry_rows(st, "01")[-1]
        self.assertTrue(message["fresh"])
        self.assertEqual(row["status"], "ok")
        for name in PACK_FIELDS:
            self.assertEqual(pack_text(pack, name), row[name], name)
        self.assertEqual([pack_text(pack, "cells", i) for i in range(8)],
                         [row["cell%d" % (i + 1)] for i in range(8)])
        self.assertEqual([pack_text(pack, "temps", i) for i in range(5)],
                         [row["temp%d" % (i + 1)] for i in range(5)])
        self.assertLessEqual(abs(message["time"] - float(row["time"])), 2)
        self.assertTrue(supply["fresh"])
        self.assertIsInstance(supply["vout"], float)
        self.assertIn(supply["output"], (0, 1))

        # Discovery: the pack's eleven entities (its last outcome among them) and the four of
        # its history, the station's nine, each config complete.
        configs = {t: json.loads(p) for t, p, _ in sub.messages()
                   if t.startswith("homeassistant/") and p}
        self.assertEqual(len(configs), 24, sorted(configs))
        for topic, config in configs.items():
            self.assertRegex(topic,
                             r"^homeassistant/(binary_)?sensor/charger_test/[\w-]+/config$")
            self.assertLessEqual(CONFIG_KEYS, set(config), topic)
            self.assertEqual(config["availability_topic"], PREFIX + "/status")
            self.assertLessEqual({"identifiers", "name", "model"}, set(config["device"]))
        by_field = {(c["state_topic"], c["value_template"]): c for c in configs.values()}
        volts = by_field[(PREFIX + "/pack/01", "{{ value_json.pack_v }}")]
        self.assertEqual((volts["device_class"], volts["unit_of_measurement"],
                          volts["state_class"]), ("voltage", "V", "measurement"))
        self.assertIn((PREFIX + "/supply", "{{ value_json.vout }}"), by_field)
        self.assertIn((PREFIX + "/procedure", "{{ value_json.state }}"), by_field)
        stored = by_field[(PREFIX + "/pack/01", "{{ value_json.capacity }}")]
        self.assertEqual((stored["device_class"], stored["state_class"]),
                         ("energy_storage", "measurement"))
        if JINJA2 is not None:
            # Every template against the messages as they came, to what the record holds.
            payloads = {t: p for t, p, _ in sub.messages() if not t.startswith("homeassistant/")}
            supply_row = telemetry_rows(st, "supply")[-1]
            # The procedure's message comes with the first alarm, which may not have come yet.
            procedure = json.loads(payloads.get(PREFIX + "/procedure", "null"))
            mode = {1: "CV", 2: "CC"}.get(int(supply_row["cond"] or 0) & 3, "None") \
                if supply_row["output"] == "1" else "None"
            expected = {"pack_01_" + name: str(float(row[name])) if name not in (
                "state", "error") else row[name]
                for name in ("pack_v", "pack_i", "max_volt", "min_volt", "max_temp", "capacity",
                             "state", "error")}
            expected.update({
                "pack_01_spread": str(round(float(row["max_volt"]) - float(row["min_volt"]), 3)),
                "pack_01_water_leak": "ON" if row["water_leak"] == "1" else "OFF",
                "supply_vout": str(float(supply_row["vout"])),
                "supply_iout": str(float(supply_row["iout"])),
                "supply_vset": str(float(supply_row["vset"])),
                "supply_iset": str(float(supply_row["iset"])),
                "supply_output": "ON" if supply_row["output"] == "1" else "OFF",
                "supply_mode": mode,
            })
            if procedure is not None:
                expected.update({"procedure_state": procedure["state"], "procedure_stage": "None",
                                 "procedure_profile": "built-in"})
            check_rendering(self, configs_of(sub.messages()), payloads, expected)

        st.send("t\n")
        st.send("q\n")
        st.expect("Have a super day...")
        self.assertEqual(st.wait_exit(10), 0)
        self.assertIsNotNone(sub.wait(PREFIX + "/status", lambda p: p == "offline", 5),
                             sub.messages(PREFIX + "/status"))
        kept = retained(broker, [PREFIX + "/#"], 3)
        self.assertEqual(kept.get(PREFIX + "/status"), "offline")
        self.assertEqual(kept.get(PREFIX + "/pack/01"), pack)
        self.assertNotIn("MQTT broker", st.stderr())  # never lost, never refused

    def test_broker_that_never_answers_the_connect_is_named_so(self):
        """A broker that takes the TCP connection and never answers the MQTT connect is told as
        one that did not answer it, once the library's keepalive gives up, not as unreachable."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        self.addCleanup(listener.close)
        silent = type("SilentBroker", (), {"port": listener.getsockname()[1]})()
        st = mqtt_station(self, silent)
        st.press_return()
        st.expect("Batts Online: 01h \n", timeout=30)
        told = ("MQTT broker 127.0.0.1:%d did not answer the MQTT connect -- publishing begins "
                "when it answers\n" % silent.port)
        refresh_packs(st)  # what the publisher found is told at the next reading
        for _ in range(12):
            if poll_until(lambda: told in st.stderr(), 10):
                break
            st.send("i\n")
        self.assertIn(told, st.stderr())
        self.assertNotIn("not reachable", st.stderr())

    def test_broker_down_at_start_lost_and_back_while_the_console_answers(self):
        broker = Broker(self, running=False)
        where = "MQTT broker 127.0.0.1:%d " % broker.port
        st = mqtt_station(self, broker)
        st.press_return()
        st.expect("Batts Online: 01h \n", timeout=30)
        refresh_packs(st)  # each phase is told by the next reading
        down = where + "not reachable (Connection refused) -- publishing begins when it is up\n"
        self.assertTrue(poll_until(lambda: down in st.stderr(), 30), st.stderr())

        broker.start()
        sub = Subscriber(self, broker)
        self.assertTrue(sub.wait(PREFIX + "/status", lambda p: p == "online", 20))
        # The reading made while the broker was down was kept and goes out on the connect.
        first = sub.wait(PREFIX + "/pack/01", timeout=5)
        self.assertIsNotNone(first)
        st.send("i\n")
        up = where + "is up -- publishing\n"
        self.assertTrue(poll_until(lambda: up in st.stderr(), 30), st.stderr())
        sub.close()

        broker.kill()
        st.send("t\n")
        st.expect("Q.  Quit\n?.  This menu\n", timeout=2)  # the console does not wait on it
        st.send("?\n")
        st.expect("Q.  Quit\n?.  This menu\n", timeout=2)
        refresh_packs(st)
        lost = where + "lost -- publishing resumes when it is back\n"
        self.assertTrue(poll_until(lambda: lost in st.stderr(), 30), st.stderr())

        broker.start()
        sub = Subscriber(self, broker)
        # On its return the broker gets "online" and the latest of every retained topic.
        self.assertTrue(sub.wait(PREFIX + "/status", lambda p: p == "online", 20))
        before = sub.wait(PREFIX + "/pack/01", timeout=5)
        self.assertIsNotNone(before)
        self.assertGreater(json.loads(before)["time"], json.loads(first)["time"])
        seen = len(sub.messages(PREFIX + "/pack/01"))
        st.send("i\n")
        back = where + "is back\n"
        self.assertTrue(poll_until(lambda: back in st.stderr(), 30), st.stderr())
        fresh = sub.wait(PREFIX + "/pack/01", timeout=30, after=seen)
        self.assertIsNotNone(fresh)
        self.assertGreater(json.loads(fresh)["time"], json.loads(before)["time"])

        st.send("t\n")
        st.send("q\n")
        st.expect("Have a super day...")
        self.assertEqual(st.wait_exit(10), 0)
        told_on = st.stderr()
        for told in (down, up, lost, back):
            self.assertEqual(told_on.count(told), 1, told_on)

    def test_headless_charge_publishes_the_procedure_and_its_events(self):
        broker = Broker(self)
        sub = Subscriber(self, broker)
        folder = scratch_dir("charger_mqtt_batch_", self)
        sim = Simulator(folder, args=["--packs", "01"], test=self)
        self.addCleanup(sim.stop)
        # The limit comes soon after the first alarm has begun the charge.
        run = subprocess.run([CHARGER_BIN, "-cdev", sim.charger_dev, "-bdev", sim.battery_dev,
                              "-batch", "charge", "-packs", "01", "-max-hours", "0.01",
                              "-mqtt", "127.0.0.1:%d" % broker.port, "-mqtt-prefix", PREFIX],
                             cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=120)
        self.assertIn("The time limit of 0.01 hours is reached", run.stdout, run.stderr)
        self.assertIsNotNone(sub.wait(PREFIX + "/status", lambda p: p == "offline", 5))

        procedure = [json.loads(p) for _, p, _ in sub.messages(PREFIX + "/procedure")]
        self.assertTrue(procedure, sub.messages())
        self.assertIn(["01"], [p["selection"] for p in procedure])
        for p in procedure:
            self.assertEqual(p["stage"] is None, p["state"] == "Idle", p)
        # Every event line of the run, in order, each one message; none is kept by the broker.
        events = [json.loads(p)["text"] for _, p, _ in sub.messages(PREFIX + "/event")]
        printed = [line for line in run.stdout.splitlines() if line in events]
        self.assertEqual(printed, events)
        self.assertIn("The time limit of 0.01 hours is reached -- ending the charge", events)
        kept = retained(broker, [PREFIX + "/#"], 6)
        self.assertNotIn(PREFIX + "/event", kept)
        self.assertLessEqual({PREFIX + "/status", PREFIX + "/procedure", PREFIX + "/supply",
                              PREFIX + "/pack/01", PREFIX + "/pack/01/history",
                              PREFIX + "/pack/01/outcome"}, set(kept))
        # The pack's history after its row: one charge, stopped at the limit, so no full charge.
        history = json.loads(kept[PREFIX + "/pack/01/history"])
        self.assertEqual((history["charges"], history["last_wh"], history["best_wh"],
                          history["flagged"], history["why"]), (1, None, None, False, ""))
        # Its outcome as the outcome record gives it; each event with its kind, and the pack it
        # names.
        with open(glob.glob(os.path.join(folder, "outcome_*.csv"))[0], newline="") as f:
            word = [r for r in csv.DictReader(f) if r["address"] == "01"][0]["outcome"]
        self.assertEqual(json.loads(kept[PREFIX + "/pack/01/outcome"])["outcome"], word)
        kinds = [(json.loads(p)["kind"], json.loads(p)["pack"])
                 for _, p, _ in sub.messages(PREFIX + "/event")]
        self.assertIn(("outcome", "01"), kinds)
        self.assertIn(("ending", None), kinds)
        if JINJA2 is not None:
            topics = [PREFIX + "/pack/01/history", PREFIX + "/pack/01/outcome"]
            check_rendering(self, configs_of(sub.messages()), {t: kept[t] for t in topics}, {
                "pack_01_outcome": word, "pack_01_history_charges": "1",
                "pack_01_history_last_wh": "None", "pack_01_history_best_wh": "None",
                "pack_01_history_flagged": "OFF"})

    def test_history_off_and_packs_gone_leave_no_configs_behind(self):
        # Configs an earlier run left on the broker: a pack no longer on the bus, and the
        # history of a pack of a run that kept one.
        broker = Broker(self)
        stale = ["homeassistant/sensor/charger_test/pack_02_pack_v/config",
                 "homeassistant/binary_sensor/charger_test/pack_02_water_leak/config",
                 "homeassistant/sensor/charger_test/pack_01_history_charges/config"]
        for topic in stale:
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-r",
                            "-t", topic, "-m", '{"name":"left over"}'], check=True, timeout=10)
        sub = Subscriber(self, broker)
        st = mqtt_station(self, broker, extra=["-history", "off"])
        st.press_return()
        st.expect("Batts Online: 01h \n", timeout=30)
        refresh_packs(st)
        self.assertIsNotNone(sub.wait(PREFIX + "/pack/01", timeout=30))
        for topic in stale:
            self.assertIsNotNone(sub.wait(topic, lambda p: p == "", 10), topic)
        configs = configs_of(sub.messages())
        self.assertEqual(len(configs), 20, sorted(configs))  # 11 of the pack, 9 of the station
        self.assertFalse([o for o in configs if "history" in o or o.startswith("pack_02")])
        kept = retained(broker, ["homeassistant/#"], 20)
        self.assertEqual(set(kept) & set(stale), set())
        self.assertEqual(len(kept), 20, sorted(kept))
        st.send("t\n")
        st.send("q\n")
        self.assertEqual(st.wait_exit(10), 0)

    @unittest.skipIf(not shutil.which("openssl") or not shutil.which("mosquitto_passwd"),
                     "openssl and mosquitto_passwd are needed")
    def test_tls_with_credentials_and_a_wrong_password_refused(self):
        folder = scratch_dir("charger_mqtt_tls_", self)
        path = lambda name: os.path.join(folder, name)
        with open(path("san"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        for argv in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                      "-out", "ca.pem", "-days", "2", "-subj", "/CN=charger test CA"],
                     ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                      "server.csr", "-subj", "/CN=127.0.0.1"],
                     ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san"]):
            subprocess.run(["openssl"] + argv, cwd=folder, check=True, capture_output=True)
        subprocess.run(["mosquitto_passwd", "-b", "-c", path("passwd"), "station", "s3cr3t"],
                       check=True, capture_output=True)
        broker = Broker(self, "allow_anonymous false\npassword_file %s\ncafile %s\n"
                        "certfile %s\nkeyfile %s\n" % (path("passwd"), path("ca.pem"),
                                                       path("server.pem"), path("server.key")))
        sub = Subscriber(self, broker, ["--cafile", path("ca.pem"), "-u", "station", "-P",
                                        "s3cr3t"])
        for password, online in (("s3cr3t", True), ("wrong", False)):
            with self.subTest(password=password):
                with open(path("auth"), "w") as f:
                    f.write("station:%s\n" % password)
                os.chmod(path("auth"), 0o600)
                seen = len(sub.messages(PREFIX + "/status"))
                st = mqtt_station(self, broker, extra=["-mqtt-auth", path("auth"),
                                                       "-mqtt-cafile", path("ca.pem")])
                st.press_return()
                st.expect("Batts Online: 01h \n", timeout=30)
                if online:
                    self.assertTrue(sub.wait(PREFIX + "/status", lambda p: p == "online", 15,
                                             after=seen))
                else:
                    refused = "MQTT broker 127.0.0.1:%d refused the connection: " % broker.port
                    st.send("2\n")
                    st.expect("?.  This Menu\n")
                    self.assertTrue(poll_until(lambda: (st.send("i\n"), refused in st.stderr())[1],
                                               20, 2), st.stderr())
                    self.assertIn("not authorised", st.stderr())
                    self.assertEqual(st.stderr().count(refused), 1)
                    self.assertEqual(sub.messages(PREFIX + "/status")[seen:], [])
                st.send("t\nq\n")
                self.assertEqual(st.wait_exit(10), 0)
                self.assertNotIn(password, st.output() + st.stderr())

    def test_credentials_others_may_read_are_refused(self):
        broker = Broker(self)
        folder = scratch_dir("charger_mqtt_auth_", self)
        auth = os.path.join(folder, "auth")
        with open(auth, "w") as f:
            f.write("station:n0t-shown\n")
        os.chmod(auth, 0o644)
        st = mqtt_station(self, broker, extra=["-mqtt-auth", auth])
        st.press_return()
        self.assertNotEqual(st.wait_exit(30), 0)
        err = st.stderr()
        self.assertIn("MQTT credentials '%s' may be read or written by others" % auth, err)
        self.assertNotIn("n0t-shown", err + st.output())


def other_threads(pid):
    """{thread id: blocked signal mask} of a process's threads but its first."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        if int(tid) != pid:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                blocked = [l for l in f if l.startswith("SigBlk:")][0].split()[1]
            out[int(tid)] = int(blocked, 16)
    return out


def pack_text(payload, name, index=None):
    """A field of the pack's JSON exactly as written (numbers keep their digits)."""
    value = json.loads(payload, parse_float=str, parse_int=str)[name]
    return value if index is None else value[index]


if __name__ == "__main__":
    unittest.main()
