// velpadro-desktop and velpadro-tray: the desktop roles (settings window,
// tray icon) of velpadro-agent, which hands those commands over to them.
#include <iostream>
#include <string>
#include <vector>

#include "app/desktop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  app::Io io{std::cout, std::cerr};
  return app::Main(args, app::DesktopCommands(), io);
}
