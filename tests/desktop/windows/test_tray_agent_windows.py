"""The agent's own `tray` command under Wine, live with the agent.

The real velpadro-agent.exe runs as a console agent (through the console
launcher) against the hub simulator over wss://localhost and a private cupsd
that Wine's spooler lists; the real `velpadro-agent tray` of the same
executable shows its icon in Wine's "Wine System Tray" window on a private X
display. The icon's colour follows the agent: all well; the hub gone (not
connected: error); the hub back with documents waiting to be set up
(warning); the agent stopped (the status pipe gone: error). Each is checked
by sampling the icon's pixels. The menu, driven with xdotool, opens the
settings window on the right tab: the settings window is a stand-in that
records its command line (VELPADRO_TRAY_SETTINGS_EXE); the help guide goes
through rundll32 to a fake xdg-open on the Linux side. A second test keeps
the agent's own settings window: the page it serves reaches the fake
xdg-open, and Chromium, told it runs on Windows (tests/page/wine-tab.mjs),
finds it on the tab the menu asked for.

Every wait re-checks its condition (a pixel, a window, a line in a file, a
process ending, an event of the simulator) until a generous limit; nothing
waits for time to pass.
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e"))

from harness import TOKEN, Cups, Sim, read_text  # noqa: E402
from test_tray_windows import LIMIT, Desktop, wait, windows_path  # noqa: E402

AGENT = os.environ.get("VELPADRO_AGENT_EXE", "")
WINTOOL = os.environ.get("VELPADRO_WINTOOL_EXE", "")
LAUNCHER = os.environ.get("VELPADRO_LAUNCHER_EXE", "")
RECORDER = os.environ.get("VELPADRO_RECORD_ARGS_EXE", "")
SUMATRA = os.environ.get("VELPADRO_SUMATRA_EXE", "")
HELP_URL = os.environ.get("VELPADRO_HELP_URL", "https://help.velpadro.example/guide")
SHOTS = os.environ.get("VELPADRO_DESKTOP_SHOTS", "")
# Opens the page at an address in Chromium as Windows and checks its tab.
PAGE_TAB = os.path.join(os.path.dirname(os.path.dirname(HERE)), "page", "wine-tab.mjs")
SIM_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "..", "tools", "hubsim",
                          "velpadro-hubsim")
# The documents the simulator assigns to a computer at its start, none of
# them set up yet.
DOCUMENTS = ("packing-slip", "shipping-label", "invoice")

# The menu, counted in Down presses from its top: the greyed state line is
# the first, then Open Velpadro, Print queue, Show notifications, Help
# guide, Close.
OPEN, QUEUE, HELP, CLOSE = 2, 3, 5, 6


@unittest.skipUnless(AGENT, "VELPADRO_AGENT_EXE is not set")
class TrayWithTheAgent(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the private cupsd needs root (its backend runs as lp)")
        for exe in (WINTOOL, LAUNCHER, RECORDER, SUMATRA):
            self.assertTrue(os.path.isfile(exe), "missing program %r (set by the build)" % exe)
        self.root = tempfile.mkdtemp(prefix="vp-wintray-agent-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.chmod(self.root, 0o755)  # the backend (user lp) writes below it
        self.d = Desktop()
        self.addCleanup(self.d.close)
        certs = json.loads(subprocess.run(
            ["/usr/bin/python3", SIM_SCRIPT, "make-cert", os.path.join(self.root, "tls")],
            check=True, capture_output=True, text=True, timeout=60).stdout)
        # Schannel under Wine trusts only LocalMachine "Root", and checks
        # host names only: localhost, never 127.0.0.1.
        subprocess.run(["wine", WINTOOL, "import-ca", windows_path(certs["ca"])], env=self.d.env,
                       check=True, capture_output=True, timeout=120)
        self.cups = Cups(self.root)
        self.addCleanup(self.cups.stop)
        self.sim = Sim(self.root, "--tls-cert", certs["cert"], "--tls-key", certs["key"],
                       "--token", TOKEN)
        self.addCleanup(lambda: self.sim.stop())

        home = os.path.join(self.root, "home")
        os.makedirs(home)
        self.config = os.path.join(home, "agent.json")
        with open(self.config, "w") as f:
            json.dump({"serverUrl": "https://localhost:%d" % self.sim.port, "token": TOKEN,
                       "sumatraPath": windows_path(SUMATRA)}, f)
        self.settings_args = os.path.join(self.root, "settings.args")
        self.browser_args = os.path.join(self.root, "xdg-open.args")
        self.agent = None
        self.tray = None
        self.addCleanup(self.end_processes)

    def end_processes(self):
        if self.agent and self.agent.poll() is None:
            open(self.stop_file, "w").close()
            try:
                self.agent.wait(90)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        if self.tray and self.tray.poll() is None:
            self.tray.kill()
            self.tray.wait()

    def start_agent(self):
        """The agent in a console of its own, as a person runs it at a prompt."""
        self.stop_file = os.path.join(self.root, "stop-agent")
        self.terminal = os.path.join(self.root, "agent-console.log")
        self.agent = subprocess.Popen(
            ["wine", LAUNCHER, "out", windows_path(self.terminal), windows_path(self.stop_file),
             AGENT, "-config", windows_path(self.config)],
            env=dict(self.d.env, CUPS_SERVER=self.cups.server), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_tray(self, standin=True):
        """`velpadro-agent tray`; returns the Wine System Tray window. Its
        settings window is the recording stand-in, or with `standin` false
        the agent's own `settings` command."""
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + self.browser_args + "'\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        env = dict(self.d.env, VELPADRO_TRAY_POLL_MS="500",
                   PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        if standin:
            env.update(VELPADRO_TRAY_SETTINGS_EXE=windows_path(RECORDER),
                       VELPADRO_RECORD_ARGS=windows_path(self.settings_args))
        self.tray_env = env
        with open(os.path.join(self.root, "tray.out"), "a") as out:
            self.tray = subprocess.Popen(["wine", AGENT, "tray", "-config",
                                          windows_path(self.config)],
                                         env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        return wait("the Wine System Tray window",
                    lambda: self.d.x("search", "--name", "Wine System Tray").split()[:1])[0]

    def recorded(self, path):
        return read_text(path).splitlines()

    def settings_opened(self):
        return [json.loads(line) for line in self.recorded(self.settings_args)]

    def tray_log(self):
        """The tray's daily log, in Velpadro in the user's temporary folder."""
        if not getattr(self, "temp", None):
            temp = subprocess.run(["wine", "cmd", "/c", "echo", "%TEMP%"], env=self.d.env,
                                  capture_output=True, text=True, timeout=LIMIT).stdout.strip()
            self.temp = subprocess.run(["winepath", "-u", temp], env=self.d.env,
                                       capture_output=True, text=True,
                                       timeout=LIMIT).stdout.strip()
        pattern = os.path.join(self.temp, "Velpadro", "agent-*.log")
        return "".join(read_text(p) for p in sorted(glob.glob(pattern)))

    def dump(self):
        sys.stderr.write("\n--- agent console ---\n%s\n--- agent logs ---\n%s\n--- tray ---\n%s"
                         "\n--- tray log ---\n%s\n--- simulator ---\n%s\n" % (
                             read_text(self.terminal)[-4000:],
                             "".join(read_text(p) for p in sorted(glob.glob(
                                 os.path.join(self.root, "home", "logs", "*"))))[-6000:],
                             read_text(os.path.join(self.root, "tray.out"))[-4000:],
                             self.tray_log()[-4000:], read_text(self.sim.log_path)[-3000:]))

    def test_the_icon_follows_the_agent_and_opens_the_settings(self):
        try:
            self.run_steps()
        except BaseException:
            self.dump()
            raise

    def run_steps(self):
        d = self.d
        # All well: no document waits to be set up. The first documents read
        # fails once, which the tray logs and tries again at the next poll.
        for doc in DOCUMENTS:
            self.sim.ok("POST", "/document", {"id": doc, "remove": True})
        self.sim.ok("POST", "/api-fail", {"route": "documents", "status": 500, "times": 1})
        since = self.sim.last()
        self.start_agent()
        self.sim.wait(since=since, type="connect", status="101", timeout=90)

        tray = self.start_tray()
        at = d.icon(tray, "ok")
        d.shot(tray, "agent-tray-ok.png", "24x20+0+0")
        wait("the failed documents read in the tray's log",
             lambda: "The icon could not read this computer's documents" in self.tray_log())

        # A second tray in the same session ends at once, saying nothing.
        second = subprocess.run(["wine", AGENT, "tray", "-config", windows_path(self.config)],
                                env=self.tray_env, capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual((second.returncode, second.stdout), (0, ""))
        self.assertIsNone(self.tray.poll())

        # The hub gone: the agent is not connected.
        self.sim.stop()
        d.icon(tray, "error")
        d.shot(tray, "agent-tray-hub-gone.png", "24x20+0+0")

        # The hub back, a fresh one whose documents all wait to be set up:
        # the agent connects again and the tray reads them.
        self.sim.restart()
        d.icon(tray, "warning", limit=LIMIT * 2)
        d.shot(tray, "agent-tray-setup-needed.png", "24x20+0+0")

        # The menu, and what its items open.
        menu = d.menu_choose(tray, at, 0)
        d.shot("root", "agent-tray-menu.png", "400x260+0+0")
        d.x("key", "Escape")
        wait("the menu to close", lambda: menu not in d.visible_windows())
        settings = ["settings", "-config", windows_path(self.config)]
        d.menu_choose(tray, at, QUEUE)
        wait("the settings on the queue tab", lambda: len(self.settings_opened()) == 1)
        d.menu_choose(tray, at, OPEN)
        wait("the settings on their first tab", lambda: len(self.settings_opened()) == 2)
        # A left click on the icon opens them too.
        d.x("mousemove", "--window", tray, str(at[0]), str(at[1]), "click", "1")
        wait("the settings from a click", lambda: len(self.settings_opened()) == 3)
        self.assertEqual(self.settings_opened(),
                         [settings + ["-tab", "queue"], settings, settings])
        d.menu_choose(tray, at, HELP)
        self.assertEqual(wait("the help guide", lambda: self.recorded(self.browser_args)),
                         [HELP_URL])

        # The agent stopped: its status pipe is gone.
        open(self.stop_file, "w").close()  # the launcher sends Ctrl+C
        self.assertEqual(self.agent.wait(90), 0, read_text(self.terminal))
        d.icon(tray, "error")
        d.shot(tray, "agent-tray-agent-stopped.png", "24x20+0+0")
        menu = d.menu_choose(tray, at, 0)
        d.shot("root", "agent-tray-menu-stopped.png", "400x260+0+0")
        d.x("key", "Escape")
        wait("the menu to close", lambda: menu not in d.visible_windows())

        # Close: the icon goes and the tray ends with 0.
        d.menu_choose(tray, at, CLOSE)
        wait("the tray to end", lambda: self.tray.poll() is not None)
        self.assertEqual(self.tray.returncode, 0)

    def test_the_menu_opens_the_real_settings_page_on_the_queue_tab(self):
        try:
            self.open_the_queue_from_the_menu()
        except BaseException:
            self.dump()
            raise

    def open_the_queue_from_the_menu(self):
        """The menu's "Print queue" with the agent's own settings window: the
        page it serves opens in the browser (the fake xdg-open) and, driven
        in Chromium as Windows, shows the queue tab."""
        since = self.sim.last()
        self.start_agent()
        self.sim.wait(since=since, type="connect", status="101", timeout=90)
        tray = self.start_tray(standin=False)
        at = self.d.icon(tray, "warning", limit=LIMIT * 2)
        self.d.menu_choose(tray, at, QUEUE)
        url = wait("the settings page's address", lambda: self.recorded(self.browser_args))
        self.assertEqual(len(url), 1, url)
        self.assertRegex(url[0], r"^http://127\.0\.0\.1:\d+/[0-9a-f]{32}/$")
        shot = [os.path.join(SHOTS, "agent-tray-settings-queue.png")] if SHOTS else []
        page = subprocess.run(["node", PAGE_TAB, url[0], "Queue", *shot], capture_output=True,
                              text=True, timeout=LIMIT * 3)
        self.assertEqual(page.returncode, 0, page.stdout + page.stderr)
        # The page closed, the settings process ends: its address goes away.
        wait("the settings page to go", lambda: not self.serves(url[0]))
        # The browser was opened once, and the tray went on running.
        self.assertEqual(self.recorded(self.browser_args), url)
        self.assertIsNone(self.tray.poll())

    @staticmethod
    def serves(url):
        try:
            urllib.request.urlopen(url, timeout=LIMIT).close()
        except urllib.error.HTTPError:
            return True  # the launch code is spent, the server still answers
        except OSError:
            return False
        return True


if __name__ == "__main__":
    unittest.main()
