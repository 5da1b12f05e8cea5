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
  std::string_view Name;      // "index.html", "style.css", "favicon.svg"
  std::string_view MimeType;  // the Content-Type it is served with
  std::string_view Data;
};

// The files compiled into this executable: every file of the page folder.
std::span<const Asset> EmbeddedAssets();

// Finds a file by its name; what the shells serve. Tests give their own.
using AssetLookup = std::function<std::optional<Asset>(std::string_view name)>;

// The lookup over EmbeddedAssets(); "" means "index.html".
AssetLookup EmbeddedLookup();

// The script that defines window.velpadro in the window: calls go to the
// WebKit script message handler "velpadro", which answers each with
// {"result": ...} or {"error": "<text>"}.
std::string_view WindowBridgeScript();

// The same in browser mode, served as a file of its own: calls are POSTed
// to `base` + "call/<Method>", events arrive on the stream at `base` +
// "events".
std::string BrowserBridgeScript(std::string_view base);

// `html` with <script src="`src`"></script> at the start of its <head> (or
// at the very start when it has no head): a classic script that runs before
// the page's own deferred ones. `src` is written as it stands: a fixed path,
// never outside input.
std::string InjectScriptTag(std::string_view html, std::string_view src);

}  // namespace settingsui
