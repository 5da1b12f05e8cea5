#include "app/agent.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <thread>

#include "apiproxy/proxy.h"
#include "app/cmdline.h"
#include "appapi/pairing.h"
#include "base/files.h"
#include "base/log.h"
#include "buildinfo.h"
#include "config/config.h"
#include "errreport/crash.h"
#include "errreport/handler.h"
#include "errreport/reporter.h"
#include "hub/client.h"
#include "logfile/writer.h"
#include "netcheck/netcheck.h"
#include "printing/events.h"
#include "printing/print.h"
#include "status/board.h"
#include "status/socket.h"
#include "status/source.h"
#include "status/startup_error.h"

namespace app {
namespace {

// Prints one job through the printing engine.
hub::Result handleJob(const base::ContextPtr& ctx, const base::Logger& log,
                      const printing::Printer& p, bool print_program_found, const hub::Job& job,
                      const std::string& pdf) {
  std::vector<base::Attr> attrs = {{"job", job.JobID},
                                   {"order", job.OrderName},
                                   {"document", job.DocumentName},
                                   {"printer", job.Printer.printer_name},
                                   {"bytes", pdf.size()}};
  if (!print_program_found) {
    log.Error("Print failed: SumatraPDF is missing", attrs);
    return hub::Result{.FailCode = printing::kSumatraMissing};
  }
  std::string name = printing::JobName({job.DocumentName, job.OrderName});
  auto ref = p.PrintTracked(ctx, pdf, job.Printer, name);
  if (!ref) {
    attrs.emplace_back("error", ref.error());
    log.Error("Print failed", attrs);
    return hub::Result{.FailCode = printing::FailureCode(ref.error())};
  }
  attrs.emplace_back("windowsJob", ref->job_id);
  log.Info("Sent to the printer", attrs);
  return hub::Result{.Spool = *ref};
}

// The print server's job and printer events for the spooler watch; none
// when the server refuses them (the watch then looks every few seconds).
class SpoolEvents final : public hub::SpoolEvents {
 public:
  explicit SpoolEvents(std::unique_ptr<printing::EventWatch> w) : watch_(std::move(w)) {}
  void SetBusy(bool busy) override { watch_->SetBusy(busy); }

 private:
  std::unique_ptr<printing::EventWatch> watch_;
};

std::unique_ptr<hub::SpoolEvents> startSpoolEvents(hub::SpoolWake wake, const base::Logger& log) {
  printing::EventWatchOptions opts;
  opts.on_event = [wake = std::move(wake)](const printing::SpoolEvent& e) {
    wake(e.printer, e.job_id);
  };
  opts.on_lost = [log](const base::Error& err) {
    log.Warn("The print server stopped sending job events; checking its queue every few seconds",
             {{"error", err}});
  };
  auto watch = printing::EventWatch::Start(std::move(opts));
  if (!watch) {
    log.Info("No job events from the print server", {{"error", watch.error()}});
    return nullptr;
  }
  return std::make_unique<SpoolEvents>(std::move(*watch));
}

// Runs `fn` on a thread of its own and joins it on destruction.
class Task {
 public:
  explicit Task(std::function<void()> fn) : thread_(std::move(fn)) {}
  ~Task() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

base::Status runAgent(const base::ContextPtr& ctx, const std::string& config_path, bool console) {
  const std::string home = base::DirName(config_path);
  const std::string version = buildinfo::kVersion;

  // 1-3: the log writer (closed last), the output and the start logger.
  auto writer = std::make_shared<logfile::Writer>(base::JoinPath(home, "logs"));
  struct CloseLast {
    std::shared_ptr<logfile::Writer> w;
    ~CloseLast() { (void)w->Close(); }
  } close_last{writer};
  std::vector<std::shared_ptr<base::Sink>> sinks;
  if (console) sinks.push_back(std::make_shared<base::FdSink>(STDOUT_FILENO));
  sinks.push_back(writer);
  base::Logger start_log(std::make_shared<base::TextHandler>(sinks));

  // 4-5: the settings, or a startup error for the settings window.
  auto loaded = config::Load(config_path);
  if (!loaded) {
    start_log.Error("The agent cannot start", {{"error", loaded.error()}});
    auto code = loaded.error().IsNotExist() ? status::kConfigMissing : status::kConfigDamaged;
    if (auto st = status::WriteStartupError(home, code); !st) {
      start_log.Warn("The reason could not be left for the settings window",
                     {{"error", st.error()}});
    }
    return base::Fail(loaded.error());
  }
  const config::Config cfg = *loaded;
  status::ClearStartupError(home);

  // 6-7: error reports, and the main logger in front of the text log.
  errreport::Reporter reporter;
  if (auto r = errreport::Reporter::Init(cfg.SentryDSN, cfg.SentryEnvironment, version); r) {
    reporter = *r;
  } else {
    start_log.Warn("Errors stay in the local log only", {{"error", r.error()}});
  }
  base::Logger log(
      std::make_shared<errreport::Handler>(std::make_shared<base::TextHandler>(sinks), reporter));
  struct FlushReports {
    errreport::Reporter r;
    ~FlushReports() { r.Flush(errreport::kFlushTimeout); }
  } flush_reports{reporter};
  // A fatal signal of the last run left a note; report it now.
  if (auto sent = errreport::SendPendingCrash(reporter, home); !sent) {
    log.Warn("A crash note of the last run could not be read", {{"error", sent.error()}});
  }
  auto crash_guard = errreport::InstallCrashHandlers(reporter, home);
  if (!crash_guard) log.Warn("Crashes will not be reported", {{"error", crash_guard.error()}});

  try {
    // 8-9: the print program and the printing engine.
    std::vector<std::string> problems;
    auto program = printing::FindSumatra(cfg.SumatraPath);
    if (!program) {
      log.Error(
          "The agent cannot print: SumatraPDF is missing. Install Velpadro again, or set "
          "sumatraPath in the "
          "settings file.",
          {{"error", program.error()}});
      problems.push_back(printing::kSumatraMissing);
    }
    auto printer = std::make_shared<printing::Printer>();
    printer->sumatra_path = program ? *program : std::string();
    printer->dev_copy_folder = cfg.DevCopyFolder;
    if (!cfg.DevCopyFolder.empty()) {
      log.Warn(
          "DEV ONLY: a copy of each printed PDF is kept (devCopyFolder). Never use this on a "
          "merchant's computer.",
          {{"folder", cfg.DevCopyFolder}});
    }

    // 10: the agent context, cancelled first on every way out.
    auto agent_ctx = ctx->Child();
    struct CancelFirst {
      base::ContextPtr c;
      ~CancelFirst() { c->Cancel(); }
    };

    // 11: the board.
    auto board = std::make_shared<status::Board>(version);
    board->server_url = cfg.ServerURL;
    board->download_url = DownloadURL(cfg.ServerURL, "linux");
    board->protocol = 1;
    board->problems = problems;

    auto holder = std::make_shared<status::QueueSourceHolder>();
    auto diagnose = std::make_shared<netcheck::ConnectionCheck>();

    // The window pairing function: pairs again only while the token is
    // refused, then stops the agent one second later so it restarts.
    auto stop_for_repair = [agent_ctx] {
      std::thread([agent_ctx] {
        if (agent_ctx->Sleep(std::chrono::seconds(1))) agent_ctx->Cancel(appapi::ErrRepaired());
      }).detach();
    };
    apiproxy::Proxy proxy;
    proxy.BaseURL = cfg.ServerURL;
    proxy.Token = cfg.Token;
    proxy.Log = log;
    proxy.Pair = [board, config_path, log, stop_for_repair, cfg](const base::ContextPtr& pair_ctx,
                                                                 const std::string& code) {
      return appapi::pairFromWindow(pair_ctx, config_path, code, board->TokenRefused(), log,
                                    stop_for_repair, cfg);
    };

    // 12-13: the two sockets, each on a task of its own.
    status::SnapshotFunc snapshot = status::SnapshotProducer(
        board, [] { return printing::Statuses(); }, holder);
    Task status_task([agent_ctx, snapshot, log] {
      auto st = status::Serve(agent_ctx, snapshot);
      if (!st && !agent_ctx->Done()) log.Warn("The status pipe stopped", {{"error", st.error()}});
    });
    Task api_task([agent_ctx, proxy, log] {
      auto st = apiproxy::Serve(agent_ctx, proxy);
      if (!st && !agent_ctx->Done())
        log.Warn("The settings window's pipe stopped", {{"error", st.error()}});
    });
    CancelFirst cancel_first{agent_ctx};  // declared after the tasks: runs before their joins

    // 15-16: the hub client.
    auto client = std::make_shared<hub::Client>();
    client->URL = cfg.WebSocketURL();
    client->Token = cfg.Token;
    client->Version = version;
    client->Log = log;
    client->StateDir = base::JoinPath(home, "state");
    client->PrinterStatuses = [] { return printing::Statuses(); };
    client->Problems = [problems] { return problems; };
    client->Spool = hub::SpoolFollower{
        .CheckSpool = [printer](const printing::SpoolRef& ref) { return printer->CheckSpool(ref); },
        .CancelSpool =
            [printer](const printing::SpoolRef& ref) { return printer->CancelSpool(ref); },
        .Events = [log](hub::SpoolWake wake) { return startSpoolEvents(std::move(wake), log); },
    };
    client->OnHello = [reporter, board, diagnose](const hub::Hello& h) {
      reporter.SetTag("shop", h.Shop);
      reporter.SetTag("device", h.DeviceID);
      board->Connected();
      diagnose->Connected();
    };
    const std::string server_url = cfg.ServerURL;
    client->OnDisconnect = [agent_ctx, board, diagnose, server_url, log](const base::Error& err) {
      std::string code = status::Code(err);
      board->Disconnected(code);
      if (code == status::kProblemNetwork) diagnose->Run(agent_ctx, server_url, &err, board, log);
    };
    const bool found = program.has_value();
    client->Handle = [log, printer, found](const base::ContextPtr& job_ctx, const hub::Job& job,
                                           const std::string& pdf) {
      return handleJob(job_ctx, log, *printer, found, job, pdf);
    };

    // 18-20: run.
    log.Info("Velpadro agent starting", {{"version", version},
                                         {"app", cfg.ServerURL},
                                         {"sumatra", printer->sumatra_path},
                                         {"service", !console}});
    holder->Set(std::make_shared<status::ClientQueueSource<hub::Client>>(client));
    auto ran = client->Run(agent_ctx);

    // 21: why it ended.
    if (!ran && !agent_ctx->Done()) {
      log.Error("The agent stopped", {{"error", ran.error()}});
      if (auto st = status::WriteStartupError(home, status::kStartFailed); !st) {
        log.Warn("The reason could not be left for the settings window", {{"error", st.error()}});
      }
      return base::Fail(ran.error());
    }
    auto cause = agent_ctx->Cause();
    if (cause && cause->Is(appapi::kRepaired)) {
      log.Info("Paired again from the settings window: restarting with the new token");
      return base::Fail(*cause);
    }
    log.Info("Velpadro agent stopped");
    return base::Ok();
  } catch (...) {
    // A crash under way is reported before the reports are flushed.
    reporter.Recover(std::current_exception());
    throw;
  }
}

}  // namespace app
