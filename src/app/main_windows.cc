// velpadro-agent on Windows: a windowed (GUI-subsystem) program, so that the
// service, the tray and the settings window start without a console window.
// Started from a prompt, it joins that prompt's console, so that the
// one-shot commands and an agent run in the console can print; started by
// the service manager, it joins none.
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/utf16.h"
#include "service/console.h"
#include "service/run.h"

int wmain(int argc, wchar_t** argv) {
  if (!service::IsService()) service::AttachParentConsole();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::Utf8FromWide(argv[i]));
  app::Io io{service::ConsoleOut(), service::ConsoleErr()};
  return app::Main(args, app::AgentCommands(), io);
}
