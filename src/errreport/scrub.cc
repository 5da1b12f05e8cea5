#include "errreport/scrub.h"

#include <re2/re2.h>

namespace errreport {

namespace {

// "…" in UTF-8.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

const RE2& WindowsPath() {
  static const RE2 re(R"re((?i)(?:[a-z]:\\|\\\\)[^\s"'()]*)re");
  return re;
}

// A POSIX path is only recognised where a word starts; the character before
// it is kept by the rewrite.
const RE2& PosixPath() {
  static const RE2 re(R"re((^|[\s(=])/[^\s"'()]+)re");
  return re;
}

const RE2& Quoted() {
  static const RE2 re(R"re("[^"]*"|'[^']*')re");
  return re;
}

const RE2& OrderNumber() {
  static const RE2 re(R"re(#\d+)re");
  return re;
}

}  // namespace

std::string Scrub(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, WindowsPath(), "<path>");
  RE2::GlobalReplace(&out, PosixPath(), "\\1<path>");
  RE2::GlobalReplace(&out, Quoted(), "\"" + std::string(kEllipsis) + "\"");
  RE2::GlobalReplace(&out, OrderNumber(), "#" + std::string(kEllipsis));
  return out;
}

Event ScrubEvent(Event event) {
  event.ServerName.clear();
  event.Message = Scrub(event.Message);
  return event;
}

}  // namespace errreport
