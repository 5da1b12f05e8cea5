#include "logfile/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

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
  if (fd_ < 0 || day != day_) {
    if (fd_ >= 0) {
      ::close(fd_);  // a failure to close yesterday's file changes nothing today
      fd_ = -1;
    }
    if (auto st = base::MakeDirs(dir_, 0700); !st) return base::Fail(st.error());
    std::string path = base::JoinPath(dir_, FileName(day));
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return base::Fail(base::Error::Wrap(
          "cannot open the log file", base::Error::FromErrno(fmt::format("open {}", path), errno)));
    }
    fd_ = fd;
    day_ = day;
    Prune(now);
  }
  // One write(2) per buffer: with O_APPEND each lands whole at the end of
  // the file, even when another process appends to it too.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(fmt::format("write {}", FileName(day_)), errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno("close the log file", errno));
  return base::Ok();
}

void Writer::Prune(TimePoint now) {
  std::string cutoff =
      base::LocalDate(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(keep_));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), ::closedir);
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (!base::StartsWith(name, kPrefix) || !base::EndsWith(name, kSuffix)) continue;
    if (name.size() < kPrefix.size() + kSuffix.size()) continue;
    std::string_view day =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (day.size() != kDayLength) continue;
    if (day < std::string_view(cutoff)) {
      std::string path = base::JoinPath(dir_, name);
      // Files and folders alike, by name; a failure to remove is of no
      // consequence (another process may have pruned it first).
      if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
    }
  }
}

}  // namespace logfile
