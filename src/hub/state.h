// The hub client's memory of jobs: small bounded sets and the state file
// they are saved to.
//
// The sets are plain values, not safe for several threads on their own;
// the job store (jobstore.h) owns them and guards them with one lock.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "hub/messages.h"
#include "printing/spool.h"

namespace hub {

inline constexpr size_t kSeenCapacity = 5000;
inline constexpr size_t kReportCapacity = 1000;
inline constexpr size_t kLabelCapacity = 200;
inline constexpr size_t kReceivedCapacity = 200;
inline constexpr int kStateVersion = 1;
inline constexpr char kStateFileName[] = "state.json";
inline constexpr char kPendingDirName[] = "pending";
// How "sessionEnded" writes the zero time.
inline constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

struct SavedReport {
  hub::Report Report;
  base::SysTime At;
};

struct PendingJob {
  hub::Job Job;  // without its PDF text
  bool Started = false;
};

struct WatchedJob {
  std::string JobID;
  printing::SpoolRef Ref;
  base::SysTime SpooledAt;
  std::string Waiting;
  JobLabel Label;
};

struct StateFile {
  int Version = kStateVersion;
  std::vector<std::string> Seen;
  std::vector<SavedReport> Reports;
  std::vector<PendingJob> Pending;
  std::vector<WatchedJob> Watching;
  base::SysTime SessionEnded{};  // the zero value means never
};

// Compact JSON of the state file.
std::string EncodeState(const StateFile& s);
// Reads a state file; any version is returned as found (the caller checks).
base::Result<StateFile> DecodeState(std::string_view text);

// The pending PDF's file name for a job: the first 16 bytes of the SHA-256
// of the job ID as lower-case hex, then ".pdf".
std::string PdfName(std::string_view job_id);

// Accepted job IDs in order of adding; adding beyond the bound drops the
// oldest.
class SeenSet {
 public:
  explicit SeenSet(size_t capacity = kSeenCapacity) : capacity_(capacity) {}
  // Whether the ID was new.
  bool Add(const std::string& id);
  void Remove(const std::string& id);
  bool Contains(const std::string& id) const;
  std::vector<std::string> List() const;

 private:
  size_t capacity_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

// The report log, oldest first, keeping the newest `capacity`.
class ReportLog {
 public:
  explicit ReportLog(size_t capacity = kReportCapacity) : capacity_(capacity) {}
  void Add(const Report& r) { Restore(r, std::chrono::system_clock::now()); }
  void Restore(const Report& r, base::SysTime at);
  std::vector<SavedReport> List() const;
  // The reports of one job, oldest first.
  std::vector<Report> ForJob(const std::string& id) const;
  // The reports made after `t`, oldest first.
  std::vector<Report> Since(base::SysTime t) const;

 private:
  size_t capacity_;
  std::deque<SavedReport> log_;  // a thousand entries: scanned, not indexed
};

class PendingSet {
 public:
  void Add(PendingJob p);
  void MarkStarted(const std::string& id);
  void Remove(const std::string& id);
  std::vector<PendingJob> List() const;
  bool Empty() const;

 private:
  std::vector<PendingJob> jobs_;
};

class WatchSet {
 public:
  void Add(WatchedJob w);
  std::vector<WatchedJob> List() const;
  void SetWaiting(const std::string& id, const std::string& reason);
  void Remove(const std::string& id);

 private:
  std::vector<WatchedJob> jobs_;
};

class LabelSet {
 public:
  explicit LabelSet(size_t capacity = kLabelCapacity) : capacity_(capacity) {}
  void Set(const std::string& id, const JobLabel& l);
  // The empty label for an unknown ID.
  JobLabel Get(const std::string& id) const;

 private:
  size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, JobLabel> labels_;
};

// When each job was stored; beyond the bound the oldest marks are dropped.
class ReceivedTimes {
 public:
  explicit ReceivedTimes(size_t capacity = kReceivedCapacity) : capacity_(capacity) {}
  void Mark(const std::string& id, base::SysTime t);
  std::optional<base::SysTime> Get(const std::string& id) const;

 private:
  size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, base::SysTime> times_;
};

}  // namespace hub
