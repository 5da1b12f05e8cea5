/*
 * Runs the settings process as a GApplication. It registers on the session bus, or, when
 * registration fails, makes a fresh non-unique application, and then runs the main loop with a
 * rebuilt argv. A RunState on RunInstance's stack is shared with the command-line handler, which
 * gives the first command line to Primary and every later one, forwarded from other launches, to
 * Later. Only a local instance gets SIGTERM and SIGINT sources that quit it, and QuitFromAnyThread
 * queues a quit on the default main context.
 */
#include "settingsui/instance_gio.h"

#include <glib-unix.h>

#include <optional>

#include "settingsui/run.h"

namespace settingsui {

namespace {

struct RunState {
  const InstanceHooks* Hooks;
  bool Started = false;
  std::optional<base::Error> Failure;
};

// Drops argv[0]. The return value becomes the status of the command line it handled: 1 after a
// failed Primary, whose error is kept in Failure for RunInstance to return.
int OnCommandLine(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
  auto* st = static_cast<RunState*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  if (st->Started) {
    st->Hooks->Later(args);
    return 0;
  }
  st->Started = true;
  auto ok = st->Hooks->Primary(app);
  if (!ok) {
    st->Failure = ok.error();
    g_application_quit(app);
    return 1;
  }
  return 0;
}

gboolean OnSignal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// Drops the reference QuitFromAnyThread took, so the application stays alive until this runs on
// the main context.
gboolean QuitNow(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  g_object_unref(app);
  return G_SOURCE_REMOVE;
}

}  // namespace

void QuitFromAnyThread(GApplication* app) {
  g_main_context_invoke(nullptr, QuitNow, g_object_ref(app));
}

base::Status RunInstance(const std::vector<std::string>& args, const InstanceHooks& hooks,
                         const base::Logger& log) {
  // A relaunched window replaces the one that started it, whether or not
  // that one has quit yet: the bus hands the name over and the old process
  // gets "name-lost", whose default handler quits it.
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    G_APPLICATION_ALLOW_REPLACEMENT |
                                                    (hooks.Replace ? G_APPLICATION_REPLACE : 0));
  GApplication* app = hooks.Make(flags);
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
  RunState st{.Hooks = &hooks};
  g_signal_connect(app, "command-line", G_CALLBACK(OnCommandLine), &st);
  guint term = 0, intr = 0;
  if (!g_application_get_is_remote(app)) {
    term = g_unix_signal_add(SIGTERM, OnSignal, app);
    intr = g_unix_signal_add(SIGINT, OnSignal, app);
  }
  // A program name is put first because OnCommandLine skips argv[0]; full must outlive the run,
  // since argv points into its strings.
  std::vector<std::string> full{"velpadro-agent"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(app, static_cast<int>(full.size()), argv.data());
  if (term != 0) g_source_remove(term);
  if (intr != 0) g_source_remove(intr);
  g_object_unref(app);
  if (st.Failure) return base::Fail(*st.Failure);
  // A nonzero status counts only when this process started the shell; Primary's own error has
  // already been returned above.
  if (status != 0 && st.Started)
    return base::Failf("the settings application ended with status {}", status);
  return base::Ok();
}

}  // namespace settingsui
