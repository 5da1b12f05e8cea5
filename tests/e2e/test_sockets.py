"""The status socket's snapshot and the API socket's forwarding and refusals."""

import datetime
import json
import os
import stat
import unittest

from harness import AgentTest

SNAPSHOT_KEYS = ["version", "protocol", "problems", "connected", "lastContact", "problem",
                 "printers", "printerError", "serverUrl", "downloadUrl", "queue", "nextCheck",
                 "at"]


def when(text):
    return datetime.datetime.fromisoformat(text)


def key_order_ok(snapshot):
    keys = [k for k in snapshot if k != "_raw"]
    return keys == [k for k in SNAPSHOT_KEYS if k in keys]


class StatusSocket(AgentTest):
    def test_snapshot_while_connected_shows_printers_and_queue(self):
        self.start_connected()
        self.cups.run("cupsdisable", "Mock")
        sock = os.path.join(self.agent.runtime, "status.sock")
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o666)
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))

        since = self.sim.last()
        self.sim.job(jobId="q-1", orderName="#8001")
        self.sim.wait(since=since, type="waiting", jobId="q-1", dir="agent")
        snap = self.agent.wait_status("the job waiting in the queue view",
                                      lambda s: s["connected"] and s["queue"] and
                                      s["queue"][0].get("state") == "waiting")
        self.assertTrue(key_order_ok(snap), list(snap))
        self.assertFalse(snap["_raw"].endswith(b"\n"))
        self.assertEqual(snap["protocol"], 1)
        self.assertEqual(snap["problems"], [])
        self.assertNotIn("problem", snap)
        self.assertIn("lastContact", snap)
        self.assertIn("nextCheck", snap)
        self.assertEqual(snap["serverUrl"], self.sim.url)
        printers = {p["name"]: p for p in snap["printers"]}
        self.assertEqual(set(printers), {"Mock", "Labels"})
        self.assertIn("paused", printers["Mock"]["problems"])
        self.assertEqual(printers["Mock"]["jobs"], 1)
        item = snap["queue"][0]
        self.assertEqual(list(item), ["jobId", "state", "since", "reason", "order", "document"])
        self.assertEqual((item["jobId"], item["reason"], item["order"], item["document"]),
                         ("q-1", "paused", "#8001", "Packing slip"))

        # Each connection gets a fresh snapshot.
        later = self.agent.status()
        self.assertGreater(when(later["at"]), when(snap["at"]))
        self.assertLessEqual(when(snap["lastContact"]), when(snap["at"]))


class RefusedToken(AgentTest):
    sim_args = ()  # the simulator knows no token: the agent's is refused

    def test_snapshot_tells_the_refused_token(self):
        self.agent.write_config(self.sim.url)
        self.agent.start()
        self.addCleanup(self.agent.stop)
        self.sim.wait(type="connect", status="401")
        snap = self.agent.wait_status("the refused token on the board",
                                      lambda s: s.get("problem") == "unauthorized")
        self.assertTrue(key_order_ok(snap), list(snap))
        self.assertFalse(snap["connected"])
        self.assertNotIn("lastContact", snap)
        self.assertEqual(snap["queue"], [])
        self.assertEqual({p["name"] for p in snap["printers"]}, {"Mock", "Labels"})
        self.assertIn("Not connected: the app refused this agent's token", self.agent.logs())
        # A refused token is no network failure: no connection check probes the app.
        self.assertEqual(self.sim.events(type="livez"), [])


class ApiSocket(AgentTest):
    def api_events(self, since):
        return [e["message"] for e in self.sim.events(since, dir="api")]

    def test_allowed_calls_are_forwarded_with_the_agents_token(self):
        self.start_connected()
        sock = os.path.join(self.agent.runtime, "api.sock")
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o666)

        since = self.sim.last()
        status, headers, body = self.agent.api(
            "GET", "/agent/api/documents?x=1",
            headers={"Authorization": "Bearer not-the-token-at-all-000",
                     "X-Velpadro-Protocol": "1", "X-Velpadro-Computer-Name": "till-9"})
        self.assertEqual(status, 200, body)
        self.assertEqual([d["id"] for d in json.loads(body)["documents"]],
                         ["packing-slip", "shipping-label", "invoice"])
        (call,) = self.api_events(since)
        self.assertEqual((call["method"], call["path"], call["status"]),
                         ("GET", "/agent/api/documents", 200))
        self.assertTrue(call["authorization"])
        self.assertIsNone(call["protocol"])
        self.assertEqual(call["computerName"], "till-9")

        # A test page: the PDF and its order header come back.
        status, headers, body = self.agent.api("POST", "/agent/api/documents/invoice/test-print")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Content-Type"), "application/pdf")
        self.assertEqual(headers.get("X-Velpadro-Order"), "%231001")
        self.assertTrue(body.startswith(b"%PDF-"))

        # The app's own error answer passes through unchanged.
        self.sim.ok("POST", "/api-fail", {"route": "test-print", "status": 422,
                                          "code": "template_error", "line": 12, "times": 1})
        status, _, body = self.agent.api("POST", "/agent/api/documents/invoice/test-print")
        self.assertEqual(status, 422)
        answer = json.loads(body)
        self.assertEqual((answer["error"], answer["line"]), ("template_error", 12))

    def test_refusals_never_reach_the_app(self):
        self.start_connected()
        since = self.sim.last()
        cases = [
            ("DELETE", "/agent/api/computer", None, 403, "not_allowed"),
            ("GET", "/agent/api/computer", None, 403, "not_allowed"),
            ("POST", "/agent/api/pair", b'{"code":"1"}', 403, "not_allowed"),
            ("PUT", "/agent/api/documents/a/b/printer", b"{}", 403, "not_allowed"),
            ("GET", "/agent/ws", None, 403, "not_allowed"),
            ("PUT", "/agent/api/computer", b"x" * 65537, 413, "too_large"),
            ("POST", "/local/pair", b"not json", 400, "invalid_json"),
            # The app still accepts the token: pairing again is refused.
            ("POST", "/local/pair", b'{"code":"111-222"}', 409, "already_paired"),
        ]
        for method, path, body, want_status, want_code in cases:
            with self.subTest(method=method, path=path):
                status, headers, answer = self.agent.api(method, path, body=body)
                self.assertEqual(status, want_status, answer)
                self.assertEqual(headers.get("Content-Type"), "application/json")
                self.assertEqual(answer, b'{"error":"%s"}' % want_code.encode())
        self.assertEqual(self.api_events(since), [])
        # The agent keeps serving after the refusals.
        status, _, _ = self.agent.api("GET", "/agent/api/documents")
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
