/*
 * Reads, checks and writes the agent settings file. Load runs ReadSettings, Decode and Validate in
 * that order, wrapping read and JSON errors with the path; Parse starts from text, and LoadOrEmpty
 * skips validation and turns every error into an empty record. Save validates, encodes, creates
 * the folder, then writes through an AtomicFile and commits it. WebSocketURL derives the hub
 * address from ServerURL.
 */
#include "config/config.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "buildinfo.h"

namespace config {

namespace {

namespace bj = boost::json;

constexpr char kFileName[] = "agent.json";
constexpr base::Perm kDirMode = base::kTraverseDir;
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

// boost::json::object keeps insertion order, so the file lists the keys in the order they are put
// here; serverUrl and token are always written, even when empty, the other four only when they are
// not empty.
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
constexpr size_t kMaxFileSize = 1 << 20;

// Reads the settings file without ever blocking on what is not a regular
// file, and tells whether others could have written it.
base::Result<std::string> ReadSettings(const std::string& path, std::string* warning) {
  // Cleared first, so an earlier warning never survives a load that has nothing to warn of, a
  // failed read included.
  if (warning != nullptr) warning->clear();
  base::FileInfo info;
  // RegularOnly makes a FIFO or a device fail instead of blocking, MaxBytes bounds the size at
  // kMaxFileSize, and info is filled for the ownership check below.
  auto out = base::ReadFile(path, {.MaxBytes = kMaxFileSize, .RegularOnly = true}, &info);
  if (!out) return out;
  if (warning != nullptr && (info.WritableByOthers || info.OwnedByStranger))
    *warning =
        "Other users can change the agent settings file; run velpadro-agent install to give it "
        "back its safe owner and mode";
  return out;
}

}  // namespace

std::string Config::WebSocketURL() const {
  auto parsed = boost::urls::parse_uri_reference(ServerURL);
  if (!parsed) return "";
  boost::urls::url u(*parsed);
  u.set_scheme(base::AsciiLower(u.scheme()) == "https" ? "wss" : "ws");
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Every trailing slash is removed before the suffix is added, so there is no doubled slash:
  // "/base///" becomes "/base/agent/ws", and an empty path or "/" becomes "/agent/ws".
  path += "/agent/ws";
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

std::string DefaultPath() {
  const char* home = std::getenv("VELPADRO_HOME");
  if (home != nullptr && *home != '\0') return base::JoinPath(home, kFileName);
  return base::JoinPath(SystemHome(), kFileName);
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
  // Surrounding spaces do not count: " abcdefghij012345678" is 20 characters but 19 after
  // trimming, so it fails; the stored token itself is not trimmed.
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

// Reads with ReadFile's defaults rather than ReadSettings' regular-file and size options, and
// gives no ownership warning.
Config LoadOrEmpty(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return Config{};
  auto c = Decode(*data);
  if (!c) return Config{};
  return *c;
}

base::Status Save(const std::string& path, const Config& c) {
  // Checked before any disk work, so a rejected record neither creates the folder nor touches the
  // old file.
  if (auto st = Validate(c); !st) return st;
  auto encoded = Encode(c);
  if (!encoded) return base::Fail(encoded.error());
  std::string text = std::move(*encoded);

  std::string dir = base::DirName(path);
  if (auto st = base::MakeDirs(dir, kDirMode); !st) {
    return base::Fail(Wrapf(fmt::format("cannot create {}", dir), st.error()));
  }
  // The token must never sit in a file others can read, not even for a
  // moment: the temporary file has its mode before any byte is written.
  auto file = base::AtomicFile::Create(path, kFileMode);
  if (!file) {
    return base::Fail(
        Wrapf(fmt::format("cannot write the agent settings file in {}", dir), file.error()));
  }
  if (auto st = file->Write(text); !st) {
    return base::Fail(Wrapf("cannot write the agent settings file", st.error()));
  }
  // The new name must survive a crash that follows our answer: the folder
  // is synced after the rename (an error then says the file was replaced).
  if (auto st = file->Commit(); !st) {
    // Returned without the "cannot replace" wrapping, because the new file is in place by then.
    if (st.error().Is(base::kReplacedNotSynced)) return st;
    return base::Fail(
        Wrapf(fmt::format("cannot replace the agent settings file {}", path), st.error()));
  }
  return base::Ok();
}

base::Status SecureDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, kDirMode); !st) return st;
  // SetPerm applies the mode even to a folder that already existed with wider permissions, e.g.
  // 0777 becomes 0711; only the errno of that failure is kept, under a message that names the
  // folder.
  if (auto st = base::SetPerm(dir, kDirMode); !st) {
    return base::Fail(base::Error::FromErrno(fmt::format("cannot protect the folder {}", dir),
                                             st.error().Errno()));
  }
  return base::Ok();
}

}  // namespace config
