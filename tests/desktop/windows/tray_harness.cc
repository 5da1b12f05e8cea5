// The Windows tray against a fake agent, for the desktop test under Wine:
// the agent's state is a word in the file <folder>\status, read at every
// poll, and the icon's actions are written as lines to <folder>\actions,
// after a first line "lang <the language the icon speaks>".
//
//   velpadro-tray-harness <folder>
//
// Words: "ready"; "printing" (two jobs queued); "warning" (the default
// printer's toner is low while a job waits for it); "error" (no connection
// to the app). No file: the service does not answer.
// VELPADRO_TRAY_FAST_CLOCK set: the notification delays pass in a few polls.
// VELPADRO_TRAY_REAL_URL set: web addresses open as the real tray opens them.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "tray/desktop.h"
#include "tray/tray.h"

namespace {

std::optional<status::Snapshot> FakeStatus(const std::string& word) {
  status::Snapshot s;
  s.Connected = true;
  records::PrinterStatus printer{.Name = "Labels", .IsDefault = true};
  records::QueueItem job{.JobID = "job-1", .State = "in_printer"};
  if (word == "ready") {
  } else if (word == "printing") {
    s.Queue = {job, job};
  } else if (word == "warning") {
    printer.Problems = {"toner_low"};
    s.Queue = {job};
  } else if (word == "error") {
    s.Connected = false;
  } else {
    return std::nullopt;
  }
  s.Printers = {printer};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velpadro-tray-harness FOLDER\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string status_path = base::JoinPath(dir, "status");
  const std::string actions_path = base::JoinPath(dir, "actions");
  auto mu = std::make_shared<std::mutex>();
  auto record = [mu, actions_path](const std::string& line) {
    std::lock_guard lock(*mu);
    std::ofstream(actions_path, std::ios::app) << line << "\n";
    return base::Ok();
  };

  tray::Options o;
  o.Lang = tray::DesktopLang();
  record("lang " + o.Lang);
  o.ReadStatus = [status_path]() -> std::optional<status::Snapshot> {
    auto data = base::ReadFile(status_path);
    if (!data) return std::nullopt;
    std::string word;
    std::istringstream(*data) >> word;
    return FakeStatus(word);
  };
  o.OpenSettings = [record](const std::string& tab) { return record("settings " + tab); };
  o.OpenURL = [record](const std::string& url) { return record("url " + url); };
  // VELPADRO_TRAY_REAL_URL set: the help guide through the system's own URL
  // handler, as the real tray opens it.
  if (std::getenv("VELPADRO_TRAY_REAL_URL")) o.OpenURL = tray::OpenURL;
  o.HelpURL = "https://help.velpadro.example/guide";
  o.Log = base::Logger(std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{
      std::make_shared<base::StdStreamSink>(base::StdStream::kOut)}));
  o.StatusEvery = std::chrono::milliseconds(100);
  // With VELPADRO_TRAY_FAST_CLOCK set, the notifier's clock runs a minute
  // ahead at every poll: a problem is notified within a few polls.
  if (std::getenv("VELPADRO_TRAY_FAST_CLOCK")) {
    auto polls = std::make_shared<std::atomic<int>>(0);
    o.Now = [polls] {
      return std::chrono::steady_clock::time_point{} + std::chrono::minutes(++*polls);
    };
  }

  auto st = tray::Run(base::Context::Background(), std::move(o));
  if (!st && !st.error().Is(tray::kErrAlreadyRunning)) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  record(st ? "ended" : "already running");
  return 0;
}
