#include "errreport/reporter.h"

#include <array>
#include <utility>

#include "errreport/scrub.h"

namespace errreport {

namespace {

constexpr std::array<std::string_view, 7> kAllowedAttrs = {"job",   "windowsJob", "code", "waiting",
                                                           "error", "device",     "shop"};

}  // namespace

base::Error ErrDisabled() { return base::Error(kErrDisabled.Name).Tagged(kErrDisabled); }

bool AllowedAttr(std::string_view key) {
  for (auto k : kAllowedAttrs) {
    if (k == key) return true;
  }
  return false;
}

Reporter::Reporter(SendFunc send, Clock now) : state_(std::make_shared<State>()) {
  state_->Send = std::move(send);
  state_->Now = std::move(now);
}

base::Result<Reporter> Reporter::Init(std::string_view dsn, std::string_view environment,
                                      std::string_view version) {
  Options opts;
  opts.DSN = std::string(dsn);
  opts.Environment = std::string(environment);
  opts.Version = std::string(version);
  return Init(std::move(opts));
}

base::Result<Reporter> Reporter::Init(Options opts) {
  if (opts.DSN.empty()) return Reporter();
  Client::Options co;
  co.DSN = opts.DSN;
  co.Release = "velpadro-agent@" + opts.Version;
  co.Environment = opts.Environment.empty() ? "production" : opts.Environment;
  co.Version = opts.Version;
  co.BeforeSend = ScrubEvent;
  co.Transport = std::move(opts.Transport);
  co.QueueCapacity = opts.QueueCapacity;
  auto client = Client::Start(std::move(co));
  if (!client)
    return base::Fail(
        base::Error::Wrap("cannot start error reporting (sentryDsn)", client.error()));
  std::shared_ptr<Client> shared(std::move(*client));
  Reporter r([shared](Event e) { shared->Capture(std::move(e)); }, std::move(opts.Now));
  r.state_->Client = shared;
  return r;
}

void Reporter::SetTag(const std::string& key, const std::string& value) const {
  if (!state_) return;
  std::lock_guard lk(state_->Mu);
  state_->Tags[key] = value;
}

void Reporter::Capture(std::string_view level, const std::string& message,
                       const std::map<std::string, std::string>& attrs) const {
  if (!state_) return;
  const base::SysTime now = state_->Now ? state_->Now() : std::chrono::system_clock::now();
  Event e;
  {
    std::lock_guard lk(state_->Mu);
    auto it = state_->LastSent.find(message);
    if (it != state_->LastSent.end() && now - it->second < kRepeatEvery) return;
    state_->LastSent[message] = now;
    e.Tags = state_->Tags;
  }
  e.Timestamp = now;
  e.Level = std::string(level);
  e.Message = message;
  auto& ctx = e.Contexts["velpadro"];
  for (const auto& [key, value] : attrs) {
    if (!AllowedAttr(key)) continue;
    if (key == "shop" || key == "device") {
      e.Tags[key] = value;
    } else {
      ctx[key] = Scrub(value);
    }
  }
  if (state_->Send) state_->Send(std::move(e));
}

void Reporter::Recover(std::exception_ptr crash) const {
  if (!state_ || !crash) return;
  Capture("fatal", "The agent crashed", {{"error", CrashText(crash)}});
  Flush();
}

bool Reporter::Flush(std::chrono::milliseconds timeout) const {
  if (!state_ || !state_->Client) return true;
  return state_->Client->Flush(timeout);
}

std::optional<base::Error> Reporter::LastFailure() const {
  if (!state_ || !state_->Client) return std::nullopt;
  return state_->Client->LastFailure();
}

std::string CrashText(std::exception_ptr crash) {
  if (!crash) return "";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.Message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace errreport
