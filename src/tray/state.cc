/*
 * Reduces a service snapshot and the assigned documents to one State by a fixed precedence,
 * renders a State as text from the word table, and decides when states become notifications.
 * Evaluate returns at the first problem it finds. The text functions read words through Lookup and
 * fill placeholders in one pass. Notifier keeps the current state's key and when that key began,
 * so it must see each poll's state in time order.
 */
#include "tray/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/text.h"
#include "tray/words.h"

namespace tray {
namespace {

// Problem codes that stop a printer ("toner_low" is not among them).
constexpr std::array<std::string_view, 11> kStops = {
    "offline", "error",    "paper_out",         "paper_jam", "paper_problem", "output_bin_full",
    "paused",  "no_toner", "user_intervention", "door_open", "not_available"};

// Precedence of problem codes when a printer reports several.
constexpr std::array<std::string_view, 12> kProblemOrder = {
    "offline",       "not_available",   "paper_jam",         "paper_out", "door_open", "no_toner",
    "paper_problem", "output_bin_full", "user_intervention", "paused",    "error",     "toner_low"};

bool Stops(std::string_view code) {
  return std::find(kStops.begin(), kStops.end(), code) != kStops.end();
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Lowers only ASCII A–Z; bytes of multi-byte characters stay as they are, so accented capitals
// still compare as different names.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A printer's main problem: the first of kProblemOrder it reports, else its
// first problem, else none.
std::string MainProblem(const std::vector<std::string>& problems) {
  // Unlisted codes never outrank listed ones; with only unlisted codes, as in {"smells_odd",
  // "other"}, the first one reported wins.
  for (std::string_view code : kProblemOrder) {
    if (Contains(problems, code)) return std::string(code);
  }
  return problems.empty() ? std::string() : problems.front();
}

State Make(Level level, std::string code, int64_t queue) {
  State s;
  s.Level = level;
  s.Code = std::move(code);
  s.Queue = queue;
  return s;
}

// Level, Count and Queue are left out, so a queue growing from 1 to 5 jobs keeps the key and the
// Notifier's timer runs on.
std::string Key(const State& s) { return s.Code + "|" + s.Printer + "|" + s.Problem; }

std::string LineKey(const State& s) {
  if (s.Code == "setup_needed" && s.Count == 1) return "setup_needed.one";
  return s.Code;
}

// Replaces the placeholders in one pass; what is put in is not scanned
// again, so a printer named "{count}" comes out as it is.
std::string Fill(std::string_view lang, std::string_view text, const State& s,
                 std::string_view platform) {
  // Looked up once before the scan; an unknown problem code has no line and takes the
  // "problem.other" wording.
  std::string problem(Lookup(lang, "problem." + s.Problem, platform).Line);
  if (problem.empty()) problem = Lookup(lang, "problem.other", platform).Line;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::string_view rest = text.substr(i);
      // The lengths skipped, 7 and 9, are those of the placeholder texts; an unmatched brace is
      // copied as an ordinary byte.
      if (rest.starts_with("{count}")) {
        out += std::to_string(s.Count);
        i += 7;
        continue;
      }
      if (rest.starts_with("{printer}")) {
        out += s.Printer;
        i += 9;
        continue;
      }
      if (rest.starts_with("{problem}")) {
        out += problem;
        i += 9;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string ReplaceCount(std::string_view text, int64_t n) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i).starts_with("{count}")) {
      out += std::to_string(n);
      i += 7;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

State Evaluate(const std::optional<status::Snapshot>& snap,
               const std::vector<appapi::Document>& docs) {
  // Precedence is the order of the returns: service, connection, print program, spooler, missing
  // printer, stopped waiting job, stopped printer in use, documents to set up, warning, then
  // printing or ready.
  if (!snap) return Make(kLevelError, "service_down", 0);
  const status::Snapshot& sn = *snap;
  const auto queued = static_cast<int64_t>(sn.Queue.size());
  if (!sn.Connected) {
    if (sn.Problem == "unauthorized") return Make(kLevelError, "unauthorized", queued);
    if (sn.Problem == "update_required") return Make(kLevelError, "update_required", queued);
    return Make(kLevelError, "offline", queued);
  }
  // The code names the Windows print program on every platform; the words
  // shown for it say lp on Linux.
  if (Contains(sn.Problems, "sumatra_missing")) return Make(kLevelError, "sumatra_missing", queued);
  if (!sn.PrinterErr.empty() || Contains(sn.Problems, "spooler_unavailable")) {
    return Make(kLevelError, "spooler", queued);
  }

  // Keyed by lower-case name so lookups ignore case; of two printers differing only in case, the
  // later one replaces the earlier.
  std::map<std::string, const records::PrinterStatus*> table;
  std::string default_printer;
  for (const auto& p : sn.Printers) {
    table[Lower(p.Name)] = &p;
    if (p.IsDefault) default_printer = p.Name;
  }
  auto display = [&](const std::string& name) {
    auto it = table.find(Lower(name));
    if (it != table.end() && !it->second->Label.empty()) return it->second->Label;
    return name;
  };

  int64_t to_set_up = 0;
  // Printers in use, by lower-case name; std::map keeps them in byte order.
  std::map<std::string, std::string> in_use;
  for (const auto& d : docs) {
    if (!d.Configured) {
      ++to_set_up;
      continue;
    }
    const std::string& named = d.Printer.PrinterName;
    // The first configured document naming an absent printer ends the evaluation, with the
    // document's own spelling, since there is no table entry to label it.
    if (!named.empty() && !table.contains(Lower(named))) {
      State s = Make(kLevelError, "printer_missing", queued);
      s.Printer = named;
      return s;
    }
    // An empty name means the default printer; with no default the document puts no printer in
    // use.
    const std::string& printer = named.empty() ? default_printer : named;
    if (!printer.empty()) in_use.emplace(Lower(printer), printer);
  }

  for (const auto& item : sn.Queue) {
    const std::string& printer = item.Label.Printer.empty() ? default_printer : item.Label.Printer;
    if (!printer.empty()) in_use.emplace(Lower(printer), printer);
    // Only a waiting job with a stopping reason ends here; a job waiting for toner_low leaves the
    // state at printing.
    if (item.State == "waiting" && Stops(item.Reason)) {
      State s = Make(kLevelError, "printer_stopped", queued);
      s.Printer = display(printer);
      s.Problem = item.Reason;
      return s;
    }
  }

  std::optional<State> warning;
  // Visited in byte order of lower-case names; any stop returns at once while only the first
  // warning is kept, so a later stop beats an earlier warning.
  for (const auto& [name, _] : in_use) {
    auto it = table.find(name);
    if (it == table.end()) continue;
    std::string problem = MainProblem(it->second->Problems);
    if (problem.empty()) continue;
    if (Stops(problem)) {
      State s = Make(kLevelError, "printer_stopped", queued);
      s.Printer = display(it->second->Name);
      s.Problem = problem;
      return s;
    }
    if (!warning) {
      warning = Make(kLevelWarning, "printer_warning", queued);
      warning->Printer = display(it->second->Name);
      warning->Problem = problem;
    }
  }

  if (to_set_up > 0) {
    State s = Make(kLevelWarning, "setup_needed", queued);
    s.Count = to_set_up;
    return s;
  }
  if (warning) return *warning;
  if (queued > 0) return Make(kLevelOk, "printing", queued);
  return Make(kLevelOk, "ready", queued);
}

std::string Line(std::string_view lang, const State& s, std::string_view platform) {
  std::string_view text = Lookup(lang, LineKey(s), platform).Line;
  // The printing line counts the queue, not Count: a State with Count 7 and Queue 3 reads 3.
  if (s.Code == "printing") return ReplaceCount(text, s.Queue);
  return Fill(lang, text, s, platform);
}

std::optional<Notice> Notification(std::string_view lang, const State& s,
                                   std::string_view platform) {
  Words w = Lookup(lang, LineKey(s), platform);
  if (w.Title.empty()) return std::nullopt;
  return Notice{Fill(lang, w.Title, s, platform), Fill(lang, w.Body, s, platform)};
}

std::string QueueItem(std::string_view lang, int64_t count, std::string_view platform) {
  if (count == 0) return std::string(Lookup(lang, "menu.queue", platform).Line);
  return ReplaceCount(Lookup(lang, "menu.queueCount", platform).Line, count);
}

std::string Word(std::string_view lang, std::string_view key, std::string_view platform) {
  return std::string(Lookup(lang, key, platform).Line);
}

std::string Tab(const State& s) {
  if (s.Code == "printing" || s.Code == "printer_stopped") return "queue";
  return "";
}

std::chrono::seconds NotifyDelay(std::string_view code) {
  if (code == "offline" || code == "service_down") return std::chrono::minutes(2);
  return std::chrono::minutes(1);
}

// The timer restarts whenever the key changes. A problem notifies once its key has lasted its
// delay and differs from the last notified key, so a swing from printer a to b and back notifies
// again. Recovery needs a prior notice and an ok key held 30 seconds; ready and printing have
// different keys, so switching between them restarts that wait.
Notifier::Outcome Notifier::Update(const State& s, Time now) {
  std::string k = Key(s);
  if (k != code_) {
    code_ = k;
    since_ = now;
  }
  auto lasted = now - since_;
  if (s.Level != kLevelOk) {
    if (k != notified_ && lasted >= NotifyDelay(s.Code)) {
      notified_ = k;
      return {.Notify = true};
    }
    return {};
  }
  if (!notified_.empty() && lasted >= kRecoveryDelay) {
    notified_.clear();
    return {.Recovered = true};
  }
  return {};
}

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Quotes and non-ASCII bytes pass through; an existing entity such as &amp; is escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Cut(std::string_view text, size_t max_chars) {
  size_t i = 0;
  size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four;
    // a continuation or invalid byte counts as one.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    if (len > 1) {
      // A sequence cut short by the end of text or by a non-continuation byte counts as one byte,
      // so "\xE2\x82z" is three one-byte characters.
      bool whole = i + len <= text.size();
      for (size_t k = 1; whole && k < len; ++k) {
        whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (!whole) len = 1;
    }
    i += len;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tray
