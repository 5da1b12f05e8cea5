// Pairing this computer with the app: the `pair` and `check-pairing`
// commands, and pairing again from the settings window through the service.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace appapi {

// Exit codes of `pair` and `check-pairing`.
inline constexpr int kPairOK = 0;
inline constexpr int kPairUsage = 2;
inline constexpr int kPairServerError = 15;
inline constexpr int kPairCannotSave = 16;
inline constexpr int kPairingRefused = 20;

// The failure code of pairing -> the exit code of `pair`; codes not listed
// give kPairServerError.
const std::map<std::string, int, std::less<>>& PairExitCodes();
int PairExitCode(std::string_view failure_code);

// The stop cause that makes the agent start again with a new token after
// pairing from the settings window.
inline const base::ErrorTag kRepaired{"paired again: restart with the new token"};
base::Error ErrRepaired();

// `pair [-server URL] CODE`: pairs directly with the app (server_url, else
// the settings file's serverUrl, else the built-in address), then saves the
// token. Messages go to `out` and `err`; returns the exit code.
int RunPair(const std::string& config_path, const std::string& server_url, const std::string& code,
            std::ostream& out, std::ostream& err);

// `check-pairing`: 0 when the app accepts the stored token or cannot be
// asked, kPairingRefused when there is no usable pairing or the app refuses
// the token.
int CheckPairing(const std::string& config_path, std::ostream& err);

// The answer of pairing from the settings window: an HTTP status and a
// failure code (empty on success).
struct PairAnswer {
  int Status = 200;
  std::string Code;
  bool operator==(const PairAnswer&) const = default;
};

// Pairing again from the settings window, within the agent's context `ctx`.
// Only when the hub refused the current token (`refused`); otherwise 409
// "already_paired". On success the settings (`cfg` with the new token) are
// saved to `config_path`, `restart` is called and 200 is returned.
PairAnswer PairFromWindow(const base::ContextPtr& ctx, const std::string& config_path,
                          const std::string& code, bool refused, const base::Logger& log,
                          const std::function<void()>& restart, const config::Config& cfg);

}  // namespace appapi
