#!/usr/bin/python3
"""Memory for one large job: a PDF whose job message fills the hub's 32 MiB
message limit, sent by the hub simulator to the real agent printing to a
private cupsd; the agent's peak resident memory (VmHWM) against the size of
the message and of the document.

    bench/e2e/bench_bigjob.py [--agent build/src/app/velpadro-agent]

Needs root, like the tests. Nothing here is a pass/fail test.
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tools", "hubsim"))
import harness  # noqa: E402
import samplepdf  # noqa: E402

LIMIT = 32 << 20


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--agent", default=os.environ.get("VELPADRO_AGENT") or
                   os.path.join(REPO, "build", "src", "app", "velpadro-agent"))
    a = p.parse_args()
    harness.AGENT = os.path.abspath(a.agent)
    if os.geteuid() != 0:
        sys.exit("bench_bigjob: run as root (the private cupsd runs its backend as lp)")

    root = tempfile.mkdtemp(prefix="vp-bench-big-")
    os.chmod(root, 0o755)
    cups = sim = agent = None
    try:
        # Base64 makes 4 of every 3 bytes; leave room for the other fields.
        size = (LIMIT - 4096) // 4 * 3
        base = samplepdf.make_pdf("label", "#1")
        pdf = samplepdf.make_pdf("label", "#1", pad=max(0, size - len(base)))
        path = os.path.join(root, "big.pdf")
        with open(path, "wb") as f:
            f.write(pdf)
        message = (len(pdf) + 2) // 3 * 4 + 300

        cups = harness.Cups(root)
        sim = harness.Sim(root, "--token", harness.TOKEN, "--quiet")
        agent = harness.Agent(root, cups)
        agent.write_config(sim.url)
        since = sim.last()
        proc = agent.start()
        sim.wait(since=since, type="heartbeat", dir="agent", timeout=30)
        idle = status_kib(proc.pid, "VmRSS")

        since = sim.last()
        sim.ok("POST", "/job", {"jobId": "big-1", "documentId": "shipping-label",
                                "orderName": "#1", "pdfPath": path})
        sim.wait(since=since, type="printed", dir="agent", timeout=300)
        hwm = status_kib(proc.pid, "VmHWM")
        after = status_kib(proc.pid, "VmRSS")
        agent.stop()

        mib = 1 << 20
        print("big job: PDF %.1f MiB, message about %.1f MiB" % (len(pdf) / mib, message / mib))
        print("  agent RSS idle before   %7.1f MiB" % (idle / 1024))
        print("  agent peak RSS          %7.1f MiB  (%.2fx the message, %.2fx the PDF)" % (
            hwm / 1024, hwm * 1024 / message, hwm * 1024 / len(pdf)))
        print("  agent RSS after         %7.1f MiB" % (after / 1024))
        print("figure bigjob.peak_rss/message %.3f x" % (hwm * 1024 / message))
        print("figure bigjob.peak_rss/pdf %.3f x" % (hwm * 1024 / len(pdf)))
        print("figure bigjob.peak_rss %.1f MiB" % (hwm / 1024))
        print("figure bigjob.rss_after %.1f MiB" % (after / 1024))
    finally:
        if agent is not None:
            agent.kill()
        if sim is not None:
            sim.stop()
        if cups is not None:
            cups.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
