#!/usr/bin/env python3
"""The tray's cost at rest: one real `velpadro-agent tray` on a private
desktop (Xvfb, a session bus with a watcher and a notification server of its
own) polling a connected agent every 5 seconds, as in normal use (no test
speed-ups). Reports its resident memory (now and peak) and the CPU time it
used over the window, scaled to an hour.

    /usr/bin/python3 bench/tray/bench_rest.py [SECONDS]    (default 600)

Needs a built build/src/app/velpadro-agent (VELPADRO_AGENT overrides).
"""

import os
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
        p = d.start_tray()
        d.wait("the item", lambda: d.bus.items)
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
        per_hour = (cpu1 - cpu0) * 3600.0 / elapsed
        print("window            %.0f s, %d polls, %d documents reads in all" % (
            elapsed, polls1 - polls0, len(d.api.requests)))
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
    finally:
        d.close()


if __name__ == "__main__":
    main()
