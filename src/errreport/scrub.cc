#include "errreport/scrub.h"

#include "base/regex.h"

namespace errreport {

namespace {

// "…" in UTF-8.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

constexpr std::string_view kWithheld = "<message withheld>";

const base::Regex& WindowsPath() {
  static const base::Regex re(R"re((?i)(?:[a-z]:\\|\\\\)[^\s"'()]*)re");
  return re;
}

// A POSIX path is only recognised where a word starts; the character before
// it is kept by the rewrite.
const base::Regex& PosixPath() {
  static const base::Regex re(R"re((^|[\s(=])/[^\s"'()]+)re");
  return re;
}

const base::Regex& Quoted() {
  static const base::Regex re(R"re("[^"]*"|'[^']*')re");
  return re;
}

const base::Regex& OrderNumber() {
  static const base::Regex re(R"re(#\d+)re");
  return re;
}

}  // namespace

std::string Scrub(std::string_view text) {
  struct Step {
    const base::Regex& Re;
    std::string Replacement;
  };
  const Step steps[] = {
      {WindowsPath(), "<path>"},
      {PosixPath(), "$1<path>"},
      {Quoted(), "\"" + std::string(kEllipsis) + "\""},
      {OrderNumber(), "#" + std::string(kEllipsis)},
  };
  std::string out(text);
  for (const Step& step : steps) {
    auto next = step.Re.ReplaceAll(out, step.Replacement);
    // A text the patterns cannot get through may hold what must not be
    // sent: none of it goes out.
    if (!next) return std::string(kWithheld);
    out = std::move(*next);
  }
  return out;
}

Event ScrubEvent(Event event) {
  event.ServerName.clear();
  event.Message = Scrub(event.Message);
  return event;
}

}  // namespace errreport
