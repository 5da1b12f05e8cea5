// HTTP status codes by name, for the numbers the agent answers with and
// checks in answers. Beast's http::status names the same codes; this header
// keeps the modules that see no Beast free of it.
#pragma once

namespace net {

inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusMultipleChoices = 300;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusSeeOther = 303;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusPayloadTooLarge = 413;
inline constexpr int kStatusUpgradeRequired = 426;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;

// 2xx: the request was done.
constexpr bool IsSuccess(int status) { return status >= 200 && status <= 299; }
// 3xx.
constexpr bool IsRedirect(int status) { return status >= 300 && status <= 399; }

}  // namespace net
