#!/usr/bin/python3
"""The settings window for real: the executable under Xvfb with a private
session bus, driven through WebKitGTK's own WebDriver (WebKitWebDriver),
which the window lets in only because the test sets
VELPADRO_SETTINGS_AUTOMATION=1; and the browser mode over HTTP.

Environment: VELPADRO_AGENT (the executable), VELPADRO_VERSION (its version),
VELPADRO_SHOT_DIR (optional: where the screenshots are kept).
"""

import http.client
import http.cookiejar
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

AGENT = os.environ.get("VELPADRO_AGENT", "")
VERSION = os.environ.get("VELPADRO_VERSION", "")
LIMIT = 60  # seconds: how long anything may take before the test gives up

EN_TITLE = "Velpadro printer settings"
FR_TITLE = "Paramètres d'impression Velpadro"


class Desktop:
    """An Xvfb display and a private session bus, each the test's own."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=[write_fd], stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()
        bus = subprocess.run(
            ["dbus-daemon", "--session", "--print-address=1", "--print-pid=1", "--fork"],
            capture_output=True, text=True, check=True, timeout=LIMIT)
        address, pid = bus.stdout.split("\n")[:2]
        self.bus, self.bus_pid = address, int(pid)

    def env(self, display=True, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES")}
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        env["LANG"] = "en_US.UTF-8"
        if display:
            env["DISPLAY"] = self.display
        env.update(extra)
        return env

    def close(self):
        os.kill(self.bus_pid, signal.SIGTERM)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=LIMIT)


def find_window(env, title, visible=False):
    """Waits (xdotool --sync) for a window with exactly this title (shown,
    with `visible`); its id."""
    out = subprocess.run(["xdotool", "search", "--sync", *(["--onlyvisible"] if visible else []),
                          "--name", "^" + title + "$"],
                         env=env, capture_output=True, text=True, timeout=LIMIT, check=True)
    return out.stdout.split()[0]


def shoot(env, window, path):
    """A picture of the window; the number of colours in it."""
    subprocess.run(["import", "-window", window, path], env=env, check=True, timeout=LIMIT)
    out = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True,
                         check=True, timeout=LIMIT)
    return int(out.stdout)


def running(pid):
    """Whether `pid` is alive (not gone, not a zombie waiting for its parent)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def web_processes(pid):
    """The WebKit web processes that `pid` started."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        if comm.startswith("WebKitWebProces") and int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(name))
    return found


def wait_for(what, check):
    """Waits until check() gives a true value, and returns it."""
    deadline = time.monotonic() + LIMIT
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("never: " + what)
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_status(path, snapshot, stop):
    """A stand-in status socket: `snapshot` to every client, until `stop`."""
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen(16)
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        snap = {"version": VERSION, "protocol": 1, "problems": [], "connected": True,
                "lastContact": now, "printers": [], "queue": [], "at": now}
        snap.update(snapshot)
        c.sendall(json.dumps(snap).encode())
        c.close()
    s.close()


class WebDriver:
    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + LIMIT
        while True:  # until the driver listens
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT).close()
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)
        self.session = None

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=LIMIT) as r:
            return json.load(r)["value"]

    def start(self, binary, args):
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}})
        self.session = value["sessionId"]

    def run(self, script, *args):
        """Runs `script` in the page; it ends by calling done(value)."""
        return self.request("POST", f"/session/{self.session}/execute/async", {
            "script": "const done = arguments[arguments.length - 1];\n" + script,
            "args": list(args)})

    def close(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}")
            except (urllib.error.URLError, OSError):
                pass
        self.proc.terminate()
        self.proc.wait(timeout=LIMIT)


class SettingsWindowTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velpadro-window-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.shots = os.environ.get("VELPADRO_SHOT_DIR") or self.tmp
        self.config = os.path.join(self.tmp, "agent.json")
        with open(self.config, "w") as f:
            f.write("{}")
        # No service runs: its sockets would be here.
        self.runtime = os.path.join(self.tmp, "run")
        os.mkdir(self.runtime)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def fake_opener(self):
        """An xdg-open of the test's own that notes each address; its PATH
        and the file it writes."""
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        log = os.path.join(self.tmp, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> "{log}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        return bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), log

    def wait_opened(self, log, want):
        deadline = time.monotonic() + LIMIT
        while True:
            if os.path.exists(log):
                with open(log) as f:
                    lines = f.read().splitlines()
                if want in lines:
                    return lines
            self.assertLess(time.monotonic(), deadline, f"{want} was never opened")
            time.sleep(0.05)

    def settings(self, *args):
        return [AGENT, "settings", "-config", self.config, *args]

    def test_window_bridge_and_a_second_launch(self):
        path, self.opened = self.fake_opener()
        env = self.desktop.env(VELPADRO_SETTINGS_AUTOMATION="1", VELPADRO_RUNTIME_DIR=self.runtime,
                               PATH=path)
        driver = WebDriver(env)
        self.addCleanup(driver.close)
        driver.start(AGENT, ["settings", "-config", self.config])
        window = find_window(env, EN_TITLE)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window], env=env,
                                  capture_output=True, text=True, timeout=LIMIT).stdout
        self.assertIn("Geometry: 760x720", geometry)

        # Real calls through the bridge: results, and errors as Error objects
        # whose message is the error text.
        self.assertEqual(driver.run("velpadro.call('AgentVersion').then(done);"), VERSION)
        self.assertEqual(driver.run("velpadro.call('StartTab').then(done);"), "")
        catch = "then((v) => done({result: v}), (e) => done({error: e.message, isError: e instanceof Error}));"
        self.assertEqual(driver.run("velpadro.call('AgentStatus')." + catch),
                         {"error": "service_down", "isError": True})
        self.assertEqual(driver.run("velpadro.call('RenameComputer', 5)." + catch),
                         {"error": "invalid_arguments", "isError": True})
        self.assertEqual(driver.run("velpadro.call('Quit')." + catch),
                         {"error": "unknown method", "isError": True})
        self.assertEqual(driver.run("done(velpadro.platform);"), "linux")

        # Web addresses open in the user's browser; nothing else does.
        driver.run("velpadro.openURL('file:///etc/passwd'); velpadro.openURL('https://help.velpadro.example/guide'); done(true);")
        self.assertEqual(self.wait_opened(self.opened, "https://help.velpadro.example/guide"),
                         ["https://help.velpadro.example/guide"])

        # A later launch hands its tab over, even without a display of its own.
        driver.run("window.seenTabs = []; velpadro.on('select-tab', (t) => seenTabs.push(t)); done(true);")
        later = subprocess.run(self.settings("-tab", "queue"), env=self.desktop.env(display=False),
                               capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(later.returncode, 0, later.stderr)
        self.assertEqual(driver.run(
            "if (seenTabs.length) done(seenTabs); else velpadro.on('select-tab', () => done(seenTabs));"),
            ["queue"])

        # The page reaches nothing on the network: each try fails, and the
        # first connection a local listener sees is the test's own.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            target = f"http://127.0.0.1:{listener.getsockname()[1]}/"
            tries = driver.run("""
                const url = arguments[0];
                const img = new Promise((ok) => {
                  const i = new Image(); i.onload = () => ok('loaded'); i.onerror = () => ok('failed');
                  i.src = url + 'pixel.png';
                });
                Promise.all([
                  fetch(url).then(() => 'loaded', () => 'failed'),
                  img,
                  new Promise((ok) => { const x = new XMLHttpRequest(); x.open('GET', url);
                    x.onload = () => ok('loaded'); x.onerror = () => ok('failed'); x.send(); }),
                ]).then(done);""", target)
            self.assertEqual(tries, ["failed", "failed", "failed"])
            with socket.create_connection(listener.getsockname(), timeout=LIMIT) as mine:
                mine.sendall(b"sentinel")
                conn, _ = listener.accept()
                with conn:
                    self.assertEqual(conn.recv(8), b"sentinel")

        # The page has drawn the answer of its first Load (no printers here).
        driver.run("""
            const drawn = () => document.body.innerText.includes("didn't list its printers");
            const wait = () => drawn() ? done(true) : requestAnimationFrame(wait);
            wait();""")
        colours = shoot(env, window, os.path.join(self.shots, "window-en-queue.png"))
        self.assertGreater(colours, 50)  # a painted page, not an empty window

    def test_french_title_and_a_damaged_settings_file(self):
        with open(self.config, "w") as f:
            f.write("{ not json")
        env = self.desktop.env(LANG="fr_FR.UTF-8", VELPADRO_RUNTIME_DIR=self.runtime)
        proc = subprocess.Popen(self.settings(), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        window = find_window(env, FR_TITLE)
        # Until the page is painted (a blank window has one colour).
        shot = os.path.join(self.shots, "window-fr.png")
        deadline = time.monotonic() + LIMIT
        while shoot(env, window, shot) <= 50:
            self.assertLess(time.monotonic(), deadline, "the window stayed blank")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=LIMIT)
        self.assertEqual(proc.returncode, 0, out + err)

    def test_startup_failures_show_their_dialog_text(self):
        cases = [
            ("no display, English", {}, "{}",
             [EN_TITLE, "The printer settings can't open: the desktop couldn't show the window."],
             "The printer settings window cannot open"),
            ("no display, French", {"LANG": "fr_FR.UTF-8"}, "{}",
             [FR_TITLE, "le bureau n'a pas pu afficher la fenêtre"],
             "The printer settings window cannot open"),
            ("no print program", {}, '{"sumatraPath": "/nonexistent/lp"}',
             ["(the lp command of CUPS) is missing on this computer"],
             "The printer settings window cannot print: SumatraPDF is missing."),
        ]
        for name, extra, config, texts, logged in cases:
            with self.subTest(name):
                with open(self.config, "w") as f:
                    f.write(config)
                env = self.desktop.env(display=False, VELPADRO_RUNTIME_DIR=self.runtime, **extra)
                res = subprocess.run(self.settings(), env=env, capture_output=True, text=True,
                                     timeout=LIMIT)
                self.assertEqual(res.returncode, 1)
                for t in texts:
                    self.assertIn(t, res.stderr)
                self.assertIn("level=ERROR", res.stdout)
                self.assertIn(logged, res.stdout)

    def test_an_outdated_window_gives_way_to_a_new_one_on_the_same_tab(self):
        # The service runs a newer version: the page asks the window to
        # restart, which starts the executable again and quits.
        stop = threading.Event()
        status = threading.Thread(target=serve_status, daemon=True, args=(
            os.path.join(self.runtime, "status.sock"), {"version": "99.0.0"}, stop))
        status.start()
        self.addCleanup(status.join)
        self.addCleanup(stop.set)
        env = self.desktop.env(VELPADRO_RUNTIME_DIR=self.runtime)
        # Its output goes to a file: the new window inherits it and keeps it open.
        with open(os.path.join(self.tmp, "first.log"), "w") as log:
            first = subprocess.Popen(self.settings("-tab", "queue"), env=env, stdout=log,
                                     stderr=subprocess.STDOUT)
        self.addCleanup(first.kill)
        first.wait(timeout=LIMIT)
        self.assertEqual(first.returncode, 0)

        # The new window: its own process, relaunched on the same tab.
        deadline = time.monotonic() + LIMIT
        while True:
            found = subprocess.run(["xdotool", "search", "--name", "^" + EN_TITLE + "$"], env=env,
                                   capture_output=True, text=True, timeout=LIMIT).stdout.split()
            pids = [subprocess.run(["xdotool", "getwindowpid", w], env=env, capture_output=True,
                                   text=True, timeout=LIMIT).stdout.strip() for w in found]
            pids = [int(p) for p in pids if p and int(p) != first.pid]
            if pids:
                break
            self.assertLess(time.monotonic(), deadline, "no relaunched window")
            time.sleep(0.05)
        second = pids[0]
        self.addCleanup(lambda: running(second) and os.kill(second, signal.SIGKILL))
        with open(f"/proc/{second}/cmdline") as f:
            args = f.read().split("\0")
        self.assertEqual(args[1:], ["settings", "-config", self.config, "-tab", "queue",
                                    "-restarted", ""])
        os.kill(second, signal.SIGTERM)
        while running(second):
            self.assertLess(time.monotonic(), deadline + LIMIT, "the relaunched window did not stop")
            time.sleep(0.05)

    def test_a_relaunched_window_replaces_a_window_that_has_not_quit(self):
        # The window it replaces is still there (slow to quit, or stuck): the
        # relaunched one takes the session from it and opens, rather than
        # handing its launch to a window about to go.
        env = self.desktop.env(VELPADRO_RUNTIME_DIR=self.runtime)
        with open(os.path.join(self.tmp, "old.log"), "w") as log:
            old = subprocess.Popen(self.settings("-tab", "general"), env=env, stdout=log,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(lambda: old.poll() is None and old.kill())
        first = find_window(env, EN_TITLE)
        self.assertEqual(int(subprocess.run(["xdotool", "getwindowpid", first], env=env,
                                            capture_output=True, text=True,
                                            timeout=LIMIT).stdout), old.pid)
        with open(os.path.join(self.tmp, "new.log"), "w") as log:
            new = subprocess.Popen(self.settings("-tab", "queue", "-restarted"), env=env,
                                   stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: new.poll() is None and new.kill())
        self.assertEqual(old.wait(timeout=LIMIT), 0)

        def new_window():
            found = subprocess.run(["xdotool", "search", "--name", "^" + EN_TITLE + "$"],
                                   env=env, capture_output=True, text=True,
                                   timeout=LIMIT).stdout.split()
            for w in found:
                pid = subprocess.run(["xdotool", "getwindowpid", w], env=env,
                                     capture_output=True, text=True, timeout=LIMIT).stdout
                if pid.strip() == str(new.pid):
                    return w
            self.assertIsNone(new.poll(), "the relaunched window ended without a window")
            return None
        wait_for("a window of the relaunched process", new_window)
        # It holds the session now: a later launch comes to it.
        later = subprocess.run(self.settings("-tab", "general"),
                               env=self.desktop.env(display=False,
                                                    VELPADRO_RUNTIME_DIR=self.runtime),
                               capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(later.returncode, 0, later.stderr)
        self.assertIsNone(new.poll())
        new.send_signal(signal.SIGTERM)
        self.assertEqual(new.wait(timeout=LIMIT), 0)

    def test_a_page_process_that_keeps_crashing_ends_with_the_window_dialog(self):
        env = self.desktop.env(VELPADRO_RUNTIME_DIR=self.runtime)
        log_path = os.path.join(self.tmp, "window.log")
        with open(log_path, "w") as log:
            proc = subprocess.Popen(self.settings(), env=env, stdout=log,
                                    stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        window = find_window(env, EN_TITLE)
        shot = os.path.join(self.tmp, "shot.png")
        wait_for("the page painted", lambda: shoot(env, window, shot) > 50)

        def logged(text):
            with open(log_path) as f:
                return f.read().count(text)
        # Three crashes: each time the page comes back.
        for n in range(1, 4):
            [web] = wait_for("one web process", lambda: web_processes(proc.pid))
            os.kill(web, signal.SIGKILL)
            wait_for(f"the page shown again ({n})",
                     lambda: logged("The settings page is shown again") >= n)
        # One more within the span: the window gives up, with its dialog.
        [web] = wait_for("one web process", lambda: web_processes(proc.pid))
        os.kill(web, signal.SIGKILL)
        wait_for("the window's error", lambda: logged("level=ERROR"))
        dialog = find_window(env, EN_TITLE, visible=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], env=env, check=True,
                       timeout=LIMIT)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=LIMIT)
        _, err = proc.communicate(timeout=LIMIT)
        self.assertEqual(proc.returncode, 1)
        with open(log_path) as f:
            out = f.read()
        self.assertIn("The printer settings window cannot open", out)
        self.assertIn("ended 4 times within 10 minutes", out)
        self.assertNotIn("can't open", err)  # shown in the dialog

    def test_error_dialog_on_a_display(self):
        with open(self.config, "w") as f:
            f.write('{"sumatraPath": "/nonexistent/lp"}')
        env = self.desktop.env(VELPADRO_RUNTIME_DIR=self.runtime)
        proc = subprocess.Popen(self.settings(), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        dialog = find_window(env, EN_TITLE)
        shot = os.path.join(self.shots, "dialog-sumatra.png")
        deadline = time.monotonic() + LIMIT
        while shoot(env, dialog, shot) <= 10:  # until its text is painted
            self.assertLess(time.monotonic(), deadline, "the dialog stayed blank")
        # The process waits for the merchant's OK.
        self.assertIsNone(proc.poll())
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], env=env, check=True,
                       timeout=LIMIT)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=LIMIT)
        out, err = proc.communicate(timeout=LIMIT)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("SumatraPDF is missing.", out)
        self.assertNotIn("can't open", err)  # shown in the dialog, not on standard error

    def test_without_a_session_bus_it_runs_alone_and_says_so(self):
        env = self.desktop.env(display=False, VELPADRO_RUNTIME_DIR=self.runtime,
                               DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.tmp + "/no-bus")
        proc = subprocess.Popen(self.settings("-browser"), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        lines = []
        while not lines or not lines[-1].startswith("Settings page: "):
            line = proc.stdout.readline()
            self.assertTrue(line, "ended before serving: " + "".join(lines))
            lines.append(line)
        self.assertTrue(any("level=WARN" in l and "No session bus" in l for l in lines), lines)
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=LIMIT)
        self.assertEqual(proc.returncode, 0)

    def test_browser_mode_on_a_display_opens_the_page(self):
        path, opened = self.fake_opener()
        env = self.desktop.env(VELPADRO_RUNTIME_DIR=self.runtime, PATH=path)
        proc = subprocess.Popen(self.settings("-browser"), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        url = proc.stdout.readline().split(": ", 1)[1].strip()
        # The browser gets a private file that leads to the address, not the
        # address (and its launch code) on a command line.
        [launch] = wait_for("an opened file", lambda: os.path.exists(opened) and
                            open(opened).read().splitlines())
        self.assertTrue(launch.startswith("file:///"), launch)
        self.assertNotIn(url.rstrip("/").rsplit("/", 1)[1], launch)
        path = launch[len("file://"):]
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o700)
        with open(path) as f:
            self.assertIn(f'<meta http-equiv="refresh" content="0;url={url}">', f.read())
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=LIMIT)
        self.assertEqual(proc.returncode, 0)
        self.assertFalse(os.path.exists(path), "the launch file outlived the run")

    def test_browser_mode_serves_the_page_and_takes_a_later_launch(self):
        env = self.desktop.env(display=False, VELPADRO_RUNTIME_DIR=self.runtime)
        proc = subprocess.Popen(self.settings("-browser"), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        line = proc.stdout.readline()
        self.assertRegex(line, r"^Settings page: http://127\.0\.0\.1:\d+/[0-9a-f]{32}/\n$")
        url = line.split(": ", 1)[1].strip()
        port = int(url.split(":")[2].split("/")[0])
        base = f"http://127.0.0.1:{port}/"

        # The address's code opens a session (a cookie) and leads to the page.
        jar = http.cookiejar.CookieJar()
        browser = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        with browser.open(url, timeout=LIMIT) as r:
            self.assertIn('<meta http-equiv="refresh" content="0;url=/">', r.read().decode())
        with browser.open(base, timeout=LIMIT) as r:
            page = r.read().decode()
        self.assertIn("<title>Velpadro</title>", page)
        self.assertLess(page.index('<script src="/bridge.js">'), page.index('<script defer'))
        with browser.open(base + "bridge.js", timeout=LIMIT) as r:
            self.assertIn("window.velpadro", r.read().decode())
        [cookie] = list(jar)
        self.assertTrue(cookie.has_nonstandard_attr("HttpOnly"))
        req = urllib.request.Request(base + "call/AgentVersion", data=b"[]", method="POST")
        with browser.open(req, timeout=LIMIT) as r:
            self.assertEqual(json.load(r), VERSION)
        # Spent: a second use is refused, and so is a call without the cookie.
        for target in (url, urllib.request.Request(base + "call/AgentVersion", data=b"[]",
                                                   method="POST")):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(target, timeout=LIMIT)
            self.assertEqual(refused.exception.code, 404)

        # With no page open, a later launch opens the page again under a new
        # code, printed (and opened) by the running process.
        later = subprocess.run(self.settings(), env=env, capture_output=True, text=True,
                               timeout=LIMIT)
        self.assertEqual(later.returncode, 0, later.stderr)
        again = proc.stdout.readline()
        self.assertRegex(again, r"^Settings page: http://127\.0\.0\.1:\d+/[0-9a-f]{32}/\n$")
        self.assertNotEqual(again.split(": ", 1)[1].strip(), url)

        events = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
        events.request("GET", "/events", headers={"Cookie": f"{cookie.name}={cookie.value}"})
        stream = events.getresponse()
        self.assertEqual(stream.status, 200)
        self.assertEqual(stream.readline(), b": open\n")
        later = subprocess.run(self.settings("-tab", "general"), env=env, capture_output=True,
                               text=True, timeout=LIMIT)
        self.assertEqual(later.returncode, 0, later.stderr)
        lines = []
        while len(lines) < 2:
            l = stream.readline().strip()
            if l:
                lines.append(l)
        self.assertEqual(lines, [b"event: select-tab", b'data: ["general"]'])
        events.close()

        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=LIMIT)
        self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
