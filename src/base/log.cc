/*
 * Turns log records into single key=value text lines and routes them from a Logger through its
 * handler to sinks. Logger::Log stamps the time, puts the attributes fixed by With ahead of the
 * call's own, and passes the record to the handler. TextHandler formats the line before taking its
 * lock, then writes it to each sink under that lock, so lines from one handler are written one
 * whole line at a time. A value is quoted only when NeedsQuoting finds a reason.
 */
#include "base/log.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/text.h"

namespace base {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // A Level outside the four enumerators, such as one cast from an integer, reads as INFO.
  return "INFO";
}

// FormatDuration gives the text; for example two minutes becomes 2m0s.
Attr::Attr(std::string k, std::chrono::nanoseconds d)
    : Key(std::move(k)), Value(FormatDuration(d)) {}

Attr::Attr(std::string k, double v) : Key(std::move(k)), Value(fmt::format("{}", v)) {}

namespace {

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  if (!ValidUTF8(v)) return true;
  for (unsigned char c : v) {
    // Control bytes and DEL force quoting, so "a\nb" is written as "a\nb" with quotes and an
    // escape.
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7F) return true;
  }
  // Non-ASCII text is quoted when it holds a character that Quote escapes.
  std::string wide;
  for (char c : v) {
    if (static_cast<unsigned char>(c) >= 0x80) wide += c;
  }
  // Non-ASCII bytes force quoting only when Quote would escape one of them, so valid text such as
  // café stays bare.
  return !wide.empty() && Quote(wide) != "\"" + wide + "\"";
}

}  // namespace

std::string FormatValue(std::string_view v) { return NeedsQuoting(v) ? Quote(v) : std::string(v); }

std::string FormatRecord(const Record& r) {
  std::string line = "time=";
  line += FormatRFC3339Millis(r.Time);
  line += " level=";
  line += LevelName(r.Level);
  line += " msg=";
  line += FormatValue(r.Msg);
  for (const auto& a : r.Attrs) {
    line += ' ';
    // Keys pass through the same quoting as values.
    line += FormatValue(a.Key);
    line += '=';
    line += FormatValue(a.Value);
  }
  line += '\n';
  return line;
}

void TextHandler::Handle(const Record& r) {
  // Checked again because a handler can be called directly, not only through Logger.
  if (!Enabled(r.Level)) return;
  std::string line = FormatRecord(r);
  std::lock_guard lock(mu_);
  // A failed write is ignored, so the remaining sinks still get the line.
  for (auto& sink : sinks_) (void)sink->Write(line);
}

void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) const {
  // A default Logger has no handler and discards everything; DEBUG stops here because the base
  // Enabled wants kInfo or above.
  if (!handler_ || !handler_->Enabled(l)) return;
  Record r;
  r.Time = std::chrono::system_clock::now();
  r.Level = l;
  r.Msg = std::string(msg);
  // With nothing from With, the caller's vector is moved in without a copy.
  if (with_.empty()) {
    r.Attrs = std::move(attrs);
  } else {
    r.Attrs = with_;
    r.Attrs.insert(r.Attrs.end(), std::make_move_iterator(attrs.begin()),
                   std::make_move_iterator(attrs.end()));
  }
  handler_->Handle(r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l(handler_);
  l.with_ = with_;
  // Chained With calls append in order and leave the parent unchanged; a repeated key is kept
  // twice.
  l.with_.insert(l.with_.end(), attrs.begin(), attrs.end());
  return l;
}

Result<size_t> MemorySink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return data.size();
}

std::string MemorySink::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace base
