#!/usr/bin/python3
"""End-to-end benchmark: N jobs sent by the hub simulator to the real agent,
printing to a private cupsd, against the floor of submitting the same PDFs
with `lp` directly, in the same run and on the same print server.

    bench/e2e/bench_e2e.py [--jobs 200] [--agent build/src/app/velpadro-agent]

Figures printed:
  floor           first `lp` to the backend finishing the last job
  agent printed   first job sent to the last "printed" report at the hub
  agent spooled   first job sent to the last "spooled" report (handed to CUPS)
  agent backend   first job sent to the backend finishing the last job
  agent CPU       user+system time of the agent process, and with the print
                  commands it ran (its reaped children)
  agent peak RSS  VmHWM of the agent process

Needs root, like the tests (the private cupsd runs its backend as lp).
Nothing here is a pass/fail test.
"""

import argparse
import datetime
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402  (first: it puts the harness on the path)
import harness  # noqa: E402
import samplepdf  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def backend_done(cups, printer):
    return sum(1 for n in os.listdir(cups.out_dir(printer)) if n.endswith(".txt"))


def wait_backend(cups, printer, count, timeout):
    harness.until("%d jobs at the backend" % count,
                  lambda: backend_done(cups, printer) >= count, timeout=timeout, every=0.02)
    return time.monotonic()


def cpu_and_rss(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the command: utime, stime, cutime, cstime are 14..17.
    utime, stime, cutime, cstime = (int(x) / TICK for x in fields[11:15])
    return utime + stime, utime + stime + cutime + cstime, rig.status_kib(pid, "VmHWM")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--jobs", type=int, default=200)
    a = rig.parse_args(p, "bench_e2e")
    n = a.jobs

    with rig.Rig("vp-bench-e2e-") as r:
        root = r.root
        pdfs = os.path.join(root, "pdfs")
        os.makedirs(pdfs)
        files = []
        for i in range(n):
            kind = ("packing-slip", "label", "invoice")[i % 3]
            path = os.path.join(pdfs, "doc-%03d.pdf" % i)
            with open(path, "wb") as f:
                f.write(samplepdf.make_pdf(kind, "#%d" % (10000 + i)))
            files.append(path)
        size = sum(os.path.getsize(f) for f in files)

        cups = r.start_cups()
        env = cups.env

        # The floor: the same PDFs straight to lp, one command at a time.
        start = time.monotonic()
        for i, path in enumerate(files):
            subprocess.run(["lp", "-d", "Mock", "-t", "Floor %d" % i, "--", path], env=env,
                           check=True, capture_output=True)
        submitted = time.monotonic()
        end = wait_backend(cups, "Mock", n, 600)
        floor = end - start
        floor_submit = submitted - start
        print("floor measured: %.2f s; now the agent" % floor, flush=True)

        # The agent, printing to a fresh queue of the same server.
        cups.run(harness.CUPS_SCRIPT, "add-printer", cups.dir, "Bench")
        cups.run("lpadmin", "-d", "Bench")
        proc = r.start_agent()
        sim, agent = r.sim, r.agent

        since = sim.last()
        start = time.monotonic()
        start_wall = time.time()
        for i, path in enumerate(files):
            kind = ("packing-slip", "shipping-label", "invoice")[i % 3]
            sim.ok("POST", "/job", {"jobId": "bench-%03d" % i, "documentId": kind,
                                    "orderName": "#%d" % (10000 + i), "pdfPath": path})
        sent = time.monotonic()
        sim.wait(since=since, type="spooled", dir="agent", count=n, timeout=900)
        spooled = time.monotonic()
        sim.wait(since=since, type="printed", dir="agent", count=n, timeout=900)
        printed = time.monotonic()
        wait_backend(cups, "Bench", n, 60)
        # When the backend finished the last job, from its files' times.
        at_backend = max(os.path.getmtime(os.path.join(cups.out_dir("Bench"), name))
                         for name in os.listdir(cups.out_dir("Bench")) if name.endswith(".txt"))
        cpu, cpu_all, rss = cpu_and_rss(proc.pid)
        failed = sim.events(since, dir="agent", type="failed")
        # Time between hand-overs to CUPS early and late in the run: growth
        # here means per-job work that grows with the jobs already done.
        times = [datetime.datetime.fromisoformat(e["time"]).timestamp()
                 for e in sim.events(since, dir="agent", type="spooled")]
        gaps = [b - a for a, b in zip(times, times[1:])]
        k = max(1, min(50, len(gaps) // 2))
        early, late = sum(gaps[:k]) / k, sum(gaps[-k:]) / k
        # "printed" after the backend finished each job: the backend's record
        # of a job (written as it ends) against the report's time at the hub.
        finished = {}
        for name in os.listdir(cups.out_dir("Bench")):
            if not name.endswith(".txt"):
                continue
            path = os.path.join(cups.out_dir("Bench"), name)
            with open(path) as f:
                title = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            order = title.get("title", "").rsplit("#", 1)[-1]
            if order.isdigit():
                finished["bench-%03d" % (int(order) - 10000)] = os.path.getmtime(path)
        delays = sorted(
            datetime.datetime.fromisoformat(e["time"]).timestamp() - finished[e["message"]["jobId"]]
            for e in sim.events(since, dir="agent", type="printed")
            if isinstance(e.get("message"), dict) and e["message"].get("jobId") in finished)
        code = agent.stop()

        agent_total = printed - start
        print("e2e benchmark: %d jobs, %.1f KiB of PDF in all" % (n, size / 1024))
        print("  floor (lp directly)     %7.2f s   (%.2f s to submit, %.1f ms per job)" % (
            floor, floor_submit, 1000 * floor / n))
        print("  agent, all \"printed\"    %7.2f s   (%.2f s to send, %.1f ms per job)" % (
            agent_total, sent - start, 1000 * agent_total / n))
        print("  agent, all \"spooled\"    %7.2f s" % (spooled - start))
        print("  agent, all at backend   %7.2f s" % (at_backend - start_wall))
        print("  hand-over gap           %7.1f ms for the first %d jobs, %.1f ms for the last %d" % (
            1000 * early, k, 1000 * late, k))
        print("  agent / floor           %7.2f    (aim: 0.60 or less)" % (agent_total / floor))
        print("  agent CPU               %7.2f s   (%.2f s with its print commands)" % (
            cpu, cpu_all))
        print("  agent peak RSS          %7.1f MiB" % (rss / 1024))
        print("  failed reports          %7d" % len(failed))
        print("  agent exit code         %7s" % code)
        if delays:
            p50 = delays[len(delays) // 2]
            p95 = delays[min(len(delays) - 1, int(0.95 * len(delays)))]
            print("  printed after backend   %7.0f ms median, %.0f ms p95, %.0f ms most (%d jobs)" % (
                1000 * p50, 1000 * p95, 1000 * delays[-1], len(delays)))
        # One line per figure for bench/run: figure NAME VALUE UNIT
        print("figure e2e.printed/floor %.3f x" % (agent_total / floor))
        print("figure e2e.spooled/floor %.3f x" % ((spooled - start) / floor))
        print("figure e2e.floor %.3f s" % floor)
        print("figure e2e.printed %.3f s" % agent_total)
        print("figure e2e.cpu_per_job %.2f ms" % (1000 * cpu / n))
        print("figure e2e.handover_gap %.1f ms" % (1000 * late))
        print("figure e2e.peak_rss %.1f MiB" % (rss / 1024))
        if delays:
            print("figure e2e.printed_after_backend_p95 %.0f ms" % (1000 * p95))
        print("figure e2e.failed %d jobs" % len(failed))


if __name__ == "__main__":
    main()
