#include "appapi/pairing.h"

#include <chrono>

#include "appapi/client.h"
#include "base/files.h"
#include "base/hostname.h"
#include "base/text.h"
#include "buildinfo.h"

namespace appapi {
namespace {

constexpr std::chrono::seconds kPairTimeout{30};
constexpr std::chrono::seconds kCheckTimeout{20};

}  // namespace

const std::map<std::string, int, std::less<>>& PairExitCodes() {
  static const std::map<std::string, int, std::less<>> kCodes = {
      {"pair_code_invalid", 10}, {"pair_code_expired", 11}, {"pair_code_used", 12},
      {"too_many_attempts", 13}, {"network", 14},           {"update_required", 17},
  };
  return kCodes;
}

int PairExitCode(std::string_view failure_code) {
  const auto& codes = PairExitCodes();
  auto it = codes.find(failure_code);
  return it == codes.end() ? kPairServerError : it->second;
}

base::Error ErrRepaired() { return base::Error(kRepaired.Name).Tagged(kRepaired); }

int RunPair(const std::string& config_path, const std::string& server_url, const std::string& code,
            std::ostream& out, std::ostream& err) {
  if (code.empty()) {
    err << "Usage: velpadro-agent pair [-server URL] CODE\n";
    return kPairUsage;
  }
  config::Config cfg = config::LoadOrEmpty(config_path);
  std::string server = server_url;
  if (server.empty()) server = cfg.ServerURL;
  if (server.empty()) server = buildinfo::kDefaultServerURL;

  Client client{server, "", nullptr};
  auto ctx = base::Context::Background()->WithTimeout(kPairTimeout);
  auto paired = client.Pair(ctx, code, base::ComputerName());
  ctx->Cancel();
  if (!paired) {
    err << "Pairing failed: " << paired.error().Message() << "\n";
    return PairExitCode(paired.error().Code);
  }

  cfg.Token = paired->Token;
  cfg.ServerURL = server;
  if (cfg.SentryDSN.empty()) cfg.SentryDSN = buildinfo::kDefaultSentryDSN;
  base::Status saved = config::SecureDir(base::DirName(config_path));
  if (saved) saved = config::Save(config_path, cfg);
  if (!saved) {
    err << "Paired, but the settings file could not be saved: " << saved.error().Message() << "\n";
    return kPairCannotSave;
  }
  out << "This computer is paired as " << base::Quote(paired->Computer) << " with " << server
      << ".\n";
  return kPairOK;
}

int CheckPairing(const std::string& config_path, std::ostream& err) {
  auto cfg = config::Load(config_path);
  if (!cfg) {
    err << "No usable pairing: " << cfg.error().Message() << "\n";
    return kPairingRefused;
  }
  Client client{cfg->ServerURL, cfg->Token, nullptr};
  auto ctx = base::Context::Background()->WithTimeout(kCheckTimeout);
  auto docs = client.Documents(ctx);
  ctx->Cancel();
  if (!docs) {
    if (docs.error().Code == "unauthorized") {
      err << "The app refused this computer's token: pair it again.\n";
      return kPairingRefused;
    }
    err << "Pairing kept; the app could not confirm it: " << docs.error().Message() << "\n";
  }
  return kPairOK;
}

PairAnswer PairFromWindow(const base::ContextPtr& ctx, const std::string& config_path,
                          const std::string& code, bool refused, const base::Logger& log,
                          const std::function<void()>& restart, const config::Config& cfg) {
  if (!refused) return {409, "already_paired"};

  Client client{cfg.ServerURL, "", nullptr};
  auto paired = client.Pair(ctx, code, base::ComputerName());
  if (!paired) {
    const Error& e = paired.error();
    PairAnswer answer{e.Status != 0 ? e.Status : 502, e.Code.empty() ? "network" : e.Code};
    log.Warn("Pairing from the settings window failed", {{"code", answer.Code}});
    return answer;
  }

  config::Config updated = cfg;
  updated.Token = paired->Token;
  if (auto st = config::Save(config_path, updated); !st) {
    log.Error("Paired from the settings window, but the settings file could not be saved",
              {{"error", st.error()}});
    return {500, "save_failed"};
  }
  log.Info("Paired again from the settings window", {{"computer", paired->Computer}});
  if (restart) restart();
  return {200, ""};
}

}  // namespace appapi
