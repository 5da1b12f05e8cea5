#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <streambuf>

#include "base/log.h"
#include "service/console.h"

namespace service {
namespace {

bool Redirected(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return RedirectedFileType(::GetFileType(h));
}

// Makes `handle` the system's standard stream `which`, and reopens the C
// runtime's `stream` on the console for code that writes through it. (Wine's
// C runtime cannot reopen a stream that a windowed program started without;
// the program's own output goes through the system's handles, see
// ConsoleOut.)
void PointAt(DWORD which, FILE* stream, HANDLE handle) {
  ::SetStdHandle(which, handle);
  FILE* reopened = nullptr;
  if (freopen_s(&reopened, "CONOUT$", "w", stream) == 0) setvbuf(stream, nullptr, _IONBF, 0);
}

// An output stream buffer over a standard stream of the process, taken at
// each write, so that it follows AttachParentConsole.
class StdStreamBuf : public std::streambuf {
 public:
  explicit StdStreamBuf(base::StdStream which) : sink_(which) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return sink_.Write(std::string_view(&ch, 1)) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return sink_.Write(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
  }

 private:
  base::StdStreamSink sink_;
};

}  // namespace

bool RedirectedFileType(unsigned long type) {
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

void AttachParentConsole() {
  // Whether each stream is redirected is read before attaching: a windowed
  // program's streams are set only when its starter gave it some.
  const bool out_redirected = Redirected(STD_OUTPUT_HANDLE);
  const bool err_redirected = Redirected(STD_ERROR_HANDLE);
  // Access denied means this process has a console already (Wine gives a
  // windowed program its parent's); that one serves the same.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  HANDLE conout =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (conout == INVALID_HANDLE_VALUE) return;
  // The handle stays open for the life of the process: it is the standard
  // stream now. The C runtime's streams are pointed at it as well.
  if (!out_redirected) PointAt(STD_OUTPUT_HANDLE, stdout, conout);
  if (!err_redirected) PointAt(STD_ERROR_HANDLE, stderr, conout);
  if (out_redirected && err_redirected) ::CloseHandle(conout);
}

std::ostream& ConsoleOut() {
  static StdStreamBuf buf(base::StdStream::kOut);
  static std::ostream out(&buf);
  return out;
}

std::ostream& ConsoleErr() {
  static StdStreamBuf buf(base::StdStream::kErr);
  static std::ostream err(&buf);
  return err;
}

struct ConsoleStop::State {
  base::ContextPtr Ctx;
  std::mutex Mu;
  std::condition_variable Cv;
  bool Released = false;
};

namespace {

std::mutex g_mu;
std::shared_ptr<ConsoleStop::State> g_current;

}  // namespace

// The state is reached through a global because the handler takes no
// argument of ours.
static BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::shared_ptr<ConsoleStop::State> state;
  {
    std::lock_guard lock(g_mu);
    state = g_current;
  }
  if (!state) return FALSE;
  const char* how = nullptr;
  switch (event) {
    case CTRL_C_EVENT:
      how = "Ctrl+C";
      break;
    case CTRL_BREAK_EVENT:
      how = "Ctrl+Break";
      break;
    case CTRL_CLOSE_EVENT:
      how = "closing the console";
      break;
    default:
      return FALSE;
  }
  state->Ctx->Cancel(base::Errorf("stopped by {}", how));
  if (event == CTRL_CLOSE_EVENT) {
    std::unique_lock lock(state->Mu);
    state->Cv.wait(lock, [&] { return state->Released; });
  }
  return TRUE;
}

ConsoleStop::ConsoleStop(base::ContextPtr ctx) : state_(std::make_shared<State>()) {
  state_->Ctx = std::move(ctx);
  {
    std::lock_guard lock(g_mu);
    g_current = state_;
  }
  // A starter may have left Ctrl+C ignored for its children; this run wants
  // it as its stop.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

ConsoleStop::~ConsoleStop() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_mu);
    g_current.reset();
  }
  {
    std::lock_guard lock(state_->Mu);
    state_->Released = true;
  }
  state_->Cv.notify_all();
}

}  // namespace service
