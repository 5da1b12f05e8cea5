"""Tests of velpadro-hubsim: the simulator runs as its own process and is
reached the way the agent and the test scripts reach it."""

import asyncio
import base64
import hashlib
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "velpadro-hubsim")
sys.path.insert(0, HERE)
import samplepdf  # noqa: E402

TOKEN = "agent-token-0123456789abcdef"


class Sim:
    """One simulator process with its ready file and its stdout log."""

    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="hubsim-test-")
        self.ready = os.path.join(self.dir, "ready.json")
        self.log_path = os.path.join(self.dir, "stdout.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [sys.executable, SIM, "--ready-file", self.ready, "--token", TOKEN] + list(extra),
            stdout=self.log, stderr=subprocess.STDOUT)
        limit = time.monotonic() + 15
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None or time.monotonic() > limit:
                self.close()
                raise RuntimeError("simulator did not start: " + open(self.log_path).read())
            time.sleep(0.02)
        with open(self.ready) as f:
            self.info = json.load(f)
        self.url = self.info["url"]
        self.ws_url = self.info["wsUrl"]

    def ctl(self, method, path, body=None, query=None, token=None):
        """(status, JSON answer) of one control API call."""
        url = self.info["controlUrl"] + path
        if query:
            url += "?" + urllib.parse.urlencode(query)
        req = urllib.request.Request(
            url, method=method, data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + (token or self.info["controlToken"]),
                     "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def ok(self, method, path, body=None, query=None):
        status, out = self.ctl(method, path, body, query)
        if status != 200:
            raise AssertionError("control %s %s gave %d: %s" % (method, path, status, out))
        return out

    def last_seq(self):
        return self.ok("GET", "/events")["last"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.ctl("POST", "/shutdown", {})
                self.proc.wait(10)
            except Exception:  # the process is killed below either way
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def rest(method, url, body=None, token=None, raw=None, headers=None):
    """(status, headers, body bytes) of one plain HTTP request."""
    h = dict(headers or {})
    data = raw
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    if token:
        h["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, method=method, data=data, headers=h)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


async def connect(sim, token=TOKEN, headers=None, **kw):
    session = aiohttp.ClientSession()
    h = {"X-Velpadro-Protocol": "1"}
    if token:
        h["Authorization"] = "Bearer " + token
    h.update(headers or {})
    try:
        ws = await session.ws_connect(sim.ws_url, headers=h, autoping=False, **kw)
    except BaseException:
        await session.close()
        raise
    return session, ws


async def next_json(ws, timeout=5):
    msg = await ws.receive(timeout)
    if msg.type != aiohttp.WSMsgType.TEXT:
        raise AssertionError("expected a text message, got %r" % (msg,))
    return json.loads(msg.data)


class HubTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def tearDown(self):
        self.sim.ok("POST", "/hub", {"refuse": 0, "pingSilent": False, "hello": True,
                                     "protocol": 1})

    def test_upgrade_refusals(self):
        cases = [
            ("no token", None, 0, 401),
            ("unknown token", "not-a-known-token", 0, 401),
            ("token refused on purpose", TOKEN, 401, 401),
            ("newer agent required", TOKEN, 426, 426),
            ("server failing", TOKEN, 503, 503),
        ]
        for name, token, refuse, want in cases:
            with self.subTest(name):
                self.sim.ok("POST", "/hub", {"refuse": refuse})
                since = self.sim.last_seq()

                async def attempt():
                    with self.assertRaises(aiohttp.WSServerHandshakeError) as cm:
                        await connect(self.sim, token)
                    return cm.exception.status
                self.assertEqual(asyncio.run(attempt()), want)
                ev = self.sim.ok("GET", "/events", query={"type": "connect", "since": since})
                self.assertEqual([e["status"] for e in ev["events"]], [want])

    def test_hello_and_recorded_handshake(self):
        since = self.sim.last_seq()

        async def run():
            session, ws = await connect(self.sim, headers={
                "X-Velpadro-Agent-Version": "0.1.0",
                "X-Velpadro-Computer-Name": "till-1",
                "X-Velpadro-Agent-Problems": "sumatra_missing,spooler_unavailable"})
            try:
                return await next_json(ws)
            finally:
                await ws.close()
                await session.close()
        hello = asyncio.run(run())
        self.assertEqual(list(hello), ["type", "protocol", "deviceId", "shop"])
        self.assertEqual(hello["type"], "hello")
        self.assertEqual(hello["protocol"], 1)
        self.assertTrue(hello["deviceId"] and hello["shop"])

        ev = self.sim.ok("GET", "/events", query={"type": "connect", "since": since})["events"]
        self.assertEqual(len(ev), 1)
        h = ev[0]["headers"]
        self.assertEqual(ev[0]["status"], 101)
        self.assertTrue(ev[0]["tokenAccepted"])
        self.assertEqual(h["Authorization"], "Bearer <redacted>")
        self.assertEqual(h["X-Velpadro-Agent-Version"], "0.1.0")
        self.assertEqual(h["X-Velpadro-Computer-Name"], "till-1")
        # Header filters compare names without letter case.
        found = self.sim.ok("GET", "/events", query={
            "since": since, "headers.x-velpadro-agent-problems":
            "sumatra_missing,spooler_unavailable"})["events"]
        self.assertEqual([e["seq"] for e in found], [ev[0]["seq"]])
        self.sim.ok("GET", "/wait", query={"since": since, "type": "disconnect", "by": "agent"})

    def test_hello_protocol_and_silence(self):
        async def first_message():
            session, ws = await connect(self.sim)
            try:
                msg = await ws.receive(0.5)
                return json.loads(msg.data) if msg.type == aiohttp.WSMsgType.TEXT else None
            except asyncio.TimeoutError:
                return None
            finally:
                await ws.close()
                await session.close()
        self.sim.ok("POST", "/hub", {"protocol": 2, "shop": "other.example"})
        hello = asyncio.run(first_message())
        self.assertEqual((hello["protocol"], hello["shop"]), (2, "other.example"))
        self.sim.ok("POST", "/hub", {"hello": False})
        self.assertIsNone(asyncio.run(first_message()))

    def test_jobs_carry_pdf_settings_and_repeat_ids(self):
        since = self.sim.last_seq()

        async def run():
            session, ws = await connect(self.sim)
            try:
                loop = asyncio.get_running_loop()
                # Once the connect event is there, a job can go out at once.
                await loop.run_in_executor(None, lambda: self.sim.ok("GET", "/wait", query={
                    "since": since, "type": "connect", "status": 101}))
                out1 = await loop.run_in_executor(None, lambda: self.sim.ok("POST", "/job", {
                    "jobId": "j-1", "documentId": "shipping-label", "orderName": "#1042",
                    "printer": {"printerName": "Label", "copies": 2, "tray": "manual"}}))
                self.assertEqual((await next_json(ws))["type"], "hello")
                job1 = await next_json(ws)
                await loop.run_in_executor(None, lambda: self.sim.ok("POST", "/job", {
                    "jobId": "j-1", "documentId": "shipping-label", "orderName": "#1042",
                    "lineBreaks": True}))
                job2 = await next_json(ws)
                return out1, job1, job2
            finally:
                await ws.close()
                await session.close()
        out1, job1, job2 = asyncio.run(run())
        self.assertEqual(list(job1), ["type", "jobId", "documentId", "documentName", "orderName",
                                      "locale", "paperSize", "printer", "pdf"])
        self.assertEqual((job1["type"], job1["jobId"], job2["jobId"]), ("job", "j-1", "j-1"))
        self.assertEqual((job1["documentName"], job1["paperSize"]), ("Shipping label", "4 x 6 in"))
        self.assertEqual(list(job1["printer"]), [
            "printerName", "copies", "duplex", "color", "tray", "scale", "orientation",
            "paperSize", "paperWidth", "paperHeight"])
        self.assertEqual((job1["printer"]["printerName"], job1["printer"]["copies"],
                          job1["printer"]["tray"], job1["printer"]["duplex"]),
                         ("Label", 2, "manual", ""))
        pdf = base64.b64decode(job1["pdf"], validate=True)
        self.assertEqual(len(pdf), out1["bytes"])
        self.assertTrue(pdf.startswith(b"%PDF-1.4"))
        self.assertIn(b"ORDER #1042", pdf)
        self.assertIn("\r\n", job2["pdf"])
        self.assertEqual(base64.b64decode(job2["pdf"].replace("\r\n", "")), pdf)

    def test_job_without_agent_is_refused(self):
        status, out = self.sim.ctl("POST", "/job", {"jobId": "nobody"})
        self.assertEqual(status, 409)
        self.assertIn("no agent", out["error"])

    def test_reports_are_recorded_and_waited_for(self):
        since = self.sim.last_seq()
        results = {}

        def waiter():
            results["wait"] = self.sim.ctl("GET", "/wait", query={
                "since": since, "type": "failed", "jobId": "r-1", "timeout": 10})

        async def run():
            session, ws = await connect(self.sim)
            try:
                await next_json(ws)
                t = threading.Thread(target=waiter)
                t.start()
                await asyncio.sleep(0.2)  # the waiter is blocked before the report exists
                for m in ({"type": "received", "jobId": "r-1"},
                          {"type": "spooled", "jobId": "r-1"},
                          {"type": "waiting", "jobId": "r-1", "reason": "paper_out"},
                          {"type": "failed", "jobId": "r-1", "code": "print_cancelled"},
                          {"type": "heartbeat", "version": "0.1.0", "printers": [
                              {"name": "Office", "default": True, "problems": [], "jobs": 0}],
                           "problems": ["sumatra_missing"]}):
                    await ws.send_str(json.dumps(m))
                await ws.send_str("{not json")
                await asyncio.get_running_loop().run_in_executor(None, t.join)
            finally:
                await ws.close()
                await session.close()
        asyncio.run(run())

        status, out = results["wait"]
        self.assertEqual(status, 200)
        self.assertEqual(out["events"][0]["message"],
                         {"type": "failed", "jobId": "r-1", "code": "print_cancelled"})
        got = self.sim.ok("GET", "/wait", query={"since": since, "dir": "agent", "count": 6})
        self.assertEqual([e["type"] for e in got["events"]],
                         ["received", "spooled", "waiting", "failed", "heartbeat", "unreadable"])
        # A list in a message matches any of its values.
        beats = self.sim.ok("GET", "/events", query={"since": since,
                                                     "problems": "sumatra_missing"})
        self.assertEqual([e["type"] for e in beats["events"]], ["heartbeat"])
        status, out = self.sim.ctl("GET", "/wait", query={
            "since": since, "type": "printed", "jobId": "r-1", "timeout": 0.3})
        self.assertEqual((status, out["events"]), (408, []))

    def test_pings_answered_until_silenced(self):
        async def pong_within(seconds):
            session, ws = await connect(self.sim)
            try:
                await next_json(ws)
                await ws.ping(b"p1")
                try:
                    msg = await ws.receive(seconds)
                except asyncio.TimeoutError:
                    return False
                return msg.type == aiohttp.WSMsgType.PONG and msg.data == b"p1"
            finally:
                await ws.close()
                await session.close()
        self.assertTrue(asyncio.run(pong_within(5)))
        self.sim.ok("POST", "/hub", {"pingSilent": True})
        self.assertFalse(asyncio.run(pong_within(0.5)))

    def test_drop_and_close(self):
        async def run(body):
            session, ws = await connect(self.sim)
            try:
                await next_json(ws)
                loop = asyncio.get_running_loop()
                out = await loop.run_in_executor(None, lambda: self.sim.ok("POST", "/drop", body))
                msg = await ws.receive(5)
                return out, msg, msg.data
            finally:
                await ws.close()
                await session.close()
        since = self.sim.last_seq()
        out, msg, _ = asyncio.run(run({}))
        self.assertEqual(len(out["dropped"]), 1)
        self.assertIn(msg.type, (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR))
        out, msg, code = asyncio.run(run({"close": 4001}))
        self.assertEqual((msg.type, code), (aiohttp.WSMsgType.CLOSE, 4001))
        ev = self.sim.ok("GET", "/wait", query={"since": since, "type": "disconnect",
                                                "by": "sim", "count": 2})["events"]
        self.assertEqual(len(ev), 2)

    def test_update_offer_signed_and_downloadable(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        work = tempfile.mkdtemp(prefix="hubsim-update-")
        self.addCleanup(shutil.rmtree, work, True)
        keys = json.loads(subprocess.run([sys.executable, SIM, "keygen", work], check=True,
                                         capture_output=True).stdout)
        self.assertEqual(len(base64.b64decode(keys["publicKey"])), 32)
        installer = os.path.join(work, "setup.deb")
        with open(installer, "wb") as f:
            f.write(b"installer bytes " * 100)

        async def run():
            session, ws = await connect(self.sim)
            try:
                await next_json(ws)
                loop = asyncio.get_running_loop()
                await loop.run_in_executor(None, lambda: self.sim.ok("POST", "/update", {
                    "version": "0.2.0", "installer": installer, "key": keys["key"]}))
                return await next_json(ws)
            finally:
                await ws.close()
                await session.close()
        offer = asyncio.run(run())
        with open(installer, "rb") as f:
            data = f.read()
        self.assertEqual(list(offer), ["type", "version", "sha256", "signature"])
        self.assertEqual(offer["sha256"], hashlib.sha256(data).hexdigest())

        # The signature verifies with the public key over the four-line message.
        msg = os.path.join(work, "msg")
        sig = os.path.join(work, "sig")
        with open(msg, "w") as f:
            f.write("velpadro-agent\nlinux\n0.2.0\n%s\n" % offer["sha256"])
        with open(sig, "wb") as f:
            f.write(base64.b64decode(offer["signature"]))
        pub = os.path.join(work, "pub.pem")
        subprocess.run(["openssl", "pkey", "-in", keys["key"], "-pubout", "-out", pub], check=True)
        verify = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub,
                                 "-rawin", "-in", msg, "-sigfile", sig], capture_output=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

        status, _, body = rest("GET", self.sim.url + "/linux?version=0.2.0")
        self.assertEqual((status, body), (200, data))
        status, _, _ = rest("GET", self.sim.url + "/linux?version=0.3.0")
        self.assertEqual(status, 404)

    def test_control_needs_its_token(self):
        status, _ = self.sim.ctl("GET", "/state", token="wrong")
        self.assertEqual(status, 403)


class RestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def pair(self, code, name="till-1", token=None):
        status, _, body = rest("POST", self.sim.url + "/agent/api/pair",
                               {"code": code, "computerName": name}, token=token)
        return status, json.loads(body)

    def test_pairing_codes_and_failures(self):
        cases = [
            ("pair_code_expired", 410), ("pair_code_used", 409), ("too_many_attempts", 429),
            ("update_required", 426), ("server_error", 500), ("pair_code_invalid", 404),
        ]
        for outcome, status in cases:
            with self.subTest(outcome):
                code = "C-" + outcome
                self.sim.ok("POST", "/pair-code", {"code": code, "outcome": outcome})
                self.assertEqual(self.pair(code), (status, {"error": outcome}))
        self.assertEqual(self.pair("never-issued"), (404, {"error": "pair_code_invalid"}))

        self.sim.ok("POST", "/pair-code", {"code": "GOOD-1"})
        status, out = self.pair("GOOD-1", name="till-7", token="should-not-be-sent")
        self.assertEqual(status, 200)
        self.assertEqual(out["computer"], {"name": "till-7"})
        self.assertGreaterEqual(len(out["token"]), 20)
        # One time only.
        self.assertEqual(self.pair("GOOD-1"), (409, {"error": "pair_code_used"}))
        ev = self.sim.ok("GET", "/events", query={"type": "pair", "pairCode": "GOOD-1"})
        self.assertEqual([e["message"]["authorization"] for e in ev["events"]], [True, False])

        # The issued token opens the hub and the REST API.
        status, _, _ = rest("GET", self.sim.url + "/agent/api/documents", token=out["token"])
        self.assertEqual(status, 200)

        async def hello():
            session = aiohttp.ClientSession()
            try:
                ws = await session.ws_connect(self.sim.ws_url, headers={
                    "Authorization": "Bearer " + out["token"]})
                msg = await next_json(ws)
                await ws.close()
                return msg
            finally:
                await session.close()
        self.assertEqual(asyncio.run(hello())["type"], "hello")

        self.sim.ok("POST", "/pair-code", {"code": "SHORT", "outcome": "short_token"})
        status, out = self.pair("SHORT")
        self.assertEqual((status, len(out["token"])), (200, 19))

    def test_documents_rename_and_printer_settings(self):
        url = self.sim.url + "/agent/api"
        status, _, body = rest("GET", url + "/documents")
        self.assertEqual((status, json.loads(body)), (401, {"error": "unauthorized"}))

        hdr = {"X-Velpadro-Computer-Name": "till-9"}
        status, _, body = rest("GET", url + "/documents", token=TOKEN, headers=hdr)
        self.assertEqual(status, 200)
        out = json.loads(body)
        self.assertEqual(out["computer"], {"name": "till-9", "hostname": "till-9",
                                           "nameOverridden": False})
        docs = {d["id"]: d for d in out["documents"]}
        self.assertEqual(list(docs["invoice"]), ["id", "name", "paperSize", "state",
                                                 "configured", "printer"])
        self.assertIsNone(docs["invoice"]["paperSize"])
        self.assertFalse(docs["invoice"]["configured"])

        for name, status, want in [
            ("Front desk", 200, {"name": "Front desk", "hostname": "till-9",
                                 "nameOverridden": True}),
            ("x" * 61, 422, {"error": "invalid_name"}),
            ("", 200, {"name": "till-9", "hostname": "till-9", "nameOverridden": False}),
        ]:
            with self.subTest(name=name[:10]):
                got, _, body = rest("PUT", url + "/computer", {"name": name}, token=TOKEN)
                body = json.loads(body)
                self.assertEqual((got, body.get("computer", body)), (status, want))

        settings = {"printerName": "Office", "copies": 2, "duplex": "duplexlong", "color": "",
                    "tray": "tray-1", "scale": "fit", "orientation": "portrait",
                    "paperSize": "iso_a4_210x297mm", "paperWidth": 2100, "paperHeight": 2970}
        status, _, body = rest("PUT", url + "/documents/invoice/printer", settings, token=TOKEN)
        self.assertEqual(status, 200)
        saved = json.loads(body)["document"]
        self.assertEqual((saved["configured"], saved["state"], saved["printer"]),
                         (True, "on", settings))
        _, _, body = rest("GET", url + "/documents", token=TOKEN)
        docs = {d["id"]: d for d in json.loads(body)["documents"]}
        self.assertEqual(docs["invoice"]["printer"], settings)

        for path, body, status, code in [
            ("/documents/nope/printer", settings, 404, "document_not_assigned"),
            ("/documents/invoice/printer", dict(settings, copies="2"), 400, "bad_request"),
        ]:
            with self.subTest(path=path, status=status):
                got, _, answer = rest("PUT", url + path, body, token=TOKEN)
                self.assertEqual((got, json.loads(answer)["error"]), (status, code))

    def test_test_page_is_a_pdf_of_the_requested_paper(self):
        url = self.sim.url + "/agent/api/documents"
        self.sim.ok("POST", "/hub", {"testOrder": "#2002 B&C"})
        cases = [
            ("paper in the body", "invoice",
             {"paperSize": "4 x 6 in", "paperWidth": 1016, "paperHeight": 1524}, (288, 432)),
            ("document's own paper", "packing-slip", None, (595, 842)),
        ]
        for name, doc, paper, (w, h) in cases:
            with self.subTest(name):
                status, headers, pdf = rest("POST", "%s/%s/test-print" % (url, doc),
                                            paper, token=TOKEN)
                self.assertEqual(status, 200)
                self.assertTrue(pdf.startswith(b"%PDF"))
                self.assertEqual(urllib.parse.unquote_plus(headers["X-Velpadro-Order"]),
                                 "#2002 B&C")
                box = re.search(rb"/MediaBox \[0 0 ([\d.]+) ([\d.]+)\]", pdf)
                self.assertEqual((round(float(box[1])), round(float(box[2]))), (w, h))
                self.assertIn(b"#2002 B&C", pdf)
        ev = self.sim.ok("GET", "/events", query={"type": "test-print"})["events"]
        self.assertEqual([e["message"]["hasBody"] for e in ev[-2:]], [True, False])

    def test_set_answers_and_livez(self):
        url = self.sim.url
        self.sim.ok("POST", "/api-fail", {"route": "test-print", "status": 422,
                                          "code": "template_error", "line": 12, "times": 1})
        self.sim.ok("POST", "/api-fail", {"route": "documents", "status": 200,
                                          "body": "<html>not json</html>", "times": 1})
        self.sim.ok("POST", "/api-fail", {"route": "computer", "status": 404})
        cases = [
            ("POST", "/agent/api/documents/invoice/test-print", 422,
             b'{"error": "template_error", "line": 12}'),
            ("POST", "/agent/api/documents/invoice/test-print", 200, None),  # used up
            ("GET", "/agent/api/documents", 200, b"<html>not json</html>"),
            ("PUT", "/agent/api/computer", 404, b""),
            ("PUT", "/agent/api/computer", 404, b""),  # stays until cleared
        ]
        for method, path, status, body in cases:
            got, _, answer = rest(method, url + path, {"name": "x"} if method == "PUT" else None,
                                  token=TOKEN)
            self.assertEqual(got, status, path)
            if body is not None:
                self.assertEqual(answer, body, path)
        self.sim.ok("POST", "/api-fail", {"route": "computer", "clear": True})
        self.assertEqual(rest("PUT", url + "/agent/api/computer", {"name": "x"},
                              token=TOKEN)[0], 200)

        for want in (503, 200):
            self.sim.ok("POST", "/hub", {"livez": want})
            self.assertEqual(rest("GET", url + "/livez")[0], want)

    def test_log_never_shows_tokens(self):
        self.sim.ok("POST", "/pair-code", {"code": "LOGGED"})
        status, out = self.pair("LOGGED")
        self.assertEqual(status, 200)
        rest("GET", self.sim.url + "/agent/api/documents", token=out["token"])
        events = json.dumps(self.sim.ok("GET", "/events"))
        with open(self.sim.log_path) as f:
            log = f.read()
        self.assertIn("documents", log)
        for secret in (out["token"], TOKEN, self.sim.info["controlToken"]):
            self.assertNotIn(secret, log)
            self.assertNotIn(secret, events)


class CliTest(unittest.TestCase):
    def test_ctl_drives_the_simulator(self):
        sim = Sim("--quiet")
        self.addCleanup(sim.close)
        env = dict(os.environ, VELPADRO_HUBSIM_READY=sim.ready)

        def ctl(*args):
            return subprocess.run([sys.executable, SIM, "ctl"] + list(args), env=env,
                                  capture_output=True, text=True, timeout=60)

        r = ctl("pair-code", "CLI-1", "--outcome", "pair_code_expired")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sim.ok("GET", "/state")["pairCodes"]["CLI-1"], "pair_code_expired")

        r = ctl("wait", "type=received", "jobId=none", "--timeout", "0.2")
        self.assertEqual(r.returncode, 3)
        r = ctl("last")
        self.assertEqual(r.stdout.strip(), str(sim.last_seq()))
        r = ctl("job", "--order", "#1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no agent connected", r.stderr)

        async def agent():
            session, ws = await connect(sim)
            try:
                await next_json(ws)
                loop = asyncio.get_running_loop()
                r = await loop.run_in_executor(None, lambda: ctl(
                    "job", "--job-id", "cli-9", "--kind", "invoice", "--order", "#77",
                    "--printer", '{"printerName": "P"}'))
                self.assertEqual(r.returncode, 0, r.stderr)
                job = await next_json(ws)
                await ws.send_str(json.dumps({"type": "printed", "jobId": job["jobId"]}))
                return await loop.run_in_executor(None, lambda: ctl(
                    "wait", "type=printed", "jobId=cli-9", "--timeout", "5"))
            finally:
                await ws.close()
                await session.close()
        r = asyncio.run(agent())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["events"][0]["message"]["jobId"], "cli-9")

        r = ctl("shutdown")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sim.proc.wait(10), 0)
        self.assertFalse(os.path.exists(sim.ready))


class TlsTest(unittest.TestCase):
    def test_hub_over_tls(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        certs = tempfile.mkdtemp(prefix="hubsim-certs-")
        self.addCleanup(shutil.rmtree, certs, True)
        out = json.loads(subprocess.run([sys.executable, SIM, "make-cert", certs], check=True,
                                        capture_output=True).stdout)
        sim = Sim("--tls-cert", out["cert"], "--tls-key", out["key"])
        self.addCleanup(sim.close)
        self.assertTrue(sim.ws_url.startswith("wss://127.0.0.1:"))
        ctx = ssl.create_default_context(cafile=out["ca"])

        async def run():
            session, ws = await connect(sim, ssl=ctx)
            try:
                return await next_json(ws)
            finally:
                await ws.close()
                await session.close()
        self.assertEqual(asyncio.run(run())["type"], "hello")
        with urllib.request.urlopen(sim.url + "/livez", context=ctx, timeout=10) as r:
            self.assertEqual(r.status, 200)


def xref_offsets_hold(pdf):
    """Every in-use xref entry points at the start of its object."""
    start = int(re.search(rb"startxref\n(\d+)\n%%EOF", pdf)[1])
    m = re.match(rb"xref\n0 (\d+)\n", pdf[start:])
    if not m:
        return False
    count = int(m[1])
    table = pdf[start + m.end():start + m.end() + 20 * count]
    for num in range(1, count):
        entry = table[20 * num:20 * num + 20]
        if len(entry) != 20 or not entry.endswith(b" n \n"):
            return False
        off = int(entry[:10])
        if not pdf[off:].startswith(b"%d 0 obj\n" % num):
            return False
    return True


class SamplePdfTest(unittest.TestCase):
    def test_documents_are_valid_and_name_the_order(self):
        pdfinfo = shutil.which("pdfinfo")
        for kind in samplepdf.KINDS:
            for order, pad in (("#1001", 0), ("#2 (a\\b) é", 5000)):
                with self.subTest(kind=kind, order=order):
                    pdf = samplepdf.make_pdf(kind, order, pad=pad)
                    self.assertTrue(xref_offsets_hold(pdf))
                    self.assertGreater(len(pdf), pad)
                    escaped = order.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
                    self.assertIn(escaped.encode("cp1252"), pdf)
                    if pdfinfo:
                        with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
                            f.write(pdf)
                            f.flush()
                            r = subprocess.run([pdfinfo, f.name], capture_output=True,
                                               text=True)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(r.stderr, "")
                        self.assertRegex(r.stdout, r"Pages:\s+1\n")
                        w, h = samplepdf.default_size(kind)
                        self.assertIn("Page size:       %g x %g pts" % (w, h), r.stdout)

    def test_broken_offsets_are_caught(self):
        pdf = samplepdf.make_pdf("label", "#1")
        self.assertFalse(xref_offsets_hold(pdf.replace(b"%PDF-1.4\n", b"%PDF-1.4\n\n", 1)))

    def test_committed_samples_match_the_generator(self):
        for kind in ("packing-slip", "label", "invoice"):
            with self.subTest(kind):
                path = os.path.join(HERE, "samples", kind + ".pdf")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), samplepdf.make_pdf(kind, "#1001"))


if __name__ == "__main__":
    unittest.main()
