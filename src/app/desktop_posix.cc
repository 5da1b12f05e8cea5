#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/desktop.h"
#include "base/files.h"

namespace app {

std::string DesktopProgramPath(const std::string& self) {
  const std::string dir = base::DirName(self);
  const std::string packaged =
      base::JoinPath(base::JoinPath(base::DirName(dir), "lib/velpadro"), kDesktopProgram);
  const std::string beside = base::JoinPath(dir, kDesktopProgram);
  for (const std::string& p : {packaged, beside}) {
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return packaged;
}

std::vector<std::string> DesktopArgs(const Invocation& inv) {
  std::vector<std::string> args = {kDesktopProgram, inv.Command, "-config", inv.ConfigPath};
  if (!inv.Tab.empty()) args.insert(args.end(), {"-tab", inv.Tab});
  if (inv.Restarted) args.push_back("-restarted");
  if (inv.Browser) args.push_back("-browser");
  if (!inv.Args.empty()) {
    args.push_back("--");
    args.insert(args.end(), inv.Args.begin(), inv.Args.end());
  }
  return args;
}

int RunDesktopRole(const Invocation& inv, Io& io) {
  auto self = SelfExecutable();
  if (!self) {
    io.Err << fmt::format("cannot start the {} role: {}\n", inv.Command, self.error().Message());
    return 1;
  }
  const std::string program = DesktopProgramPath(*self);
  std::vector<std::string> args = DesktopArgs(inv);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  io.Out.flush();
  io.Err.flush();
  ::execv(program.c_str(), argv.data());
  io.Err << fmt::format("cannot start the {} role: {}: {}\n", inv.Command, program,
                        std::strerror(errno));
  return 1;
}

}  // namespace app
