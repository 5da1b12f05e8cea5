"""Self-update of the Windows agent under Wine, end to end: the real
installer puts the agent into Program Files as the service "Velpadro", the
hub simulator offers a newer version (a second build of the agent, signed
with the build's test key), the service downloads and checks it and hands
over to the update guard, which runs the real installer silently and waits
for the new version's hello; then a release whose agent exits at every start
is offered and rolled back.

Wine cannot create a task that runs as SYSTEM, so the prefix's schtasks.exe
is replaced by the test's stand-in (vp-schtasks), which records the task,
starts it on /Run and forgets it on /Delete. Everything else is Wine's own:
the service manager, net.exe, taskkill.exe, the installer.

The steps depend on each other and run in their order. Run by
scripts/build-windows --test, which boots the prefix and builds the newer
version.
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, HERE)

from harness import read_text, until  # noqa: E402
from test_wine import Steps, trusted_sim, win  # noqa: E402

AGENT = os.environ.get("VELPADRO_AGENT_EXE", "")
WINTOOL = os.environ.get("VELPADRO_WINTOOL_EXE", "")
SCHTASKS = os.environ.get("VELPADRO_SCHTASKS_EXE", "")
OLD_VERSION = os.environ.get("VELPADRO_OLD_VERSION", "")
OLD_INSTALLER = os.environ.get("VELPADRO_OLD_INSTALLER", "")
NEXT_BUILD = os.environ.get("VELPADRO_NEXT_BUILD", "")
BROKEN_VERSION = os.environ.get("VELPADRO_BROKEN_VERSION", "")
BROKEN_INSTALLER = os.environ.get("VELPADRO_BROKEN_INSTALLER", "")
KEY = os.environ.get("VELPADRO_UPDATE_KEY_FILE", "")
PUBLIC_KEY = os.environ.get("VELPADRO_UPDATE_PUBLIC_KEY", "")

TASK = "VelpadroUpdate"
OVERRIDES = r"HKCU\Software\Wine\DllOverrides"
# Where the installer and the agent put things, seen from Linux.
DRIVE_C = os.path.join(os.environ.get("WINEPREFIX", "/nonexistent"), "drive_c")
INSTALL_DIR = os.path.join(DRIVE_C, "Program Files", "Velpadro")
HOME = os.path.join(DRIVE_C, "ProgramData", "Velpadro")
UPDATES = os.path.join(HOME, "updates")
SYSTEM32 = os.path.join(DRIVE_C, "windows", "system32")
TASKS = os.path.join(SYSTEM32, "tasks")
# The settings path the installer's "install" registers (the known folder).
SETTINGS_WIN = r"C:\ProgramData\Velpadro\agent.json"
UPDATER_WIN = r"C:\ProgramData\Velpadro\updates\velpadro-updater.exe"


def next_installer():
    """(version, installer) of the newer build, from the installer's name."""
    found = sorted(glob.glob(os.path.join(NEXT_BUILD, "Velpadro-Setup-*.exe")))
    if len(found) != 1:
        raise AssertionError("expected one newer installer in %s, found %s" % (NEXT_BUILD, found))
    return os.path.basename(found[0])[len("Velpadro-Setup-"):-len(".exe")], found[0]


def calls():
    """The stand-in scheduler's calls, each a list of its arguments."""
    return [line.split("\t") for line in read_text(os.path.join(TASKS, "calls.txt")).splitlines()]


class WineUpdate(Steps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PUBLIC_KEY:
            raise unittest.SkipTest("built without an update key: the agent has no updates")
        if not os.path.isfile(KEY):
            raise unittest.SkipTest("no private key beside the build (%s) to sign offers" % KEY)
        for exe in (AGENT, WINTOOL, SCHTASKS, OLD_INSTALLER, BROKEN_INSTALLER):
            if not os.path.isfile(exe):
                raise AssertionError("missing %r (set by the Windows build)" % exe)
        if not os.environ.get("WINEPREFIX"):
            raise AssertionError("no WINEPREFIX: run through scripts/build-windows --test")
        cls.next_version, cls.next_installer = next_installer()
        cls.root = tempfile.mkdtemp(prefix="vp-wine-update-")
        cls.log_path = os.path.join(cls.root, "wine.log")
        cls.schtasks_kept = os.path.join(cls.root, "schtasks.exe.wine")
        try:
            cls.sim = trusted_sim(cls.root, cls.wine)
            # The stand-in scheduler in System32, where the agent's update
            # path runs schtasks.exe from.
            shutil.copy2(os.path.join(SYSTEM32, "schtasks.exe"), cls.schtasks_kept)
            shutil.copy2(SCHTASKS, os.path.join(SYSTEM32, "schtasks.exe"))
            # Wine prefers its built-in programs to files in System32.
            cls.wine("reg", "add", OVERRIDES, "/v", "schtasks.exe", "/d", "native", "/f",
                     check=True)
            shutil.rmtree(TASKS, ignore_errors=True)
            shutil.rmtree(HOME, ignore_errors=True)
            shutil.rmtree(INSTALL_DIR, ignore_errors=True)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.url = "https://localhost:%d" % cls.sim.port

    @classmethod
    def tearDownClass(cls):
        uninstaller = os.path.join(INSTALL_DIR, "uninstall.exe")
        if os.path.isfile(uninstaller):
            cls.wine(uninstaller, "/S", timeout=120)
        # The uninstaller copies itself away and returns at once; the service
        # is removed here for certain.
        cls.wine(AGENT, "uninstall", timeout=120)
        cls.wine("taskkill", "/f", "/im", "velpadro-agent.exe", timeout=60)
        cls.wine("taskkill", "/f", "/im", "velpadro-updater.exe", timeout=60)
        if hasattr(cls, "sim"):
            cls.sim.stop()
        cls.wine("reg", "delete", OVERRIDES, "/v", "schtasks.exe", "/f")
        if os.path.isfile(getattr(cls, "schtasks_kept", "")):
            shutil.copy2(cls.schtasks_kept, os.path.join(SYSTEM32, "schtasks.exe"))
        if os.environ.get("VELPADRO_E2E_KEEP"):
            print("kept", cls.root, TASKS, HOME, file=sys.stderr)
            return
        shutil.rmtree(TASKS, ignore_errors=True)
        # The settings (with the simulator's token), logs and update folder.
        shutil.rmtree(HOME, ignore_errors=True)
        if hasattr(cls, "root"):
            shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def wine(cls, *args, check=False, timeout=120):
        """Runs a Windows program to its end; the finished process (text)."""
        out = subprocess.run(["wine"] + list(args), capture_output=True, text=True,
                             timeout=timeout, stdin=subprocess.DEVNULL)
        with open(cls.log_path, "a") as f:
            f.write("$ %s\n%s%s[exit %d]\n" % (" ".join(args), out.stdout, out.stderr,
                                               out.returncode))
        if check and out.returncode != 0:
            raise AssertionError("%s failed (%d): %s%s" % (args, out.returncode, out.stdout,
                                                           out.stderr))
        return out

    def logs(self):
        folder = os.path.join(HOME, "logs")
        if not os.path.isdir(folder):
            return ""
        return "".join(read_text(os.path.join(folder, n)) for n in sorted(os.listdir(folder)))

    def guard_lines(self):
        """The update guard's log lines (it logs to the agent's daily files)."""
        return [line for line in self.logs().splitlines() if "update guard" in line or any(
            m in line for m in ("msg=Updated", "msg=\"The installer failed\"",
                                "msg=\"The new version did not reach the app"))]

    def dump(self):
        sys.stderr.write(
            "\n--- Wine runs ---\n%s\n--- agent and guard logs ---\n%s\n--- install.log ---\n%s\n"
            "--- scheduler calls ---\n%s\n--- simulator ---\n%s\n" % (
                read_text(self.log_path)[-4000:], self.logs()[-8000:],
                read_text(os.path.join(UPDATES, "install.log"))[-3000:],
                read_text(os.path.join(TASKS, "calls.txt")),
                read_text(self.sim.log_path)[-4000:]))

    def task_environment(self, health_seconds):
        """What the stand-in scheduler adds to the task's environment: the
        guard's wait for the new version, shortened (5 minutes otherwise)."""
        os.makedirs(TASKS, exist_ok=True)
        with open(os.path.join(TASKS, "environment.txt"), "w") as f:
            f.write("VELPADRO_UPDATE_HEALTH_SECONDS=%d\n" % health_seconds)

    def offer(self, version, installer):
        self.sim.ok("POST", "/update", {"version": version, "installer": installer, "key": KEY,
                                        "platform": "windows"})

    def wait_beat(self, since, timeout, **filters):
        """The first heartbeat after `since` that matches; fails at once when
        the agent gives the update up."""
        logged = len(self.logs())

        def beat():
            if "msg=\"The update could not be installed" in self.logs()[logged:]:
                raise AssertionError("the agent gave the update up")
            found = self.sim.events(since, type="heartbeat", dir="agent", **filters)
            return found[0]["message"] if found else None
        return until("a heartbeat with %s" % filters, beat, timeout=timeout, every=1)

    def wait_guard_done(self, since_calls):
        """Waits until the guard has deleted its task, and for its end."""
        until("the guard's task deleted", lambda: any(
            c[0] == "/Delete" for c in calls()[since_calls:]), timeout=120, every=0.5)
        until("the guard's plan gone", lambda: not os.path.exists(
            os.path.join(UPDATES, "plan.json")), timeout=30, every=0.5)

    def assert_programs_of(self, build_agent, print_program=None):
        """Program Files holds that agent and, when named, that version's
        print program (the test's own text)."""
        with open(os.path.join(INSTALL_DIR, "velpadro-agent.exe"), "rb") as a, \
                open(build_agent, "rb") as b:
            self.assertTrue(a.read() == b.read(), "Program Files holds another agent")
        if print_program is not None:
            self.assertEqual(read_text(os.path.join(INSTALL_DIR, "SumatraPDF.exe")),
                             "print program %s\n" % print_program)

    def assert_folder_clean(self):
        left = sorted(os.listdir(UPDATES))
        for name in left:
            self.assertFalse(name.startswith(("Velpadro-Setup-", "previous-", "plan.json",
                                              "installing")), left)

    def test_1_installer_installs_the_service(self):
        self.sim.ok("POST", "/pair-code", {"code": "777-123"})
        # Paired first, where the installed service will look (the settings
        # folder's known path), so that the installer's service connects.
        self.wine(AGENT, "pair", "-server", self.url, "777-123", check=True)
        since = self.sim.last()
        log = os.path.join(self.root, "first install.log")
        out = self.wine(OLD_INSTALLER, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                        "/LOG=" + win(log), timeout=300)
        self.assertIn(out.returncode, (0, 2), out.stderr)
        self.assert_programs_of(AGENT)
        beat = self.sim.wait(since=since, type="heartbeat", dir="agent", timeout=90)[0]["message"]
        self.assertEqual((beat["version"], beat["os"]), (OLD_VERSION, "windows"))
        self.assertNotIn("updateFailed", beat)

    def test_2_update_installs_the_newer_version(self):
        since, since_calls = self.sim.last(), len(calls())
        self.task_environment(240)
        self.offer(self.next_version, self.next_installer)
        # The service downloads, keeps its programs aside, hands over to the
        # guard; the guard's installer stops it and starts the new one.
        beat = self.wait_beat(since, 300, version=self.next_version)
        self.assertEqual(beat["os"], "windows")
        self.assertNotIn("updateFailed", beat)
        self.wait_guard_done(since_calls)

        self.assert_programs_of(os.path.join(NEXT_BUILD, "src", "app", "velpadro-agent.exe"),
                                self.next_version)
        command = '"%s" guard -config "%s"' % (UPDATER_WIN, SETTINGS_WIN)
        self.assertEqual(calls()[since_calls:], [
            ["/Create", "/F", "/TN", TASK, "/SC", "ONSTART", "/RU", "SYSTEM", "/RL", "HIGHEST",
             "/TR", command],
            ["/Run", "/TN", TASK],
            ["/Delete", "/F", "/TN", TASK]])
        self.assertFalse(os.path.exists(os.path.join(TASKS, TASK + ".task")))
        logs = self.logs()
        self.assertIn('msg="Installing the update" from=%s to=%s' % (
            OLD_VERSION, self.next_version), logs)
        self.assertIn("msg=Updated from=%s to=%s" % (OLD_VERSION, self.next_version), logs)
        # The installer ran silently with its log in the update folder.
        install_log = read_text(os.path.join(UPDATES, "install.log")).replace("\r", "")
        self.assertIn("Installing Velpadro %s into C:\\Program Files\\Velpadro" %
                      self.next_version, install_log)
        self.assertIn("A version is installed: stopping the service Velpadro", install_log)
        self.assertEqual(read_text(os.path.join(UPDATES, "healthy")), self.next_version)
        self.assertFalse(os.path.exists(os.path.join(UPDATES, "failed")))
        self.assert_folder_clean()
        with open(os.path.join(UPDATES, "attempts.json")) as f:
            self.assertEqual(json.load(f)[self.next_version]["count"], 1)

    def test_3_a_version_that_does_not_start_is_rolled_back(self):
        since, since_calls = self.sim.last(), len(calls())
        self.task_environment(20)
        self.offer(BROKEN_VERSION, BROKEN_INSTALLER)
        beat = self.wait_beat(since, 300, updateFailed=BROKEN_VERSION)
        self.assertEqual(beat["version"], self.next_version)
        self.wait_guard_done(since_calls)

        # The previous programs, the agent and the print program beside it,
        # are back and run again.
        self.assert_programs_of(os.path.join(NEXT_BUILD, "src", "app", "velpadro-agent.exe"),
                                self.next_version)
        self.assertEqual([c[0] for c in calls()[since_calls:]], ["/Create", "/Run", "/Delete"])
        logs = self.logs()
        self.assertIn('msg="The new version did not reach the app; putting the previous one '
                      'back" version=%s previous=%s' % (BROKEN_VERSION, self.next_version), logs)
        self.assertEqual(read_text(os.path.join(UPDATES, "failed")), BROKEN_VERSION)
        self.assertEqual(read_text(os.path.join(UPDATES, "healthy")), self.next_version)
        self.assert_folder_clean()
        # Reported in every heartbeat, while it is newer than what runs.
        since = self.sim.last()
        beat = self.sim.wait(since=since, type="heartbeat", dir="agent", timeout=90)[0]["message"]
        self.assertEqual((beat["version"], beat.get("updateFailed")),
                         (self.next_version, BROKEN_VERSION))


if __name__ == "__main__":
    unittest.main()
