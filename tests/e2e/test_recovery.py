"""What survives an outage of the hub and a crash of the agent."""

import os
import shutil
import signal
import unittest

from harness import AgentTest, read_text, until


class HubOutage(AgentTest):
    def test_reports_made_while_the_hub_is_down_arrive_after_it_returns(self):
        self.start_connected()
        self.cups.control("Mock", "mock-sleep=3")
        self.send_and_wait("spooled", jobId="slow-1", orderName="#5001")
        self.sim.stop()

        # The print finishes and is reported while nobody listens.
        until("the backend to finish the job", lambda: self.cups.printed("Mock"), timeout=20)
        until("the printed report in the agent's state file",
              lambda: ("printed", "slow-1") in [
                  (r["report"]["type"], r["report"]["jobId"])
                  for r in (self.agent.state() or {}).get("reports") or []],
              timeout=20)

        self.sim.restart()
        self.sim.wait(type="printed", jobId="slow-1", dir="agent", timeout=40)
        printed = self.sim.events(type="printed", jobId="slow-1")[0]
        beat = self.sim.wait(type="heartbeat", dir="agent")[0]
        # Earlier reports go out first, before the session's heartbeat.
        self.assertLess(printed["seq"], beat["seq"])
        self.assertEqual(printed["conn"], beat["conn"])
        self.assertEqual(len(self.cups.printed("Mock")), 1)


# A print program that stands still while HOLD exists in its folder, so that
# the agent can be killed in the middle of a print.
HOLDING_LP = """#!/bin/sh
here=$(dirname "$0")
if [ -e "$here/HOLD" ]; then
  echo $$ > "$here/MARK.tmp" && mv "$here/MARK.tmp" "$here/MARK"
  exec sleep 300
fi
exec %s "$@"
"""


class Crash(AgentTest):
    def test_kill_while_printing_reports_interrupted_and_prints_the_rest_once(self):
        tools = os.path.join(self.root, "tools")
        os.makedirs(tools)
        lp = os.path.join(tools, "lp-hold")
        with open(lp, "w") as f:
            f.write(HOLDING_LP % shutil.which("lp"))
        os.chmod(lp, 0o755)
        hold, mark = os.path.join(tools, "HOLD"), os.path.join(tools, "MARK")
        open(hold, "w").close()
        self.agent.write_config(self.sim.url, sumatraPath=lp)
        self.start_connected()

        self.send_and_wait("received", jobId="held-1", orderName="#6001")
        pid = int(until("the print program to start", lambda: read_text(mark).strip(),
                        timeout=20))
        self.addCleanup(_kill_quietly, pid)
        self.send_and_wait("received", jobId="queued-2", orderName="#6002")

        self.agent.kill()
        _kill_quietly(pid)
        os.unlink(hold)

        since = self.sim.last()
        self.agent.start()
        self.sim.wait(since=since, type="failed", jobId="held-1", code="print_interrupted",
                      dir="agent")
        self.sim.wait(since=since, type="printed", jobId="queued-2", dir="agent")
        self.assertEqual([j["title"] for j in self.cups.printed("Mock").values()],
                         ["Packing slip #6002"])
        self.assertIn("The agent stopped while printing this job", self.agent.logs())

        # The hub sending the interrupted job again gets its report, not a print.
        since = self.sim.last()
        self.sim.job(jobId="held-1", orderName="#6001")
        self.sim.wait(since=since, type="failed", jobId="held-1", code="print_interrupted",
                      dir="agent")
        self.send_and_wait("printed", jobId="after-3", orderName="#6003")
        self.assertEqual(sorted(j["title"] for j in self.cups.printed("Mock").values()),
                         ["Packing slip #6002", "Packing slip #6003"])
        self.assertEqual(self.agent.pending_files(), [])


def _kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    unittest.main()
