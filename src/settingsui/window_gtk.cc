// The desktop shell: a GtkApplicationWindow with a WebKitGTK view that shows
// the page from velpadro://app/ and carries the page's method calls to the
// dispatch table through a script message handler with replies.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>

#include "base/json.h"
#include "net/statuscodes.h"
#include "settingsui/dispatch.h"
#include "settingsui/instance_gio.h"
#include "settingsui/page.h"
#include "settingsui/pool.h"
#include "settingsui/run.h"

namespace settingsui {

namespace bj = boost::json;

namespace {

constexpr char kScheme[] = "velpadro";
constexpr char kPageURI[] = "velpadro://app/";
constexpr char kHandler[] = "velpadro";
// Method calls running at once, and waiting for a thread.
constexpr int kCallThreads = 8;
constexpr size_t kMaxQueuedCalls = 256;
// The page's process is started again after a crash at most this often
// within kCrashSpan; one more crash in that span ends the window with the
// "window" dialog rather than reloading forever.
constexpr int kMaxReloads = 3;
constexpr std::chrono::minutes kCrashSpan{10};
// Set by a test that drives the window through WebKitWebDriver; nothing
// else turns automation on.
constexpr char kAutomationEnv[] = "VELPADRO_SETTINGS_AUTOMATION";

// Called by the application's startup when no display opens: the run ends
// here with the "window" dialog (on standard error) and exit code 1.
std::function<void()> g_no_display;

}  // namespace
}  // namespace settingsui

// A GtkApplication whose startup opens the display itself, so that a missing
// display ends with our own dialog text instead of GTK's exit.
struct VpSettingsApp {
  GtkApplication Parent;
};
struct VpSettingsAppClass {
  GtkApplicationClass ParentClass;
};
G_DEFINE_TYPE(VpSettingsApp, vp_settings_app, GTK_TYPE_APPLICATION)

static void VpSettingsAppStartup(GApplication* app) {
  if (!gtk_init_check(nullptr, nullptr)) {
    if (settingsui::g_no_display) settingsui::g_no_display();
    std::cout.flush();
    std::cerr.flush();
    _exit(1);
  }
  G_APPLICATION_CLASS(vp_settings_app_parent_class)->startup(app);
}
static void vp_settings_app_init(VpSettingsApp*) {}
static void vp_settings_app_class_init(VpSettingsAppClass* klass) {
  G_APPLICATION_CLASS(klass)->startup = VpSettingsAppStartup;
}

namespace settingsui {

namespace {

struct Window {
  settingsui::App* App = nullptr;
  const base::Logger* Log = nullptr;
  AssetLookup Page = EmbeddedLookup();
  GtkWidget* Window = nullptr;
  WebKitWebView* View = nullptr;
  bool Loaded = false;
  std::optional<base::Error> Failure;
  // When the page's process was started again after a crash, newest last.
  std::deque<std::chrono::steady_clock::time_point> Reloads;
  std::unique_ptr<WorkerPool> Pool;
  // The methods' context; ends with the window so that calls under way stop.
  base::ContextPtr Ctx = base::Context::Background()->Child();
};

// One answer to the page, carried from a worker to the GTK thread.
struct Reply {
  WebKitScriptMessageReply* Reply;
  JSCContext* Js;
  std::string JSON;
};

gboolean SendReply(gpointer data) {
  std::unique_ptr<Reply> r(static_cast<Reply*>(data));
  JSCValue* v = jsc_value_new_string(r->Js, r->JSON.c_str());
  webkit_script_message_reply_return_value(r->Reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(r->Reply);
  g_object_unref(r->Js);
  return G_SOURCE_REMOVE;
}

std::string AnswerJSON(const CallResult& res) {
  bj::object o;
  if (!res.Found)
    o["error"] = "unknown method";
  else if (!res.Value)
    o["error"] = res.Value.error();
  else
    o["result"] = *res.Value;
  return base::json::Serialize(o);
}

gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto r =
      std::make_unique<Reply>(Reply{webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), ""});
  std::string method;
  bj::array args;
  bool ok = false;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto parsed = base::json::Parse(text);
    g_free(text);
    if (parsed && parsed->is_object()) {
      const auto& o = parsed->get_object();
      const bj::value* m = o.if_contains("method");
      const bj::value* a = o.if_contains("args");
      if (m != nullptr && m->is_string() && a != nullptr && a->is_array()) {
        method = std::string(m->get_string());
        args = a->get_array();
        ok = true;
      }
    }
  }
  if (!ok) {
    r->JSON = AnswerJSON({.Found = true, .Value = std::unexpected<std::string>(kInvalidArguments)});
    SendReply(r.release());
    return TRUE;
  }
  if (method == "openURL") {
    std::string address =
        !args.empty() && args[0].is_string() ? std::string(args[0].get_string()) : "";
    auto st = OpenURL(address);
    if (!st) w->Log->Warn("An address could not be opened in the browser", {{"error", st.error()}});
    r->JSON = AnswerJSON({.Found = true, .Value = bj::value(nullptr)});
    SendReply(r.release());
    return TRUE;
  }
  Reply* raw = r.get();
  App* app = w->App;
  bool queued = w->Pool->Post([raw, app, method, args = std::move(args)] {
    raw->JSON = AnswerJSON(Call(*app, method, args));
    g_main_context_invoke(nullptr, SendReply, raw);
  });
  if (queued) {
    r.release();
  } else {
    r->JSON = AnswerJSON({.Found = true, .Value = std::unexpected<std::string>("busy")});
    SendReply(r.release());
  }
  return TRUE;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string name;
  bool ours = uri.starts_with(kPageURI);
  if (ours) {
    name = uri.substr(std::string_view(kPageURI).size());
    if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  }
  std::optional<Asset> asset;
  // Any file of the page folder, by its name ("" is the page itself).
  if (ours && name.find('/') == std::string::npos) asset = w->Page(name);
  if (!asset) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, net::kStatusNotFound, "Not Found");
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(empty);
    return;
  }
  // The files live as long as the process: no copy needed.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->Data.data(), static_cast<gssize>(asset->Data.size()), nullptr);
  std::string mime(asset->MimeType.substr(0, asset->MimeType.find(';')));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->Data.size()),
                                   mime.c_str());
  g_object_unref(stream);
}

// Only the page's own address may load in the view; the page opens web
// addresses in the browser through openURL.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPageURI)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (w->Loaded && !w->Reloads.empty()) w->Log->Info("The settings page is shown again");
  w->Loaded = true;
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto fail = [w](std::string why) {
    w->Failure = base::Error(std::move(why));
    // Hidden before the dialog, which would otherwise show beside a dead
    // page. (Not destroyed: this runs inside a signal of the view.)
    gtk_widget_hide(w->Window);
    g_application_quit(G_APPLICATION(gtk_window_get_application(GTK_WINDOW(w->Window))));
  };
  if (!w->Loaded) {
    // The page never came up: the window cannot show.
    fail("the web view's process ended before the page loaded");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  while (!w->Reloads.empty() && now - w->Reloads.front() > kCrashSpan) w->Reloads.pop_front();
  if (static_cast<int>(w->Reloads.size()) >= kMaxReloads) {
    fail(fmt::format("the web view's process ended {} times within {} minutes",
                     w->Reloads.size() + 1, kCrashSpan.count()));
    return;
  }
  w->Reloads.push_back(now);
  w->Log->Warn("The settings page's process ended; loading the page again");
  webkit_web_view_reload(view);
}

WebKitWebView* OnAutomationCreateView(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window*>(data)->View;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velpadro-settings");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationCreateView), data);
}

struct EmitCall {
  Window* W;
  std::string Script;
};

gboolean RunEmit(gpointer data) {
  std::unique_ptr<EmitCall> e(static_cast<EmitCall*>(data));
  webkit_web_view_evaluate_javascript(e->W->View, e->Script.c_str(),
                                      static_cast<gssize>(e->Script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// Whether the computer has a GPU render node. Without one, WebKit's DMA-BUF
// renderer shows an empty window (seen under Xvfb and on machines without a
// graphics driver); its shared-memory path then paints the page.
bool HasRenderNode() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir))
    if (g_str_has_prefix(name, "renderD")) found = true;
  g_dir_close(dir);
  return found;
}

base::Status OpenWindow(Window* w, GApplication* gapp) {
  // Before the web process starts, which inherits the environment. A value
  // the user set is kept.
  if (!HasRenderNode()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  const bool automation = std::getenv(kAutomationEnv) != nullptr &&
                          std::string_view(std::getenv(kAutomationEnv)) == "1";
  // Nothing of the page is kept on disk between runs.
  WebKitWebContext* wctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(wctx, kScheme, OnSchemeRequest, w, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(wctx), kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(wctx, TRUE);
    g_signal_connect(wctx, "automation-started", G_CALLBACK(OnAutomationStarted), w);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string bridge(WindowBridgeScript());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-with-reply-received::velpadro", G_CALLBACK(OnMessage), w);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler,
                                                                              nullptr))
    return base::Fail(base::Error("the page's message handler could not be registered"));

  w->View = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx,
                                         "user-content-manager", ucm, "is-controlled-by-automation",
                                         automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(wctx);
  WebKitSettings* settings = webkit_web_view_get_settings(w->View);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA bg{241.0 / 255, 241.0 / 255, 241.0 / 255, 1.0};
  webkit_web_view_set_background_color(w->View, &bg);
  g_signal_connect(w->View, "decide-policy", G_CALLBACK(OnDecidePolicy), w);
  g_signal_connect(w->View, "load-changed", G_CALLBACK(OnLoadChanged), w);
  g_signal_connect(w->View, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), w);

  w->Window = gtk_application_window_new(GTK_APPLICATION(gapp));
  gtk_window_set_title(GTK_WINDOW(w->Window), WindowTitle(w->App->Lang).c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->Window), 760, 720);
  gtk_widget_set_size_request(w->Window, 520, 480);
  gtk_container_add(GTK_CONTAINER(w->Window), GTK_WIDGET(w->View));
  gtk_widget_show_all(w->Window);

  w->App->Startup(
      w->Ctx, ShellHooks{
                  .Quit = [gapp] { QuitFromAnyThread(gapp); },
                  .Emit =
                      [w](const std::string& event, const bj::array& args) {
                        std::string script =
                            fmt::format("window.__velpadroEmit && window.__velpadroEmit({}, {});",
                                        base::json::Serialize(bj::value(event)),
                                        base::json::Serialize(bj::value(args)));
                        g_main_context_invoke(nullptr, RunEmit, new EmitCall{w, script});
                      },
              });
  webkit_web_view_load_uri(w->View, kPageURI);
  return base::Ok();
}

void Present(Window* w) {
  if (w->Window == nullptr) return;
  GtkWindow* win = GTK_WINDOW(w->Window);
  gtk_window_deiconify(win);
  gtk_widget_show(w->Window);
  gtk_window_present(win);
  // On top, then back to normal: brings the window to the front where a
  // window manager would otherwise only flash it.
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_keep_above(win, FALSE);
}

}  // namespace

base::Status RunWindow(App& app, const std::vector<std::string>& args, bool replace,
                       const base::Logger& log) {
  Window w;
  w.App = &app;
  w.Log = &log;
  w.Pool = std::make_unique<WorkerPool>(kCallThreads, kMaxQueuedCalls);
  g_no_display = [&log] {
    log.Error("The printer settings window cannot open", {{"error", "cannot open the display"}});
    ShowStartupError("window");
  };
  InstanceHooks hooks;
  hooks.Make = [](GApplicationFlags flags) {
    return G_APPLICATION(g_object_new(vp_settings_app_get_type(), "application-id", kApplicationID,
                                      "flags", flags, nullptr));
  };
  hooks.Replace = replace;
  hooks.Primary = [&](GApplication* gapp) { return OpenWindow(&w, gapp); };
  hooks.Later = [&](const std::vector<std::string>& later) {
    app.SecondInstance(later, [&] { Present(&w); });
  };
  auto st = RunInstance(args, hooks, log);
  // Calls still running end with the window; their answers are dropped.
  w.Ctx->Cancel();
  w.Pool.reset();
  if (w.Failure) return base::Fail(*w.Failure);
  return st;
}

void ShowStartupError(const std::string& code) {
  auto [title, text] = StartupMessage(WindowsLang(), code);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << title << "\n" << text << "\n";
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace settingsui
