// The address of an error-report project: scheme://key[:secret]@host[:port]/[prefix/]project
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace errreport {

struct DSN {
  std::string Scheme;      // "https" or "http"
  std::string PublicKey;   // sent in the auth header
  std::string SecretKey;   // legacy; usually empty
  std::string Host;        // with the port when one is given ("host:9000")
  std::string PathPrefix;  // "" or "/prefix" without a final slash
  std::string ProjectID;   // decimal digits

  // scheme://host[:port][prefix]/api/<project>/envelope/
  std::string EnvelopeURL() const;
  // The value of the X-Sentry-Auth header for a client named `client`
  // ("velpadro-agent/0.1.0").
  std::string AuthHeader(std::string_view client) const;
};

// Parses a DSN. Errors read "invalid DSN: <what is wrong>" and never repeat
// the DSN itself, which may carry a secret.
base::Result<DSN> ParseDsn(std::string_view text);

}  // namespace errreport
