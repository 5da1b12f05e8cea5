// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "base/scope.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "net/pipe.h"
#include "net/streamimpl_windows.h"

namespace net {
namespace {

// An event handle, closed when it goes.
class Event {
 public:
  explicit Event(bool manual_reset = true)
      : h_(::CreateEventW(nullptr, manual_reset, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  bool ok() const { return h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Milliseconds until `deadline` for a wait; INFINITE for a deadline too far
// to count.
DWORD WaitMillis(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left >= static_cast<long long>(INFINITE)) return INFINITE;
  return static_cast<DWORD>(left);
}

bool IsEnd(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF ||
         err == ERROR_NO_DATA;
}

// One end of a connected pipe, read and written with overlapped I/O so that
// every call keeps its deadline and Shutdown cuts it short.
class PipeStream final : public Stream::Impl {
 public:
  explicit PipeStream(HANDLE h) : h_(h) {}
  ~PipeStream() override { ::CloseHandle(h_); }

  base::Result<size_t> ReadSome(std::string& out, size_t max, Clock::time_point deadline,
                                std::string_view op) override {
    if (shut_.load()) return 0;
    const size_t old = out.size();
    const DWORD want = static_cast<DWORD>(std::min<size_t>(max, 1u << 20));
    out.resize(old + want);
    DWORD n = 0;
    DWORD err =
        Run([&](OVERLAPPED* ov) { return ::ReadFile(h_, out.data() + old, want, nullptr, ov); },
            deadline, n);
    out.resize(old + (err == 0 ? n : 0));
    if (err == 0) return static_cast<size_t>(n);
    if (err == kShut || IsEnd(err)) return 0;
    if (err == WAIT_TIMEOUT) return base::Fail(TimeoutError(op));
    return base::Fail(base::WindowsError(op, err));
  }

  base::Status WriteAll(std::string_view data, Clock::time_point deadline,
                        std::string_view op) override {
    while (!data.empty()) {
      if (shut_.load()) return base::Fail(base::WindowsError(op, ERROR_BROKEN_PIPE));
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      DWORD n = 0;
      DWORD err =
          Run([&](OVERLAPPED* ov) { return ::WriteFile(h_, data.data(), chunk, nullptr, ov); },
              deadline, n);
      if (err == WAIT_TIMEOUT) return base::Fail(TimeoutError(op));
      if (err == kShut) return base::Fail(base::WindowsError(op, ERROR_BROKEN_PIPE));
      if (err != 0) return base::Fail(base::WindowsError(op, err));
      // A write of nothing never comes from a working pipe.
      if (n == 0) return base::Fail(base::WindowsError(op, ERROR_BROKEN_PIPE));
      data.remove_prefix(n);
    }
    return base::Ok();
  }

  bool Quiet() override {
    DWORD avail = 0;
    return ::PeekNamedPipe(h_, nullptr, 0, nullptr, &avail, nullptr) && avail == 0;
  }

  // A pipe has no half close: the peer sees the end when the handle closes.
  void CloseWrite() override {}

  void Shutdown() override {
    shut_.store(true);
    ::SetEvent(stop_.get());
    ::CancelIoEx(h_, nullptr);
  }

 private:
  // Run's result when Shutdown ended the operation.
  static constexpr DWORD kShut = 0xFFFFFFFF;

  // Starts one overlapped operation with `start` and waits for its end, the
  // deadline (WAIT_TIMEOUT) or Shutdown (kShut); a pending operation is
  // cancelled and awaited before returning, so its buffer is free again.
  // Returns 0 with the bytes moved in `n`, or the error code.
  template <typename Start>
  DWORD Run(Start start, Clock::time_point deadline, DWORD& n) {
    if (!io_.ok() || !stop_.ok()) return ERROR_NOT_ENOUGH_MEMORY;
    OVERLAPPED ov{};
    ov.hEvent = io_.get();
    ::ResetEvent(io_.get());
    if (!start(&ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return err;
      HANDLE waits[2] = {io_.get(), stop_.get()};
      DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, WaitMillis(deadline));
      if (w != WAIT_OBJECT_0) {
        ::CancelIoEx(h_, &ov);
        if (!::GetOverlappedResult(h_, &ov, &n, TRUE)) {
          err = ::GetLastError();
          if (err != ERROR_OPERATION_ABORTED) return err;
          return w == WAIT_TIMEOUT ? WAIT_TIMEOUT : kShut;
        }
        // It ended on its own before the cancel reached it.
        return 0;
      }
    }
    if (!::GetOverlappedResult(h_, &ov, &n, TRUE)) {
      DWORD err = ::GetLastError();
      return err == ERROR_OPERATION_ABORTED && shut_.load() ? kShut : err;
    }
    return 0;
  }

  const HANDLE h_;
  Event io_;
  Event stop_;  // set by Shutdown, and stays set
  std::atomic<bool> shut_{false};
};

Stream WrapPipe(HANDLE h) { return Stream(std::make_unique<PipeStream>(h)); }

struct Worker {
  std::jthread Thread;
  std::shared_ptr<std::atomic<bool>> Done;
};

}  // namespace

base::Status ServePipe(const base::ContextPtr& ctx, const PipeServerOptions& opts,
                       const PipeHandler& handle) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::WideFromUtf8(opts.Sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(
        base::WindowsError("security descriptor", ::GetLastError()).WithCode(kPipeSecurityCode));
  }
  base::ScopeExit free_sd([sd] { ::LocalFree(sd); });
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, /*bInheritHandle=*/FALSE};

  Event stop, connected, handler_done(/*manual_reset=*/false);
  if (!stop.ok() || !connected.ok() || !handler_done.ok())
    return base::Fail(base::WindowsError("create event", ::GetLastError()));
  HANDLE stop_event = stop.get();
  HANDLE done_event = handler_done.get();
  base::OnDoneGuard guard(ctx, [stop_event] { ::SetEvent(stop_event); });

  const std::wstring name = base::WideFromUtf8(opts.Name);
  const DWORD instances =
      opts.MaxInstances > 0 ? static_cast<DWORD>(opts.MaxInstances) : PIPE_UNLIMITED_INSTANCES;
  auto conn_ctx = ctx->Child();
  std::list<Worker> workers;
  // Every way out: the handlers told to stop and joined.
  base::ScopeExit stop_workers([&] {
    conn_ctx->Cancel();
    workers.clear();  // joins
  });

  // One at a time: the instance just served, kept open until the next one
  // exists, so that the pipe never has no instance at all (a client would
  // take that for a stopped server). Its client sees the end of the stream
  // once this goes too.
  HANDLE served = nullptr;
  base::ScopeExit close_served([&served] {
    if (served != nullptr) ::CloseHandle(served);
  });
  // Side by side: the next instance, made before a connected one is handed
  // to its handler, so that a handler done at once never leaves the pipe
  // without an instance (a client would take that for a stopped server).
  HANDLE next = nullptr;
  base::ScopeExit close_next([&next] {
    if (next != nullptr) ::CloseHandle(next);
  });
  bool told = false;
  auto make_instance = [&] {
    // The first instance must be the pipe's first: a pipe of that name made
    // by another process (with its own access list) is never joined, so its
    // owner cannot pose as this server to the clients.
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (told ? 0 : FILE_FLAG_FIRST_PIPE_INSTANCE);
    const DWORD pipe_mode =
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    if (opts.Creating) opts.Creating(open_mode, pipe_mode);
    return ::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, instances, opts.OutBufferSize,
                              opts.InBufferSize, /*default time-out*/ 0, &sa);
  };
  while (!ctx->Done()) {
    for (auto it = workers.begin(); it != workers.end();) {
      it = it->Done->load() ? workers.erase(it) : std::next(it);
    }
    HANDLE h = next != nullptr ? std::exchange(next, nullptr) : make_instance();
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      // Every instance the pipe may have is serving a client: callers wait
      // (they find the pipe busy) until one of them is done, rather than the
      // pipe going away.
      if (err == ERROR_PIPE_BUSY && !workers.empty()) {
        HANDLE waits[2] = {done_event, stop_event};
        (void)::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        continue;
      }
      return base::Fail(base::WindowsError("create pipe " + opts.Name, err));
    }
    if (served != nullptr) ::CloseHandle(std::exchange(served, nullptr));
    if (!told) {
      told = true;
      if (opts.Listening) opts.Listening();
    }

    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    ::ResetEvent(connected.get());
    bool ok = ::ConnectNamedPipe(h, &ov) != 0;
    if (!ok) {
      DWORD err = ::GetLastError();
      // A client that came between the creation and the wait is connected.
      if (err == ERROR_PIPE_CONNECTED) {
        ok = true;
      } else if (err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected.get(), stop_event};
        DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD n = 0;
        if (w != WAIT_OBJECT_0) {
          ::CancelIoEx(h, &ov);
          (void)::GetOverlappedResult(h, &ov, &n, TRUE);
          ::CloseHandle(h);
          break;
        }
        ok = ::GetOverlappedResult(h, &ov, &n, FALSE) != 0;
      }
    }
    if (!ok) {
      // This client is gone (or never came): the next instance.
      ::CloseHandle(h);
      continue;
    }
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(h, &pid)) pid = 0;
    Stream conn = WrapPipe(h);
    if (opts.OneAtATime) {
      if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &served, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
        served = nullptr;
      }
      handle(conn_ctx, std::move(conn), pid);
      if (opts.BetweenClients) opts.BetweenClients();
      continue;
    }
    // At the instance limit there is none to make: callers find the pipe
    // busy and wait until a handler is done.
    if (HANDLE made = make_instance(); made != INVALID_HANDLE_VALUE) next = made;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{
        std::jthread([&handle, conn_ctx, done, done_event, pid, c = std::move(conn)]() mutable {
          handle(conn_ctx, std::move(c), pid);
          done->store(true);
          ::SetEvent(done_event);
        }),
        done});
    if (opts.BetweenClients) opts.BetweenClients();
  }
  return base::Ok();
}

base::Result<Stream> DialPipe(const base::ContextPtr& ctx, const std::string& name,
                              const PipeDialOptions& opts) {
  const std::wstring wname = base::WideFromUtf8(name);
  const int attempts = std::max(opts.Attempts, 1);
  for (int tries = 1;; tries++) {
    // The client's identity is lent to the server only for checks, never to
    // act as the user.
    HANDLE h = ::CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) return WrapPipe(h);
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return base::Fail(base::WindowsError("open pipe " + name, err));
    if (opts.Busy) opts.Busy(tries);
    if (tries >= attempts) {
      return base::Fail(base::WindowsError("open pipe " + name, err).WithCode(kPipeBusyCode));
    }
    if (ctx->Done()) return base::Fail(ContextError("open pipe " + name, ctx));
    // Back as soon as an instance is free, or after the retry time. A pipe
    // gone meanwhile fails the next open.
    if (!::WaitNamedPipeW(wname.c_str(), static_cast<DWORD>(opts.Retry.count())) &&
        ::GetLastError() != ERROR_SEM_TIMEOUT) {
      if (!ctx->Sleep(opts.Retry)) return base::Fail(ContextError("open pipe " + name, ctx));
    }
  }
}

}  // namespace net
