"""The install rules, the Debian package and the man pages, from the build tree named by
CMAKE_BINARY_DIR (set by CTest)."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from tools_common import ROOT

BUILD = os.environ.get("CMAKE_BINARY_DIR", os.path.join(ROOT, "build"))
CPACK_CONFIG = os.path.join(BUILD, "CPackConfig.cmake")

INSTALLED = {
    "bin/charger", "bin/chargesim", "bin/decode-log", "bin/plot-charge",
    "bin/charger-pack-history",
    "share/man/man1/charger.1.gz", "share/man/man1/chargesim.1.gz",
    "share/man/man1/decode-log.1.gz", "share/man/man1/plot-charge.1.gz",
    "share/man/man1/charger-pack-history.1.gz",
    "share/doc/charger/README.md", "share/doc/charger/simulator.md",
    "share/doc/charger/operator.md", "share/doc/charger/mqtt.md",
    "share/doc/charger/copyright", "share/doc/charger/examples/charger.default",
    "share/doc/charger/changelog.gz", "lib/systemd/system/charger@.service",
    "lib/tmpfiles.d/charger.conf", "etc/charger/profiles.toml",
}
# Configuration files: under PREFIX/etc in an install tree, under /etc in the package.
SYSCONF = {"etc/charger/profiles.toml"}
# The exposure `systemd-analyze security` may rate the headless service at most ("OK").
MOST_EXPOSURE = 2.0
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def paragraphs(text):
    """The paragraphs of a Debian control-style file, each {field: value}; a continuation line
    (one that starts with a space) joins the value before it on a new line."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line.strip()
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        out.append(fields)
    return out


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M)
    return m.group(1) if m and m.group(1) else "0.1.0"


@unittest.skipUnless(os.path.exists(CPACK_CONFIG),
                     "no configured build with packaging at %s" % BUILD)

def need_tool(test, tool):
    """A check of the unit is never skipped: without the tool (Debian's systemd package, which
    installs without running, even in a container) it fails and says what to install."""
    if shutil.which(tool) is None:
        test.fail("%s is missing: scripts/install-packages.sh test installs it (package "
                  "systemd)" % tool)

class Package(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="charger_pkg_")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        cls.install = run("cmake", "--install", BUILD, "--prefix", cls.prefix)
        # Packed from the tree just installed, its configuration files under /etc: cpack's own
        # pass would first build every target of the build tree, which is the build's job and
        # not this test's.
        usr = os.path.join(cls.tmp, "usr")
        shutil.copytree(cls.prefix, usr,
                        ignore=lambda folder, names: ["etc"] if folder == cls.prefix else [])
        cls.pack = run("cpack", "-G", "DEB", "--config", CPACK_CONFIG, "-B",
                       os.path.join(cls.tmp, "pkg"), "-D", "CPACK_INSTALL_CMAKE_PROJECTS=",
                       "-D", "CPACK_INSTALLED_DIRECTORIES=%s;/usr;%s;/etc"
                       % (usr, os.path.join(cls.prefix, "etc")), cwd=cls.tmp)
        debs = [n for n in os.listdir(os.path.join(cls.tmp, "pkg"))
                if n.endswith(".deb")] if os.path.isdir(os.path.join(cls.tmp, "pkg")) else []
        cls.deb = os.path.join(cls.tmp, "pkg", debs[0]) if len(debs) == 1 else None
        # What the package puts on a system, unpacked.
        cls.unpacked = os.path.join(cls.tmp, "unpacked")
        cls.unpack = run("dpkg-deb", "-x", cls.deb, cls.unpacked) if cls.deb else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_install_tree(self):
        self.assertEqual(self.install.returncode, 0, self.install.stderr)
        found = set()
        for folder, _, names in os.walk(self.prefix):
            found.update(os.path.relpath(os.path.join(folder, n), self.prefix) for n in names)
        self.assertEqual(found, INSTALLED)
        for name in sorted(n for n in INSTALLED if n.startswith("bin/")):
            with self.subTest(program=name):
                self.assertTrue(os.access(os.path.join(self.prefix, name), os.X_OK))
        # The scripts work from where they are installed.
        for script in ("decode-log", "plot-charge", "charger-pack-history"):
            with self.subTest(script=script):
                result = run(os.path.join(self.prefix, "bin", script), "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("usage: " + script, result.stdout)

    def test_package_contents(self):
        self.assertEqual(self.pack.returncode, 0, self.pack.stdout + self.pack.stderr)
        self.assertIsNotNone(self.deb, self.pack.stdout)
        listing = run("dpkg-deb", "-c", self.deb)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = {line.split()[-1].lstrip(".") for line in listing.stdout.splitlines()
                 if not line.startswith("d")}
        self.assertEqual(files, {("/" if name in SYSCONF else "/usr/") + name
                                 for name in INSTALLED})

    def test_profiles_are_a_configuration_file_that_checks(self):
        self.assertIsNotNone(self.deb, self.pack.stdout + self.pack.stderr)
        # dpkg keeps a conffile as the operator edited it on upgrade.
        conffiles = run("dpkg-deb", "-I", self.deb, "conffiles")
        self.assertEqual(conffiles.returncode, 0, conffiles.stderr)
        self.assertEqual(conffiles.stdout.split(), ["/" + name for name in sorted(SYSCONF)])
        self.assertIsNotNone(self.unpack, self.pack.stdout + self.pack.stderr)
        installed = os.path.join(self.unpacked, "etc/charger/profiles.toml")
        program = os.path.join(self.prefix, "bin", "charger")
        for name in ("standard", "storage"):
            with self.subTest(profile=name):
                checked = run(program, "-profiles", installed, "-profile", name, "-check")
                self.assertEqual(checked.returncode, 0, checked.stderr)
                self.assertIn("Profile %s from %s" % (name, installed), checked.stdout)
                self.assertEqual(checked.stderr, "")

    def unit(self):
        path = os.path.join(self.prefix, "lib/systemd/system/charger@.service")
        with open(path) as f:
            return path, f.read()

    def test_headless_service_runs_the_installed_program(self):
        unit_path, unit = self.unit()
        program = os.path.join(self.prefix, "bin", "charger")
        self.assertIn("\nExecStart=%s -batch %%i " % program, unit)
        for line in ("KillSignal=SIGTERM", "Restart=no", "StateDirectory=charger",
                     "StandardInput=null", "StandardOutput=journal"):
            self.assertIn("\n" + line + "\n", unit)
        need_tool(self, "systemd-analyze")
        verify = run("systemd-analyze", "verify", unit_path,
                     env=dict(os.environ, MANPATH=os.path.join(self.prefix, "share/man")))
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def test_one_default_battery_device_that_the_sandbox_lets_through(self):
        _, unit = self.unit()
        in_unit = re.search(r"^Environment=.*\bCHARGER_BDEV=(\S+)", unit, re.M)
        self.assertIsNotNone(in_unit, unit)
        with open(os.path.join(self.prefix, "share/doc/charger/examples/charger.default")) as f:
            example = re.search(r"^CHARGER_BDEV=(\S+)$", f.read(), re.M)
        self.assertIsNotNone(example)
        self.assertEqual(in_unit.group(1), example.group(1))
        # /dev/ttyUSB0 is a device of the kind "char-ttyUSB".
        kind = "char-" + re.sub(r"\d+$", "", os.path.basename(in_unit.group(1)))
        self.assertIn("\nDeviceAllow=%s rw\n" % kind, unit)
        self.assertIn("\nDevicePolicy=closed\n", unit)

    def test_headless_service_sandboxed(self):
        need_tool(self, "systemd-analyze")
        unit_path, unit = self.unit()
        rated = run("systemd-analyze", "security", "--offline=yes", "--no-pager", unit_path)
        self.assertEqual(rated.returncode, 0, rated.stdout + rated.stderr)
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d+) ", rated.stdout)
        self.assertIsNotNone(level, rated.stdout)
        self.assertLessEqual(float(level.group(1)), MOST_EXPOSURE, rated.stdout)
        # The serial devices belong to the dialout group, which a private user namespace would
        # cut the service off from.
        self.assertNotIn("\nPrivateUsers=", unit)
        self.assertIn("\nSupplementaryGroups=dialout\n", unit)

    def test_records_removed_after_their_age(self):
        need_tool(self, "systemd-tmpfiles")
        rules = os.path.join(self.prefix, "lib/tmpfiles.d/charger.conf")
        # The dynamic user's layout (the records behind a link), and a plain folder.
        for layout in ("dynamic user", "plain"):
            with self.subTest(layout=layout):
                root = tempfile.mkdtemp(dir=self.tmp)
                lib = os.path.join(root, "var/lib")
                records = os.path.join(lib, "private/charger" if layout == "dynamic user"
                                       else "charger")
                os.makedirs(records)
                if layout == "dynamic user":
                    os.symlink("private/charger", os.path.join(lib, "charger"))
                now = time.time()
                for name, days in (("telemetry_1.csv", 91), ("xfr_1.log", 89),
                                   ("outcome_2.csv", 0)):
                    path = os.path.join(records, name)
                    with open(path, "w") as f:
                        f.write("x\n")
                    os.utime(path, (now - days * 86400, now - days * 86400))
                cleaned = run("systemd-tmpfiles", "--clean", "--root=" + root, rules)
                self.assertEqual(cleaned.returncode, 0, cleaned.stderr)
                self.assertEqual(sorted(os.listdir(records)), ["outcome_2.csv", "xfr_1.log"])

    def test_maintainer_scripts_tell_systemd(self):
        self.assertIsNotNone(self.deb, self.pack.stdout + self.pack.stderr)
        control = os.path.join(self.tmp, "control")
        extracted = run("dpkg-deb", "-e", self.deb, control)
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        # A systemctl that logs its arguments, and a stand-in for /run/systemd/system, the
        # folder that says systemd runs the machine.
        fake = tempfile.mkdtemp(dir=self.tmp)
        calls = os.path.join(fake, "calls")
        with open(os.path.join(fake, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\nexit "${SYSTEMCTL_EXIT:-0}"\n' % calls)
        os.chmod(os.path.join(fake, "systemctl"), 0o755)
        booted = os.path.join(fake, "booted")
        os.mkdir(booted)
        cases = [
            # script, argument, systemd running, what systemctl was asked
            ("postinst", "configure", True, ["--system daemon-reload"]),
            ("postinst", "configure", False, []),
            ("prerm", "remove", True, ["--system stop charger@*.service"]),
            ("prerm", "upgrade", True, []),
            ("prerm", "remove", False, []),
            ("postrm", "remove", True, ["--system daemon-reload"]),
            ("postrm", "purge", True, ["--system daemon-reload"]),
            ("postrm", "upgrade", True, []),
        ]
        for script, argument, running, expected in cases:
            for failing in ("0", "1"):  # a failing systemctl never fails the package's step
                with self.subTest(script=script, argument=argument, running=running,
                                  systemctl_exit=failing):
                    path = os.path.join(control, script)
                    self.assertTrue(os.access(path, os.X_OK), script)
                    with open(path) as f:
                        text = f.read()
                    self.assertIn("/run/systemd/system", text)
                    probe = booted if running else os.path.join(fake, "not-booted")
                    copy = os.path.join(fake, script)
                    with open(copy, "w") as f:
                        f.write(text.replace("/run/systemd/system", probe))
                    if os.path.exists(calls):
                        os.remove(calls)
                    result = run("sh", copy, argument, env=dict(
                        os.environ, PATH=fake + os.pathsep + os.environ["PATH"],
                        SYSTEMCTL_EXIT=failing))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    made = []
                    if os.path.exists(calls):
                        with open(calls) as f:
                            made = f.read().splitlines()
                    self.assertEqual(made, expected)

    def test_changelog_names_the_package_version(self):
        self.assertIsNotNone(self.unpack, self.pack.stdout + self.pack.stderr)
        path = os.path.join(self.unpacked, "usr/share/doc/charger/changelog.gz")
        with open(path, "rb") as f:
            packed = f.read()
        self.assertEqual(packed[4:8], b"\0\0\0\0", "a time stamp (gzip without -n)")
        first = gzip.decompress(packed).decode().splitlines()[0]
        self.assertRegex(first, r"^charger \(%s\) \S+; urgency=\w+$"
                         % re.escape(project_version()))

    def test_man_pages_compressed_as_debian_wants(self):
        self.assertIsNotNone(self.unpack, self.pack.stdout + self.pack.stderr)
        self.assertEqual(self.unpack.returncode, 0, self.unpack.stderr)
        for page in sorted(os.listdir(os.path.join(ROOT, "docs", "man"))):
            with self.subTest(page=page):
                with open(os.path.join(self.unpacked, "usr/share/man/man1", page + ".gz"),
                          "rb") as f:
                    packed = f.read()
                # gzip's header: magic, deflate, flags, time stamp, extra flags.
                self.assertEqual(packed[:3], b"\x1f\x8b\x08")
                self.assertEqual(packed[3] & 0x08, 0, "the file name is kept (gzip without -n)")
                self.assertEqual(packed[4:8], b"\0\0\0\0", "a time stamp (gzip without -n)")
                self.assertEqual(packed[8], 2, "not the best compression (gzip without -9)")
                with open(os.path.join(ROOT, "docs", "man", page), "rb") as f:
                    self.assertEqual(gzip.decompress(packed), f.read(),
                                     "the packed page is not the source's: rebuild %s" % BUILD)

    def test_copyright_in_the_machine_readable_format(self):
        self.assertIsNotNone(self.unpack, self.pack.stdout + self.pack.stderr)
        path = os.path.join(self.unpacked, "usr/share/doc/charger/copyright")
        with open(path, encoding="utf-8") as f:
            header, *rest = paragraphs(f.read())
        self.assertEqual(header.get("Format"), COPYRIGHT_FORMAT)
        self.assertEqual(header.get("Upstream-Name"), "charger")
        files = [p for p in rest if "Files" in p]
        self.assertEqual([p["Files"] for p in files], ["*"])
        self.assertTrue(files[0].get("Copyright"))
        licence = files[0].get("License", "")
        granted = [n for n in os.listdir(ROOT) if re.match(r"(LICEN[CS]E|COPYING)", n, re.I)]
        if granted:
            self.assertNotEqual(licence.split("\n")[0], "other", granted)
        else:
            # No licence is granted: the package says so rather than naming one.
            self.assertEqual(licence, "other\nAll rights reserved by the charger developers.")

    def test_package_control_fields(self):
        self.assertIsNotNone(self.deb, self.pack.stdout + self.pack.stderr)

        def field(name):
            result = run("dpkg-deb", "-f", self.deb, name)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout.strip()

        self.assertEqual(field("Package"), "charger")
        self.assertEqual(field("Version"), project_version())
        self.assertRegex(field("Maintainer"), r"\S+ <[^>]+@[^>]+>")
        self.assertTrue(field("Description"))
        # Each dependency as "name" or "name (>= version)".
        depends = dict(re.fullmatch(r"(\S+)(?: \(>= (\S+)\))?", d.strip()).groups()
                       for d in field("Depends").split(","))
        self.assertLessEqual({"libc6", "libstdc++6", "libsqlite3-0", "python3", "libtomlplusplus3"},
                             set(depends))
        # A charger built with MQTT publishing cannot start without the client library.
        needed = run("readelf", "-d", os.path.join(self.unpacked, "usr/bin/charger")).stdout
        self.assertEqual("libmosquitto1" in depends, "[libmosquitto.so.1]" in needed, needed)
        # The libraries at least at the versions the programs were built with.
        for library in {"libc6", "libstdc++6", "libmosquitto1"} & set(depends):
            with self.subTest(library=library):
                self.assertRegex(depends[library] or "", r"^(\d+:)?\d[0-9A-Za-z.+~-]*$")
        self.assertIn("gnuplot-nox", field("Suggests"))


class PackTarget(unittest.TestCase):
    """Installing and packing build the programs alone: in a tree just configured, the install's
    own build step builds nothing (no test program, no benchmark), and cpack builds the target
    programs first."""

    def test_packing_builds_the_programs_only(self):
        tree = tempfile.mkdtemp(prefix="charger-pack-target-")
        self.addCleanup(shutil.rmtree, tree)
        configured = run("cmake", "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release")
        self.assertEqual(configured.returncode, 0, configured.stderr)
        built = run("cmake", "--build", tree, "--target", "preinstall")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        made = [os.path.join(d, f) for d, _, files in os.walk(tree) for f in files
                if os.access(os.path.join(d, f), os.X_OK) and not f.endswith((".sh", ".bin"))
                and "CMakeFiles" not in d]
        self.assertEqual([m for m in made if "test_" in m or "bench_" in m], [])
        with open(os.path.join(tree, "CPackConfig.cmake")) as f:
            self.assertIn("--target programs", f.read())


@unittest.skipIf(shutil.which("man") is None or shutil.which("groff") is None,
                 "man and groff are not installed (apt-get install man-db groff-base)")
class ManPages(unittest.TestCase):

    PAGES = {
        "charger.1": ["charger [-cdev charger_dev_name] [-bdev batt_dev_name]",
                      "tcp:localhost:3002", "/dev/ser10", "Automated charging menu",
                      "SIGHUP", "telemetry_", "charger -safe-stop [-cdev charger_dev_name]"],
        "chargesim.1": ["--time-scale", "--control", "pack AA error L", "status"],
        "decode-log.1": ["--cycler", "history.sqlite", "passed over"],
        "plot-charge.1": ["--vtrip", "--whole", "--script"],
        "charger-pack-history.1": ["--trend-charges", "--fault-window", "newer"],
    }

    def test_every_installed_program_has_its_page_and_each_option_is_described(self):
        programs = sorted(p.split("/")[1] for p in INSTALLED if p.startswith("bin/"))
        for program in programs:
            with self.subTest(program=program):
                self.assertIn("share/man/man1/%s.1.gz" % program, INSTALLED)
                self.assertIn(program + ".1", self.PAGES)
        # The scripts' own options, as their help gives them, each in their page.
        scripts = {"decode-log": "decode-log", "plot-charge": "plot-charge",
                   "charger-pack-history": "pack-history"}
        for page, script in scripts.items():
            usage = run(sys.executable, os.path.join(ROOT, "scripts", script), "--help")
            self.assertEqual(usage.returncode, 0, usage.stderr)
            shown = run("man", "-l", os.path.join(ROOT, "docs", "man", page + ".1"),
                        env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")).stdout
            for option in set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", usage.stdout)):
                with self.subTest(page=page, option=option):
                    self.assertIn(option, shown)

    def test_pages_render_without_warnings(self):
        for page, texts in self.PAGES.items():
            path = os.path.join(ROOT, "docs", "man", page)
            with self.subTest(page=page):
                # A locale that always exists: a missing one is a warning of its own.
                shown = run("man", "-l", path,
                            env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8"))
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stderr, "")
                for text in texts:
                    self.assertIn(text, shown.stdout)
                checked = run("groff", "-man", "-ww", "-z", path)
                self.assertEqual(checked.returncode, 0)
                self.assertEqual(checked.stderr, "")

    @unittest.skipUnless(os.access(os.path.join(BUILD, "chargesim"), os.X_OK),
                         "chargesim is not built in %s" % BUILD)
    def test_every_simulator_option_described(self):
        usage = run(os.path.join(BUILD, "chargesim"), "--help")
        self.assertEqual(usage.returncode, 0, usage.stderr)
        options = re.findall(r"^  (--[a-z][a-z-]*)", usage.stdout, re.M)
        self.assertIn("--time-scale", options)
        shown = run("man", "-l", os.path.join(ROOT, "docs", "man", "chargesim.1"),
                    env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")).stdout
        described = shown.split("\nOPTIONS\n")[1].split("\nCONTROL COMMANDS\n")[0]
        for option in options:
            with self.subTest(option=option):
                self.assertRegex(described, r"(?m)^ +%s( |$)" % re.escape(option))


if __name__ == "__main__":
    unittest.main()
