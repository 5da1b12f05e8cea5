// One error report as it is handed to the report client.
#pragma once

#include <map>
#include <string>

#include "base/text.h"

namespace errreport {

struct Event {
  // 32 lower-case hex digits; the client fills it when empty.
  std::string EventID;
  // When it happened; the client fills it when left at the epoch.
  base::SysTime Timestamp{};
  // "error" for log records, "fatal" for a crash.
  std::string Level;
  std::string Message;
  std::map<std::string, std::string> Tags;
  // Named contexts, each a map of text to text ("velpadro" holds the
  // record's allowed attributes).
  std::map<std::string, std::map<std::string, std::string>> Contexts;
  // Loaded modules; always sent empty.
  std::map<std::string, std::string> Modules;
  // Filled by the client from its options.
  std::string Release;
  std::string Environment;
  // The computer's name, filled by the client; the scrub filter clears it.
  std::string ServerName;
};

}  // namespace errreport
