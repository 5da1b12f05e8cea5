// velpadro-agent: one executable for every role, chosen by its first argument.
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  app::Io io{std::cout, std::cerr};
  return app::Main(args, app::AgentCommands(), io);
}
