/*
 * The Windows side of the print-program hooks. SumatraPDF gets its arguments from
 * Settings::SumatraArgs and has no extra settings check. A print always needs the program, jobs
 * are found by the queue's earlier IDs, and printer names compare case-insensitively over UTF-16.
 * FindSumatra takes a configured path or searches the executable's own folder.
 */
#include <windows.h>

#include "base/files.h"
#include "base/process.h"
#include "base/utf16.h"
#include "printing/print.h"
#include "printing/program.h"

namespace printing {

std::vector<std::string> ProgramArgs(const Settings& s, const std::string& pdf_path,
                                     const std::string&) {
  return s.SumatraArgs(pdf_path);
}

// Always succeeds, since each value is passed as an argument of its own.
base::Status CheckProgramSettings(const Settings&) { return base::Ok(); }

bool PrintsWithoutProgram() { return false; }

bool FindsJobByQueueBefore() { return true; }

bool SamePrinterName(std::string_view a, std::string_view b) {
  // Both UTF-8 names become UTF-16 for CompareStringOrdinal with ignore-case TRUE. The lengths are
  // passed explicitly, so no terminator is relied on.
  std::wstring wa = base::WideFromUtf8(a), wb = base::WideFromUtf8(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

base::Result<std::string> FindSumatra(const std::string& configured) {
  // A configured path only has to exist; without one, the search uses the folder of the running
  // executable.
  if (!configured.empty()) {
    if (auto st = base::Stat(configured); !st) {
      base::Error cause = st.error();
      return base::Fail(base::Error(
          fmt::format("SumatraPDF not found at {}: {}", configured, cause.Message()), cause));
    }
    return configured;
  }
  auto exe = base::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  std::string dir = base::DirName(*exe);
  auto names = base::ListDir(dir);
  std::optional<std::string> picked;
  // A ListDir failure leaves picked empty, so it is reported as "not found next to" the executable
  // rather than as the listing error.
  if (names) picked = PickSumatra(*names);
  if (!picked) return base::Failf("SumatraPDF not found next to {}", *exe);
  return base::JoinPath(dir, *picked);
}

}  // namespace printing
