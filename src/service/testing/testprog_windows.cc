// A stand-in for the agent in the service tests, started the ways the agent
// is: by the service manager, or from a prompt.
//
//   vp-service-testprog service DIR wait|fail|ok|stuck
//     Runs as a service through service::RunAsService. The run function
//     writes DIR\running, then waits for its stop (wait), fails at once
//     (fail) or returns at once (ok); after a stop it writes DIR\stopped.
//     With stuck it ignores its stop, and the service waits for it for an
//     hour: the service stays stop pending until the process is ended.
//   vp-service-testprog console DIR
//     Joins its parent's console, writes "to stdout" and "to stderr" on the
//     two streams and what each stream is now to DIR\streams ("out=file
//     err=console"), writes DIR\ready and runs until Ctrl+C,
//     Ctrl+Break or the console's closing, then writes the stop's cause to
//     DIR\stopped.
//
// Both write DIR\isservice: "1" when service::IsService() says so, else "0".
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/utf16.h"
#include "service/console.h"
#include "service/run.h"

namespace {

void Put(const std::filesystem::path& dir, const wchar_t* name, const std::string& text) {
  // Written under a temporary name and moved into place, so a test that
  // sees the file sees all of it.
  auto tmp = dir / (std::wstring(name) + L".tmp");
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  std::filesystem::rename(tmp, dir / name);
}

int Service(const std::filesystem::path& dir, const std::wstring& mode) {
  Put(dir, L"isservice", service::IsService() ? "1" : "0");
  service::RunOptions opts;
  if (mode == L"stuck") opts.StopWait = std::chrono::hours(1);
  return service::RunAsService(
      [&](base::ContextPtr ctx, std::function<void()> ready) {
        ready();
        Put(dir, L"running", "1");
        if (mode == L"fail") return base::Status(base::Failf("the agent could not start"));
        if (mode == L"ok") return base::Ok();
        if (mode == L"stuck") base::Context::Background()->Wait();
        ctx->Wait();
        Put(dir, L"stopped", "1");
        return base::Ok();
      },
      opts);
}

int Console(const std::filesystem::path& dir) {
  service::AttachParentConsole();
  Put(dir, L"isservice", service::IsService() ? "1" : "0");
  service::ConsoleOut() << "to stdout" << std::endl;
  service::ConsoleErr() << "to stderr" << std::endl;
  // Where the two streams went: the console is a character device.
  auto kind = [](DWORD which) -> std::string {
    switch (::GetFileType(::GetStdHandle(which))) {
      case FILE_TYPE_DISK:
        return "file";
      case FILE_TYPE_PIPE:
        return "pipe";
      case FILE_TYPE_CHAR:
        return "console";
      default:
        return "none";
    }
  };
  Put(dir, L"streams", "out=" + kind(STD_OUTPUT_HANDLE) + " err=" + kind(STD_ERROR_HANDLE));
  auto ctx = base::Context::Background()->Child();
  {
    service::ConsoleStop stop(ctx);
    Put(dir, L"ready", "1");
    ctx->Wait();
    Put(dir, L"stopped", ctx->Cause()->Message());
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 4 && std::wstring(argv[1]) == L"service") return Service(argv[2], argv[3]);
  if (argc >= 3 && std::wstring(argv[1]) == L"console") return Console(argv[2]);
  return 2;
}
