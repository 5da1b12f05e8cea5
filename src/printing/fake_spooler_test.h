// A scripted Windows spooler for tests: printers with their status bits, a
// queue per printer, and drivers' tray and paper lists, changed by the test
// between calls (a table of queue states over time). Deleting a job marks
// it JOB_STATUS_DELETING, as the real spooler shows it until it is gone.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "printing/spooler.h"

namespace printing::win {

class FakeSpooler : public Spooler {
 public:
  struct Driver {
    int BinCount = 0;                // what DC_BINNAMES counts
    std::vector<std::wstring> Bins;  // each cut to 24 units
    int PaperCount = 0;              // what DC_PAPERS counts
    std::vector<Paper> Papers;       // names cut to 64 units
    bool Fails = false;              // every answer -1
  };

  // Everything below is guarded by mu_; tests set it through the setters.
  void SetPrinters(std::vector<PrinterEntry> p) {
    std::lock_guard l(mu_);
    printers_ = std::move(p);
  }
  void SetPrintersFail(bool f) {
    std::lock_guard l(mu_);
    printers_fail_ = f;
  }
  void SetDefault(std::string d) {
    std::lock_guard l(mu_);
    default_ = std::move(d);
  }
  void SetDriver(const std::string& printer, Driver d) {
    std::lock_guard l(mu_);
    drivers_[base::WideFromUtf8(printer)] = std::move(d);
  }
  void SetQueue(const std::string& printer, std::vector<SpoolJob> q) {
    std::lock_guard l(mu_);
    queues_[printer] = std::move(q);
  }
  void AddJob(const std::string& printer, SpoolJob j) {
    std::lock_guard l(mu_);
    queues_[printer].push_back(std::move(j));
  }
  void SetQueueFails(bool f) {
    std::lock_guard l(mu_);
    queue_fails_ = f;
  }
  void SetDeleteFails(bool f) {
    std::lock_guard l(mu_);
    delete_fails_ = f;
  }
  std::vector<std::pair<std::string, uint32_t>> Deleted() {
    std::lock_guard l(mu_);
    return deleted_;
  }
  int JobReads() {
    std::lock_guard l(mu_);
    return job_reads_;
  }
  // Waits until the queues have been read `n` times in all; false after 10
  // s (a bound, so that a broken caller fails instead of hanging).
  bool WaitJobReads(int n) {
    std::unique_lock l(mu_);
    return reads_cv_.wait_for(l, std::chrono::seconds(10), [&] { return job_reads_ >= n; });
  }

  base::Result<std::vector<PrinterEntry>> Printers(int level) override {
    std::lock_guard l(mu_);
    if (printers_fail_) return base::Failf("The RPC server is unavailable");
    if (level == 2) return printers_;
    std::vector<PrinterEntry> names;
    for (const auto& p : printers_) names.push_back({.Name = p.Name});
    return names;
  }
  std::string DefaultPrinter() override {
    std::lock_guard l(mu_);
    return default_;
  }
  int Capabilities(const std::wstring& printer, uint16_t cap, void* out) override {
    std::lock_guard l(mu_);
    auto it = drivers_.find(printer);
    if (it == drivers_.end() || it->second.Fails) return -1;
    const Driver& d = it->second;
    switch (cap) {
      case kCapBinNames:
        if (out) {
          auto* slots = static_cast<wchar_t*>(out);
          for (size_t i = 0; i < d.Bins.size() && i < static_cast<size_t>(d.BinCount); ++i) {
            std::wstring b = d.Bins[i].substr(0, kBinNameUnits);
            std::fill_n(slots + i * kBinNameUnits, kBinNameUnits, L'\0');
            std::copy(b.begin(), b.end(), slots + i * kBinNameUnits);
          }
        }
        return d.BinCount;
      case kCapPapers:
        return d.PaperCount;
      case kCapPaperSize:
        if (out) {
          auto* xy = static_cast<int32_t*>(out);
          for (size_t i = 0; i < d.Papers.size() && i < static_cast<size_t>(d.PaperCount); ++i) {
            xy[2 * i] = static_cast<int32_t>(d.Papers[i].Width);
            xy[2 * i + 1] = static_cast<int32_t>(d.Papers[i].Height);
          }
        }
        return d.PaperCount;
      case kCapPaperNames:
        if (out) {
          auto* slots = static_cast<wchar_t*>(out);
          for (size_t i = 0; i < d.Papers.size() && i < static_cast<size_t>(d.PaperCount); ++i) {
            std::wstring n = base::WideFromUtf8(d.Papers[i].Name).substr(0, kPaperNameUnits);
            std::fill_n(slots + i * kPaperNameUnits, kPaperNameUnits, L'\0');
            std::copy(n.begin(), n.end(), slots + i * kPaperNameUnits);
          }
        }
        return d.PaperCount;
    }
    return -1;
  }
  base::Result<std::vector<SpoolJob>> Jobs(const std::string& printer) override {
    std::lock_guard l(mu_);
    ++job_reads_;
    reads_cv_.notify_all();
    auto it = queues_.find(printer);
    if (it == queues_.end())
      return base::Failf("cannot open printer \"{}\": The printer name is invalid", printer);
    if (queue_fails_)
      return base::Failf("cannot read the queue of \"{}\": The RPC server is unavailable", printer);
    return it->second;
  }
  base::Status DeleteJob(const std::string& printer, uint32_t id) override {
    std::lock_guard l(mu_);
    if (delete_fails_)
      return base::Failf("cannot cancel job {} on \"{}\": Access is denied", id, printer);
    deleted_.emplace_back(printer, id);
    for (SpoolJob& j : queues_[printer]) {
      if (j.ID == id) j.Status |= kJobDeleting;
    }
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable reads_cv_;
  std::vector<PrinterEntry> printers_;
  bool printers_fail_ = false;
  std::string default_;
  std::map<std::wstring, Driver> drivers_;
  std::map<std::string, std::vector<SpoolJob>> queues_;
  bool queue_fails_ = false;
  bool delete_fails_ = false;
  std::vector<std::pair<std::string, uint32_t>> deleted_;
  int job_reads_ = 0;
};

// Puts a fake in place of the system's spooler for the length of a scope.
class ScopedFakeSpooler {
 public:
  ScopedFakeSpooler() : fake_(std::make_shared<FakeSpooler>()) { UseSpooler(fake_); }
  ~ScopedFakeSpooler() { UseSpooler(nullptr); }
  FakeSpooler* operator->() { return fake_.get(); }
  FakeSpooler& operator*() { return *fake_; }

 private:
  std::shared_ptr<FakeSpooler> fake_;
};

}  // namespace printing::win
