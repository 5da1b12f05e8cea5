// A private cupsd for tests and benchmarks, run by scripts/cups-test-server.
//
// Start() makes a fresh folder, starts the scheduler there with the printers
// Mock (raw, default) and Labels (test PPD), and points this process at it
// (CUPS_SERVER). Stop() ends it and removes the folder; the destructor stops
// it too, so a failing test never leaves a scheduler running.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

#ifndef VELPADRO_SOURCE_DIR
#define VELPADRO_SOURCE_DIR "."
#endif

namespace cupstest {

class Server {
 public:
  Server() = default;
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the scheduler; the error text holds the script's output.
  // `options`: more words for the script's start command.
  base::Status Start(const std::vector<std::string>& options = {}) {
    auto made = base::ScopedTempDir::Make("velpadro-cups-");
    if (!made) return base::Fail(made.error());
    scratch_.emplace(std::move(*made));
    dir_ = scratch_->Path();
    base::RunOptions opts;
    opts.Timeout = std::chrono::seconds(60);
    std::vector<std::string> args = {"start", dir_};
    args.insert(args.end(), options.begin(), options.end());
    auto r = base::RunCommand(base::Context::Background(), Script(), args, opts);
    if (!r) return base::Fail(r.error());
    socket_ = std::string(base::TrimSpace(r->Output));
    if (size_t nl = socket_.rfind('\n'); nl != std::string::npos) socket_ = socket_.substr(nl + 1);
    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    return base::Ok();
  }

  void Stop() {
    if (dir_.empty()) return;
    base::RunOptions opts;
    opts.Timeout = std::chrono::seconds(60);
    (void)base::RunCommand(base::Context::Background(), Script(), {"stop", dir_}, opts);
    scratch_.reset();
    dir_.clear();
  }

  // Runs a CUPS command (lpadmin, cupsdisable, cancel, lp...) against it.
  base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) {
    base::RunOptions opts;
    opts.Timeout = std::chrono::seconds(30);
    base::CommandResult res;
    auto r = base::RunCommand(base::Context::Background(), program, args, opts, &res);
    if (!r) return base::Fail(base::Error::Wrap(program + " " + res.Output, r.error()));
    return r->Output;
  }

  base::Status AddPrinter(const std::string& name) {
    auto r = base::RunCommand(base::Context::Background(), Script(), {"add-printer", dir_, name});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // Freezes (SIGSTOP) or thaws (SIGCONT) the scheduler.
  void Freeze(bool on) {
    auto pid = base::ReadFile(dir_ + "/cupsd.pid");
    if (pid) ::kill(std::stoi(*pid), on ? SIGSTOP : SIGCONT);
  }

  // Where the mock backend writes the jobs of `printer`.
  std::string OutDir(const std::string& printer) const { return dir_ + "/out/" + printer; }
  const std::string& Dir() const { return dir_; }
  const std::string& Socket() const { return socket_; }

 private:
  static std::string Script() {
    const char* src = std::getenv("VELPADRO_SOURCE_DIR");
    return std::string(src && *src ? src : VELPADRO_SOURCE_DIR) + "/scripts/cups-test-server";
  }

  std::optional<base::ScopedTempDir> scratch_;
  std::string dir_;
  std::string socket_;
};

// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace cupstest
