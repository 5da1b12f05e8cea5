"""The real tray (velpadro-agent tray) on a private desktop: what the panel
reads from its item and menu, what the notification server receives, and
how the process starts and ends."""

import json
import os
import shutil
import signal
import subprocess
import unittest

from desktop import (AGENT, Desktop, document, job, printer, snapshot)

HERE = os.path.dirname(os.path.abspath(__file__))
SHOTS = os.environ.get("VELPADRO_DESKTOP_SHOTS") or os.path.join(
    os.environ.get("TMPDIR", "/tmp"), "velpadro-tray-shots")
CONFIG = "/srv/velpadro/agent.json"


class TrayTest(unittest.TestCase):
    def desktop(self, **kw):
        d = Desktop(**kw)
        self.addCleanup(d.close)
        return d

    def started(self, d, snap, docs=()):
        d.status.set_snapshot(snap)
        d.api.documents = list(docs)
        p = d.start_tray(CONFIG)
        d.wait("the item to register", lambda: d.bus.items)
        return p

    def shows(self, d, title, icon):
        """Waits until the item's title and icon name are these."""
        def check():
            it = d.bus.item()
            return it["Title"] == title and it["IconName"] == icon
        try:
            d.wait("title %r, icon %s" % (title, icon), check)
        except AssertionError:
            it = d.bus.item()
            self.fail("shows %r / %s, wanted %r / %s" % (it["Title"], it["IconName"], title, icon))

    def menu_labels(self, d):
        return [props.get("label", "-" if props.get("type") == "separator" else "?")
                for _, props in d.bus.menu()]

    def menu_id(self, d, label):
        for item_id, props in d.bus.menu():
            if props.get("label") == label:
                return item_id
        self.fail("no menu item %r in %r" % (label, self.menu_labels(d)))

    def test_every_state_shows_its_title_icon_and_menu(self):
        d = self.desktop()
        hp = printer("hp_1", default=True, label="Office HP")
        p = self.started(d, snapshot(printers=[hp]), [document("slip", True, "hp_1")])
        self.shows(d, "Velpadro – Ready to print", "velpadro-ok")
        self.assertEqual(self.menu_labels(d), [
            "Ready to print", "-", "Open Velpadro", "Print queue", "-", "Show notifications",
            "Help guide", "-", "Close this icon (printing continues)"])
        first = d.bus.menu()[0][1]
        self.assertEqual(first.get("enabled"), False)
        notify_item = d.bus.menu()[5][1]
        self.assertEqual((notify_item["toggle-type"], notify_item["toggle-state"]),
                         ("checkmark", 1))
        item = d.bus.item()
        self.assertEqual((item["Id"], item["Category"], item["Status"]),
                         ("velpadro-tray", "ApplicationStatus", "Active"))
        theme = item["IconThemePath"]
        self.assertEqual(os.stat(theme).st_mode & 0o777, 0o700)
        self.assertEqual(sorted(os.listdir(theme)),
                         ["velpadro-error.png", "velpadro-ok.png", "velpadro-warning.png"])
        save_icons(theme)

        cases = [
            ("printing", snapshot(printers=[hp], queue=[job("1"), job("2"), job("3")]),
             "Velpadro – Printing: 3 in the queue", "velpadro-ok"),
            ("a stopped printer under its label",
             snapshot(printers=[printer("hp_1", ["paper_out", "toner_low"], True, "Office HP")]),
             "Velpadro – Office HP: out of paper", "velpadro-error"),
            ("a low toner", snapshot(printers=[printer("hp_1", ["toner_low"], True)]),
             "Velpadro – hp_1: ink or toner low", "velpadro-warning"),
            ("the Linux words for the printing system",
             snapshot(printer_error="cups: connection refused"),
             "Velpadro – The printing system (CUPS) isn't answering", "velpadro-error"),
            ("offline", snapshot(connected=False, problem="no_internet"),
             "Velpadro – Not connected to Velpadro Cloud", "velpadro-error"),
            ("unauthorized", snapshot(connected=False, problem="unauthorized"),
             "Velpadro – This computer is no longer connected to your store", "velpadro-error"),
        ]
        for name, snap, title, icon in cases:
            with self.subTest(name):
                d.status.set_snapshot(snap)
                self.shows(d, title, icon)
        self.assertIn("Print queue", self.menu_labels(d))
        d.wait("the menu to follow", lambda: self.menu_labels(d)[0] ==
               "This computer is no longer connected to your store")
        save_menu(d, "menu-unauthorized.png")

        with self.subTest("queue count in the menu"):
            d.status.set_snapshot(snapshot(printers=[hp], queue=[job("1"), job("2"), job("3")]))
            self.shows(d, "Velpadro – Printing: 3 in the queue", "velpadro-ok")
            d.wait("the menu to follow",
                   lambda: self.menu_labels(d)[:4] == [
                       "Printing: 3 in the queue", "-", "Open Velpadro", "Print queue (3)"])
            save_menu(d, "menu-printing.png")

        for name, raw in [("not JSON", b"<html>busy</html>"),
                          ("truncated", json.dumps(snapshot()).encode()[:40]),
                          ("empty", b"")]:
            with self.subTest(name):
                d.status.set_snapshot(snapshot(printers=[hp]))
                self.shows(d, "Velpadro – Ready to print", "velpadro-ok")
                d.status.set_raw(raw)
                self.shows(d, "Velpadro – The Velpadro service isn't running", "velpadro-error")

        with self.subTest("a printer name with a placeholder, and a long title cut whole"):
            name = "{printer} " + "é" * 200
            d.api.documents = [document("slip", True, "")]  # read at the reconnection
            d.status.set_snapshot(snapshot(printers=[printer(name, ["paper_jam"], True)]))
            want = ("Velpadro – " + name + ": paper jam")[:127]
            self.shows(d, want, "velpadro-error")
        self.assertIsNone(p.poll())

    def test_documents_decide_and_a_failed_read_keeps_the_last_list(self):
        d = self.desktop()
        snap = snapshot(printers=[printer("a", default=True)])
        p = self.started(d, snap, [document("slip", False), document("label", False)])
        self.shows(d, "Velpadro – 2 documents to set up on this computer", "velpadro-warning")
        d.api.documents = [document("slip", True, "Brother")]
        # Documents are read again at each new connection.
        d.status.set_snapshot(snapshot(connected=False))
        self.shows(d, "Velpadro – Not connected to Velpadro Cloud", "velpadro-error")
        d.status.set_snapshot(snap)
        self.shows(d, "Velpadro – Printer not found: Brother", "velpadro-error")

        # The app answers with the wrong shape: the code is logged, the last
        # list stays in use.
        with d.api.lock:
            d.api.raw = (200, b'{"computer": {"name": "x"}, "documents": {"no": "list"}}')
        d.status.set_snapshot(snapshot(connected=False))
        self.shows(d, "Velpadro – Not connected to Velpadro Cloud", "velpadro-error")
        d.status.set_snapshot(snap)
        d.wait_line(p, "The icon could not read this computer's documents")
        line = d.wait_line(p, "code=")[0]
        self.assertIn("code=server_error", line)
        self.shows(d, "Velpadro – Printer not found: Brother", "velpadro-error")
        logs = os.path.join(d.dir, "state", "velpadro", "logs")
        text = ""
        for name in os.listdir(logs):
            with open(os.path.join(logs, name)) as f:
                text += f.read()
        self.assertIn("code=server_error", text)

    def test_notifications_once_after_their_delay_then_a_recovery(self):
        d = self.desktop()
        hp = printer("a", default=True)
        self.started(d, snapshot(printers=[hp]), [document("slip", True, "a"),
                                                  document("gone", True, "Zebra")])
        self.shows(d, "Velpadro – Printer not found: Zebra", "velpadro-error")
        # The tray's clock runs 60 times faster than the wall clock.
        n = d.wait("a notification", lambda: d.bus.notifications)[0]
        self.assertEqual(n["app"], "Velpadro")
        self.assertEqual(n["summary"], "Printer not found: Zebra")
        self.assertEqual(n["body"], "It was removed or renamed in the printer settings, so "
                         "documents set to print on it wait. Open Velpadro to choose a printer.")
        self.assertTrue(n["icon"].endswith("/velpadro-error.png"), n["icon"])
        self.assertEqual(n["urgency"], 2)
        self.assertIn("default", n["actions"])
        # (The delay's exact timing is the notifier's unit test, on a fake
        # clock; here the clock follows the wall clock 60 times faster.)
        d.wait_polls(60)  # three more minutes of the tray's clock
        self.assertEqual(len(d.bus.notifications), 1)

        # Back to normal: after 30 seconds of "ready", one recovery notice
        # that replaces the last notification.
        d.api.documents = [document("slip", True, "a")]
        d.status.set_snapshot(snapshot(connected=False))
        d.status.set_snapshot(snapshot(printers=[hp]))
        self.shows(d, "Velpadro – Ready to print", "velpadro-ok")
        r = d.wait("the recovery notice", lambda: d.bus.notifications[1:])[0]
        self.assertEqual((r["summary"], r["body"], r["urgency"]),
                         ("Velpadro is ready", "Printing works again on this computer.", 0))
        self.assertEqual(r["replaces"], n["id"])
        self.assertTrue(r["icon"].endswith("/velpadro-ok.png"))

        # A warning notifies at normal urgency; its click opens the window's
        # default tab.
        d.api.documents = [document("slip", True, "a"), document("new", False)]
        d.status.set_snapshot(snapshot(connected=False))
        d.status.set_snapshot(snapshot(printers=[hp]))
        w = d.wait("the warning", lambda: [x for x in d.bus.notifications
                                           if x["summary"] == "Choose a printer"])[0]
        self.assertEqual(w["urgency"], 1)
        self.assertTrue(w["icon"].endswith("/velpadro-warning.png"))
        save_notifications(d.bus.notifications)
        d.bus.click_notification(w)
        d.wait("the settings window", lambda: d.settings_starts())
        self.assertEqual(d.settings_starts()[0], ["settings", "-config", CONFIG])

        # While printing, a click opens the queue tab.
        d.api.documents = [document("slip", True, "a")]
        d.status.set_snapshot(snapshot(connected=False))
        d.status.set_snapshot(snapshot(printers=[hp], queue=[job("1")]))
        self.shows(d, "Velpadro – Printing: 1 in the queue", "velpadro-ok")
        d.bus.click_notification(w)
        d.wait("the second start", lambda: len(d.settings_starts()) >= 2)
        self.assertEqual(d.settings_starts()[1], ["settings", "-config", CONFIG, "-tab", "queue"])

    def test_menu_actions_and_the_notification_choice(self):
        d = self.desktop()
        hp = printer("a", default=True)
        p = self.started(d, snapshot(printers=[hp]), [document("slip", True, "a")])
        self.shows(d, "Velpadro – Ready to print", "velpadro-ok")

        d.bus.click_menu(self.menu_id(d, "Open Velpadro"))
        d.wait("the settings window", lambda: d.settings_starts())
        d.bus.click_menu(self.menu_id(d, "Print queue"))
        d.wait("the second start", lambda: len(d.settings_starts()) >= 2)
        self.assertEqual(d.settings_starts(), [["settings", "-config", CONFIG],
                                               ["settings", "-config", CONFIG, "-tab", "queue"]])
        # A middle click on the icon opens the window too.
        d.bus.secondary_activate()
        d.wait("the third start", lambda: len(d.settings_starts()) >= 3)
        self.assertEqual(d.settings_starts()[2], ["settings", "-config", CONFIG])
        # The first line does nothing.
        d.bus.click_menu(d.bus.menu()[0][0])
        d.bus.click_menu(self.menu_id(d, "Help guide"))
        self.assertEqual(d.wait("the help guide", d.opened), ["https://help.velpadro.example/guide"])

        choice = os.path.join(d.dir, "config", "velpadro", "tray.json")
        d.bus.click_menu(self.menu_id(d, "Show notifications"))
        d.wait("the choice file", lambda: os.path.exists(choice) and d.bus.menu()[5][1].get(
            "toggle-state") == 0)
        with open(choice) as f:
            self.assertEqual(json.load(f), {"notifications": False})
        self.assertEqual(os.stat(choice).st_mode & 0o777, 0o600)

        # Off: the state changes, but no notification comes.
        d.status.set_snapshot(snapshot(connected=False))
        self.shows(d, "Velpadro – Not connected to Velpadro Cloud", "velpadro-error")
        d.wait_polls(60)  # three minutes of the tray's clock
        self.assertEqual(d.bus.notifications, [])
        self.assertEqual(len(d.settings_starts()), 3)

        d.bus.click_menu(self.menu_id(d, "Close this icon (printing continues)"))
        self.assertEqual(d.wait_exit(p), 0)
        self.assertEqual(p.out, "")
        theme_gone = [f for f in os.listdir(os.path.join(d.dir, "xdg-run"))
                      if f.startswith("velpadro-tray-")]
        self.assertEqual(theme_gone, [])

        # The choice is read back at the next start.
        d.bus.items.clear()
        self.started(d, snapshot(connected=False))
        self.assertEqual(d.bus.menu()[5][1].get("toggle-state"), 0)
        # A problem that lasted its delay while notifications were off is
        # counted as notified: switching them on later shows nothing for it.
        self.shows(d, "Velpadro – Not connected to Velpadro Cloud", "velpadro-error")
        d.wait_polls(60)
        d.bus.click_menu(self.menu_id(d, "Show notifications"))
        d.wait("the choice on", lambda: d.bus.menu()[5][1].get("toggle-state") == 1)
        with open(choice) as f:
            self.assertEqual(json.load(f), {"notifications": True})
        d.wait_polls(60)
        self.assertEqual(d.bus.notifications, [])

    def test_an_unwritable_config_folder_only_logs_a_warning(self):
        d = self.desktop()
        blocker = os.path.join(d.dir, "config-file")
        with open(blocker, "w") as f:
            f.write("a file where the folder should be")
        d.env["XDG_CONFIG_HOME"] = blocker
        p = self.started(d, snapshot())
        d.bus.click_menu(self.menu_id(d, "Show notifications"))
        line = d.wait_line(p, "The notifications choice could not be saved")[0]
        self.assertIn("level=WARN", line)
        # The choice holds for this run: a lasting problem stays silent.
        self.assertEqual(d.bus.menu()[5][1].get("toggle-state"), 0)
        d.status.set_raw(b"")
        self.shows(d, "Velpadro – The Velpadro service isn't running", "velpadro-error")
        d.wait_polls(60)
        self.assertEqual(d.bus.notifications, [])
        self.assertIsNone(p.poll())

    def test_corrupt_choice_means_on_and_french_words(self):
        d = self.desktop(lang="fr_FR:en")
        choice = os.path.join(d.dir, "config", "velpadro", "tray.json")
        os.makedirs(os.path.dirname(choice))
        with open(choice, "w") as f:
            f.write('{"notifications": fal')
        self.started(d, snapshot(queue=[job("1"), job("2")]))
        self.shows(d, "Velpadro – Impression : 2 dans la file", "velpadro-ok")
        self.assertEqual(self.menu_labels(d), [
            "Impression : 2 dans la file", "-", "Ouvrir Velpadro", "File d'impression (2)", "-",
            "Afficher les notifications", "Guide d'aide", "-",
            "Fermer cette icône (l'impression continue)"])
        self.assertEqual(d.bus.menu()[5][1].get("toggle-state"), 1)
        d.status.set_raw(b"")
        n = d.wait("a notification", lambda: d.bus.notifications)[0]
        self.assertEqual(n["summary"], "Velpadro ne fonctionne pas")

    def test_one_tray_per_session_and_no_display(self):
        d = self.desktop()
        first = self.started(d, snapshot())
        # A second tray ends quietly, even without a display.
        for env in ({}, {"DISPLAY": ""}):
            second = d.start_tray(CONFIG, env=env)
            self.assertEqual(d.wait_exit(second), 0)
            self.assertEqual(second.out, "")
        self.assertIsNone(first.poll())

        # No display in another session: exit 1 with the reason.
        other = dict(XDG_RUNTIME_DIR=os.path.join(d.dir, "home"), DISPLAY="")
        lone = d.start_tray(CONFIG, env=other)
        self.assertEqual(d.wait_exit(lone), 1)
        self.assertIn('level=ERROR msg="The icon stopped" '
                      'error="no graphical session: GTK cannot open a display"', lone.out)

    def test_waits_for_the_taskbar_then_appears(self):
        d = self.desktop(watcher=False)
        d.status.set_snapshot(snapshot())
        p = d.start_tray(CONFIG)
        d.wait_line(p, "The icon waits for the taskbar")
        d.bus.start_watcher()
        d.wait("the item to register", lambda: d.bus.items)
        self.shows(d, "Velpadro – Ready to print", "velpadro-ok")

    def test_registers_whenever_a_watcher_is_or_becomes_present(self):
        """At sign-in the panel's watcher may come before the icon, at the
        same moment, or after it, and a panel may restart: in every order,
        many times over and with cores kept busy, the item reaches the
        watcher."""
        rounds = int(os.environ.get("VELPADRO_TRAY_ROUNDS", "8"))
        load = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"])
                for _ in range(min(4, os.cpu_count() or 2))]
        self.addCleanup(lambda: [(q.kill(), q.wait()) for q in load])
        d = self.desktop(watcher=False)
        d.status.set_snapshot(snapshot())
        for r in range(rounds):
            for order in ("before", "with", "after"):
                d.bus.items.clear()
                if order == "before":
                    d.bus.start_watcher()
                p = d.start_tray(CONFIG)
                try:
                    if order == "with":
                        d.bus.start_watcher()
                    if order == "after":
                        d.wait_line(p, "The icon waits for the taskbar")
                        d.bus.start_watcher()
                    d.wait("the item to register", lambda: d.bus.items)
                    # The panel restarts: the item registers with the new
                    # watcher.
                    d.bus.stop_watcher()
                    d.bus.items.clear()
                    d.bus.start_watcher()
                    d.wait("the item to register again", lambda: d.bus.items)
                except AssertionError as e:
                    self.fail("round %d, watcher %s the tray: %s; the tray wrote %r" % (
                        r, order, e, "".join(getattr(p, "lines", []))))
                self.assertEqual(d.bus.item()["Id"], "velpadro-tray")
                p.send_signal(signal.SIGTERM)
                self.assertEqual(d.wait_exit(p), 0)
                d.bus.stop_watcher()

    def test_signals_and_the_loss_of_the_display_end_with_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                d = Desktop()
                try:
                    p = self.started(d, snapshot())
                    theme = d.bus.item()["IconThemePath"]
                    p.send_signal(sig)
                    self.assertEqual(d.wait_exit(p), 0)
                    self.assertFalse(os.path.exists(theme))
                finally:
                    d.close()
        d = self.desktop()
        p = self.started(d, snapshot())
        theme = d.bus.item()["IconThemePath"]
        d.xvfb.kill()
        self.assertEqual(d.wait_exit(p), 0)
        self.assertFalse(os.path.exists(theme))

        d = self.desktop()
        p = self.started(d, snapshot())
        theme = d.bus.item()["IconThemePath"]
        os.kill(d.bus_pid, signal.SIGTERM)
        self.assertEqual(d.wait_exit(p), 0)
        self.assertFalse(os.path.exists(theme))


def save_icons(theme):
    """The three images, and a sheet of them enlarged 8 times, for a person
    to look at."""
    os.makedirs(SHOTS, exist_ok=True)
    names = ["velpadro-ok.png", "velpadro-warning.png", "velpadro-error.png"]
    for n in names:
        shutil.copy(os.path.join(theme, n), os.path.join(SHOTS, n))
    subprocess.run(["convert"] + [os.path.join(theme, n) for n in names] +
                   ["-filter", "point", "-resize", "800%", "-background", "#dddddd", "-splice",
                    "16x0", "+append", os.path.join(SHOTS, "icons-x8.png")], check=True)


def save_menu(d, name):
    """Draws the tray's menu, read over dbusmenu, as a panel would, and takes
    a picture of the screen."""
    items = []
    for _, props in d.bus.menu():
        label = None if props.get("type") == "separator" else props.get("label")
        items.append([label, props.get("enabled", True), props.get("toggle-state")])
    os.makedirs(SHOTS, exist_ok=True)
    item = d.bus.item()
    icon = os.path.join(item["IconThemePath"], item["IconName"] + ".png")
    r = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "render_menu.py"), icon],
                         env=d.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    try:
        r.stdin.write(json.dumps(items))
        r.stdin.close()
        assert r.stdout.readline().strip() == "drawn"
        d.screenshot(os.path.join(SHOTS, name))
        subprocess.run(["mogrify", "-crop", "560x230+0+0", "+repage",
                        os.path.join(SHOTS, name)], check=True)
    finally:
        r.kill()
        r.wait()
        r.stdout.close()


def save_notifications(notes):
    os.makedirs(SHOTS, exist_ok=True)
    with open(os.path.join(SHOTS, "notifications.json"), "w") as f:
        json.dump(notes, f, indent=1, ensure_ascii=False)
    text = "\n\n".join("[%s] urgency %s  icon %s\n%s\n%s" % (
        n["app"], n["urgency"], os.path.basename(n["icon"]), n["summary"], n["body"])
        for n in notes)
    subprocess.run(["convert", "-size", "900x", "-background", "white", "-fill", "black",
                    "-pointsize", "16", "caption:" + text,
                    os.path.join(SHOTS, "notifications.png")], check=True)


if __name__ == "__main__":
    unittest.main()
