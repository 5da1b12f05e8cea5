// Benchmarks on a private cupsd started for the run:
//   BM_PrintVsLp      Printer::Print (no print program: IPP to cupsd)
//                     against lp run on its own, in turn
//   BM_BatchVsLp/N    N jobs in a row until the backend finished the last
//                     one, lp alone against Printer::PrintTracked of the
//                     stored file (as the agent prints): the ratio of the two,
//                     this process's CPU per job, and the hand-over (one
//                     PrintTracked) per job
//   BM_Statuses/N     Statuses with N printers; the counter "requests" is the
//                     number of requests cupsd logged per call
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "printing/cups/cupstest/cups_server.h"
#include "printing/print.h"
#include "printing/spool.h"

namespace {

constexpr std::string_view kPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 288 432]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

cupstest::Server* server;
std::string lp;
std::string pdfPath;

size_t AccessLogLines() {
  std::ifstream in(server->Dir() + "/log/access_log");
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// lp alone and Print of the same PDF on the same printer, taken in turn so
// that both see the same scheduler (its job history grows during the run).
// The iteration time is that of Print; the counters give both means and
// their ratio.
void BmPrintVsLp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  printing::Printer p;  // as the agent prints: straight to cupsd
  printing::Settings s;
  s.PrinterName = "Mock";
  Clock::duration lp_total{}, print_total{};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto direct = base::RunCommand(base::Context::Background(), lp,
                                   {"-d", "Mock", "-t", "bench", "--", pdfPath});
    auto t1 = Clock::now();
    auto printed = p.Print(base::Context::Background(), kPdf, s, "bench");
    auto t2 = Clock::now();
    if (!direct) state.SkipWithError(direct.error().Message().c_str());
    if (!printed) state.SkipWithError(printed.error().Message().c_str());
    lp_total += t1 - t0;
    print_total += t2 - t1;
    ++n;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  double lp_ms =
      std::chrono::duration<double, std::milli>(lp_total).count() / static_cast<double>(n);
  double print_ms =
      std::chrono::duration<double, std::milli>(print_total).count() / static_cast<double>(n);
  state.counters["lp_ms"] = lp_ms;
  state.counters["print_ms"] = print_ms;
  state.counters["print/lp"] = print_ms / lp_ms;
}
BENCHMARK(BmPrintVsLp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);

// Jobs the mock backend has finished for `printer`.
size_t BackendDone(const std::string& printer) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(server->OutDir(printer))) {
    if (e.path().extension() == ".txt") ++n;
  }
  return n;
}

void WaitBackend(const std::string& printer, size_t count) {
  while (BackendDone(printer) < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double CPUSeconds(int who) {
  rusage u;
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void BmBatchVsLp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int n = static_cast<int>(state.range(0));
  printing::Printer p;  // no print program: straight to cupsd
  printing::Settings s;
  s.PrinterName = "Mock";
  double lp_s = 0, print_s = 0, cpu = 0, lp_cpu = 0, handover = 0;
  for (auto _ : state) {
    size_t done = BackendDone("Mock");
    double children = CPUSeconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = base::RunCommand(base::Context::Background(), lp,
                                {"-d", "Mock", "-t", "lp " + std::to_string(i), "--", pdfPath});
      if (!r) state.SkipWithError(r.error().Message().c_str());
    }
    WaitBackend("Mock", done + n);
    lp_s = std::chrono::duration<double>(Clock::now() - t0).count();
    lp_cpu = CPUSeconds(RUSAGE_CHILDREN) - children;

    done = BackendDone("Mock");
    double self = CPUSeconds(RUSAGE_SELF);
    Clock::duration in_print{};
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto t = Clock::now();
      auto ref = p.PrintTracked(base::Context::Background(), printing::Document{.Path = pdfPath}, s,
                                "agent " + std::to_string(i));
      in_print += Clock::now() - t;
      if (!ref || ref->JobID == 0) state.SkipWithError("a print failed or named no job");
    }
    cpu = CPUSeconds(RUSAGE_SELF) - self;
    WaitBackend("Mock", done + n);
    print_s = std::chrono::duration<double>(Clock::now() - t0).count();
    handover = std::chrono::duration<double, std::milli>(in_print).count() / n;
    state.SetIterationTime(print_s);
  }
  state.counters["lp_s"] = lp_s;
  state.counters["print_s"] = print_s;
  state.counters["print/lp"] = print_s / lp_s;
  state.counters["cpu_ms_per_job"] = 1000 * cpu / n;
  state.counters["lp_cpu_ms_per_job"] = 1000 * lp_cpu / n;
  state.counters["handover_ms"] = handover;
}
BENCHMARK(BmBatchVsLp)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BmStatuses(benchmark::State& state) {
  // Printers are added as the argument grows: Mock and Labels, then P1...
  int want = static_cast<int>(state.range(0));
  for (int i = 1;; ++i) {
    auto list = printing::Statuses();
    if (!list || static_cast<int>(list->size()) >= want) break;
    if (!server->AddPrinter("P" + std::to_string(i))) break;
  }
  size_t before = AccessLogLines();
  int64_t calls = 0;
  for (auto _ : state) {
    auto r = printing::Statuses();
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
    ++calls;
  }
  // cupsd writes its access log as it answers; reading it after the loop
  // keeps the count out of the timing.
  state.counters["requests"] =
      static_cast<double>(AccessLogLines() - before) / static_cast<double>(calls);
  state.counters["printers"] = static_cast<double>(printing::Statuses()->size());
}
BENCHMARK(BmStatuses)->Arg(2)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  cupstest::Server s;
  if (auto st = s.Start(); !st) {
    std::fprintf(stderr, "cannot start a private cupsd: %s\n", st.error().Message().c_str());
    return 1;
  }
  server = &s;
  auto found = printing::FindLP();
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().Message().c_str());
    return 1;
  }
  lp = *found;
  pdfPath = s.Dir() + "/bench.pdf";
  if (!base::WriteFileAtomic(pdfPath, kPdf, 0644)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
