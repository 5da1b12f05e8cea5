"""A private desktop for the tray: Xvfb, a session bus of its own, a
StatusNotifierWatcher and a notification server of the test's own, and
status and API sockets that answer what the test sets.

Nothing here waits for time to pass: every wait re-checks its condition when
something happens (a D-Bus signal or call, a poll on the status socket, a
process ending) and only gives up after a generous limit.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("VELPADRO_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
AGENT = os.environ.get("VELPADRO_AGENT") or os.path.join(REPO, "build", "src", "app", "velpadro-agent")
LIMIT = 60.0

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFY_XML = """
<node><interface name="org.freedesktop.Notifications">
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
 </method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
 <method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/><arg type="s" direction="out"/>
 </method>
 <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


class Timeout(AssertionError):
    pass


class Events:
    """A counter of events; wait() re-checks a predicate after each. The
    predicate runs without the lock held: it may call the tray over D-Bus
    while the tray calls the test's servers."""

    def __init__(self):
        self.cv = threading.Condition()
        self.count = 0

    def fire(self):
        with self.cv:
            self.count += 1
            self.cv.notify_all()

    def wait(self, what, check, limit=LIMIT):
        deadline = time.monotonic() + limit
        while True:
            with self.cv:
                seen = self.count
            got = check()
            if got:
                return got
            with self.cv:
                while self.count == seen:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise Timeout("timed out waiting for " + what)
                    # The limit only bounds a test that would otherwise
                    # hang; every event wakes this at once.
                    self.cv.wait(left)


class StatusServer:
    """The status socket: each connection gets the current answer (a
    snapshot as JSON, or raw bytes), then the stream ends."""

    def __init__(self, path, events):
        self.path, self.events = path, events
        self.answer = b""
        self.polls = 0
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def set_snapshot(self, snap):
        self.set_raw(json.dumps(snap).encode())

    def set_raw(self, data):
        with self.lock:
            self.answer = data

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                data = self.answer
            try:
                conn.sendall(data)
            except OSError:
                pass
            conn.close()
            self.polls += 1
            self.events.fire()

    def close(self):
        self.sock.close()


class ApiServer:
    """The API socket: answers GET /agent/api/documents with the documents
    the test sets (or a status and body of its choice)."""

    def __init__(self, path, events):
        self.events = events
        self.documents = []
        self.raw = None  # (status, body) to answer instead
        self.requests = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode(errors="replace")
        with self.lock:
            raw = self.raw
            docs = self.documents
        if raw:
            status, body = raw
        else:
            status = 200
            body = json.dumps({"computer": {"name": "Desk", "hostname": "desk"},
                               "documents": docs}).encode()
        head = ("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n" % (status, len(body))).encode()
        try:
            conn.sendall(head + body)
        except OSError:
            pass
        conn.close()
        self.requests.append(line)
        self.events.fire()

    def close(self):
        self.sock.close()


class Bus:
    """The test's side of the private session bus: the watcher, the
    notification server and reading the tray's item and menu."""

    def __init__(self, address, events):
        self.events = events
        self.items = []  # (bus name, object path) registered with the watcher
        self.notifications = []  # every Notify call, in order
        self.signals = 0
        self.next_id = 1
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.loop = GLib.MainLoop()
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        self.owned = []
        # Any signal from anyone counts as an event (title, icon, menu).
        self.conn.signal_subscribe(None, None, None, None, None, Gio.DBusSignalFlags.NONE,
                                   self._on_signal)

    def _on_signal(self, *args):
        self.signals += 1
        self.events.fire()

    def _own(self, name, xml, path, handler, props=None):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        reg = self.conn.register_object(path, info, handler, props, None)
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName",
                                    GLib.Variant("(su)", (name, 4)), None,
                                    Gio.DBusCallFlags.NONE, -1, None)
        assert reply.unpack()[0] == 1, "could not own " + name
        return reg

    def _disown(self, name, reg):
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "ReleaseName", GLib.Variant("(s)", (name,)),
                            None, Gio.DBusCallFlags.NONE, -1, None)
        self.conn.unregister_object(reg)

    def start_watcher(self):
        def call(conn, sender, path, iface, method, params, inv):
            if method == "RegisterStatusNotifierItem":
                service = params.unpack()[0]
                if service.startswith("/"):
                    item = (sender, service)
                else:
                    item = (service, "/StatusNotifierItem")
                conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 "StatusNotifierItemRegistered",
                                 GLib.Variant("(s)", (item[0] + item[1],)))
                self.items.append(item)
                self.events.fire()
            inv.return_value(None)

        def prop(conn, sender, path, iface, name):
            if name == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [a + b for a, b in self.items])
            if name == "IsStatusNotifierHostRegistered":
                return GLib.Variant("b", True)
            return GLib.Variant("i", 0)

        self.watcher = self._own("org.kde.StatusNotifierWatcher", WATCHER_XML,
                                 "/StatusNotifierWatcher", call, prop)

    def stop_watcher(self):
        """The panel going away: the watcher's name is released (a panel
        restarting, or one not yet started)."""
        self._disown("org.kde.StatusNotifierWatcher", self.watcher)
        self.watcher = None

    def start_notifications(self):
        def call(conn, sender, path, iface, method, params, inv):
            if method == "GetCapabilities":
                inv.return_value(GLib.Variant("(as)", (["actions", "body"],)))
            elif method == "GetServerInformation":
                inv.return_value(GLib.Variant("(ssss)", ("test", "velpadro", "1", "1.2")))
            elif method == "CloseNotification":
                inv.return_value(None)
            elif method == "Notify":
                app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
                nid = replaces or self.next_id
                if not replaces:
                    self.next_id += 1
                self.notifications.append(dict(
                    id=nid, sender=sender, app=app, replaces=replaces, icon=icon,
                    summary=summary, body=body, actions=actions,
                    urgency=hints.get("urgency"), timeout=timeout))
                self.events.fire()
                inv.return_value(GLib.Variant("(u)", (nid,)))

        self._own("org.freedesktop.Notifications", NOTIFY_XML, "/org/freedesktop/Notifications",
                  call)

    def click_notification(self, n, action="default"):
        self.conn.emit_signal(n["sender"], "/org/freedesktop/Notifications",
                              "org.freedesktop.Notifications", "ActionInvoked",
                              GLib.Variant("(us)", (n["id"], action)))

    def _call(self, name, path, iface, method, args, reply=None):
        return self.conn.call_sync(name, path, iface, method, args,
                                   GLib.VariantType(reply) if reply else None,
                                   Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def item(self):
        """The item's properties (Title, IconName, IconThemePath, Menu...)."""
        name, path = self.items[-1]
        return self._call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)))[0]

    def menu(self):
        """The menu's top level: a list of (id, properties) in order."""
        name, _ = self.items[-1]
        menu_path = self.item()["Menu"]
        _, layout = self._call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])))
        return [(child[0], child[1]) for child in layout[2]]

    def secondary_activate(self):
        name, path = self.items[-1]
        self._call(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                   GLib.Variant("(ii)", (0, 0)))

    def click_menu(self, item_id):
        name, _ = self.items[-1]
        menu_path = self.item()["Menu"]
        self._call(name, menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))

    def close(self):
        self.loop.quit()
        if not self.conn.is_closed():
            self.conn.close_sync(None)


class Desktop:
    """One private desktop session and one tray in it."""

    def __init__(self, watcher=True, notifications=True, lang="en"):
        self.dir = tempfile.mkdtemp(prefix="velpadro-desktop-")
        self.procs = []
        self.events = Events()
        for sub in ("run", "config", "state", "xdg-run", "home"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        self.display = self._xvfb()
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1"], capture_output=True, text=True, check=True)
        address, pid = out.stdout.split("\n")[:2]
        self.bus_address, self.bus_pid = address.strip(), int(pid)
        self.bus = Bus(self.bus_address, self.events)
        if watcher:
            self.bus.start_watcher()
        if notifications:
            self.bus.start_notifications()
        self.status = StatusServer(os.path.join(self.dir, "run", "status.sock"), self.events)
        self.api = ApiServer(os.path.join(self.dir, "run", "api.sock"), self.events)
        self.settings_log = os.path.join(self.dir, "settings-args")
        self.settings_exe = os.path.join(self.dir, "fake-settings")
        with open(self.settings_exe, "w") as f:
            # Records its arguments, one line per start, NUL-separated.
            f.write("#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + self.settings_log + "'\n"
                    "printf '\\n' >> '" + self.settings_log + "'\n")
        os.chmod(self.settings_exe, 0o755)
        # xdg-open of the test's own, first on PATH: records the address.
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        self.opened_log = os.path.join(self.dir, "opened")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + self.opened_log + "'\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        self.env = dict(
            os.environ,
            DISPLAY=":%d" % self.display,
            DBUS_SESSION_BUS_ADDRESS=self.bus_address,
            XDG_RUNTIME_DIR=os.path.join(self.dir, "xdg-run"),
            XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
            XDG_STATE_HOME=os.path.join(self.dir, "state"),
            HOME=os.path.join(self.dir, "home"),
            VELPADRO_RUNTIME_DIR=os.path.join(self.dir, "run"),
            VELPADRO_TRAY_POLL_MS="50",
            # One real second is a minute for the notifier: a one-minute
            # delay passes after about twenty polls.
            VELPADRO_TRAY_CLOCK_SPEED="60",
            VELPADRO_TRAY_SETTINGS_EXE=self.settings_exe,
            LANGUAGE=lang, LANG="C.UTF-8", LC_ALL="",
            NO_AT_BRIDGE="1", GDK_BACKEND="x11",
            PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        )
        self.env.pop("WAYLAND_DISPLAY", None)
        self.tray = None

    def _xvfb(self):
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24",
                              "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(p)
        data = b""
        while not data.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            data += chunk
        os.close(r)
        self.xvfb = p
        return int(data)

    def start_tray(self, config="/etc/velpadro/agent.json", env=None):
        p = subprocess.Popen([AGENT, "tray", "-config", config], env=dict(self.env, **(env or {})),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.procs.append(p)
        # The process ending is an event too.
        threading.Thread(target=self._reap, args=(p,), daemon=True).start()
        return p

    def _reap(self, p):
        p.lines = []
        for line in p.stdout:
            p.lines.append(line.decode(errors="replace"))
            self.events.fire()
        p.stdout.close()
        p.wait()
        p.out = "".join(p.lines)
        self.events.fire()

    def wait_line(self, p, text):
        """Waits until the tray has written a line holding `text`."""
        return self.wait(repr(text), lambda: [l for l in getattr(p, "lines", []) if text in l])

    def wait(self, what, check, limit=LIMIT):
        return self.events.wait(what, check, limit)

    def wait_exit(self, p, limit=LIMIT):
        self.wait("the tray to end", lambda: p.poll() is not None and hasattr(p, "out"), limit)
        return p.returncode

    def wait_polls(self, n):
        """Waits until the tray has read the status socket n more times."""
        start = self.status.polls
        self.wait("%d more polls" % n, lambda: self.status.polls >= start + n)

    def settings_starts(self):
        try:
            with open(self.settings_log, "rb") as f:
                lines = f.read().split(b"\n")
        except FileNotFoundError:
            return []
        return [[a.decode() for a in line.split(b"\0")[:-1]] for line in lines if line]

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def screenshot(self, path):
        subprocess.run(["import", "-display", ":%d" % self.display, "-window", "root", path],
                       check=True, capture_output=True)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.status.close()
        self.api.close()
        self.bus.close()
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


def snapshot(connected=True, problem="", problems=(), printers=(), queue=(), printer_error=""):
    s = {"version": "0.1.0", "protocol": 1, "problems": list(problems), "connected": connected,
         "printers": list(printers), "queue": list(queue), "at": "2026-12-17T03:00:00Z"}
    if problem:
        s["problem"] = problem
    if printer_error:
        s["printerError"] = printer_error
    return s


def printer(name, problems=(), default=False, label=""):
    p = {"name": name, "default": default, "problems": list(problems), "jobs": 0}
    if label:
        p["label"] = label
    return p


def document(doc_id, configured=True, printer_name=""):
    return {"id": doc_id, "name": {"en": doc_id}, "state": "on", "configured": configured,
            "printer": {"printerName": printer_name}}


def job(job_id, state="received", reason="", printer_name=""):
    j = {"jobId": job_id, "state": state, "since": "2026-12-17T03:00:00Z"}
    if reason:
        j["reason"] = reason
    if printer_name:
        j["printer"] = printer_name
    return j
