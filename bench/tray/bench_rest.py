#!/usr/bin/python3
"""The tray's cost at rest: one real `velpadro-agent tray` on a private
desktop (Xvfb, a session bus with a watcher and a notification server of its
own) polling a connected agent every 5 seconds, as in normal use (no test
speed-ups). Reports its resident memory (now and peak) and the CPU time it
used over the window, scaled to an hour.

    /usr/bin/python3 bench/tray/bench_rest.py [SECONDS]    (default 600)

Needs a built build/src/app/velpadro-agent (VELPADRO_AGENT overrides). With
a built bench_tray_poll (build/bench/tray/, or BENCH_TRAY_POLL) the status
socket is the agent's own C++ server (status::Serve) instead of the Python
one of the desktop tests; polls are then counted from the time.
"""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "desktop"))

from desktop import Desktop, document, job, printer, snapshot  # noqa: E402


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0])  # kB
    return out


def cpu_seconds(pid):
    """Time on a CPU of every thread, from the scheduler's own count
    (schedstat, nanoseconds): finer than the tick-sampled utime + stime."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended
    return total / 1e9


def tick_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
    d = Desktop()
    try:
        for key in ("VELPADRO_TRAY_POLL_MS", "VELPADRO_TRAY_CLOCK_SPEED"):
            d.env.pop(key)
        d.status.set_snapshot(snapshot(
            printers=[printer("office", default=True), printer("labels")],
            queue=[job("1", "in_printer", printer_name="labels")]))
        d.api.documents = [document("slip", True, "office"), document("label", True, "labels")]
        server = os.environ.get("BENCH_TRAY_POLL") or os.path.join(
            HERE, "..", "..", "build", "bench", "tray", "bench_tray_poll")
        native = None
        if os.path.exists(server):
            native_dir = os.path.join(d.dir, "native")
            os.makedirs(native_dir)
            native = subprocess.Popen([server, "--serve", native_dir])
            d.env["VELPADRO_RUNTIME_DIR"] = native_dir
            # The API socket stays the test's: link it beside the status one.
            os.symlink(os.path.join(d.dir, "run", "api.sock"),
                       os.path.join(native_dir, "api.sock"))
            while not os.path.exists(os.path.join(native_dir, "status.sock")):
                time.sleep(0.05)
        p = d.start_tray()
        d.wait("the item", lambda: d.bus.items)
        if native is None:
            d.wait("the first poll", lambda: d.status.polls >= 1)
        # Let start-up settle (images drawn, first documents read) before
        # measuring.
        time.sleep(10)
        load0 = os.getloadavg()[0]
        ticks0 = tick_seconds(p.pid)
        polls0, cpu0, t0 = d.status.polls, cpu_seconds(p.pid), time.monotonic()
        start = proc_status(p.pid)
        time.sleep(window)
        polls1, cpu1, t1 = d.status.polls, cpu_seconds(p.pid), time.monotonic()
        ticks1 = tick_seconds(p.pid)
        end = proc_status(p.pid)
        elapsed = t1 - t0
        if native is not None:
            polls0, polls1 = 0, int(elapsed / 5)
            native.send_signal(signal.SIGTERM)
            native.wait()
        per_hour = (cpu1 - cpu0) * 3600.0 / elapsed
        print("window            %.0f s, %d polls, %d documents reads in all; status server: %s" % (
            elapsed, polls1 - polls0, len(d.api.requests),
            "status::Serve (C++)" if native else "Python"))
        print("RSS               %.1f MB at start of window, %.1f MB at end, peak %.1f MB"
              " (at end: %.1f MB anonymous, %.1f MB file-backed)" % (
                  start["VmRSS"] / 1024, end["VmRSS"] / 1024, end["VmHWM"] / 1024,
                  end["RssAnon"] / 1024, end["RssFile"] / 1024))
        print("CPU               %.3f s in the window -> %.2f s per hour "
              "(%.3f ms per poll; utime+stime ticks: %.2f s)" % (
                  cpu1 - cpu0, per_hour, (cpu1 - cpu0) * 1000 / max(1, polls1 - polls0),
                  ticks1 - ticks0))
        print("CPU at start-up   %.3f s (process start to window start)" % cpu0)
        print("load average      %.1f at start, %.1f at end, %d CPUs" % (
            load0, os.getloadavg()[0], os.cpu_count()))
        # For bench/run's table.
        print("figure tray.rest_cpu_per_hour %.3f s/h" % per_hour)
        print("figure tray.rest_rss %.1f MB" % (end["VmRSS"] / 1024))
    finally:
        d.close()


if __name__ == "__main__":
    main()
