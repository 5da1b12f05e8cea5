#include "logfile/writer.h"

#include "base/files.h"
#include "base/text.h"

namespace logfile {

namespace {

constexpr std::string_view kPrefix = "agent-";
constexpr std::string_view kSuffix = ".log";
constexpr size_t kDayLength = 10;  // YYYY-MM-DD

}  // namespace

Writer::Writer(std::string dir, std::chrono::nanoseconds keep, Clock now)
    : dir_(std::move(dir)),
      keep_(keep == std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultKeep)
                                                     : keep),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

Writer::~Writer() = default;

std::string Writer::FileName(std::string_view day) {
  std::string name(kPrefix);
  name += day;
  name += kSuffix;
  return name;
}

base::Result<size_t> Writer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  TimePoint now = now_();
  std::string day = base::LocalDate(now);
  if (!file_.ok() || day != day_) {
    (void)file_.Close();  // a failure to close yesterday's file changes nothing today
    if (auto st = base::MakeDirs(dir_, base::kPrivateDir); !st) return base::Fail(st.error());
    auto file = base::File::OpenAppend(base::JoinPath(dir_, FileName(day)), base::kPrivateFile);
    if (!file) return base::Fail(base::Error::Wrap("cannot open the log file", file.error()));
    file_ = std::move(*file);
    day_ = day;
    Prune(now);
  }
  // One write per buffer: appended, each lands whole at the end of the
  // file, even when another process appends to it too.
  if (auto st = file_.Write(data); !st) {
    return base::Fail(
        base::Error::FromErrno(fmt::format("write {}", FileName(day_)), st.error().Errno()));
  }
  return data.size();
}

base::Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (auto st = file_.Close(); !st)
    return base::Fail(base::Error::FromErrno("close the log file", st.error().Errno()));
  return base::Ok();
}

void Writer::Prune(TimePoint now) {
  std::string cutoff =
      base::LocalDate(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(keep_));
  // Through base, whose paths are UTF-8 on every system (a folder under a
  // user's temporary folder may hold any letter).
  auto names = base::ListDir(dir_);
  if (!names) return;
  for (const std::string& file_name : *names) {
    std::string_view name(file_name);
    if (!base::StartsWith(name, kPrefix) || !base::EndsWith(name, kSuffix)) continue;
    if (name.size() < kPrefix.size() + kSuffix.size()) continue;
    std::string_view day =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (day.size() != kDayLength) continue;
    if (day < std::string_view(cutoff)) {
      // Files and (empty) folders alike, by name; a failure to remove is of
      // no consequence (another process may have pruned it first).
      base::RemoveQuietly(base::JoinPath(dir_, name));
    }
  }
}

}  // namespace logfile
