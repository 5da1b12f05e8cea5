"""What the end-to-end tests run against: the real velpadro-agent executable,
a private cupsd (scripts/cups-test-server) and the hub simulator
(tools/hubsim/velpadro-hubsim), each test with folders of its own.

Every process started here is stopped by the cleanups the test registers,
also when the test fails half-way.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("VELPADRO_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
AGENT = os.environ.get("VELPADRO_AGENT") or os.path.join(REPO, "build", "src", "app", "velpadro-agent")
SIM = os.path.join(REPO, "tools", "hubsim", "velpadro-hubsim")
CUPS_SCRIPT = os.path.join(REPO, "scripts", "cups-test-server")
SAMPLES = os.path.join(REPO, "tools", "hubsim", "samples")
PYTHON = "/usr/bin/python3"

# A token the simulator accepts without pairing; long enough for the agent.
TOKEN = "e2e-token-7b1c93f0a4d25e68"


class Timeout(AssertionError):
    pass


def until(what, check, timeout=30.0, every=0.1):
    """Calls check() until it gives something true, at most `timeout` seconds.
    Only for state that nothing announces (files, the status socket)."""
    limit = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > limit:
            raise Timeout("timed out after %gs waiting for %s" % (timeout, what))
        time.sleep(every)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Cups:
    """A private cupsd with the printers Mock (raw, default) and Labels (test
    PPD); the mock backend writes each job to out/<printer>/job-<id>.pdf and
    .txt."""

    def __init__(self, root):
        self.dir = os.path.join(root, "cups")
        out = subprocess.run([CUPS_SCRIPT, "start", self.dir], capture_output=True, text=True,
                             timeout=60)
        if out.returncode != 0:
            subprocess.run([CUPS_SCRIPT, "stop", self.dir], capture_output=True, timeout=60)
            raise RuntimeError("private cupsd did not start: " + out.stdout + out.stderr)
        self.server = out.stdout.strip().splitlines()[-1]
        self.env = dict(os.environ, CUPS_SERVER=self.server)

    def stop(self):
        subprocess.run([CUPS_SCRIPT, "stop", self.dir], capture_output=True, timeout=60)

    def run(self, *args):
        out = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise AssertionError("%s failed: %s%s" % (" ".join(args), out.stdout, out.stderr))
        return out.stdout

    def out_dir(self, printer):
        return os.path.join(self.dir, "out", printer)

    def printed(self, printer):
        """{CUPS job ID: the backend's record (title, copies, options, user,
        and the bytes received as "pdf")} of the jobs the backend finished."""
        jobs = {}
        folder = self.out_dir(printer)
        for name in sorted(os.listdir(folder)):
            if not (name.startswith("job-") and name.endswith(".txt")):
                continue
            job = int(name[4:-4])
            record = {}
            for line in read_text(os.path.join(folder, name)).splitlines():
                k, _, v = line.partition("=")
                record[k] = v
            with open(os.path.join(folder, "job-%d.pdf" % job), "rb") as f:
                record["pdf"] = f.read()
            jobs[job] = record
        return jobs

    def control(self, printer, words):
        """Directives for every later job of the printer (mock backend)."""
        with open(os.path.join(self.out_dir(printer), "control"), "w") as f:
            f.write(words + "\n")


class Sim:
    """One hub simulator process, driven through its control API."""

    def __init__(self, root, *extra, port=0, name="sim"):
        self.root = root
        self.ready = os.path.join(root, name + "-ready.json")
        self.log_path = os.path.join(root, name + ".log")
        self.extra = list(extra)
        self._start(port)

    def _start(self, port):
        self.log = open(self.log_path, "a")
        self.proc = subprocess.Popen(
            [PYTHON, SIM, "--ready-file", self.ready, "--port", str(port)] + self.extra,
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        until("the hub simulator's ready file", lambda: self._ready_or_dead(), timeout=20,
              every=0.02)
        with open(self.ready) as f:
            self.info = json.load(f)
        self.url = self.info["url"]
        self.port = self.info["port"]

    def _ready_or_dead(self):
        if self.proc.poll() is not None:
            raise RuntimeError("the hub simulator ended: " + read_text(self.log_path))
        return os.path.exists(self.ready)

    def call(self, method, path, body=None, query=None, timeout=60):
        """(status, answer) of one control API call."""
        url = self.info["controlUrl"] + path
        if query:
            url += "?" + urllib.parse.urlencode(query)
        req = urllib.request.Request(
            url, method=method, data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + self.info["controlToken"],
                     "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def ok(self, method, path, body=None, query=None):
        status, answer = self.call(method, path, body, query)
        if status != 200:
            raise AssertionError("simulator %s %s gave %d: %s" % (method, path, status, answer))
        return answer

    def last(self):
        return self.ok("GET", "/events")["last"]

    def events(self, since=0, **filters):
        return self.ok("GET", "/events", query=dict(filters, since=since))["events"]

    def wait(self, since=0, count=1, timeout=30, **filters):
        """The first `count` events after `since` that match; fails after
        `timeout` seconds with what the agent sent meanwhile."""
        query = dict(filters, since=since, count=count, timeout=timeout)
        status, answer = self.call("GET", "/wait", query=query, timeout=timeout + 30)
        if status != 200:
            seen = [(e["seq"], e["dir"], e["type"], e.get("message", {}).get("jobId")
                     if isinstance(e.get("message"), dict) else None)
                    for e in self.events(since)]
            raise Timeout("no %d event(s) %s within %ss; since %d the simulator saw %s" % (
                count, filters, timeout, since, seen))
        return answer["events"][:count]

    def job(self, **body):
        """Sends a job to the connected agent; the simulator's answer."""
        body.setdefault("waitConnected", 20)
        return self.ok("POST", "/job", body)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.call("POST", "/shutdown", {}, timeout=10)
                self.proc.wait(10)
            except Exception:  # killed below
                pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()

    def restart(self):
        """A new simulator process on the same port (its events start over)."""
        self._start(self.port)


class Agent:
    """The velpadro-agent executable with its own settings folder, runtime
    folder and temporary folder."""

    def __init__(self, root, cups):
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "run")
        self.tmp = os.path.join(root, "tmp")
        for d in (self.home, self.tmp):
            os.makedirs(d, exist_ok=True)
        self.config = os.path.join(self.home, "agent.json")
        self.out_path = os.path.join(root, "agent-terminal.log")
        self.env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        self.env.update(VELPADRO_HOME=self.home, VELPADRO_RUNTIME_DIR=self.runtime,
                        TMPDIR=self.tmp, CUPS_SERVER=cups.server)
        self.proc = None
        self.runs = 0

    def command(self, *args, timeout=60):
        """Runs a one-shot command; the finished process (text output)."""
        out = subprocess.run([AGENT] + list(args), env=self.env, capture_output=True, text=True,
                             timeout=timeout)
        with open(self.out_path, "a") as f:
            f.write(out.stdout + out.stderr)
        return out

    def write_config(self, server_url, token=TOKEN, **extra):
        cfg = {"serverUrl": server_url, "token": token}
        cfg.update(extra)
        with open(self.config, "w") as f:
            json.dump(cfg, f)
        os.chmod(self.config, 0o600)

    def read_config(self):
        with open(self.config) as f:
            return json.load(f)

    def start(self):
        assert self.proc is None or self.proc.poll() is not None, "the agent already runs"
        self.runs += 1
        self.out = open(self.out_path, "a")
        self.proc = subprocess.Popen([AGENT], env=self.env, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        return self.proc

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        finally:
            self.out.close()

    def stop(self):
        """SIGTERM, as systemd stops it; SIGKILL when it does not end in 20 s.
        The exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is not None:
            self.out.close()
            return self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.wait_exit(20)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the agent did not stop within 20 s of SIGTERM")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.wait_exit(10)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_sockets(self, timeout=10):
        paths = [os.path.join(self.runtime, n) for n in ("status.sock", "api.sock")]
        until("the status and API sockets", lambda: all(os.path.exists(p) for p in paths),
              timeout=timeout, every=0.05)

    def terminal(self):
        return read_text(self.out_path)

    def logs(self):
        folder = os.path.join(self.home, "logs")
        if not os.path.isdir(folder):
            return ""
        return "".join(read_text(os.path.join(folder, n)) for n in sorted(os.listdir(folder)))

    def pending_files(self):
        """The files left in the agent's pending folder, but for the spare
        a finished job's file becomes once it is emptied (".spare", taken
        over by the next document). A spare that holds bytes is listed: no
        printed document may stay on disk."""
        folder = os.path.join(self.home, "state", "pending")
        return sorted(n for n in os.listdir(folder)
                      if n != ".spare" or os.path.getsize(os.path.join(folder, n)) > 0)

    def state(self):
        text = read_text(os.path.join(self.home, "state", "state.json"))
        return json.loads(text) if text else None

    def status(self, timeout=5):
        """The status socket's snapshot, parsed; the raw bytes as "_raw"."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(os.path.join(self.runtime, "status.sock"))
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        raw = b"".join(chunks)
        snap = json.loads(raw)  # keeps the key order
        snap["_raw"] = raw
        return snap

    def wait_status(self, what, check, timeout=30):
        """The first snapshot for which check(snapshot) holds."""
        def probe():
            try:
                snap = self.status()
            except OSError:
                return None
            return snap if check(snap) else None
        return until(what, probe, timeout=timeout, every=0.2)

    def api(self, method, path, body=None, headers=None, timeout=30):
        """(status, headers, body bytes) of one HTTP exchange on the API socket."""
        conn = _UnixHTTPConnection(os.path.join(self.runtime, "api.sock"), timeout)
        try:
            data = body
            if isinstance(body, (dict, list)):
                data = json.dumps(body).encode()
            conn.request(method, path, body=data, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()


class _UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def sample(name):
    with open(os.path.join(SAMPLES, name), "rb") as f:
        return f.read()


class AgentTest(unittest.TestCase):
    """Each test: a folder, a private cupsd, a simulator and an agent of its
    own, all stopped at the end whatever happens."""

    sim_args = ("--token", TOKEN)

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the private cupsd needs root (its backend runs as lp)")
        if not os.access(AGENT, os.X_OK):
            self.fail("no agent executable at %s (set VELPADRO_AGENT)" % AGENT)
        self.root = tempfile.mkdtemp(prefix="vp-e2e-")
        os.chmod(self.root, 0o755)  # the backend (user lp) writes below it
        self.addCleanup(self._cleanup_root)
        self.cups = Cups(self.root)
        self.addCleanup(self.cups.stop)
        self.sim = Sim(self.root, *self.sim_args)
        self.addCleanup(self.sim.stop)
        self.agent = Agent(self.root, self.cups)
        self.addCleanup(self.agent.kill)
        self.addCleanup(self._dump_on_failure)

    def _cleanup_root(self):
        if os.environ.get("VELPADRO_E2E_KEEP"):
            print("kept", self.root, file=sys.stderr)
            return
        shutil.rmtree(self.root, ignore_errors=True)

    def _dump_on_failure(self):
        if getattr(self._outcome, "success", True):
            return
        sys.stderr.write("\n--- agent terminal (%s) ---\n%s\n--- simulator ---\n%s\n" % (
            self.id(), self.agent.terminal()[-6000:], read_text(self.sim.log_path)[-4000:]))

    def start_connected(self):
        """Starts the agent with the simulator's address and token; returns
        the simulator's connect event."""
        if not os.path.exists(self.agent.config):
            self.agent.write_config(self.sim.url)
        since = self.sim.last()
        self.agent.start()
        self.addCleanup(self.agent.stop)
        connect = self.sim.wait(since=since, type="connect", status="101")[0]
        # The sockets are served by tasks of their own, which may come up
        # after the hub session.
        self.agent.wait_sockets()
        return connect

    def send_and_wait(self, state, timeout=30, **job):
        """Sends one job and waits for its report of type `state`."""
        since = self.sim.last()
        sent = self.sim.job(**job)
        return self.sim.wait(since=since, type=state, jobId=sent["jobId"], dir="agent",
                             timeout=timeout)[0]

    def reports(self, job_id, since=0):
        """(type, code, reason) of every message the agent sent about a job."""
        out = []
        for e in self.sim.events(since, dir="agent", jobId=job_id):
            m = e["message"]
            out.append((m["type"], m.get("code"), m.get("reason")))
        return out
