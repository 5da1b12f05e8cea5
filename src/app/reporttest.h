// The report-test command: sends one test error to the error-report service.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "errreport/client.h"

namespace app {

// Reads the settings file strictly, starts a reporter with its sentryDsn and
// sentryEnvironment (none: ErrDisabled()), tags "test" = "true" and logs the
// ERROR "Test error from the Velpadro agent" through the report handler in
// front of a text log on `out` (standard output when null), then waits up to
// 2 seconds for the report to leave. Fails when the report was not
// delivered in that time or the service refused it, so that the command
// never claims a report it did not send. `transport` empty means HTTP(S).
base::Status ReportTest(const std::string& settings_path, std::shared_ptr<base::Sink> out = nullptr,
                        errreport::Transport transport = {});

}  // namespace app
