// The one table from a bound method's name to the App method behind it,
// shared by the window and the browser shells: each call takes the page's
// JSON array of arguments and gives the method's first result as JSON, or
// its error text.
#pragma once

#include <boost/json.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "settingsui/app.h"

namespace settingsui {

// The error text of a call whose arguments are not what the method takes
// (wrong count or types).
inline constexpr char kInvalidArguments[] = "invalid_arguments";

struct CallResult {
  bool Found = true;  // false: no method of that name (the shells answer 404)
  // The result as JSON (null for a method that gives only an error), or the
  // error text.
  std::expected<boost::json::value, std::string> Value;
};

// Runs `method` of `app` with `args`. Never throws; safe from several
// threads at once.
CallResult Call(App& app, std::string_view method, const boost::json::array& args);

// Whether `method` is a bound method.
bool IsMethod(std::string_view method);

}  // namespace settingsui
