// Structured logging: key=value text lines.
//
// A line: time=<RFC 3339, milliseconds, offset> level=INFO msg=<message>
// then the attributes in their order. A value is quoted (Go %q) when it is
// empty or holds a space, a double quote, an equals sign or a non-printing
// character. DEBUG is never written.
//
// Records pass through a chain of handlers; the last one formats and writes
// to its sinks. Everything here is safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level l);

// One attribute; the value is kept as text, made at the call site.
struct Attr {
  std::string Key;
  std::string Value;

  Attr(std::string k, std::string v) : Key(std::move(k)), Value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : Key(std::move(k)), Value(v) {}
  Attr(std::string k, const char* v) : Key(std::move(k)), Value(v) {}
  Attr(std::string k, const Error& e) : Key(std::move(k)), Value(e.Message()) {}
  Attr(std::string k, bool v) : Key(std::move(k)), Value(v ? "true" : "false") {}
  Attr(std::string k, std::chrono::nanoseconds d);
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : Attr(std::move(k), std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <typename T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Attr(std::string k, T v)
      : Key(std::move(k)), Value(std::to_string(v)) {}
  Attr(std::string k, double v);
};

struct Record {
  std::chrono::system_clock::time_point Time;
  base::Level Level = base::Level::kInfo;
  std::string Msg;
  std::vector<Attr> Attrs;
};

// The key=value line of a record, with its final line end.
std::string FormatRecord(const Record& r);
// A value as it appears on a line (quoted when needed).
std::string FormatValue(std::string_view v);

// A byte sink behind a text handler (a log file, standard error, a buffer).
class Sink {
 public:
  virtual ~Sink() = default;
  // Appends `data` whole; returns the count written or an error.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// The process's standard output and standard error.
enum class StdStream { kOut, kErr };

// A sink over a standard stream of the process (not closed by the sink).
class StdStreamSink : public Sink {
 public:
  explicit StdStreamSink(StdStream stream) : stream_(stream) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  StdStream stream_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const { return l >= Level::kInfo; }
  virtual void Handle(const Record& r) = 0;
};

// Formats records at INFO and above and writes each line to every sink; a
// sink that fails does not stop the others, and errors are dropped.
class TextHandler : public Handler {
 public:
  explicit TextHandler(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  void Handle(const Record& r) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// Calls a function for every record (used by tests and by handlers that sit
// in front of another one).
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(std::function<void(const Record&)> fn) : fn_(std::move(fn)) {}
  void Handle(const Record& r) override { fn_(r); }

 private:
  std::function<void(const Record&)> fn_;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<base::Handler> h) : handler_(std::move(h)) {}

  void Log(Level l, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, std::move(attrs));
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, std::move(attrs));
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kError, msg, std::move(attrs));
  }
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, std::move(attrs));
  }

  // A logger that adds `attrs` before each record's own.
  Logger With(std::vector<Attr> attrs) const;
  const std::shared_ptr<base::Handler>& Handler() const { return handler_; }

 private:
  std::shared_ptr<base::Handler> handler_;
  std::vector<Attr> with_;
};

// A sink that keeps everything in memory, for tests.
class MemorySink : public Sink {
 public:
  Result<size_t> Write(std::string_view data) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

}  // namespace base
