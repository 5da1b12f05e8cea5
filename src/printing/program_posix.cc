/*
 * The non-Windows side of the print-program hooks. Arguments and option checks come from
 * Settings::LPArgs and Settings::CheckLPOptions, documents may reach the spooler without a
 * program, and jobs are not found by the queue's earlier IDs. FindSumatra only checks a configured
 * path, while FindLP searches PATH for an executable lp.
 */
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "printing/print.h"
#include "printing/program.h"

namespace printing {

std::vector<std::string> ProgramArgs(const Settings& s, const std::string& pdf_path,
                                     const std::string& title) {
  return s.LPArgs(pdf_path, title);
}

base::Status CheckProgramSettings(const Settings& s) { return s.CheckLPOptions(); }

bool PrintsWithoutProgram() { return true; }

bool FindsJobByQueueBefore() { return false; }

bool SamePrinterName(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

base::Result<std::string> FindSumatra(const std::string& configured) {
  // An empty configured path is no error: the result is an empty string.
  if (configured.empty()) return std::string();
  // Only Stat's success is checked here, not whether the file is executable; Stat's error is kept
  // as the cause.
  if (auto st = base::Stat(configured); !st) {
    base::Error cause = st.error();
    return base::Fail(base::Error(
        fmt::format("print program not found at {}: {}", configured, cause.Message()), cause));
  }
  return configured;
}

base::Result<std::string> FindLP() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // Splits PATH at ':'. For example "/usr/bin::/bin" yields "/usr/bin", then an empty entry that
  // is skipped, then "/bin".
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // At the last entry the colon is npos, so substr(0, npos) takes the rest and dirs becomes
    // empty, which ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // never the current folder
    std::string candidate = base::JoinPath(dir, "lp");
    // The first executable "lp" in PATH order wins; a missing or non-executable candidate moves on
    // to the next directory.
    if (auto st = base::Stat(candidate); st && st->Executable) return candidate;
  }
  return base::Failf("print program lp not found on PATH {}", base::Quote(path ? path : ""));
}

}  // namespace printing
