"""The printing steps of the Windows end-to-end test, run by test_wine's
WineAgent after its service steps, in the same Wine prefix, against the
same simulator and private cupsd.

Each step runs the agent in a console of its own. Its print program is the
stand-in for SumatraPDF (SumatraPDF-standin.exe), which records the
arguments it was given and sends the PDF RAW through Wine's spooler to the
printer they name, so a job's document arrives at the private cupsd's mock
backend under the PDF's file name. Wine's spooler lists no job (EnumJobsW is
a stub), so the agent finds no job number and the spooler watch reports each
print "printed" at its first pass.
"""

import glob
import json
import os
import re
import subprocess

from harness import read_text, until

AGENT = os.environ.get("VELPADRO_AGENT_EXE", "")
WINTOOL = os.environ.get("VELPADRO_WINTOOL_EXE", "")
LAUNCHER = os.environ.get("VELPADRO_LAUNCHER_EXE", "")
STANDIN = os.environ.get("VELPADRO_STANDIN_EXE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "tools", "hubsim", "samples", "label.pdf")

# Jobs and what the print program must be given for each: its printer
# arguments, and the -print-settings string (None: no such argument). The
# paper size is never passed on.
JOBS = [
    # (job ID, document name, order, printer settings, queue reached,
    #  printer arguments, -print-settings)
    ("print-labels", "Shipping label", "#5001",
     {"printerName": "Labels", "copies": 2, "duplex": "duplexlong", "color": "monochrome",
      "scale": "fit", "orientation": "landscape", "tray": "Tray 2", "paperSize": "4 x 6 in",
      "paperWidth": 1016, "paperHeight": 1524},
     "Labels", ["-print-to", "Labels"], "2x,duplexlong,monochrome,fit,landscape,bin=Tray 2"),
    ("print-default", "Packing slip", "#5002", {"copies": 1},
     "Mock", ["-print-to-default"], None),
    ("print-mock", "Invoice", "#5003",
     {"printerName": "Mock", "copies": 0, "duplex": "simplex", "color": "color",
      "scale": "noscale", "orientation": "portrait", "paperSize": "A4", "paperWidth": 2100,
      "paperHeight": 2970},
     "Mock", ["-print-to", "Mock"], "simplex,color,noscale,portrait"),
    ("print-manual", "Label", "#5004",
     {"printerName": "Labels", "copies": 20, "duplex": "duplexshort", "scale": "shrink",
      "tray": "Manual Feed"},
     "Labels", ["-print-to", "Labels"], "20x,duplexshort,shrink,bin=Manual Feed"),
]


def win(path):
    """The Wine (Z: drive) form of a Linux path."""
    return "Z:" + path.replace("/", "\\")


class PrintingSteps:
    """Mixed into WineAgent, whose helpers (wine, pipe, logs) and shared
    simulator, cupsd and settings file it uses."""

    def set_print_program(self, path):
        """Names the print program in the settings file; None leaves it to
        the search beside the executable."""
        with open(self.config) as f:
            cfg = json.load(f)
        cfg.pop("sumatraPath", None)
        if path is not None:
            cfg["sumatraPath"] = path
        with open(self.config, "w") as f:
            json.dump(cfg, f)

    def start_console(self, name, **env):
        """Starts the agent in a console with `env` added; its first
        heartbeat once it is connected. The run is stopped by stop_console,
        or at the end of the step whatever happens."""
        since = self.sim.last()
        stop = os.path.join(self.root, "stop-" + name)
        terminal = os.path.join(self.root, name + ".log")
        proc = subprocess.Popen(
            ["wine", LAUNCHER, "out", win(terminal), win(stop), AGENT, "-config",
             win(self.config)], env=dict(self.cups.env, **env), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.console = (proc, stop, terminal)
        self.addCleanup(self.stop_console, self.console)
        self.sim.wait(since=since, type="connect", status="101", timeout=60)
        return self.sim.wait(since=since, type="heartbeat", dir="agent", timeout=60)[0]["message"]

    def stop_console(self, console=None):
        """Ctrl+C through the launcher; the agent must end with 0."""
        proc, stop, terminal = console or self.console
        if proc.poll() is None:
            open(stop, "w").close()
        code = proc.wait(90)
        self.assertEqual(code, 0, read_text(terminal))

    def reports(self, job_id, since):
        """(type, code, reason) of every message the agent sent about a job."""
        return [(e["message"]["type"], e["message"].get("code"), e["message"].get("reason"))
                for e in self.sim.events(since, dir="agent", jobId=job_id)]

    def received(self):
        """{queue: the IDs of the jobs its backend finished}."""
        return {p: set(self.cups.printed(p)) for p in ("Mock", "Labels")}

    def unix_path(self, path):
        out = self.wine("winepath", "-u", path, check=True)
        return out.stdout.strip()

    def test_6_prints_through_the_print_program(self):
        self.assertTrue(os.path.isfile(STANDIN), "missing stand-in print program %r" % STANDIN)
        args_log = os.path.join(self.root, "standin-args.txt")
        self.set_print_program(win(STANDIN))
        beat = self.start_console("print", VELPADRO_STANDIN_LOG=win(args_log))
        self.assertNotIn("problems", beat)
        with open(SAMPLE, "rb") as f:
            pdf = f.read()

        for job_id, document, order, settings, queue, to, print_settings in JOBS:
            with self.subTest(job=job_id):
                before = set(self.cups.printed(queue))
                since = self.sim.last()
                self.sim.job(jobId=job_id, documentName=document, orderName=order,
                             pdfPath=SAMPLE, printer=settings)
                self.sim.wait(since=since, type="printed", jobId=job_id, dir="agent",
                              timeout=60)
                self.assertEqual(self.reports(job_id, since), [
                    ("received", None, None), ("spooled", None, None), ("printed", None, None)])

                args = read_text(args_log).splitlines()
                want = list(to)
                if print_settings is not None:
                    want += ["-print-settings", print_settings]
                want += ["-silent"]
                self.assertEqual(args[:-1], want)
                # The PDF's private copy, named after the job, in a folder of
                # its own that is gone once the print program has ended.
                # (The agent writes its paths with "/", which Windows takes too.)
                *folder, name = re.split(r"[\\/]", args[-1])
                self.assertEqual(name, "%s %s.pdf" % (document, order))
                self.assertTrue(folder[-1].startswith("velpadro-job-"), args[-1])
                folder = self.unix_path("\\".join(folder))
                self.assertTrue(os.path.isdir(os.path.dirname(folder)), folder)
                self.assertFalse(os.path.exists(folder), folder)

                # The backend finishes the job after the spooler took it.
                new = until("the job in the %s queue" % queue, lambda: (
                    set(self.cups.printed(queue)) - before), timeout=30, every=0.2)
                self.assertEqual(len(new), 1)
                job = self.cups.printed(queue)[new.pop()]
                self.assertEqual(job["title"], "%s %s.pdf" % (document, order))
                self.assertEqual(job["pdf"], pdf)

        # A name the print program's command line cannot carry is refused
        # before anything runs: a comma would split -print-settings.
        os.remove(args_log)
        before = self.received()
        since = self.sim.last()
        self.sim.job(jobId="print-bad-tray", documentName="Label", orderName="#5005",
                     pdfPath=SAMPLE, printer={"printerName": "Labels", "tray": "Tray 2,3"})
        self.sim.wait(since=since, type="failed", jobId="print-bad-tray", dir="agent", timeout=60)
        self.assertEqual(self.reports("print-bad-tray", since),
                         [("received", None, None), ("failed", "print_failed", None)])
        self.assertIn('error="print_failed: name \\"Tray 2,3\\" cannot be used"', self.logs())
        self.assertFalse(os.path.exists(args_log))
        self.assertEqual(self.received(), before)
        self.stop_console()

    def test_7_failing_and_hanging_print_program(self):
        mode = os.path.join(self.root, "standin-mode")
        parent = os.path.join(self.root, "standin-parent.pid")
        child = os.path.join(self.root, "standin-child.pid")
        self.set_print_program(win(STANDIN))
        self.start_console("print-fail", VELPADRO_STANDIN_MODE_FILE=win(mode),
                           VELPADRO_STANDIN_PARENT=win(parent), VELPADRO_STANDIN_CHILD=win(child))
        before = self.received()

        # A print program that ends with an error: its exit status, and its
        # output when it wrote any, in the log.
        for job_id, how, error in (
                ("print-fails", "fail", "print_failed: SumatraPDF-standin.exe failed: exit status 3 "
                                        "(cannot print: the printer jammed)"),
                ("print-fails-quietly", "quiet",
                 "print_failed: SumatraPDF-standin.exe failed: exit status 2")):
            with open(mode, "w") as f:
                f.write(how + "\n")
            since = self.sim.last()
            self.sim.job(jobId=job_id, documentName="Packing slip", orderName="#5101",
                         pdfPath=SAMPLE, printer={"printerName": "Labels"})
            self.sim.wait(since=since, type="failed", jobId=job_id, dir="agent", timeout=60)
            self.assertEqual(self.reports(job_id, since),
                             [("received", None, None), ("failed", "print_failed", None)])
            self.assertIn('error="%s"' % error, self.logs())

        # Killed at the agent's time limit for one print command (120 s),
        # with the process it started.
        with open(mode, "w") as f:
            f.write("hang\n")
        since = self.sim.last()
        self.sim.job(jobId="print-hangs", documentName="Packing slip", orderName="#5102",
                     pdfPath=SAMPLE, printer={"printerName": "Labels"})
        # Both run while the print waits.
        pids = until("the hanging print program and its child", lambda: (
            lambda p: p if all(p) else None)([read_text(f).strip() for f in (parent, child)]),
            timeout=60, every=0.2)
        for pid in pids:
            self.assertEqual(self.wine(WINTOOL, "alive", pid).returncode, 0, pid)
        self.sim.wait(since=since, type="failed", jobId="print-hangs", dir="agent",
                      timeout=200)
        self.assertEqual(self.reports("print-hangs", since),
                         [("received", None, None), ("failed", "print_timeout", None)])
        self.assertIn("print_timeout: the print command did not finish in 2m0s", self.logs())
        for pid in pids:
            self.assertEqual(self.wine(WINTOOL, "alive", pid).returncode, 3,
                             "process %s outlived the time limit" % pid)
        self.assertEqual(self.received(), before)
        self.stop_console()

    def test_8_missing_print_program(self):
        # Nothing configured, and no SumatraPDF*.exe beside the agent.
        self.assertEqual(glob.glob(os.path.join(os.path.dirname(AGENT), "SumatraPDF*.exe")), [])
        self.set_print_program(None)
        beat = self.start_console("missing")
        self.assertEqual(beat["problems"], ["sumatra_missing"])
        self.assertIn("The agent cannot print: SumatraPDF is missing", self.logs())

        before = self.received()
        since = self.sim.last()
        self.sim.job(jobId="print-missing", documentName="Packing slip", orderName="#5201",
                     pdfPath=SAMPLE)
        self.sim.wait(since=since, type="failed", jobId="print-missing", dir="agent", timeout=60)
        self.assertEqual(self.reports("print-missing", since),
                         [("received", None, None), ("failed", "sumatra_missing", None)])
        snap = until("a connected snapshot on the status pipe", lambda: (
            lambda s: s if s.get("connected") else None)(
                json.loads(self.pipe("velpadro-status") or b"{}")), timeout=30, every=0.5)
        self.assertEqual(snap["problems"], ["sumatra_missing"])
        self.assertEqual(self.received(), before)
        self.stop_console()
