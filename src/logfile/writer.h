// Daily log files: one file per local calendar day, "agent-YYYY-MM-DD.log",
// in one folder; files older than the retention window are removed each time
// a file is opened.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"

namespace logfile {

// The byte sink behind a process's logger. It knows nothing of levels or
// line formats: each Write is appended unchanged, with one write(2) on a
// descriptor opened with O_APPEND, so two processes appending to the same
// day's file never overwrite each other's lines. One lock serialises the day
// check, reopening, pruning and the write: safe from several threads.
class Writer : public base::Sink {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;

  static constexpr std::chrono::hours kDefaultKeep{7 * 24};

  // `dir` is the folder of the files, created (mode 0700) at the first write.
  // `keep` of zero means seven days. An empty `now` uses the system clock;
  // days are local calendar days of its time.
  explicit Writer(std::string dir, std::chrono::nanoseconds keep = {}, Clock now = {});
  ~Writer() override;

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends `data` to the file of the current day, opening it (and pruning)
  // when the day changed or no file is open. Errors: the folder's creation
  // error unchanged, or "cannot open the log file: <cause>"; nothing is
  // written then and the next Write tries again.
  base::Result<size_t> Write(std::string_view data) override;

  // Closes the open file, if any, and returns the result of closing it. The
  // Writer stays usable: a later Write reopens the day's file and appends.
  base::Status Close();

  const std::string& Dir() const { return dir_; }

  // The file name of a day: "agent-" + day + ".log".
  static std::string FileName(std::string_view day);

 private:
  void Prune(TimePoint now);

  const std::string dir_;
  const std::chrono::nanoseconds keep_;
  const Clock now_;

  std::mutex mu_;
  std::string day_;  // guarded by mu_
  base::File file_;  // guarded by mu_
};

}  // namespace logfile
