#include "settingsui/instance_gio.h"

#include <glib-unix.h>

#include <optional>

#include "settingsui/run.h"

namespace settingsui {

namespace {

struct RunState {
  const InstanceHooks* hooks;
  bool started = false;
  std::optional<base::Error> failure;
};

int onCommandLine(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
  auto* st = static_cast<RunState*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  if (st->started) {
    st->hooks->Later(args);
    return 0;
  }
  st->started = true;
  auto ok = st->hooks->Primary(app);
  if (!ok) {
    st->failure = ok.error();
    g_application_quit(app);
    return 1;
  }
  return 0;
}

gboolean onSignal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

gboolean quitNow(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  g_object_unref(app);
  return G_SOURCE_REMOVE;
}

}  // namespace

void QuitFromAnyThread(GApplication* app) {
  g_main_context_invoke(nullptr, quitNow, g_object_ref(app));
}

base::Status RunInstance(const std::vector<std::string>& args, const InstanceHooks& hooks,
                         const base::Logger& log) {
  GApplication* app = hooks.Make(G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* err = nullptr;
  constexpr char kAlone[] =
      "No session bus: this settings window runs alone, and a later one opens beside it";
  if (!g_application_register(app, nullptr, &err)) {
    log.Warn(kAlone, {{"error", err != nullptr ? err->message : "unknown"}});
    g_clear_error(&err);
    g_object_unref(app);
    app = hooks.Make(static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    G_APPLICATION_NON_UNIQUE));
  } else if (g_application_get_dbus_connection(app) == nullptr) {
    // GLib registers without a bus it cannot reach, as a lone first instance.
    log.Warn(kAlone, {{"error", "the session bus cannot be reached"}});
  }
  RunState st{.hooks = &hooks};
  g_signal_connect(app, "command-line", G_CALLBACK(onCommandLine), &st);
  guint term = 0, intr = 0;
  if (!g_application_get_is_remote(app)) {
    term = g_unix_signal_add(SIGTERM, onSignal, app);
    intr = g_unix_signal_add(SIGINT, onSignal, app);
  }
  std::vector<std::string> full{"velpadro-agent"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(app, static_cast<int>(full.size()), argv.data());
  if (term != 0) g_source_remove(term);
  if (intr != 0) g_source_remove(intr);
  g_object_unref(app);
  if (st.failure) return base::Fail(*st.failure);
  if (status != 0 && st.started)
    return base::Failf("the settings application ended with status {}", status);
  return base::Ok();
}

}  // namespace settingsui
