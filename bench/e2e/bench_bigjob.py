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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import samplepdf  # noqa: E402  (on the path through rig)

LIMIT = 32 << 20


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    rig.parse_args(p, "bench_bigjob")

    with rig.Rig("vp-bench-big-") as r:
        # Base64 makes 4 of every 3 bytes; leave room for the other fields.
        size = (LIMIT - 4096) // 4 * 3
        base = samplepdf.make_pdf("label", "#1")
        pdf = samplepdf.make_pdf("label", "#1", pad=max(0, size - len(base)))
        path = os.path.join(r.root, "big.pdf")
        with open(path, "wb") as f:
            f.write(pdf)
        message = (len(pdf) + 2) // 3 * 4 + 300

        r.start_cups()
        proc = r.start_agent()
        idle = rig.status_kib(proc.pid, "VmRSS")

        since = r.sim.last()
        r.sim.ok("POST", "/job", {"jobId": "big-1", "documentId": "shipping-label",
                                  "orderName": "#1", "pdfPath": path})
        r.sim.wait(since=since, type="printed", dir="agent", timeout=300)
        hwm = rig.status_kib(proc.pid, "VmHWM")
        after = rig.status_kib(proc.pid, "VmRSS")
        r.agent.stop()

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


if __name__ == "__main__":
    main()
