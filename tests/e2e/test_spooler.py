"""Jobs followed in the CUPS queue after they were spooled."""

import unittest

from harness import AgentTest


class SpoolerWatch(AgentTest):
    def test_job_on_disabled_printer_waits_then_prints(self):
        self.start_connected()
        self.cups.run("cupsdisable", "Mock")
        since = self.sim.last()
        self.sim.job(jobId="paused-1", orderName="#7001")
        waiting = self.sim.wait(since=since, type="waiting", jobId="paused-1", dir="agent")[0]
        self.assertEqual(waiting["message"], {"type": "waiting", "jobId": "paused-1",
                                              "reason": "paused"})
        self.assertEqual(self.cups.printed("Mock"), {})

        self.cups.run("cupsenable", "Mock")
        printed = self.sim.wait(since=since, type="printed", jobId="paused-1", dir="agent")[0]
        kinds = [r[0] for r in self.reports("paused-1", since)]
        self.assertEqual(kinds[:3], ["received", "spooled", "waiting"])
        self.assertEqual(kinds[-1], "printed")
        # At most one more "waiting", without a reason, when the pass saw it resume.
        self.assertIn(kinds[3:-1], ([], ["waiting"]))
        for e in self.sim.events(waiting["seq"], type="waiting", jobId="paused-1"):
            self.assertNotIn("reason", e["message"])
            self.assertLess(e["seq"], printed["seq"])
        self.assertEqual([j["title"] for j in self.cups.printed("Mock").values()],
                         ["Packing slip #7001"])

    def test_job_cancelled_in_the_queue_is_reported_cancelled(self):
        self.start_connected()
        self.cups.run("cupsdisable", "Mock")
        since = self.sim.last()
        self.sim.job(jobId="gone-1", orderName="#7101")
        self.sim.wait(since=since, type="spooled", jobId="gone-1", dir="agent")
        self.cups.run("cancel", "-a", "Mock")
        self.sim.wait(since=since, type="failed", jobId="gone-1", dir="agent")
        self.assertEqual(self.reports("gone-1", since)[-1], ("failed", "print_cancelled", None))
        self.assertNotIn("printed", [r[0] for r in self.reports("gone-1", since)])

        # Nothing of it reaches the printer once it is enabled again.
        self.cups.run("cupsenable", "Mock")
        self.send_and_wait("printed", jobId="next-1", orderName="#7102")
        self.assertEqual([j["title"] for j in self.cups.printed("Mock").values()],
                         ["Packing slip #7102"])


if __name__ == "__main__":
    unittest.main()
