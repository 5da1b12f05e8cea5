#include "errreport/reporter.h"

#include <array>
#include <utility>

#include "errreport/scrub.h"

namespace errreport {

namespace {

constexpr std::array<std::string_view, 7> kAllowedAttrs = {"job",   "windowsJob", "code", "waiting",
                                                           "error", "device",     "shop"};

}  // namespace

base::Error ErrDisabled() { return base::Error(kErrDisabled.name).Tagged(kErrDisabled); }

bool AllowedAttr(std::string_view key) {
  for (auto k : kAllowedAttrs) {
    if (k == key) return true;
  }
  return false;
}

Reporter::Reporter(SendFunc send, Clock now) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
  state_->now = std::move(now);
}

base::Result<Reporter> Reporter::Init(std::string_view dsn, std::string_view environment,
                                      std::string_view version) {
  Options opts;
  opts.dsn = std::string(dsn);
  opts.environment = std::string(environment);
  opts.version = std::string(version);
  return Init(std::move(opts));
}

base::Result<Reporter> Reporter::Init(Options opts) {
  if (opts.dsn.empty()) return Reporter();
  Client::Options co;
  co.dsn = opts.dsn;
  co.release = "velpadro-agent@" + opts.version;
  co.environment = opts.environment.empty() ? "production" : opts.environment;
  co.version = opts.version;
  co.before_send = ScrubEvent;
  co.transport = std::move(opts.transport);
  co.queue_capacity = opts.queue_capacity;
  auto client = Client::Start(std::move(co));
  if (!client)
    return base::Fail(
        base::Error::Wrap("cannot start error reporting (sentryDsn)", client.error()));
  std::shared_ptr<Client> shared(std::move(*client));
  Reporter r([shared](Event e) { shared->Capture(std::move(e)); }, std::move(opts.now));
  r.state_->client = shared;
  return r;
}

void Reporter::SetTag(const std::string& key, const std::string& value) const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->tags[key] = value;
}

void Reporter::Capture(std::string_view level, const std::string& message,
                       const std::map<std::string, std::string>& attrs) const {
  if (!state_) return;
  const base::SysTime now = state_->now ? state_->now() : std::chrono::system_clock::now();
  Event e;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->last_sent.find(message);
    if (it != state_->last_sent.end() && now - it->second < kRepeatEvery) return;
    state_->last_sent[message] = now;
    e.tags = state_->tags;
  }
  e.timestamp = now;
  e.level = std::string(level);
  e.message = message;
  auto& ctx = e.contexts["velpadro"];
  for (const auto& [key, value] : attrs) {
    if (!AllowedAttr(key)) continue;
    if (key == "shop" || key == "device") {
      e.tags[key] = value;
    } else {
      ctx[key] = Scrub(value);
    }
  }
  if (state_->send) state_->send(std::move(e));
}

void Reporter::Recover(std::exception_ptr crash) const {
  if (!state_ || !crash) return;
  Capture("fatal", "The agent crashed", {{"error", CrashText(crash)}});
  Flush();
}

bool Reporter::Flush(std::chrono::milliseconds timeout) const {
  if (!state_ || !state_->client) return true;
  return state_->client->Flush(timeout);
}

std::optional<base::Error> Reporter::LastFailure() const {
  if (!state_ || !state_->client) return std::nullopt;
  return state_->client->LastFailure();
}

std::string CrashText(std::exception_ptr crash) {
  if (!crash) return "";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace errreport
