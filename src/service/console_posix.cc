#include <iostream>

#include "service/console.h"

namespace service {

// A POSIX program already writes to the terminal it was started from.
void AttachParentConsole() {}

std::ostream& ConsoleOut() { return std::cout; }
std::ostream& ConsoleErr() { return std::cerr; }

}  // namespace service
