/*
 * Sends one test error through an error reporter built from a settings file. It loads the
 * settings, starts a reporter with the DSN and environment from the file, logs one ERROR through a
 * report handler that also writes text to `out`, and waits for delivery. Each stage returns its
 * own failure, and success requires both a timely flush and no recorded send failure.
 */
#include "app/reporttest.h"

#include <unistd.h>

#include "buildinfo.h"
#include "config/config.h"
#include "errreport/handler.h"
#include "errreport/reporter.h"

namespace app {

base::Status ReportTest(const std::string& settings_path, std::shared_ptr<base::Sink> out,
                        errreport::Transport transport) {
  auto cfg = config::Load(settings_path);
  if (!cfg) return base::Fail(cfg.error());

  errreport::Reporter::Options opts;
  opts.DSN = cfg->SentryDSN;
  opts.Environment = cfg->SentryEnvironment;
  opts.Version = buildinfo::kVersion;
  opts.Transport = std::move(transport);
  auto reporter = errreport::Reporter::Init(std::move(opts));
  if (!reporter) return base::Fail(reporter.error());
  // Init succeeds but gives an empty reporter when no DSN is set; that case is returned as
  // ErrDisabled rather than as success.
  if (!*reporter) return base::Fail(errreport::ErrDisabled());
  reporter->SetTag("test", "true");

  if (!out) out = std::make_shared<base::StdStreamSink>(base::StdStream::kOut);
  auto text = std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{out});
  base::Logger log(std::make_shared<errreport::Handler>(text, *reporter));
  // The error text holds a user path and a quoted printer name, which the report's scrubbing
  // replaces before sending, as the tests check.
  log.Error(
      "Test error from the Velpadro agent",
      {{"job", "test-job"},
       {"order", "#1001"},
       {"error", base::Error("test only: C:\\Users\\someone\\file.pdf on \"Someone's printer\"")}});

  // Flush returning false means the report had not left within kFlushTimeout.
  if (!reporter->Flush())
    return base::Failf("the test error was not sent within {}",
                       base::FormatDuration(errreport::kFlushTimeout));
  // Even a flush in time can hide a refusal, so the transport's last failure is checked too.
  if (auto failed = reporter->LastFailure()) {
    return base::Fail(base::Error::Wrap("the test error could not be sent", *failed));
  }
  return base::Ok();
}

}  // namespace app
