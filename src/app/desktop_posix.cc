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
  std::vector<std::string> args = {kDesktopProgram, inv.command, "-config", inv.configPath};
  if (!inv.tab.empty()) args.insert(args.end(), {"-tab", inv.tab});
  if (inv.restarted) args.push_back("-restarted");
  if (inv.browser) args.push_back("-browser");
  if (!inv.args.empty()) {
    args.push_back("--");
    args.insert(args.end(), inv.args.begin(), inv.args.end());
  }
  return args;
}

int RunDesktopRole(const Invocation& inv, Io& io) {
  auto self = SelfExecutable();
  if (!self) {
    io.err << fmt::format("cannot start the {} role: {}\n", inv.command, self.error().message());
    return 1;
  }
  const std::string program = DesktopProgramPath(*self);
  std::vector<std::string> args = DesktopArgs(inv);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  io.out.flush();
  io.err.flush();
  ::execv(program.c_str(), argv.data());
  io.err << fmt::format("cannot start the {} role: {}: {}\n", inv.command, program,
                        std::strerror(errno));
  return 1;
}

}  // namespace app
