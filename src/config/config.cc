#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "buildinfo.h"

namespace config {

namespace {

namespace bj = boost::json;

constexpr char kFileName[] = "agent.json";
constexpr char kSystemHome[] = "/var/lib/velpadro";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0711;
constexpr size_t kMinTokenLength = 20;

// "<text>: <cause>" that keeps the cause reachable.
base::Error Wrapf(std::string text, base::Error cause) {
  return base::Error::Wrap(text, std::move(cause));
}

base::Result<Config> Decode(std::string_view text) {
  auto obj = base::json::ParseObject(base::json::StripBOM(text));
  if (!obj) return base::Fail(obj.error());
  Config c;
  struct Field {
    const char* Key;
    std::string* Out;
  } fields[] = {
      {"serverUrl", &c.ServerURL},     {"token", &c.Token},
      {"sumatraPath", &c.SumatraPath}, {"devCopyFolder", &c.DevCopyFolder},
      {"sentryDsn", &c.SentryDSN},     {"sentryEnvironment", &c.SentryEnvironment},
  };
  for (const auto& f : fields) {
    if (auto st = base::json::Read(*obj, f.Key, *f.Out); !st) return base::Fail(st.error());
  }
  return c;
}

base::Result<std::string> Encode(const Config& c) {
  bj::object obj;
  obj["serverUrl"] = c.ServerURL;
  obj["token"] = c.Token;
  base::json::PutOmitEmpty(obj, "sumatraPath", c.SumatraPath);
  base::json::PutOmitEmpty(obj, "devCopyFolder", c.DevCopyFolder);
  base::json::PutOmitEmpty(obj, "sentryDsn", c.SentryDSN);
  base::json::PutOmitEmpty(obj, "sentryEnvironment", c.SentryEnvironment);
  auto text = base::json::SerializeIndented(obj);
  if (!text) return base::Fail(text.error());
  return *text + "\n";
}

// Far more than any settings file holds.
constexpr off_t kMaxFileSize = 1 << 20;

// Reads the settings file without ever blocking on what is not a regular
// file, and tells whether others could have written it.
base::Result<std::string> ReadSettings(const std::string& path, std::string* warning) {
  if (warning != nullptr) warning->clear();
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(base::Error::FromErrno(fmt::format("open {}", path), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::Fail(base::Error::FromErrno(fmt::format("stat {}", path), errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path);
  if (st.st_size > kMaxFileSize) return base::Failf("{} is too large", path);
  if (warning != nullptr &&
      ((st.st_mode & 022) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())))
    *warning =
        "Other users can change the agent settings file; run velpadro-agent install to give it "
        "back its safe owner and mode";
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(fmt::format("read {}", path), errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > static_cast<size_t>(kMaxFileSize)) return base::Failf("{} is too large", path);
  }
  return out;
}

// Removes the temporary file on every way out unless it was renamed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates ".agent-<random>.json" in `dir`, readable by the owner only.
  base::Status Create(const std::string& dir) {
    std::random_device rd;
    std::mt19937_64 gen((uint64_t{rd()} << 32) ^ rd());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path = base::JoinPath(dir, fmt::format(".agent-{}.json", gen() % 10000000000ULL));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return base::Ok();
      }
      if (errno != EEXIST)
        return base::Fail(base::Error::FromErrno(fmt::format("open {}", path), errno));
    }
    return base::Fail(base::Error::FromErrno(fmt::format("open {}/.agent-*.json", dir), EEXIST));
  }

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Closes the descriptor; the error of close(2) when it fails.
  base::Status Close() {
    if (fd_ < 0) return base::Ok();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      return base::Fail(base::Error::FromErrno(fmt::format("close {}", path_), errno));
    return base::Ok();
  }

  // The file now lives under another name: nothing to remove.
  void Release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(fmt::format("write {}", path), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

std::string Config::WebSocketURL() const {
  auto parsed = boost::urls::parse_uri_reference(ServerURL);
  if (!parsed) return "";
  boost::urls::url u(*parsed);
  u.set_scheme(base::AsciiLower(u.scheme()) == "https" ? "wss" : "ws");
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/agent/ws";
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

std::string DefaultPath() {
  const char* home = std::getenv("VELPADRO_HOME");
  if (home != nullptr && *home != '\0') return base::JoinPath(home, kFileName);
  return base::JoinPath(kSystemHome, kFileName);
}

base::Status Validate(const Config& c) {
  auto parsed = boost::urls::parse_uri(c.ServerURL);
  bool ok = false;
  if (parsed) {
    std::string scheme = base::AsciiLower(parsed->scheme());
    ok = (scheme == "https" || scheme == "http") && !parsed->encoded_host().empty();
  }
  if (!ok) {
    return base::Failf("serverUrl must be the app's address, e.g. {}",
                       base::Quote(buildinfo::kDefaultServerURL));
  }
  if (base::TrimSpace(c.Token).size() < kMinTokenLength) {
    return base::Failf("token is missing or too short: pair the agent again");
  }
  return base::Ok();
}

base::Result<Config> Load(const std::string& path, std::string* warning) {
  auto data = ReadSettings(path, warning);
  if (!data)
    return base::Fail(
        Wrapf(fmt::format("cannot read the agent settings file {}", path), data.error()));
  auto c = Decode(*data);
  if (!c)
    return base::Fail(
        Wrapf(fmt::format("the agent settings file {} is not valid JSON", path), c.error()));
  if (auto st = Validate(*c); !st) return base::Fail(st.error());
  return c;
}

base::Result<Config> Parse(std::string_view text) {
  auto c = Decode(text);
  if (!c) return base::Fail(c.error());
  if (auto st = Validate(*c); !st) return base::Fail(st.error());
  return c;
}

Config LoadOrEmpty(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return Config{};
  auto c = Decode(*data);
  if (!c) return Config{};
  return *c;
}

base::Status Save(const std::string& path, const Config& c) {
  if (auto st = Validate(c); !st) return st;
  auto encoded = Encode(c);
  if (!encoded) return base::Fail(encoded.error());
  std::string text = std::move(*encoded);

  std::string dir = base::DirName(path);
  if (auto st = base::MakeDirs(dir, kDirMode); !st) {
    return base::Fail(Wrapf(fmt::format("cannot create {}", dir), st.error()));
  }
  TempFile tmp;
  if (auto st = tmp.Create(dir); !st) {
    return base::Fail(
        Wrapf(fmt::format("cannot write the agent settings file in {}", dir), st.error()));
  }
  // The token must never sit in a file others can read, not even for a
  // moment, so the mode is fixed before any byte is written (umask aside).
  if (::fchmod(tmp.Fd(), kFileMode) != 0) {
    return base::Fail(
        Wrapf("cannot make the agent settings file private", base::Error::FromErrno(errno)));
  }
  if (auto st = WriteAll(tmp.Fd(), text, tmp.Path()); !st) {
    return base::Fail(Wrapf("cannot write the agent settings file", st.error()));
  }
  if (::fsync(tmp.Fd()) != 0) {
    return base::Fail(base::Error::FromErrno(fmt::format("sync {}", tmp.Path()), errno));
  }
  if (auto st = tmp.Close(); !st) return st;
  if (::rename(tmp.Path().c_str(), path.c_str()) != 0) {
    return base::Fail(Wrapf(fmt::format("cannot replace the agent settings file {}", path),
                            base::Error::FromErrno(fmt::format("rename {}", tmp.Path()), errno)));
  }
  tmp.Release();
  // The new name must survive a crash that follows our answer.
  return base::SyncDir(dir);
}

base::Status SecureDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, kDirMode); !st) return st;
  if (::chmod(dir.c_str(), kDirMode) != 0) {
    return base::Fail(
        base::Error::FromErrno(fmt::format("cannot protect the folder {}", dir), errno));
  }
  return base::Ok();
}

base::Status SecureFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Error::FromErrno(fmt::format("cannot protect {}", path), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Failf("cannot protect {}: not a regular file", path);
  if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0)
    return base::Fail(base::Error::FromErrno(fmt::format("cannot protect {}", path), errno));
  if (::fchmod(fd.get(), kFileMode) != 0)
    return base::Fail(base::Error::FromErrno(fmt::format("cannot protect {}", path), errno));
  return base::Ok();
}

}  // namespace config
