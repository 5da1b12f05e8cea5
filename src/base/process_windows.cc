// Child programs on Windows. The program is started with CreateProcessW from
// a resolved path (never through cmd.exe, so no shell reads the arguments),
// its command line quoted so that the C runtime's argument parser gives back
// each argument as it was. The child runs without a window, in a job object
// of its own with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: what it starts lands in
// the same job, so a kill (time limit, context end) ends the whole tree, and
// whatever is left when RunCommand returns (or when this process dies) ends
// with the job's handle. Its standard output and standard error are the
// client end of a private named pipe that is read with overlapped I/O, so a
// single wait covers the output, the child's exit and the context's end.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <optional>
#include <random>

#include "base/argquote.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf16.h"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// The POSIX number the error text uses for a killed child, so that callers
// see the same result on both systems.
constexpr int kKilledSignal = 9;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  void Reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

Error StartError(const std::string& program, DWORD code) {
  int err = ErrnoFromWindows(code);
  return Error(fmt::format("fork/exec {}: {}", program, ErrorText(err)), Error::FromErrno(err))
      .Tagged(kCommandNotStarted);
}

bool EndsWithNoCase(std::wstring_view s, std::wstring_view tail) {
  if (s.size() < tail.size()) return false;
  return ::CompareStringOrdinal(s.data() + s.size() - tail.size(), static_cast<int>(tail.size()),
                                tail.data(), static_cast<int>(tail.size()), TRUE) == CSTR_EQUAL;
}

// The file to start: a path as given, or a bare name looked up in the
// folders of PATH only (not the current folder, not this program's), with
// ".exe" added when the name has no extension. Batch files are refused:
// Windows would run them through cmd.exe, which reads the arguments.
Result<std::wstring> ResolveProgram(const std::string& program) {
  std::wstring name = WideFromUtf8(program);
  if (name.empty()) return Fail(StartError(program, ERROR_FILE_NOT_FOUND));
  std::wstring found;
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    found = name;
  } else {
    DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(n, L'\0');
    if (n) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
    if (path.empty()) return Fail(StartError(program, ERROR_FILE_NOT_FOUND));
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD got = ::SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buf.size()),
                                buf.data(), nullptr);
      if (got == 0) return Fail(StartError(program, ERROR_FILE_NOT_FOUND));
      if (got < buf.size()) {
        buf.resize(got);
        break;
      }
      buf.resize(got);
    }
    found = std::move(buf);
  }
  if (EndsWithNoCase(found, L".bat") || EndsWithNoCase(found, L".cmd")) {
    return Fail(StartError(program, ERROR_BAD_EXE_FORMAT));
  }
  return found;
}

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  // The first word is read up to the next quote, without escapes.
  line += L'"';
  line += WideFromUtf8(program);
  line += L'"';
  for (const std::string& a : args) {
    line += L' ';
    line += WideFromUtf8(QuoteWindowsArg(a));
  }
  return line;
}

bool SameNameNoCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Our environment with `extra` added or replacing (names compare without
// regard to case, as Windows does), as a CreateProcessW block.
std::wstring BuildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Entries such as "=C:=C:\dir" keep a leading '=' in the name.
      size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra) {
    std::wstring wname = WideFromUtf8(name), wvalue = WideFromUtf8(value);
    auto it = std::find_if(vars.begin(), vars.end(),
                           [&](const auto& v) { return SameNameNoCase(v.first, wname); });
    if (it != vars.end()) {
      it->second = std::move(wvalue);
    } else {
      vars.emplace_back(std::move(wname), std::move(wvalue));
    }
  }
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name;
    out += L'=';
    out += value;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// A pipe whose server end we read with overlapped I/O and whose client end
// (inheritable) the child writes to. The name carries random bits, and the
// server takes one client only, which we connect at once.
Status MakeOutputPipe(Handle& read_end, Handle& write_end) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  std::wstring name = L"\\\\.\\pipe\\velpadro-run-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(rd()) +
                      std::to_wstring(rd());
  read_end.Reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 16,
      0, nullptr));
  if (!read_end) {
    return Fail(Error::FromErrno("cannot create a pipe", ErrnoFromWindows(::GetLastError())));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  write_end.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) {
    return Fail(Error::FromErrno("cannot open a pipe", ErrnoFromWindows(::GetLastError())));
  }
  return Ok();
}

// A list of the handles a child may inherit, so that children started at
// the same time from other threads do not get each other's pipe ends.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  Status Init() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return Fail(Error::FromErrno("cannot start a child", ErrnoFromWindows(::GetLastError())));
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Fail(Error::FromErrno("cannot start a child", ErrnoFromWindows(::GetLastError())));
    }
    return Ok();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<CommandResult> RunCommand(const ContextPtr& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const RunOptions& opts,
                                 CommandResult* result) {
  CommandResult local;
  CommandResult& res = result ? *result : local;
  res = CommandResult{};

  if (auto err = ctx->Err()) return Fail(*err);

  auto exe = ResolveProgram(program);
  if (!exe) return Fail(exe.error());

  Handle rd, wr;
  if (auto st = MakeOutputPipe(rd, wr); !st) return Fail(st.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr));
  if (!null_in) {
    return Fail(Error::FromErrno("cannot open NUL", ErrnoFromWindows(::GetLastError())));
  }
  Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle read_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!wake || !read_done || !job) {
    return Fail(Error::FromErrno("cannot start a child", ErrnoFromWindows(::GetLastError())));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return Fail(Error::FromErrno("cannot limit a job", ErrnoFromWindows(::GetLastError())));
  }

  InheritList inherit({null_in.get(), wr.get()});
  if (auto st = inherit.Init(); !st) return Fail(st.error());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = wr.get();
  si.StartupInfo.hStdError = wr.get();
  si.lpAttributeList = inherit.get();

  std::wstring line = CommandLine(program, args);
  std::wstring env;
  if (!opts.Env.empty()) env = BuildEnv(opts.Env);
  std::wstring dir = WideFromUtf8(opts.Dir);
  // Suspended until it is in the job, so that nothing it starts escapes.
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP |
                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        env.empty() ? nullptr : env.data(), dir.empty() ? nullptr : dir.c_str(),
                        &si.StartupInfo, &pi)) {
    return Fail(StartError(program, ::GetLastError()));
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    DWORD code = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return Fail(Error::FromErrno("cannot put the child in a job", ErrnoFromWindows(code)));
  }
  ::ResumeThread(thread.get());
  thread.Reset();
  wr.Reset();
  null_in.Reset();

  HANDLE wake_h = wake.get();
  OnDoneGuard guard(ctx, [wake_h] { ::SetEvent(wake_h); });

  std::optional<Clock::time_point> limit;
  if (opts.Timeout > std::chrono::nanoseconds::zero()) limit = Clock::now() + opts.Timeout;

  char buf[16384];
  OVERLAPPED ov{};
  ov.hEvent = read_done.get();
  bool reading = false, eof = false;
  auto append = [&](DWORD n) {
    size_t room = res.Output.size() < opts.MaxOutput ? opts.MaxOutput - res.Output.size() : 0;
    res.Output.append(buf, std::min<size_t>(room, n));
  };
  // Reads what is there now and leaves one read pending, or sets eof.
  auto read_more = [&] {
    while (!eof && !reading) {
      ::ResetEvent(ov.hEvent);
      DWORD n = 0;
      if (::ReadFile(rd.get(), buf, sizeof buf, nullptr, &ov)) {
        if (::GetOverlappedResult(rd.get(), &ov, &n, FALSE)) append(n);
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        reading = true;
      } else {
        eof = true;  // ERROR_BROKEN_PIPE: every writer has closed its end
      }
    }
  };
  read_more();

  bool killed = false, timed_out = false, exited = false;
  // Once the child has exited, what it left running may still hold the pipe:
  // read on for a short while only.
  std::optional<Clock::time_point> drain_until;
  auto kill_tree = [&] {
    if (!killed) {
      ::TerminateJobObject(job.get(), 1);
      ::TerminateProcess(process.get(), 1);  // in case the job could not
      killed = true;
    }
  };
  auto ms_until = [](Clock::time_point t, long long cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
    return static_cast<DWORD>(std::clamp<long long>(left, 0, cap));
  };

  for (;;) {
    if (exited && (eof || ctx->Done() || (drain_until && Clock::now() >= *drain_until))) break;
    if (!exited && !killed) {
      if (ctx->Done()) {
        kill_tree();
      } else if (limit && Clock::now() >= *limit) {
        timed_out = true;
        kill_tree();
      }
    }
    if (killed && !exited) {
      ::WaitForSingleObject(process.get(), INFINITE);
      exited = true;
      drain_until = Clock::now() + std::chrono::seconds(1);
      continue;
    }
    HANDLE waits[3];
    DWORD count = 0;
    if (reading) waits[count++] = ov.hEvent;
    if (!exited) waits[count++] = process.get();
    if (!ctx->Done()) waits[count++] = wake_h;
    DWORD wait_ms = INFINITE;
    if (!exited && limit) {
      wait_ms = ms_until(*limit, 60000);
    } else if (exited && drain_until) {
      wait_ms = ms_until(*drain_until, 1000);
    }
    if (count == 0) break;
    ::WaitForMultipleObjects(count, waits, FALSE, wait_ms);
    if (reading && ::WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0) {
      DWORD n = 0;
      reading = false;
      if (::GetOverlappedResult(rd.get(), &ov, &n, FALSE)) {
        append(n);
        read_more();
      } else {
        eof = true;
      }
    }
    if (!exited && ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      exited = true;
      if (!eof) drain_until = Clock::now() + std::chrono::seconds(1);
    }
  }
  if (reading) {
    // The buffer must outlive the read: cancel it and wait for that.
    ::CancelIoEx(rd.get(), &ov);
    DWORD n = 0;
    ::GetOverlappedResult(rd.get(), &ov, &n, TRUE);
  }
  // What a program writes is text in any encoding: it leaves as UTF-8.
  RepairUTF8(res.Output);

  if (killed) {
    res.ExitCode = -1;
    res.Signal = kKilledSignal;
    Error err("signal: killed");
    if (timed_out) err.Tagged(kCommandTimedOut);
    return Fail(std::move(err));
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  res.ExitCode = static_cast<int>(code);
  if (code == 0) return res;
  return Fail(Errorf("exit status {}", code));
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  auto exe = ResolveProgram(program);
  if (!exe) return Fail(exe.error());
  std::wstring line = CommandLine(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // No console, no handles of ours, its own process group; out of any job
  // this process is in, so that it outlives us.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A job that allows no breakaway refuses the flag.
    ok = ::CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          nullptr, &si, &pi);
  }
  if (!ok) {
    int err = ErrnoFromWindows(::GetLastError());
    return Fail(Error::FromErrno("fork/exec " + program, err));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Error::FromErrno(ErrnoFromWindows(::GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      return Utf8FromWide(buf);
    }
    if (buf.size() >= 32768) return Fail(Error::FromErrno(ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

int ProcessID() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace base
