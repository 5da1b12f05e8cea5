#!/usr/bin/python3
"""Settings window benchmarks (figures, never pass/fail):

  * time from starting `velpadro-agent settings` to the page having drawn the
    answer of its first Load (the documents of a stand-in service), median of
    10 starts, in the window (under Xvfb, through WebKitWebDriver) and in
    browser mode (MiniBrowser driven by WebKitWebDriver, already open);
  * the round trip of one bound method call (AgentVersion) from the page, in
    each shell, measured in the page with performance.now().

The stand-in service answers the API socket (documents) and the status
socket (a connected snapshot) from this script; the printers come from a
private cupsd. Run as root (the private cupsd needs it):

  bench/settings/bench_settings.py build/src/app/velpadro-agent [--shots DIR]
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "src", "settingsui", "desktoptest"))
from window_test import Desktop, WebDriver, find_window, serve_status, shoot  # noqa: E402

STARTS = 10
CALLS = 200

DOCUMENTS = {
    "computer": {"name": "Front desk", "hostname": "shop-pc", "nameOverridden": True},
    "documents": [
        {"id": "packing-slip", "name": {"en": "Packing slip", "fr": "Bordereau"},
         "paperSize": {"name": "A4", "width": 2100, "height": 2970}, "state": "on",
         "configured": True,
         "printer": {"printerName": "Labels", "copies": 1, "duplex": "", "color": "",
                     "tray": "", "scale": "fit", "orientation": "portrait", "paperSize": "A4",
                     "paperWidth": 2100, "paperHeight": 2970}},
        {"id": "label", "name": {"en": "Shipping label", "fr": "Étiquette"},
         "paperSize": None, "state": "setup_needed", "configured": False},
    ],
}

DRAWN = """
const drawn = () => document.body.innerText.includes('Shipping label');
const wait = () => drawn() ? done(true) : requestAnimationFrame(wait);
wait();"""

ROUND_TRIPS = """
(async () => {
  const times = [];
  for (let i = 0; i < %d; i++) {
    const t = performance.now();
    await velpadro.call('AgentVersion');
    times.push(performance.now() - t);
  }
  done(times);
})();""" % CALLS


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class APIHandler(http.server.BaseHTTPRequestHandler):
    def address_string(self):
        return "api.sock"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = json.dumps(DOCUMENTS).encode() if self.path == "/agent/api/documents" else b"{}"
        self.send_response(200 if self.path == "/agent/api/documents" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def median_ms(xs):
    return f"{statistics.median(xs):.1f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--shots", default="")
    opts = ap.parse_args()
    agent = os.path.abspath(opts.agent)
    tmp = tempfile.mkdtemp(prefix="velpadro-bench-settings-")
    cups_dir = os.path.join(tmp, "cups")
    runtime = os.path.join(tmp, "run")
    os.mkdir(runtime)
    config = os.path.join(tmp, "agent.json")
    with open(config, "w") as f:
        f.write("{}")
    stop = threading.Event()
    desktop = None
    api = None
    try:
        out = subprocess.run([os.path.join(ROOT, "scripts", "cups-test-server"), "start", cups_dir],
                             capture_output=True, text=True, check=True)
        cups_server = out.stdout.strip().splitlines()[-1]
        api = UnixHTTPServer(os.path.join(runtime, "api.sock"), APIHandler)
        threading.Thread(target=api.serve_forever, daemon=True).start()
        threading.Thread(target=serve_status, args=(os.path.join(runtime, "status.sock"), {}, stop),
                         daemon=True).start()
        desktop = Desktop()
        base_env = dict(VELPADRO_RUNTIME_DIR=runtime, CUPS_SERVER=cups_server)

        # The window.
        env = desktop.env(VELPADRO_SETTINGS_AUTOMATION="1", **base_env)
        window_starts, window_calls = [], []
        for i in range(STARTS):
            driver = WebDriver(env)
            t0 = time.monotonic()
            driver.start(agent, ["settings", "-config", config])
            driver.run(DRAWN)
            window_starts.append((time.monotonic() - t0) * 1000)
            win = find_window(env, "Velpadro printer settings")
            if i == 0:
                window_calls = driver.run(ROUND_TRIPS)
                if opts.shots:
                    shoot(env, win, os.path.join(opts.shots, "window-documents.png"))
            pid = subprocess.run(["xdotool", "getwindowpid", win], env=env, capture_output=True,
                                 text=True).stdout.strip()
            driver.close()
            if pid:
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    pass
                while os.path.exists(f"/proc/{pid}"):  # until it has gone
                    time.sleep(0.01)

        # Browser mode, in a browser that is already open.
        env = desktop.env(display=False, **base_env)
        browser = WebDriver(desktop.env())
        browser.session = browser.request("POST", "/session", {"capabilities": {}})["sessionId"]
        browser_starts, browser_calls = [], []
        for i in range(STARTS):
            t0 = time.monotonic()
            proc = subprocess.Popen([agent, "settings", "-browser", "-config", config], env=env,
                                    stdout=subprocess.PIPE, text=True)
            url = proc.stdout.readline().split(": ", 1)[1].strip()
            browser.request("POST", f"/session/{browser.session}/url", {"url": url})
            browser.run(DRAWN)
            browser_starts.append((time.monotonic() - t0) * 1000)
            if i == 0:
                browser_calls = browser.run(ROUND_TRIPS)
            proc.send_signal(signal.SIGTERM)
            proc.wait()
        browser.close()

        print(f"settings to first rendered Load, median of {STARTS} starts:")
        print(f"  window (WebKitGTK, via WebKitWebDriver): {median_ms(window_starts)}"
              f"  (min {min(window_starts):.1f}, max {max(window_starts):.1f})")
        print(f"  browser mode (MiniBrowser already open): {median_ms(browser_starts)}"
              f"  (min {min(browser_starts):.1f}, max {max(browser_starts):.1f})")
        print(f"one bound call (AgentVersion), median of {CALLS} in the page:")
        print(f"  window: {median_ms(window_calls)}  (p95 "
              f"{sorted(window_calls)[int(CALLS * 0.95)]:.2f} ms)")
        print(f"  browser mode: {median_ms(browser_calls)}  (p95 "
              f"{sorted(browser_calls)[int(CALLS * 0.95)]:.2f} ms)")
        # For bench/run's table.
        print(f"figure settings.window_start {statistics.median(window_starts):.1f} ms")
        print(f"figure settings.browser_start {statistics.median(browser_starts):.1f} ms")
        print(f"figure settings.window_call {statistics.median(window_calls):.2f} ms")
        print(f"figure settings.browser_call {statistics.median(browser_calls):.2f} ms")
    finally:
        stop.set()
        if api:
            api.shutdown()
        if desktop:
            desktop.close()
        subprocess.run([os.path.join(ROOT, "scripts", "cups-test-server"), "stop", cups_dir],
                       capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
