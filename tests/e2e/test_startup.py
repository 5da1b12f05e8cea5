"""Starting without usable settings or without the print program, telling
why the hub cannot be reached, and keeping the token out of every log and
terminal."""

import datetime
import json
import os
import stat
import unittest

from harness import TOKEN, AgentTest


class StartupErrors(AgentTest):
    def startup_error(self):
        path = os.path.join(self.agent.home, "startup-error.json")
        if not os.path.exists(path):
            return None
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        with open(path) as f:
            record = json.load(f)
        datetime.datetime.fromisoformat(record["at"])  # a valid time
        return record["code"]

    def test_missing_and_damaged_settings_are_left_for_the_window(self):
        good = {"serverUrl": self.sim.url, "token": TOKEN}
        cases = [
            ("missing", None, "config_missing"),
            ("not JSON", "{\"serverUrl\": ", "config_damaged"),
            ("an array", "[]", "config_damaged"),
            ("short token", json.dumps(dict(good, token="x" * 19)), "config_damaged"),
            ("ftp server", json.dumps(dict(good, serverUrl="ftp://example.com")),
             "config_damaged"),
        ]
        for name, content, code in cases:
            with self.subTest(settings=name):
                if content is None:
                    if os.path.exists(self.agent.config):
                        os.unlink(self.agent.config)
                else:
                    with open(self.agent.config, "w") as f:
                        f.write(content)
                self.agent.start()
                self.assertEqual(self.agent.wait_exit(30), 1)
                self.assertEqual(self.startup_error(), code)
        self.assertIn("The agent cannot start", self.agent.logs())
        self.assertIn("The agent cannot start", self.agent.terminal())

        # A start with good settings clears the reason.
        self.agent.write_config(self.sim.url)
        self.start_connected()
        self.assertIsNone(self.startup_error())


class MissingPrintProgram(AgentTest):
    def test_agent_without_print_program_connects_and_fails_each_job(self):
        self.agent.write_config(self.sim.url, sumatraPath=os.path.join(self.root, "no-such-lp"))
        since = self.sim.last()
        connect = self.start_connected()
        headers = {k.lower(): v for k, v in connect["headers"].items()}
        self.assertEqual(headers.get("x-velpadro-agent-problems"), "sumatra_missing")
        beat = self.sim.wait(since=since, type="heartbeat", dir="agent")[0]["message"]
        self.assertEqual(beat["problems"], ["sumatra_missing"])

        self.send_and_wait("failed", jobId="nolp-1", orderName="#9101")
        self.assertEqual(self.reports("nolp-1")[-1], ("failed", "sumatra_missing", None))
        self.assertEqual(self.cups.printed("Mock"), {})
        self.assertEqual(self.agent.status()["problems"], ["sumatra_missing"])
        self.assertIn("The agent cannot print: SumatraPDF is missing", self.agent.logs())


class ConnectionDiagnosis(AgentTest):
    def diagnose(self, livez):
        self.sim.ok("POST", "/hub", {"refuse": 503, "livez": livez})
        self.agent.write_config(self.sim.url)
        self.agent.start()
        self.addCleanup(self.agent.stop)
        self.sim.wait(type="connect", status="503")
        self.sim.wait(type="livez", dir="api", timeout=30)
        return self.agent.wait_status("a finding of the connection check",
                                      lambda s: s.get("problem") not in (None, "network"),
                                      timeout=40)

    def test_health_answering_200_means_the_connection_is_blocked(self):
        snap = self.diagnose(200)
        self.assertEqual(snap["problem"], "connection_blocked")
        self.assertFalse(snap["connected"])
        self.assertIn("result=connection_blocked", self.agent.logs())

    def test_health_answering_503_means_a_server_error(self):
        snap = self.diagnose(503)
        self.assertEqual(snap["problem"], "server_error")
        self.assertIn("result=server_error", self.agent.logs())


class TokenSecrecy(AgentTest):
    sim_args = ()

    def test_token_never_in_logs_or_terminal(self):
        self.sim.ok("POST", "/pair-code", {"code": "777-888"})
        self.assertEqual(self.agent.command("pair", "-server", self.sim.url, "777-888").returncode,
                         0)
        token = self.agent.read_config()["token"]
        self.assertEqual(self.agent.command("check-pairing").returncode, 0)

        self.start_connected()
        self.send_and_wait("printed", jobId="secret-1", orderName="#9001")
        self.assertEqual(self.agent.api("GET", "/agent/api/documents")[0], 200)

        # The app forgets the token: the hub refuses it and the agent says so.
        since = self.sim.last()
        self.sim.ok("POST", "/tokens", {"remove": [token]})
        self.sim.ok("POST", "/drop", {})
        self.sim.wait(since=since, type="connect", status="401")
        self.agent.wait_status("the refused token", lambda s: s.get("problem") == "unauthorized")
        refused = self.agent.command("check-pairing")
        self.assertEqual(refused.returncode, 20)
        self.assertIn("The app refused this computer's token: pair it again.", refused.stderr)
        self.assertEqual(self.agent.stop(), 0)

        logs, terminal = self.agent.logs(), self.agent.terminal()
        self.assertIn("Not connected: the app refused this agent's token", logs)
        self.assertIn("Velpadro agent stopped", logs)
        for name, text in (("log files", logs), ("terminal", terminal)):
            with self.subTest(where=name):
                self.assertNotIn(token, text)
                self.assertNotIn(token[:12], text)
        log_dir = os.path.join(self.agent.home, "logs")
        self.assertEqual(stat.S_IMODE(os.stat(log_dir).st_mode), 0o700)
        for name in os.listdir(log_dir):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(log_dir, name)).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
