"""What the end-to-end benchmarks share: the agent's command-line option and
the root check, and a private print server, hub simulator and agent in a
temporary folder, all torn down on every way out."""

import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tools", "hubsim"))
import harness  # noqa: E402


def parse_args(parser, name):
    """Adds --agent to `parser`, parses the command line, points the harness
    at the agent and ends the benchmark `name` unless it runs as root."""
    parser.add_argument("--agent", default=os.environ.get("VELPADRO_AGENT") or
                        os.path.join(REPO, "build", "src", "app", "velpadro-agent"))
    a = parser.parse_args()
    harness.AGENT = os.path.abspath(a.agent)
    if os.geteuid() != 0:
        sys.exit("%s: run as root (the private cupsd runs its backend as lp)" % name)
    return a


def status_kib(pid, key):
    """A size line of /proc/PID/status (VmRSS, VmHWM, ...) in KiB; 0 when absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Rig:
    """A temporary folder (mode 0755, so that the backend's user can read
    it) for a private cupsd, the hub simulator and the agent. Use it with
    `with`: whatever was started is stopped and the folder removed."""

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.cups = self.sim = self.agent = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.agent is not None:
            self.agent.kill()
        if self.sim is not None:
            self.sim.stop()
        if self.cups is not None:
            self.cups.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_cups(self):
        self.cups = harness.Cups(self.root)
        return self.cups

    def start_agent(self):
        """Starts the hub simulator and the agent printing to the rig's
        cupsd; returns the agent's process once its first heartbeat reached
        the simulator."""
        self.sim = harness.Sim(self.root, "--token", harness.TOKEN, "--quiet")
        self.agent = harness.Agent(self.root, self.cups)
        self.agent.write_config(self.sim.url)
        since = self.sim.last()
        proc = self.agent.start()
        self.sim.wait(since=since, type="heartbeat", dir="agent", timeout=30)
        return proc
