"""scripts/install-packages.sh, the install step of run.sh and test.sh: only what is missing, one
line that says what, apt's errors shown when it fails, and plain words without root or sudo. The
system's commands it calls (dpkg-query, apt-get, id, sudo) are stand-ins that log their calls."""

import os
import shutil
import subprocess
import tempfile
import unittest

from tools_common import SCRIPTS

SCRIPT = os.path.join(SCRIPTS, "install-packages.sh")
# What the script needs of the system besides the stand-ins.
TOOLS = ("bash", "env", "grep", "mktemp", "cat", "rm")


class InstallStep(unittest.TestCase):

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="charger_install_")
        self.addCleanup(shutil.rmtree, self.bin)
        self.calls = os.path.join(self.bin, "calls")
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))

    def stand_in(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"%s $*\" >> %s\n%s\n" % (name, self.calls, body))
        os.chmod(path, 0o755)

    def machine(self, installed, uid, sudo=False, apt_fails=False):
        """A Debian machine with the given packages installed, the user's id, sudo or not."""
        cases = " ".join("%s) echo 'install ok installed';;" % p for p in installed)
        self.stand_in("dpkg-query", 'for p; do :; done\ncase "$p" in %s *) exit 1;; esac' % cases)
        self.stand_in("id", "echo %d" % uid)
        if sudo:
            self.stand_in("sudo", '"$@"')
        install = ('echo "E: Unable to locate package $6" >&2; exit 100' if apt_fails
                   else "echo 'lots of apt output'")
        self.stand_in("apt-get", 'case "$1" in install) %s;; esac' % install)

    def run_step(self, *args):
        result = subprocess.run([SCRIPT] + list(args), capture_output=True, text=True,
                                env={"PATH": self.bin})
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read().splitlines()
        return result, [c for c in calls if not c.startswith(("dpkg-query", "id"))]

    def test_only_what_is_missing_in_one_line(self):
        everything = ["cmake", "make", "g++", "libsqlite3-dev", "libtomlplusplus-dev"]
        for uid, sudo in ((0, False), (1000, True)):
            with self.subTest(uid=uid):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                self.machine(["make", "g++", "libsqlite3-dev"], uid, sudo)
                result, calls = self.run_step("run")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "scripts/run.sh: installing cmake "
                                 "libtomlplusplus-dev (apt-get, this can take a few minutes)\n")
                self.assertEqual(result.stderr, "")
                apt = ["apt-get update -qq", "apt-get install -y -qq cmake libtomlplusplus-dev"]
                if sudo:
                    apt = [c for a in apt
                           for c in ("sudo env DEBIAN_FRONTEND=noninteractive " + a, a)]
                self.assertEqual(calls, apt)
                # Everything there: nothing said, nothing asked of apt.
                os.remove(self.calls)
                self.machine(everything, uid, sudo)
                result, calls = self.run_step("run")
                self.assertEqual((result.returncode, result.stdout, result.stderr, calls),
                                 (0, "", "", []))

    def test_apt_errors_are_shown(self):
        self.machine([], 0, apt_fails=True)
        result, _ = self.run_step("run", "libmosquitto-dev")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.startswith("scripts/run.sh: installing cmake make g++ "),
                        result.stdout)
        self.assertIn("libmosquitto-dev", result.stdout)
        self.assertTrue(result.stderr.startswith("scripts/run.sh: apt-get failed:\nE: Unable "
                                                 "to locate package"), result.stderr)
        self.assertNotIn("lots of apt output", result.stdout + result.stderr)

    def test_without_root_or_sudo_it_says_what_and_how(self):
        self.machine(["cmake"], 1000)
        result, calls = self.run_step("test")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(calls, [], "nothing tried")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 3, result.stderr)
        self.assertTrue(lines[0].startswith("scripts/test.sh: these Debian packages are missing:"
                                            " make g++ clang "), lines[0])
        self.assertIn(" systemd", lines[0])
        self.assertNotIn("cmake", lines[0])
        self.assertEqual(lines[1], "scripts/test.sh: install them as root (su -), then run "
                         "scripts/test.sh again:")
        self.assertEqual(lines[2].split(" install -y ")[0], "    apt-get update && apt-get")
        self.assertEqual(lines[2].split(" install -y ")[1], lines[0].split("missing: ")[1])


if __name__ == "__main__":
    unittest.main()
