// The desktop roles on POSIX: the program is looked for in the package's
// private folder, then beside the agent, and replaces this process.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/desktop.h"
#include "base/files.h"
#include "update/system_linux.h"

namespace app {

static_assert(std::string_view(kDesktopProgram) == update::kDesktopProgramName);
static_assert(std::string_view(kTrayProgram) == update::kTrayProgramName);

std::string DesktopProgramPath(const std::string& self, std::string_view command) {
  const char* name = DesktopProgramFor(command);
  // The packaged path is the one an update keeps aside and puts back.
  const std::string packaged = update::DesktopProgramOf(self, name);
  const std::string beside = base::JoinPath(base::DirName(self), name);
  for (const std::string& p : {packaged, beside}) {
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return packaged;
}

int RunDesktopRole(const Invocation& inv, Io& io) {
  auto self = SelfExecutable();
  if (!self) {
    io.Err << fmt::format("cannot start the {} role: {}\n", inv.Command, self.error().Message());
    return 1;
  }
  const std::string program = DesktopProgramPath(*self, inv.Command);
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
