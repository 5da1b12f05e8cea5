/*
 * Provides the page's side of both shells: a lookup over the embedded assets, and two bridge
 * scripts that install a frozen window.velpadro object from the shared kCommon code. The scripts
 * differ in send and openURL. The window script posts to a WebKit message handler and exposes the
 * emitter as window.__velpadroEmit for the shell to call. The browser script posts calls over HTTP
 * to the given base and takes select-tab and close events from an EventSource. InjectScriptTag
 * adds a script tag to served HTML.
 */
#include "settingsui/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/json.h"

namespace settingsui {

AssetLookup EmbeddedLookup() {
  return [](std::string_view name) -> std::optional<Asset> {
    // An empty name serves index.html; otherwise the first asset with an equal name is returned.
    if (name.empty()) name = "index.html";
    for (const Asset& a : EmbeddedAssets())
      if (a.Name == name) return a;
    return std::nullopt;
  };
}

namespace {

// The part both shells share: handlers per event, and the emitter the shell
// calls with an event name and its arguments. `send` is an expression of
// (method, args) that gives a Promise of {"result"} / {"error"}.
constexpr std::string_view kCommon = R"JS(
  const handlers = Object.create(null);
  const unwrap = (answer) => {
    if (answer && typeof answer === 'object' && 'error' in answer) throw new Error(String(answer.error));
    return answer ? answer.result : undefined;
  };
  const emit = (event, args) => {
    for (const h of handlers[event] || []) {
      try { h(...args); } catch (e) { console.error(e); }
    }
  };
  const api = {
    platform: 'linux',
    call: (method, ...args) => send(String(method), args).then(unwrap),
    on: (event, handler) => {
      if (typeof handler === 'function') (handlers[event] = handlers[event] || []).push(handler);
    },
    openURL: (address) => openURL(String(address)),
  };
  Object.defineProperty(window, 'velpadro', {value: Object.freeze(api), writable: false, configurable: false});
)JS";

}  // namespace

std::string_view WindowBridgeScript() {
  // Formatted once into a function-local static, so the returned view stays valid. Doubled braces
  // are fmt escapes, and the window.velpadro guard makes a second run of the script do nothing.
  static const std::string k_script = fmt::format(R"JS((() => {{
  if (window.velpadro) return;
  const port = window.webkit.messageHandlers.velpadro;
  const send = (method, args) =>
    port.postMessage(JSON.stringify({{method, args}})).then((text) => JSON.parse(text));
  const openURL = (address) => {{ send('openURL', [address]); }};
{}
  Object.defineProperty(window, '__velpadroEmit', {{value: emit, writable: false, configurable: false}});
}})();
)JS",
                                                  kCommon);
  return k_script;
}

std::string BrowserBridgeScript(std::string_view base) {
  // base goes in as a JSON literal so its characters cannot break the script. A 200 answer gives
  // its body as the result, or null when empty. Other statuses give the body's error field, or
  // http_ plus the status when the body is not JSON (a 404 with plain text gives http_404). A
  // failed fetch gives service_down.
  return fmt::format(R"JS((() => {{
  if (window.velpadro) return;
  const base = {};
  const send = (method, args) =>
    fetch(base + 'call/' + encodeURIComponent(method), {{
      method: 'POST',
      headers: {{'Content-Type': 'application/json'}},
      body: JSON.stringify(args),
    }}).then(async (r) => {{
      const text = await r.text();
      if (r.status === 200) return {{result: text === '' ? null : JSON.parse(text)}};
      try {{ return {{error: JSON.parse(text).error}}; }} catch (e) {{ return {{error: 'http_' + r.status}}; }}
    }}, () => ({{error: 'service_down'}}));
  const openURL = (address) => {{ window.open(address, '_blank', 'noopener'); }};
{}
  const events = new EventSource(base + 'events');
  events.addEventListener('select-tab', (e) => {{
    try {{ emit('select-tab', JSON.parse(e.data)); }} catch (err) {{ console.error(err); }}
  }});
  // The process gives way to a new one (an update): its page window goes.
  events.addEventListener('close', () => {{ events.close(); window.close(); }});
}})();
)JS",
                     base::json::SerializeRepaired(boost::json::value(base)), kCommon);
}

std::string InjectScriptTag(std::string_view html, std::string_view src) {
  // Only the first 4096 bytes are searched, lowercased so that <HEAD> also matches; positions
  // carry over to html because the copy keeps its length. For <html><head lang=x>, the tag goes
  // right after the first > following <head. With no such tag, it goes at the very start.
  std::string lower(html.substr(0, std::min<size_t>(html.size(), 4096)));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = 0;
  size_t head = lower.find("<head");
  if (head != std::string::npos) {
    size_t close = lower.find('>', head);
    if (close != std::string::npos) at = close + 1;
  }
  std::string out;
  out.reserve(html.size() + src.size() + 32);
  out.append(html.substr(0, at));
  out.append("<script src=\"");
  out.append(src);
  out.append("\"></script>");
  out.append(html.substr(at));
  return out;
}

}  // namespace settingsui
