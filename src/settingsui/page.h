// The settings page's files, carried inside the executable and served to the
// window (velpadro://app/) and to a browser (browser mode).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace settingsui {

struct Asset {
  std::string_view Name;      // "index.html", "favicon.svg"
  std::string_view MimeType;  // the Content-Type it is served with
  std::string_view Data;
};

// The files compiled into this executable (the page and its icon).
std::span<const Asset> EmbeddedAssets();

// Finds a file by its name; what the shells serve. Tests give their own.
using AssetLookup = std::function<std::optional<Asset>(std::string_view name)>;

// The lookup over EmbeddedAssets(); "" means "index.html".
AssetLookup EmbeddedLookup();

// The script that defines window.velpadro in the window: calls go to the
// WebKit script message handler "velpadro", which answers each with
// {"result": ...} or {"error": "<text>"}.
std::string_view WindowBridgeScript();

// The same in browser mode: calls are POSTed to `base` + "call/<Method>",
// events arrive on the stream at `base` + "events".
std::string BrowserBridgeScript(std::string_view base);

// `html` with `script` placed in a <script> element at the start of its
// <head> (or at the very start when it has no head), so it runs before the
// page's own scripts.
std::string InjectScript(std::string_view html, std::string_view script);

}  // namespace settingsui
