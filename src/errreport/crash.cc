/*
 * Writes and reads the crash note, and reports an uncaught exception through a reporter while
 * std::terminate runs. FormatCrashNote and NoteText write the same one-line JSON with keys in the
 * same order; NoteText uses only strlen and memcpy on a caller's buffer. ParseCrashNote reads the
 * note back, and SendPendingCrash turns a note found at start into a fatal event.
 * InstallTerminateHandler keeps a heap copy of the reporter in g_reporter for OnTerminate, and
 * RemoveTerminateHandler restores the previous handler and frees that copy.
 */
#include "errreport/crash.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/files.h"
#include "base/json.h"
#include "errreport/crash_internal.h"

namespace errreport {

namespace bj = boost::json;

// At is cut to whole seconds, so a time 1500 ms after the epoch is written as "at":1 and reads
// back as one second.
std::string FormatCrashNote(const CrashNote& n) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(n.At.time_since_epoch()).count();
  bj::object o;
  o["signal"] = n.Signal;
  o["name"] = n.Name;
  o["at"] = secs;
  return base::json::SerializeRepaired(std::move(o)) + "\n";
}

base::Result<CrashNote> ParseCrashNote(std::string_view text) {
  auto obj = base::json::ParseObject(text);
  if (!obj) return base::Fail(obj.error());
  const bj::value* sig = obj->if_contains("signal");
  const bj::value* name = obj->if_contains("name");
  const bj::value* at = obj->if_contains("at");
  // Each key must be present with the right kind, so "at":1.5 or a quoted number makes the whole
  // note an error, not a zero.
  if (!sig || !sig->is_int64() || !name || !name->is_string() || !at || !at->is_int64()) {
    return base::Failf("the crash note lacks its signal, name or time");
  }
  CrashNote n;
  n.Signal = static_cast<int>(sig->as_int64());
  n.Name = std::string(name->as_string());
  n.At = base::SysTime(std::chrono::seconds(at->as_int64()));
  return n;
}

base::Result<std::optional<CrashNote>> SendPendingCrash(const Reporter& reporter,
                                                        const std::string& folder) {
  const std::string path = base::JoinPath(folder, kCrashNoteName);
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing note is the usual case and gives an empty optional, not an error.
    if (text.error().IsNotExist()) return std::optional<CrashNote>();
    return base::Fail(base::Error::Wrap("cannot read the crash note", text.error()));
  }
  // Removed first, so that a note that breaks the reporter is not met again.
  if (auto st = base::RemoveFile(path); !st && !st.error().IsNotExist()) {
    return base::Fail(
        base::Error::FromErrno("cannot remove the crash note " + path, st.error().Errno()));
  }
  // The note is parsed only after it is removed, so a damaged note is reported once as an error
  // and is then gone.
  auto note = ParseCrashNote(*text);
  if (!note)
    return base::Fail(base::Error::Wrap("the crash note " + path + " is damaged", note.error()));
  reporter.Capture("fatal", "The agent crashed",
                   {{"error", fmt::format("the agent ended on signal {} at {}", note->Name,
                                          base::FormatRFC3339UTC(note->At))}});
  return std::optional<CrashNote>(*note);
}

namespace internal {
namespace {

// Appends the decimal form of `v` (async-signal-safe).
size_t PutNumber(char* out, long long v) {
  // 24 places hold the 20 digits of the largest unsigned long long.
  char digits[24];
  size_t n = 0;
  bool neg = v < 0;
  // Negating through unsigned arithmetic also covers the lowest long long, whose positive value
  // does not fit in a long long.
  unsigned long long u =
      neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  // The do-while writes a 0 for zero. Digits come out lowest first, so -305 gives 5,0,3 and is
  // written as -305 once reversed.
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  size_t len = 0;
  // Neither helper writes a terminating NUL; the returned length is what counts.
  if (neg) out[len++] = '-';
  while (n > 0) out[len++] = digits[--n];
  return len;
}

size_t PutText(char* out, const char* s) {
  size_t n = strlen(s);
  memcpy(out, s, n);
  return n;
}

// The reporter the terminate handler uses; owned by the installer.
std::atomic<Reporter*> g_reporter{nullptr};
std::terminate_handler g_old_terminate = nullptr;
// Called only after the report was flushed in time.
void (*g_sent)() = nullptr;

void OnTerminate() {
  // Only the first terminate reports; a terminate raised again while reporting goes straight to
  // the previous handler.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    Reporter* r = g_reporter.load();
    if (r != nullptr && *r) {
      std::exception_ptr crash = std::current_exception();
      std::string text = crash ? CrashText(crash) : "std::terminate called without an exception";
      r->Capture("fatal", "The agent crashed", {{"error", text}});
      // Sent: the abort that follows need not leave a note. Not sent within
      // the time: the note lets the next start report it.
      if (r->Flush() && g_sent != nullptr) g_sent();
    }
  }
  if (g_old_terminate != nullptr) g_old_terminate();
  // Reached only if the previous handler returns, so the process always ends here.
  std::abort();
}

}  // namespace

// buf must have room for the whole text. A null name is written as the word signal and the code,
// so code 7 gives "name":"signal 7".
size_t NoteText(char* buf, long long code, const char* name, long long at) {
  size_t n = 0;
  n += PutText(buf + n, "{\"signal\":");
  n += PutNumber(buf + n, code);
  n += PutText(buf + n, ",\"name\":\"");
  if (name) {
    n += PutText(buf + n, name);
  } else {
    n += PutText(buf + n, "signal ");
    n += PutNumber(buf + n, code);
  }
  n += PutText(buf + n, "\",\"at\":");
  n += PutNumber(buf + n, at);
  n += PutText(buf + n, "}\n");
  return n;
}

void InstallTerminateHandler(const Reporter& reporter, void (*sent)()) {
  g_sent = sent;
  // The copy lives on the heap so the handler's reporter outlives the caller's;
  // RemoveTerminateHandler deletes it.
  g_reporter.store(new Reporter(reporter));
  g_old_terminate = std::set_terminate(OnTerminate);
}

void RemoveTerminateHandler() {
  std::set_terminate(g_old_terminate);
  g_old_terminate = nullptr;
  // The pointer becomes null before the delete, so an OnTerminate after this point finds no
  // reporter.
  delete g_reporter.exchange(nullptr);
}

}  // namespace internal

}  // namespace errreport
