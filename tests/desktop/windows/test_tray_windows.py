"""The Windows tray under Wine on a private X display.

Wine's explorer shows notification-area icons in an X window named "Wine
System Tray". The test runs the real shell (velpadro-tray-harness, a fake
status source read from a file) and checks what the merchant sees: the
icon's pixels for each state, the menu on a right click, and the actions
that its items and a left click run.

Every wait re-checks its condition (a pixel, a window, a line in a file, a
process ending) until a generous limit; nothing waits for time to pass.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

HARNESS = os.environ.get("VELPADRO_TRAY_HARNESS", "")
SHELL_TEST = os.environ.get("VELPADRO_TRAY_SHELL_TEST", "")
SHOTS = os.environ.get("VELPADRO_DESKTOP_SHOTS", "")
LIMIT = 60.0

BLUE = (0x2B, 0x4B, 0xFF)
AMBER = (255, 184, 0)
RED = (229, 28, 0)


def wait(what, check, limit=LIMIT):
    deadline = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Desktop:
    """Xvfb, and a Wine prefix of its own booted on that display."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="velpadro-wintray-")
        self.xvfb = None
        display = os.environ.get("VELPADRO_TEST_DISPLAY")
        if display:
            self.xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            r, w = os.pipe()
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                                          "-nolisten", "tcp"], pass_fds=(w,),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with os.fdopen(r) as f:
                display = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=display, WINEPREFIX=os.path.join(self.tmp, "wine"),
                        WINEARCH="win64", WINEDEBUG="-all", LANG="en_US.UTF-8")
        self.env.pop("WAYLAND_DISPLAY", None)
        if self.xvfb.poll() is not None:
            raise AssertionError("Xvfb did not start on " + display)
        wait("the display", lambda: subprocess.run(["xdotool", "getmouselocation"], env=self.env,
                                                   capture_output=True).returncode == 0)
        os.makedirs(self.env["WINEPREFIX"])
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        # Output to a file: the services the boot starts keep it open.
        with open(os.path.join(self.tmp, "boot.log"), "w") as log:
            subprocess.run(["wineboot", "-i"], env=self.env, stdout=log, stderr=log,
                           stdin=subprocess.DEVNULL, check=True)

    def x(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout

    def visible_windows(self):
        return set(self.x("search", "--onlyvisible", "--name", "").split())

    def explorer_windows(self):
        return set(self.x("search", "--class", "explorer.exe").split())

    def pixels(self, window):
        """The window's picture: (width, height, rows of RGB triples)."""
        geo = self.x("getwindowgeometry", "--shell", window)
        size = dict(line.split("=") for line in geo.split() if "=" in line)
        w, h = int(size["WIDTH"]), int(size["HEIGHT"])
        raw = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=self.env,
                             capture_output=True).stdout
        if len(raw) != w * h * 3:
            return w, h, []
        return w, h, [[tuple(raw[(y * w + x) * 3:(y * w + x) * 3 + 3]) for x in range(w)]
                      for y in range(h)]

    def shot(self, window, name, crop=None):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        args = ["import", "-window", window]
        if crop:
            args += ["-crop", crop]
        subprocess.run(args + [os.path.join(SHOTS, name)], env=self.env, check=True)

    def icon(self, tray, want, limit=LIMIT):
        """Waits until the tray shows our icon with the marks of `want`
        ("ok", "warning" or "error"); returns the icon's centre."""

        def look():
            w, h, rows = self.pixels(tray)
            found = {BLUE: [], AMBER: [], RED: []}
            for y, row in enumerate(rows):
                for x, p in enumerate(row):
                    if p in found:
                        found[p].append((x, y))
            marks = {"ok": (False, False), "warning": (True, False), "error": (False, True)}[want]
            if len(found[BLUE]) < 8 or (len(found[AMBER]) >= 4, len(found[RED]) >= 4) != marks:
                return None
            xs = [x for x, _ in found[BLUE]]
            ys = [y for _, y in found[BLUE]]
            return ((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)

        return wait("the " + want + " icon", look, limit)

    def menu_choose(self, tray, at, downs):
        """Opens the menu with a right click on the icon and picks the
        item `downs` steps down from its top; returns the menu window."""
        before = self.visible_windows()
        self.x("mousemove", "--window", tray, str(at[0]), str(at[1]), "click", "3")
        # Balloons are Wine's explorer's windows; the menu is the program's.
        menu = wait("the menu", lambda: sorted(
            self.visible_windows() - before - self.explorer_windows()))[0]
        if downs == 0:
            return menu
        self.x("key", *(["Down"] * downs), "Return")
        wait("the menu to close", lambda: menu not in self.visible_windows())
        return menu

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env)
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


@unittest.skipUnless(HARNESS, "VELPADRO_TRAY_HARNESS is not set")
class WindowsTrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="state-", dir=self.d.tmp)
        self.set_status("ready")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def set_status(self, word):
        path = os.path.join(self.dir, "status")
        with open(path + ".new", "w") as f:
            f.write(word)
        os.replace(path + ".new", path)

    def actions(self):
        try:
            with open(os.path.join(self.dir, "actions")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start(self, **env):
        with open(os.path.join(self.dir, "out.log"), "w") as log:
            self.proc = subprocess.Popen(["wine", HARNESS, windows_path(self.dir)],
                                         env=dict(self.d.env, **env), stdout=log,
                                         stderr=subprocess.STDOUT)
        return wait("the Wine System Tray window",
                    lambda: self.d.x("search", "--name", "Wine System Tray").split()[:1])[0]

    def icon(self, tray, want):
        return self.d.icon(tray, want)

    def menu_choose(self, tray, at, downs):
        return self.d.menu_choose(tray, at, downs)

    def test_states_menu_and_actions(self):
        tray = self.start()
        at = self.icon(tray, "ok")
        self.assertEqual(self.actions()[0], "lang en")
        self.d.shot(tray, "tray-ok.png", "24x20+0+0")
        self.set_status("warning")
        self.icon(tray, "warning")
        self.d.shot(tray, "tray-warning.png", "24x20+0+0")
        for word in ("error", None):  # no connection; then no service at all
            if word:
                self.set_status(word)
            else:
                os.remove(os.path.join(self.dir, "status"))
            self.icon(tray, "error")
        self.d.shot(tray, "tray-error.png", "24x20+0+0")
        self.set_status("printing")
        self.icon(tray, "ok")

        # A left click opens the settings on the default tab.
        self.d.x("mousemove", "--window", tray, str(at[0]), str(at[1]), "click", "1")
        wait("settings from a click", lambda: "settings " in self.actions())

        # The menu: a right click shows it; its items run their actions.
        menu = self.menu_choose(tray, at, 0)
        self.d.shot("root", "tray-menu.png", "400x260+0+0")
        w, h, rows = self.d.pixels(menu)
        self.assertGreater(len({p for row in rows for p in row}), 2, "the menu is drawn")
        self.d.x("key", "Escape")
        wait("the menu to close", lambda: menu not in self.d.visible_windows())
        # Down 1 is the greyed state line, then Open, Print queue,
        # Show notifications, Help guide, Close.
        self.menu_choose(tray, at, 3)
        wait("settings on the queue tab", lambda: "settings queue" in self.actions())
        # Show notifications: off, then on again, in the user's registry.
        self.menu_choose(tray, at, 4)
        wait("notifications off", lambda: self.notifications_value() == "0x0")
        self.menu_choose(tray, at, 4)
        wait("notifications on", lambda: self.notifications_value() == "0x1")
        self.menu_choose(tray, at, 5)
        wait("the help guide", lambda: "url https://help.velpadro.example/guide" in self.actions())
        self.menu_choose(tray, at, 6)
        wait("the icon to end", lambda: self.proc.poll() is not None)
        self.assertEqual(self.proc.returncode, 0)
        self.assertEqual(self.actions()[-1], "ended")

    def test_a_problem_shows_a_balloon(self):
        tray = self.start(VELPADRO_TRAY_FAST_CLOCK="1")
        at = self.icon(tray, "ok")
        before = self.d.visible_windows()
        self.set_status("warning")
        self.icon(tray, "warning")
        wait("the balloon", lambda: self.d.visible_windows() - before)
        self.d.shot("root", "tray-balloon.png", "400x160+0+0")
        self.menu_choose(tray, at, 6)
        wait("the icon to end", lambda: self.proc.poll() is not None)

    def test_the_help_guide_opens_in_the_users_browser(self):
        # rundll32 url.dll,FileProtocolHandler hands the address to Wine's
        # browser, which runs xdg-open on the Linux side: a fake one here.
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        seen = os.path.join(self.dir, "xdg-open.args")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + seen + "'\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        tray = self.start(VELPADRO_TRAY_REAL_URL="1",
                          PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        at = self.icon(tray, "ok")
        self.menu_choose(tray, at, 5)

        def opened():
            try:
                with open(seen) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return None

        self.assertEqual(wait("xdg-open", opened), ["https://help.velpadro.example/guide"])
        self.menu_choose(tray, at, 6)
        wait("the icon to end", lambda: self.proc.poll() is not None)

    def notifications_value(self):
        r = subprocess.run(["wine", "reg", "query", "HKCU\\Software\\Velpadro\\Tray", "/v",
                            "Notifications"], env=self.d.env, capture_output=True, text=True)
        words = r.stdout.split()
        return words[words.index("Notifications") + 2] if "Notifications" in words else None

    def test_french_from_the_users_interface_language(self):
        tray = self.start(LANG="fr_FR.UTF-8", LC_ALL="fr_FR.UTF-8")
        at = self.icon(tray, "ok")
        self.assertEqual(self.actions()[0], "lang fr")
        menu = self.menu_choose(tray, at, 0)
        self.d.shot("root", "tray-menu-fr.png", "400x260+0+0")
        self.d.x("key", "Escape")
        wait("the menu to close", lambda: menu not in self.d.visible_windows())
        self.menu_choose(tray, at, 6)
        wait("the icon to end", lambda: self.proc.poll() is not None)

    @unittest.skipUnless(SHELL_TEST, "VELPADRO_TRAY_SHELL_TEST is not set")
    def test_the_shell_handlers(self):
        # Balloons, a click on one and the taskbar coming back, which Wine
        # does not show, through the shell's window (tray_shell_test.cc).
        r = subprocess.run(["wine", SHELL_TEST], env=self.d.env, capture_output=True, text=True,
                           timeout=LIMIT * 3)
        self.assertEqual(r.returncode, 0, r.stdout[-4000:] + r.stderr[-2000:])
        self.assertIn("[  PASSED  ]", r.stdout)

    @unittest.skipUnless(SHELL_TEST, "VELPADRO_TRAY_SHELL_TEST is not set")
    def test_icons_follow_the_displays_scale(self):
        key = "HKCU\\Control Panel\\Desktop"
        subprocess.run(["wine", "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "192",
                        "/f"], env=self.d.env, capture_output=True, check=True)
        try:
            r = subprocess.run(["wine", SHELL_TEST, "--gtest_filter=*SmallIconSize*"],
                               env=dict(self.d.env, VELPADRO_WANT_ICON_SIZE="32"),
                               capture_output=True, text=True, timeout=LIMIT)
        finally:
            subprocess.run(["wine", "reg", "delete", key, "/v", "LogPixels", "/f"], env=self.d.env,
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stdout[-4000:])
        self.assertIn("[  PASSED  ] 1 test", r.stdout)

    def test_a_second_icon_in_the_session_ends_at_once(self):
        tray = self.start()
        self.icon(tray, "ok")
        second = subprocess.run(["wine", HARNESS, windows_path(self.dir)], env=self.d.env,
                                capture_output=True, timeout=LIMIT)
        self.assertEqual(second.returncode, 0)
        self.assertIn("already running", self.actions())
        self.assertIsNone(self.proc.poll())
        at = self.icon(tray, "ok")
        self.menu_choose(tray, at, 6)
        wait("the icon to end", lambda: self.proc.poll() is not None)
        self.assertEqual(self.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
