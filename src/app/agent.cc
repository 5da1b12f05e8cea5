#include "app/agent.h"

#include <exception>
#include <memory>

#include "apiproxy/proxy.h"
#include "app/cmdline.h"
#include "app/update_wiring.h"
#include "appapi/pairing.h"
#include "base/files.h"
#include "base/log.h"
#include "base/memory.h"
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
hub::Result HandleJob(const base::ContextPtr& ctx, const base::Logger& log,
                      const printing::Printer& p, bool print_program_found, const hub::Job& job,
                      const printing::Document& pdf) {
  std::vector<base::Attr> attrs = {{"job", job.JobID},
                                   {"order", job.OrderName},
                                   {"document", job.DocumentName},
                                   {"printer", job.Printer.PrinterName},
                                   {"bytes", printing::DocumentSize(pdf).value_or(0)}};
  if (!print_program_found) {
    // The log texts name SumatraPDF on every platform, as the code
    // sumatra_missing does: the log format is shared with the Windows agent.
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
  attrs.emplace_back("windowsJob", ref->JobID);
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

std::unique_ptr<hub::SpoolEvents> StartSpoolEvents(hub::SpoolWake wake, const base::Logger& log) {
  printing::EventWatchOptions opts;
  opts.OnEvent = [wake = std::move(wake)](const printing::SpoolEvent& e) {
    wake(e.Printer, e.JobID);
  };
  opts.OnLost = [log](const base::Error& err) {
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

}  // namespace

Agent::Agent(std::string config_path, bool console)
    : config_path_(std::move(config_path)), home_(base::DirName(config_path_)), console_(console) {}

Agent::~Agent() { Stop(); }

base::Status Agent::Run(const base::ContextPtr& ctx) {
  // The agent's threads mostly wait; one heap for all of them keeps fewer
  // pages than one per thread (jobs are worked one at a time anyway).
  base::LimitAllocatorHeaps(1);
  // The log writer (closed last), the output and the start logger.
  writer_ = std::make_shared<logfile::Writer>(base::JoinPath(home_, "logs"));
  if (console_) sinks_.push_back(std::make_shared<base::StdStreamSink>(base::StdStream::kOut));
  sinks_.push_back(writer_);
  log_ = base::Logger(std::make_shared<base::TextHandler>(sinks_));
  // Room for the print jobs, the hub session and the sockets' callers; the
  // sockets cap their own share.
  if (auto raised = RaiseProcessLimits(); !raised) {
    log_.Warn("The limit of open files could not be raised", {{"error", raised.error()}});
  }

  // The settings, or a startup error for the settings window.
  std::string warning;
  auto loaded = config::Load(config_path_, &warning);
  if (!loaded) {
    log_.Error("The agent cannot start", {{"error", loaded.error()}});
    auto code = loaded.error().IsNotExist() ? status::kConfigMissing : status::kConfigDamaged;
    if (auto st = status::WriteStartupError(home_, code); !st) {
      log_.Warn("The reason could not be left for the settings window", {{"error", st.error()}});
    }
    Stop();
    return base::Fail(loaded.error());
  }
  if (!warning.empty()) log_.Warn(warning, {{"file", config_path_}});
  status::ClearStartupError(home_);

  StartReporting(*loaded);
  base::Status ran;
  try {
    ran = RunStarted(*loaded, ctx);
  } catch (...) {
    // A crash under way is reported before the reports are flushed.
    reporter_.Recover(std::current_exception());
    throw;
  }
  Stop();
  return ran;
}

void Agent::StartReporting(const config::Config& cfg) {
  if (auto r = errreport::Reporter::Init(cfg.SentryDSN, cfg.SentryEnvironment, buildinfo::kVersion);
      r) {
    reporter_ = *r;
  } else {
    log_.Warn("Errors stay in the local log only", {{"error", r.error()}});
  }
  // The main logger: errors also go to the reporter.
  log_ = base::Logger(
      std::make_shared<errreport::Handler>(std::make_shared<base::TextHandler>(sinks_), reporter_));
  // A fatal signal of the last run left a note; report it now.
  if (auto sent = errreport::SendPendingCrash(reporter_, home_); !sent) {
    log_.Warn("A crash note of the last run could not be read", {{"error", sent.error()}});
  }
  if (auto guard = errreport::InstallCrashHandlers(reporter_, home_); guard) {
    crash_guard_ = std::move(*guard);
  } else {
    log_.Warn("Crashes will not be reported", {{"error", guard.error()}});
  }
}

void Agent::StopForRepair() {
  std::lock_guard lock(repair_mu_);
  if (repair_timer_.joinable()) return;  // already on its way
  repair_timer_ = std::jthread([ctx = agent_ctx_] {
    if (ctx->Sleep(std::chrono::seconds(1))) ctx->Cancel(appapi::ErrRepaired());
  });
}

void Agent::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (agent_ctx_) agent_ctx_->Cancel();
  if (status_task_.joinable()) status_task_.join();
  if (api_task_.joinable()) api_task_.join();
  {
    std::lock_guard lock(repair_mu_);
    if (repair_timer_.joinable()) repair_timer_.join();
  }
  crash_guard_.reset();
  reporter_.Flush(errreport::kFlushTimeout);
  if (writer_) (void)writer_->Close();
}

base::Status Agent::RunStarted(const config::Config& cfg, const base::ContextPtr& ctx) {
  const std::string version = buildinfo::kVersion;
  const base::Logger log = log_;

  // The print program and the printing engine.
  std::vector<std::string> problems;
  auto program = printing::FindSumatra(cfg.SumatraPath);
  if (!program) {
    log.Error(
        "The agent cannot print: SumatraPDF is missing. Install Velpadro again, or set "
        "sumatraPath in the settings file.",
        {{"error", program.error()}});
    problems.push_back(printing::kSumatraMissing);
  }
  auto printer = std::make_shared<printing::Printer>();
  printer->SumatraPath = program ? *program : std::string();
  printer->DevCopyFolder = cfg.DevCopyFolder;
  if (!cfg.DevCopyFolder.empty()) {
    log.Warn(
        "DEV ONLY: a copy of each printed PDF is kept (devCopyFolder). Never use this on a "
        "merchant's computer.",
        {{"folder", cfg.DevCopyFolder}});
  }

  // The agent context: Stop cancels it first.
  agent_ctx_ = ctx->Child();
  const base::ContextPtr agent_ctx = agent_ctx_;

  auto board = std::make_shared<status::Board>(version);
  board->ServerURL = cfg.ServerURL;
  board->DownloadURL = DownloadURL(cfg.ServerURL, update::PlatformName());
  board->Protocol = 1;
  board->Problems = problems;

  auto holder = std::make_shared<status::QueueSourceHolder>();
  auto diagnose = std::make_shared<netcheck::ConnectionCheck>();

  // Pairing from the settings window pairs again only while the token is
  // refused, then restarts the agent.
  apiproxy::Proxy proxy;
  proxy.BaseURL = cfg.ServerURL;
  proxy.Token = cfg.Token;
  proxy.Log = log;
  proxy.Pair = [this, board, log, cfg](const base::ContextPtr& pair_ctx, const std::string& code) {
    return appapi::PairFromWindow(
        pair_ctx, config_path_, code, board->TokenRefused(), log, [this] { StopForRepair(); }, cfg);
  };

  // The two sockets, each on a task of its own.
  status::SnapshotFunc snapshot = status::SnapshotProducer(
      board, [] { return printing::Statuses(); }, holder);
  status_task_ = std::jthread([agent_ctx, snapshot, log] {
    auto st = status::Serve(agent_ctx, snapshot);
    if (!st && !agent_ctx->Done()) log.Warn("The status pipe stopped", {{"error", st.error()}});
  });
  api_task_ = std::jthread([agent_ctx, proxy, log] {
    auto st = apiproxy::Serve(agent_ctx, proxy);
    if (!st && !agent_ctx->Done())
      log.Warn("The settings window's pipe stopped", {{"error", st.error()}});
  });

  // The hub client.
  auto client = std::make_shared<hub::Client>();
  client->URL = cfg.WebSocketURL();
  client->Token = cfg.Token;
  client->Version = version;
  client->Log = log;
  client->StateDir = base::JoinPath(home_, "state");
  client->PrinterStatuses = [] { return printing::Statuses(); };
  client->Problems = [problems] { return problems; };
  client->Spool = hub::SpoolFollower{
      .CheckSpool = [printer](const printing::SpoolRef& ref) { return printer->CheckSpool(ref); },
      .CancelSpool = [printer](const printing::SpoolRef& ref) { return printer->CancelSpool(ref); },
      .Events = [log](hub::SpoolWake wake) { return StartSpoolEvents(std::move(wake), log); },
  };
  client->OnHello = [reporter = reporter_, board, diagnose](const hub::Hello& h) {
    reporter.SetTag("shop", h.Shop);
    reporter.SetTag("device", h.DeviceID);
    board->Connected();
    diagnose->Connected();
    // What starting and connecting used and freed goes back to the system.
    base::ReturnFreeMemory();
  };
  const std::string server_url = cfg.ServerURL;
  client->OnDisconnect = [agent_ctx, board, diagnose, server_url, log](const base::Error& err) {
    std::string code = status::Code(err);
    board->Disconnected(code);
    if (code == status::kProblemNetwork) diagnose->Run(agent_ctx, server_url, &err, board, log);
  };
  const bool found = program.has_value();
  client->Handle = [log, printer, found](const base::ContextPtr& job_ctx, const hub::Job& job,
                                         const printing::Document& pdf) {
    return HandleJob(job_ctx, log, *printer, found, job, pdf);
  };

  // The updater, only under systemd.
  AttachUpdater(*client, config_path_, cfg.ServerURL, console_, log);

  // Run until the agent context ends.
  log.Info("Velpadro agent starting", {{"version", version},
                                       {"app", cfg.ServerURL},
                                       {"sumatra", printer->SumatraPath},
                                       {"service", !console_}});
  holder->Set(std::make_shared<status::ClientQueueSource<hub::Client>>(client));
  auto ran = client->Run(agent_ctx);

  // Why it ended.
  if (!ran && !agent_ctx->Done()) {
    log.Error("The agent stopped", {{"error", ran.error()}});
    if (auto st = status::WriteStartupError(home_, status::kStartFailed); !st) {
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
}

}  // namespace app
