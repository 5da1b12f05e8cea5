"""The Windows agent (velpadro-agent.exe) under Wine, end to end, against the
hub simulator over wss://localhost and a private cupsd that Wine's spooler
lists: pairing, a console run with its two pipes, then the service, then
printing through the print program (printing_steps.py).

The steps depend on each other and run in their order (the method names
sort that way); one Wine prefix, simulator and cupsd serve them all. Run by
scripts/build-windows --test, which boots the prefix (WINEPREFIX) first.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from harness import Cups, Sim, read_text, until  # noqa: E402
from printing_steps import PrintingSteps  # noqa: E402

AGENT = os.environ.get("VELPADRO_AGENT_EXE", "")
WINTOOL = os.environ.get("VELPADRO_WINTOOL_EXE", "")
LAUNCHER = os.environ.get("VELPADRO_LAUNCHER_EXE", "")
UPDATE_KEY_SET = os.environ.get("VELPADRO_UPDATE_KEY_SET") == "1"
SIM_SCRIPT = os.path.join(os.path.dirname(HERE), "..", "tools", "hubsim", "velpadro-hubsim")
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\Velpadro"
# What Wine's service manager answers to the delayed start (ERROR_INVALID_LEVEL).
WINE_NO_DELAYED_START = "invalid level"


def win(path):
    """The Wine (Z: drive) form of a Linux path."""
    return "Z:" + path.replace("/", "\\")


def trusted_sim(root, wine):
    """A hub simulator over TLS whose test CA the prefix trusts, started in
    root; wine runs a program in the prefix."""
    certs = json.loads(subprocess.run(
        ["/usr/bin/python3", SIM_SCRIPT, "make-cert", os.path.join(root, "tls")],
        check=True, capture_output=True, text=True, timeout=60).stdout)
    # Schannel under Wine trusts only LocalMachine "Root".
    wine(WINTOOL, "import-ca", win(certs["ca"]), check=True)
    return Sim(root, "--tls-cert", certs["cert"], "--tls-key", certs["key"])


class Steps:
    """Test steps in order, each needing the one before it: the first failure
    skips the rest of the class and calls the class's dump()."""

    def setUp(self):
        if getattr(type(self), "broken", False):
            self.skipTest("an earlier step failed")

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            type(self).broken = True
            self.dump()


class WineAgent(Steps, PrintingSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the private cupsd needs root (its backend runs as lp)")
        for exe in (AGENT, WINTOOL, LAUNCHER):
            if not os.path.isfile(exe):
                raise AssertionError("missing program %r (set by the Windows build)" % exe)
        if not os.environ.get("WINEPREFIX"):
            raise AssertionError("no WINEPREFIX: run through scripts/build-windows --test")
        cls.root = tempfile.mkdtemp(prefix="vp-wine-e2e-")
        os.chmod(cls.root, 0o755)  # the backend (user lp) writes below it
        cls.home = os.path.join(cls.root, "home")
        os.makedirs(cls.home)
        cls.config = os.path.join(cls.home, "agent.json")
        cls.log_path = os.path.join(cls.root, "wine.log")
        try:
            cls.sim = trusted_sim(cls.root, cls.wine)
            cls.cups = Cups(cls.root)
        except BaseException:
            cls.tearDownClass()
            raise
        # Schannel under Wine checks host names only: localhost, never 127.0.0.1.
        cls.url = "https://localhost:%d" % cls.sim.port

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "sim"):
            cls.sim.stop()
        if hasattr(cls, "cups"):
            cls.cups.stop()
        # A service left behind by a failed step.
        subprocess.run(["wine", AGENT, "uninstall"], capture_output=True, timeout=60)
        if os.environ.get("VELPADRO_E2E_KEEP"):
            print("kept", cls.root, file=sys.stderr)
        else:
            shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def wine(cls, *args, check=False, timeout=120, env=None):
        """Runs a Windows program to its end; the finished process (text)."""
        out = subprocess.run(["wine"] + list(args), capture_output=True, text=True,
                             timeout=timeout, env=env, stdin=subprocess.DEVNULL)
        with open(cls.log_path, "a") as f:
            f.write("$ %s\n%s%s[exit %d]\n" % (" ".join(args), out.stdout, out.stderr,
                                               out.returncode))
        if check and out.returncode != 0:
            raise AssertionError("%s failed (%d): %s%s" % (args, out.returncode, out.stdout,
                                                           out.stderr))
        return out

    def agent(self, *args):
        """A one-shot command of the agent on the test's settings file."""
        return self.wine(AGENT, args[0], "-config", win(self.config), *args[1:],
                         env=self.cups.env)

    def pipe(self, name, request=b"", mode="pipe"):
        """The bytes the agent's pipe `name` answers to `request`."""
        out = subprocess.run(["wine", WINTOOL, mode, name], input=request,
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def api(self, method, path):
        """(status, body) of one HTTP exchange on the API pipe."""
        raw = self.pipe("velpadro-api", (
            "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n" % (method, path)).encode(), mode="http")
        head, _, body = raw.partition(b"\r\n\r\n")
        return int(head.split(b" ", 2)[1]), body

    def service_registered(self):
        return self.wine("reg", "query", SERVICE_KEY).returncode == 0

    def dump(self):
        sys.stderr.write("\n--- Wine runs ---\n%s\n--- agent logs ---\n%s\n--- simulator ---\n"
                         "%s\n" % (read_text(self.log_path)[-6000:], self.logs()[-6000:],
                                   read_text(self.sim.log_path)[-4000:]))

    def logs(self):
        folder = os.path.join(self.home, "logs")
        if not os.path.isdir(folder):
            return ""
        return "".join(read_text(os.path.join(folder, n)) for n in sorted(os.listdir(folder)))

    def test_1_pair_writes_the_settings_file(self):
        self.sim.ok("POST", "/pair-code", {"code": "321-654"})
        out = self.agent("pair", "-server", self.url, "321-654")
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(self.config) as f:
            cfg = json.load(f)
        self.assertEqual(cfg["serverUrl"], self.url)
        self.assertTrue(cfg["token"])

    def test_2_console_run_heartbeats_and_pipes(self):
        since = self.sim.last()
        stop = os.path.join(self.root, "stop-console")
        terminal = os.path.join(self.root, "console.log")
        proc = subprocess.Popen(
            ["wine", LAUNCHER, "out", win(terminal), win(stop), AGENT, "-config",
             win(self.config)], env=self.cups.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.sim.wait(since=since, type="connect", status="101", timeout=60)
            beat = self.sim.wait(since=since, type="heartbeat", dir="agent", timeout=60)[0]
            printers = {p["name"]: p for p in beat["message"]["printers"]}
            self.assertEqual(set(printers), {"Mock", "Labels"})
            self.assertTrue(printers["Mock"]["default"])
            self.assertNotIn("os", beat["message"])  # a console run has no update manager

            snap = until("a connected snapshot on the status pipe", lambda: (
                lambda s: s if s.get("connected") else None)(
                    json.loads(self.pipe("velpadro-status") or b"{}")), timeout=30, every=0.5)
            self.assertEqual(snap["serverUrl"], self.url)
            self.assertEqual({p["name"] for p in snap["printers"]}, {"Mock", "Labels"})

            since = self.sim.last()
            status, body = self.api("GET", "/agent/api/documents")
            self.assertEqual(status, 200, body)
            (call,) = [e["message"] for e in self.sim.events(since, dir="api")]
            self.assertEqual((call["method"], call["path"], call["status"]),
                             ("GET", "/agent/api/documents", 200))
            self.assertTrue(call["authorization"])
            since = self.sim.last()
            status, body = self.api("DELETE", "/agent/api/computer")
            self.assertEqual((status, body), (403, b'{"error":"not_allowed"}'))
            self.assertEqual(self.sim.events(since, dir="api"), [])
        finally:
            open(stop, "w").close()  # the launcher sends Ctrl+C
            code = proc.wait(90)
        self.assertEqual(code, 0, read_text(terminal))

    def test_3_install_registers_the_service(self):
        out = self.agent("install")
        # Wine's service manager has no delayed start: install stops there,
        # with that error, after registering the service.
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn(WINE_NO_DELAYED_START, out.stderr)
        self.assertTrue(self.service_registered())

    def test_4_service_run_connects(self):
        since = self.sim.last()
        self.wine("net", "start", "Velpadro", check=True)
        beat = self.sim.wait(since=since, type="heartbeat", dir="agent", timeout=60)[0]
        if UPDATE_KEY_SET:
            self.assertEqual(beat["message"]["os"], "windows")
        else:
            self.assertNotIn("os", beat["message"])  # no update key in this build

    def test_5_uninstall_removes_the_service(self):
        since = self.sim.last()
        out = self.agent("uninstall")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertFalse(self.service_registered())
        self.sim.wait(since=since, type="disconnect", timeout=30)


if __name__ == "__main__":
    unittest.main()
