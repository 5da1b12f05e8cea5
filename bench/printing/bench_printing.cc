// Benchmarks on a private cupsd started for the run:
//   BM_LpDirect       lp run on its own (what any print costs)
//   BM_Print          Printer::Print of the same PDF on the same printer
//   BM_Statuses/N     Statuses with N printers; the counter "requests" is the
//                     number of requests cupsd logged per call
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "printing/cupstest/cups_server.h"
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

size_t accessLogLines() {
  std::ifstream in(server->dir() + "/log/access_log");
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

void BM_LpDirect(benchmark::State& state) {
  for (auto _ : state) {
    auto r = base::RunCommand(base::Context::Background(), lp, {"-d", "Mock", "-t", "bench", "--", pdfPath});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_LpDirect)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Print(benchmark::State& state) {
  printing::Printer p;
  p.sumatra_path = lp;
  printing::Settings s;
  s.printer_name = "Mock";
  for (auto _ : state) {
    auto r = p.Print(base::Context::Background(), kPdf, s, "bench");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_Print)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Statuses(benchmark::State& state) {
  // Printers are added as the argument grows: Mock and Labels, then P1...
  int want = static_cast<int>(state.range(0));
  for (int i = 1;; ++i) {
    auto list = printing::Statuses();
    if (!list || static_cast<int>(list->size()) >= want) break;
    if (!server->AddPrinter("P" + std::to_string(i))) break;
  }
  size_t before = accessLogLines();
  int64_t calls = 0;
  for (auto _ : state) {
    auto r = printing::Statuses();
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
    ++calls;
  }
  // cupsd writes its access log as it answers; reading it after the loop
  // keeps the count out of the timing.
  state.counters["requests"] = static_cast<double>(accessLogLines() - before) / static_cast<double>(calls);
  state.counters["printers"] = static_cast<double>(printing::Statuses()->size());
}
BENCHMARK(BM_Statuses)->Arg(2)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  cupstest::Server s;
  if (auto st = s.Start(); !st) {
    std::fprintf(stderr, "cannot start a private cupsd: %s\n", st.error().message().c_str());
    return 1;
  }
  server = &s;
  auto found = printing::FindSumatra("");
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().message().c_str());
    return 1;
  }
  lp = *found;
  pdfPath = s.dir() + "/bench.pdf";
  if (!base::WriteFileAtomic(pdfPath, kPdf, 0644)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
