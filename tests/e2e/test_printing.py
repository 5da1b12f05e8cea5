"""Pairing, the session's opening and the road of a job from the hub to the
printer's backend."""

import os
import shutil
import socket
import stat
import subprocess
import unittest

from harness import SAMPLES, AgentTest, sample


def expected_computer_name():
    name = socket.gethostname().strip()
    if not name or any(not 32 <= ord(c) <= 126 for c in name):
        return None
    return name[:60]


class PairThenRun(AgentTest):
    sim_args = ()  # no token known in advance: pairing gives it

    def test_pair_then_print_with_options(self):
        self.sim.ok("POST", "/pair-code", {"code": "123-456"})
        out = self.agent.command("pair", "-server", self.sim.url, "123-456")
        self.assertEqual(out.returncode, 0, out.stderr)
        computer = expected_computer_name()
        if computer is not None:
            self.assertEqual(out.stdout, 'This computer is paired as "%s" with %s.\n' % (
                computer, self.sim.url))
        cfg = self.agent.read_config()
        self.assertEqual(cfg["serverUrl"], self.sim.url)
        self.assertGreaterEqual(len(cfg["token"]), 20)
        self.assertEqual(stat.S_IMODE(os.stat(self.agent.config).st_mode), 0o600)
        # The code is used up: a second pairing fails with its exit code.
        again = self.agent.command("pair", "-server", self.sim.url, "123-456")
        self.assertEqual(again.returncode, 12)
        self.assertIn("Pairing failed:", again.stderr)
        self.assertEqual(self.agent.read_config()["token"], cfg["token"])

        since = self.sim.last()
        connect = self.start_connected()
        self.assertTrue(connect["tokenAccepted"])
        headers = {k.lower(): v for k, v in connect["headers"].items()}
        self.assertEqual(headers["authorization"], "Bearer <redacted>")
        self.assertEqual(headers["x-velpadro-protocol"], "1")
        version = headers["x-velpadro-agent-version"]
        self.assertRegex(version, r"^\d+\.\d+\.\d+(-rc\d+)?$")
        self.assertNotIn("x-velpadro-agent-problems", headers)
        if computer is not None:
            self.assertEqual(headers["x-velpadro-computer-name"], computer)
        self.assertNotIn("sec-websocket-protocol", headers)
        self.assertNotIn("sec-websocket-extensions", headers)
        self.sim.wait(since=since, type="hello", dir="hub")

        # The first heartbeat follows the connection at once.
        beat = self.sim.wait(since=since, type="heartbeat", dir="agent")[0]["message"]
        self.assertEqual(list(beat)[:3], ["type", "version", "printers"])
        self.assertEqual(beat["version"], version)
        printers = {p["name"]: p for p in beat["printers"]}
        self.assertEqual(set(printers), {"Mock", "Labels"})
        self.assertTrue(printers["Mock"]["default"])
        self.assertFalse(printers["Labels"]["default"])
        self.assertEqual(printers["Labels"]["problems"], [])
        self.assertNotIn("problems", beat)
        self.assertNotIn("os", beat)  # a terminal run has no update manager

        label = sample("label.pdf")
        since = self.sim.last()
        self.sim.job(jobId="label-1", documentId="shipping-label", documentName="Shipping label",
                     orderName="#1002", pdfPath=os.path.join(SAMPLES, "label.pdf"),
                     printer={"printerName": "Labels", "copies": 2, "tray": "tray-2",
                              "orientation": "portrait", "paperSize": "4 x 6 in",
                              "paperWidth": 1016, "paperHeight": 1524})
        self.sim.wait(since=since, type="printed", jobId="label-1", dir="agent")
        self.assertEqual([r[0] for r in self.reports("label-1", since)],
                         ["received", "spooled", "printed"])
        for e in self.sim.events(since, dir="agent", jobId="label-1"):
            self.assertEqual(list(e["message"]), ["type", "jobId"])

        jobs = list(self.cups.printed("Labels").values())
        self.assertEqual(len(jobs), 1)
        job = jobs[0]
        self.assertEqual(job["pdf"], label)
        self.assertEqual(job["title"], "Shipping label #1002")
        self.assertEqual(job["copies"], "2")
        options = job["options"].split()
        # CUPS matched the paper asked for to the printer's own 4 x 6 in size.
        self.assertIn("PageSize=w288h432", options)
        self.assertIn("media-source=tray-2", options)
        self.assertIn("orientation-requested=3", options)
        self.assertEqual(self.cups.printed("Mock"), {})

        self.assertEqual(self.agent.stop(), 0)
        # Nothing of the job is left waiting on disk.
        self.assertEqual(self.agent.pending_files(), [])
        self.assertEqual(self.agent.state()["pending"] or [], [])


class Jobs(AgentTest):
    def test_duplicate_job_prints_once(self):
        self.start_connected()
        self.send_and_wait("printed", jobId="dup-1", orderName="#2001")
        since = self.sim.last()
        self.sim.job(jobId="dup-1", orderName="#2001")
        # Confirmed again, then its reports so far are sent again.
        self.sim.wait(since=since, type="printed", jobId="dup-1", dir="agent")
        self.assertEqual([r[0] for r in self.reports("dup-1", since)],
                         ["received", "spooled", "printed"])
        # A later job prints after anything the repeat could have queued.
        self.send_and_wait("printed", jobId="after-dup", orderName="#2002")
        titles = sorted(j["title"] for j in self.cups.printed("Mock").values())
        self.assertEqual(titles, ["Packing slip #2001", "Packing slip #2002"])

    def test_unreadable_job_is_never_confirmed(self):
        self.start_connected()
        cases = {
            "not-base64": "%%% not base64 %%%",
            "empty": "",
            "bad-padding": "JVBERi0=x",
        }
        since = self.sim.last()
        for job_id, text in cases.items():
            self.sim.ok("POST", "/job", {"jobId": job_id, "pdfBase64": text})
        # Messages are handled in order: once a later good job is printed,
        # the bad ones have been read and dropped.
        self.send_and_wait("printed", jobId="good-1", orderName="#3001")
        for job_id in cases:
            with self.subTest(job=job_id):
                self.assertEqual(self.reports(job_id, since), [])
        self.assertEqual(self.agent.pending_files(), [])
        state = self.agent.state()
        self.assertEqual(set(state.get("seen") or []), {"good-1"})
        self.assertEqual(len(self.cups.printed("Mock")), 1)
        self.assertIn("Job received with an unreadable PDF", self.agent.logs())

    def test_job_with_line_broken_base64_prints(self):
        self.start_connected()
        since = self.sim.last()
        self.sim.job(jobId="lines-1", documentId="invoice", documentName="Invoice",
                     orderName="#3101", lineBreaks=True,
                     printer={"copies": 2})
        self.sim.wait(since=since, type="printed", jobId="lines-1", dir="agent")
        jobs = list(self.cups.printed("Mock").values())
        self.assertEqual(len(jobs), 1)
        self.assertEqual(jobs[0]["copies"], "2")
        self.assertTrue(jobs[0]["pdf"].startswith(b"%PDF-"))

    def test_missing_printer_fails_with_printer_not_found(self):
        self.start_connected()
        since = self.sim.last()
        self.sim.job(jobId="lost-1", printer={"printerName": "NoSuchPrinter"})
        self.sim.wait(since=since, type="failed", jobId="lost-1", dir="agent")
        self.assertEqual(self.reports("lost-1", since),
                         [("received", None, None), ("failed", "printer_not_found", None)])
        failed = self.sim.events(since, type="failed", jobId="lost-1")[0]["message"]
        self.assertEqual(list(failed), ["type", "jobId", "code"])
        self.assertEqual(self.cups.printed("Mock"), {})
        self.assertEqual(self.cups.printed("Labels"), {})


class OutsideText(AgentTest):
    def test_queue_named_with_bytes_that_are_not_utf8_stops_nothing(self):
        # Any lpadmin user can make such a queue; cupsd keeps the bytes.
        bad = b"Bad\xff\xfeName"
        out = os.path.join(self.cups.dir, "out", "bad")
        os.makedirs(out)
        shutil.chown(out, "lp", "lp")
        added = subprocess.run([b"lpadmin", b"-p", bad, b"-E", b"-v",
                                b"velpadro-mock:" + out.encode()],
                               env=self.cups.env, capture_output=True, timeout=30)
        self.assertEqual(added.returncode, 0, added.stderr)
        repaired = "Bad\ufffd\ufffdName"

        since = self.sim.last()
        self.start_connected()
        # The heartbeat reaches the hub (which would close on invalid UTF-8
        # with 1007) and names the queue with replacement characters.
        beat = self.sim.wait(since=since, type="heartbeat", dir="agent")[0]["message"]
        self.assertEqual({p["name"] for p in beat["printers"]}, {"Mock", "Labels", repaired})
        self.send_and_wait("printed", jobId="beside-bad-1", orderName="#3201")
        self.assertEqual(len(self.cups.printed("Mock")), 1)
        self.assertEqual(self.sim.events(since, type="disconnect"), [])
        self.assertEqual(len(self.sim.events(since, type="connect")), 1)
        # The status snapshot is valid UTF-8 JSON (json.loads refuses anything
        # else), so the tray and the window can read it.
        snap = self.agent.wait_status("the snapshot with the queue", lambda s: repaired in {
            p["name"] for p in s["printers"]})
        self.assertTrue(snap["connected"])


if __name__ == "__main__":
    unittest.main()
