// Helpers for the update tests: a signing key, a scratch folder, fake
// system programs that record their calls, and a download server that
// streams a generated body without holding it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "nettest/listener.h"
#include "update/files.h"
#include "update/offer.h"
#include "update/system_linux.h"

namespace update::testkit {

// An Ed25519 key pair made for one test.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key_);
    EVP_PKEY_CTX_free(kctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  std::string PublicBase64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base::EncodeBase64(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return base::EncodeBase64(std::string_view(reinterpret_cast<char*>(sig), len));
  }
  // An offer of `version` for `digest`, signed for "linux".
  Offer OfferFor(std::string version, std::string digest) const {
    std::string sig = Sign(Message("linux", version, digest));
    return Offer{std::move(version), std::move(digest), std::move(sig)};
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

inline std::string HexSHA256(std::string_view data) {
  base::Sha256 s;
  s.Update(data);
  return s.HexDigest();
}

// A scratch folder removed with the test.
class TempDir {
 public:
  // Spaces in the paths on purpose.
  explicit TempDir(std::string_view name = "velpadro update") : path_(root_ / name) {
    std::filesystem::create_directories(path_);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return base::JoinPath(path_, name); }

 private:
  base::ScopedTempDir root_{"upd-"};
  std::string path_;
};

inline void WriteText(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The update folder at `path`, opened; the test stops on failure.
inline Folder OpenFolder(const std::string& path) {
  auto f = Folder::Open(path);
  if (!f) ADD_FAILURE() << f.error().Message();
  return std::move(f.value());
}

inline Attempts ReadAttemptsIn(const std::string& dir) { return ReadAttempts(OpenFolder(dir)); }

// Runs `call` on a thread of its own and returns what it returns. A call
// still blocked after a minute fails the test instead of hanging it: the
// FIFO at `fifo` then gets a writer that closes at once, again and again,
// so that a blocked open or read returns.
template <typename F>
auto UnlessBlockedOn(const std::string& fifo, F call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  return done.get();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Fake systemctl, dpkg, loginctl and systemd-run in one folder. Each call
// appends "<name> <args>" to calls.log. A file "fail-<name>-<first arg>" (or
// "fail-<name>-<file name of the second arg>")
// makes that call fail with a message; loginctl lists one active x11
// session of user "alice". The fake dpkg writes the content of "dpkg-writes"
// into the file named by "dpkg-target", when both exist: the new version
// coming up and reporting health; "dpkg-before", when it exists, is run by
// the fake dpkg first, and what the package named held lands in "dpkg-got".
class FakePrograms {
 public:
  explicit FakePrograms(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    for (const char* name : {"systemctl", "dpkg", "loginctl", "systemd-run"}) {
      std::string body = "#!/bin/sh\n";
      body += "echo \"" + std::string(name) + " $*\" >> '" + Log() + "'\n";
      body += "if [ -e '" + dir + "/fail-" + name + "-'\"$1\" ]; then echo \"" + name +
              " refused $1\"; exit 1; fi\n";
      // "fail-<name>-<file name of the second argument>": one package only.
      body += "if [ -n \"$2\" ] && [ -e '" + dir + "/fail-" + name + "-'\"${2##*/}\" ]; " +
              "then echo \"" + name + " refused ${2##*/}\"; exit 1; fi\n";
      if (std::string(name) == "loginctl") {
        body +=
            "case \"$1\" in\n"
            "list-sessions) echo '  3 1000 alice seat0 tty2'; echo '  4 1001 bob - pts/1';;\n"
            "show-session) if [ \"$2\" = 3 ]; then printf 'Name=alice\\nType=x11\\nActive=yes\\n';"
            " else printf 'Name=bob\\nType=tty\\nActive=yes\\n'; fi;;\n"
            "esac\n";
      }
      if (std::string(name) == "dpkg") {
        body += "if [ -e '" + dir + "/dpkg-before' ]; then sh '" + dir + "/dpkg-before'; fi\n";
        body += "cat \"$2\" > '" + dir + "/dpkg-got' 2>/dev/null\n";
        body += "echo \"installing $2\"\n";
        // "dpkg-lays-<package file name>": a script that lays that
        // package's files down, as dpkg would.
        body += "if [ -n \"$2\" ] && [ -e '" + dir + "/dpkg-lays-'\"${2##*/}\" ]; then sh '" + dir +
                "/dpkg-lays-'\"${2##*/}\"; fi\n";
        body += "if [ -e '" + dir + "/dpkg-target' ] && [ -e '" + dir +
                "/dpkg-writes' ]; then cat '" + dir + "/dpkg-writes' > \"$(cat '" + dir +
                "/dpkg-target')\"; fi\n";
      }
      WriteText(Path(name), body, 0755);
    }
  }
  std::string Path(std::string_view name) const { return base::JoinPath(dir_, name); }
  std::string Log() const { return base::JoinPath(dir_, "calls.log"); }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadText(Log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void Fail(std::string_view name, std::string_view first_arg) const {
    WriteText(base::JoinPath(dir_, "fail-" + std::string(name) + "-" + std::string(first_arg)), "");
  }
  // Has the fake dpkg run `script` when it installs the package file `deb`.
  void DpkgLays(std::string_view deb, std::string_view script) const {
    WriteText(base::JoinPath(dir_, "dpkg-lays-" + std::string(deb)), script);
  }
  update::Tools ToolsIn(const std::string& unit_dir) const {
    Tools t;
    t.Systemctl = Path("systemctl");
    t.Dpkg = Path("dpkg");
    t.Loginctl = Path("loginctl");
    t.SystemdRun = Path("systemd-run");
    t.UnitDir = unit_dir;
    return t;
  }

 private:
  std::string dir_;
};

// A download server on 127.0.0.1 that answers every request with a body of
// `size` bytes made by Byte(i), written in pieces, so that no test holds a
// large body in memory. It can stop after `cut_after` bytes (closing the
// connection) or hold the answer until Release().
class StreamServer {
 public:
  struct Options {
    uint64_t Size = 0;
    int Status = 200;
    uint64_t CutAfter = UINT64_MAX;  // close after this many body bytes
    bool Hold = false;               // wait for Release() before answering
  };
  static char Byte(uint64_t i) { return static_cast<char>((i * 131 + i / 4099) & 0xff); }
  static std::string DigestOf(uint64_t size) {
    base::Sha256 s;
    std::string piece;
    for (uint64_t i = 0; i < size;) {
      piece.clear();
      for (; i < size && piece.size() < (1 << 16); i++) piece += Byte(i);
      s.Update(piece);
    }
    return s.HexDigest();
  }

  explicit StreamServer(Options o) : opts_(o) {
    auto l = nettest::Listener::Start([this](nettest::Accepted a) {
      std::lock_guard<std::mutex> lock(mu_);
      auto conn = std::make_shared<net::Stream>(std::move(a).TakeStream());
      threads_.emplace_back([this, conn] { Serve(*conn); });
    });
    listener_ = std::move(*l);
  }
  ~StreamServer() {
    stop_->Cancel();
    Release();
    listener_.reset();
    // Joined without the lock: a held answer takes it again on its way out.
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_->Port()); }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` requests have arrived.
  void WaitRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return targets_.size() >= n; });
  }
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  void Serve(net::Stream& conn) {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = conn.ReadSome(req, 4096, net::DeadlineAfter(std::chrono::seconds(60)));
      if (!n || *n == 0) return;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto sp1 = req.find(' ');
      targets_.push_back(req.substr(sp1 + 1, req.find(' ', sp1 + 1) - sp1 - 1));
      cv_.notify_all();
      if (opts_.Hold) cv_.wait(lock, [&] { return released_; });
    }
    std::string head = "HTTP/1.1 " + std::to_string(opts_.Status) +
                       " X\r\nContent-Length: " + std::to_string(opts_.Size) +
                       "\r\nConnection: close\r\n\r\n";
    const auto deadline = net::DeadlineAfter(std::chrono::seconds(60));
    bool ok = conn.WriteAll(head, deadline).has_value();
    std::string piece;
    const uint64_t end = std::min(opts_.Size, opts_.CutAfter);
    for (uint64_t i = 0; ok && i < end && !stop_->Done();) {
      piece.clear();
      for (; i < end && piece.size() < (1 << 16); i++) piece += Byte(i);
      ok = conn.WriteAll(piece, deadline).has_value();
    }
    conn.Shutdown();
  }

  Options opts_;
  base::ContextPtr stop_ = base::Context::Background()->Child();
  std::unique_ptr<nettest::Listener> listener_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> targets_;
  std::vector<std::thread> threads_;
};

}  // namespace update::testkit
