// The tray's desktop shell: GTK 3, a StatusNotifierItem through
// libayatana-appindicator3 and desktop notifications through libnotify.
// Every GTK, indicator and notification call runs on the main thread; the
// polling task hands each result over through the main loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/scope.h"
#include "tray/choice.h"
#include "tray/desktop.h"
#include "tray/display_x11.h"
#include "tray/icon.h"
#include "tray/tray.h"

namespace tray {
namespace {

constexpr char kIndicatorID[] = "velpadro-tray";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr size_t kTitleChars = 127;
constexpr size_t kNoticeTitleChars = 63;
constexpr size_t kNoticeBodyChars = 255;
// The panel's icon size at a scale factor of 1.
constexpr int kPanelSize = 22;

constexpr std::array<const char*, 3> kIconNames = {"velpadro-ok", "velpadro-warning",
                                                   "velpadro-error"};

// The image folder, removed on every way out, also from the X error handler
// that ends the process when the display goes.
std::string g_image_dir;  // set once before the display can be lost

void RemoveImages() {
  if (g_image_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_image_dir, ec);
}

class Tray {
 public:
  Tray(Options opts, bool notify, std::string choice_path)
      : opts_(std::move(opts)), choice_path_(std::move(choice_path)), notify_(notify) {}

  base::Status Start(const std::string& image_dir, int size);
  void Stop();
  // Called by the polling task after each poll.
  void Post(const Check& c);
  void Update();
  GMainLoop* Loop() const { return loop_; }
  void SetLoop(GMainLoop* l) { loop_ = l; }
  const Options& Opts() const { return opts_; }

 private:
  static void OnOpen(GtkMenuItem*, gpointer self);
  static void OnQueue(GtkMenuItem*, gpointer self);
  static void OnToggle(GtkCheckMenuItem* item, gpointer self);
  static void OnHelp(GtkMenuItem*, gpointer self);
  static void OnQuit(GtkMenuItem*, gpointer self);
  static void OnNoticeClicked(NotifyNotification*, char*, gpointer self);
  void Open(const std::string& tab);
  void Show(const State& s);
  void Notice(const std::string& title, const std::string& body, const std::string& icon,
              NotifyUrgency urgency);

  Options opts_;
  std::string choice_path_;
  std::string image_dir_;
  GMainLoop* loop_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  NotifyNotification* notification_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* line_item_ = nullptr;
  GtkWidget* queue_item_ = nullptr;
  GtkWidget* notify_item_ = nullptr;

  base::Mutex mu_;
  State state_ GUARDED_BY(mu_);
  std::optional<State> pending_ GUARDED_BY(mu_);
  bool recovered_ GUARDED_BY(mu_) = false;
  bool notify_ GUARDED_BY(mu_);
  std::optional<State> shown_;  // main thread only
};

base::Status Tray::Start(const std::string& image_dir, int size) {
  image_dir_ = image_dir;
  for (int level = kLevelOk; level <= kLevelError; ++level) {
    auto png = IconPNG(static_cast<Level>(level), size);
    if (!png) return base::Fail(png.error());
    std::string path = base::JoinPath(image_dir, std::string(kIconNames[level]) + ".png");
    if (auto st = base::WriteFileAtomic(path, *png, 0600); !st) return st;
  }

  State initial;
  bool notify;
  {
    base::MutexLock lock(mu_);
    initial = state_;
    notify = notify_;
  }
  menu_ = gtk_menu_new();
  auto append = [&](GtkWidget* item) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
    return item;
  };
  const std::string& lang = opts_.Lang;
  line_item_ = append(gtk_menu_item_new_with_label(Line(lang, initial).c_str()));
  gtk_widget_set_sensitive(line_item_, FALSE);
  append(gtk_separator_menu_item_new());
  GtkWidget* open_item = append(gtk_menu_item_new_with_label(Word(lang, "menu.open").c_str()));
  g_signal_connect(open_item, "activate", G_CALLBACK(OnOpen), this);
  queue_item_ = append(gtk_menu_item_new_with_label(QueueItem(lang, 0).c_str()));
  g_signal_connect(queue_item_, "activate", G_CALLBACK(OnQueue), this);
  append(gtk_separator_menu_item_new());
  notify_item_ =
      append(gtk_check_menu_item_new_with_label(Word(lang, "menu.notifications").c_str()));
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(notify_item_), notify);
  g_signal_connect(notify_item_, "toggled", G_CALLBACK(OnToggle), this);
  GtkWidget* help = append(gtk_menu_item_new_with_label(Word(lang, "menu.help").c_str()));
  g_signal_connect(help, "activate", G_CALLBACK(OnHelp), this);
  append(gtk_separator_menu_item_new());
  GtkWidget* quit = append(gtk_menu_item_new_with_label(Word(lang, "menu.quit").c_str()));
  g_signal_connect(quit, "activate", G_CALLBACK(OnQuit), this);

  indicator_ =
      app_indicator_new_with_path(kIndicatorID, kIconNames[kLevelOk],
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, image_dir.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_secondary_activate_target(indicator_, open_item);
  Show(initial);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  notification_ = notify_notification_new("", "", nullptr);
  notify_notification_set_app_name(notification_, "Velpadro");
  notify_notification_add_action(notification_, "default", Word(lang, "menu.open").c_str(),
                                 OnNoticeClicked, this, nullptr);
  return base::Ok();
}

void Tray::Stop() {
  if (notification_) {
    g_object_unref(notification_);
    notification_ = nullptr;
  }
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
}

void Tray::Show(const State& s) {
  const std::string& lang = opts_.Lang;
  std::string line = Line(lang, s);
  std::string title = Cut("Velpadro – " + line, kTitleChars);
  std::string icon = kIconNames[s.Level];
  app_indicator_set_icon_full(indicator_, icon.c_str(), title.c_str());
  app_indicator_set_title(indicator_, title.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(line_item_), line.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(queue_item_), QueueItem(lang, s.Queue).c_str());
  shown_ = s;
}

void Tray::Post(const Check& c) {
  {
    base::MutexLock lock(mu_);
    state_ = c.St;
    if (c.Notify) pending_ = c.St;
    if (c.Recovered) recovered_ = true;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<Tray*>(self)->Update();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Tray::Update() {
  State s;
  std::optional<State> pending;
  bool recovered, notify;
  {
    base::MutexLock lock(mu_);
    s = state_;
    pending = std::exchange(pending_, std::nullopt);
    recovered = std::exchange(recovered_, false);
    notify = notify_;
  }
  if (!shown_ || *shown_ != s) Show(s);
  if (!notify) return;
  const std::string& lang = opts_.Lang;
  if (pending) {
    if (auto n = Notification(lang, *pending)) {
      Notice(n->Title, n->Body, kIconNames[pending->Level],
             pending->Level == kLevelError ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
    }
  } else if (recovered) {
    Notice(Word(lang, "recovered.title"), Word(lang, "recovered.body"), kIconNames[kLevelOk],
           NOTIFY_URGENCY_LOW);
  }
}

void Tray::Notice(const std::string& title, const std::string& body, const std::string& icon,
                  NotifyUrgency urgency) {
  std::string path = base::JoinPath(image_dir_, icon + ".png");
  // The body may be read as markup; it is cut first so that no entity is.
  notify_notification_update(notification_, Cut(title, kNoticeTitleChars).c_str(),
                             EscapeMarkup(Cut(body, kNoticeBodyChars)).c_str(), path.c_str());
  notify_notification_set_urgency(notification_, urgency);
  GError* err = nullptr;
  if (!notify_notification_show(notification_, &err)) {
    // Like a failed balloon: ignored, the next notice tries again.
    g_clear_error(&err);
  }
}

void Tray::Open(const std::string& tab) {
  if (!opts_.OpenSettings) return;
  if (auto st = opts_.OpenSettings(tab); !st) {
    opts_.Log.Error("The icon could not open the settings window", {{"error", st.error()}});
  }
}

void Tray::OnOpen(GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->Open(""); }
void Tray::OnQueue(GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->Open("queue"); }

void Tray::OnToggle(GtkCheckMenuItem* item, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  bool on = gtk_check_menu_item_get_active(item);
  {
    base::MutexLock lock(self->mu_);
    self->notify_ = on;
  }
  if (auto st = SetNotifications(self->choice_path_, on); !st) {
    self->opts_.Log.Warn("The notifications choice could not be saved", {{"error", st.error()}});
  }
}

void Tray::OnHelp(GtkMenuItem*, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  if (!self->opts_.OpenURL) return;
  if (auto st = self->opts_.OpenURL(self->opts_.HelpURL); !st) {
    self->opts_.Log.Warn("The help guide could not open", {{"error", st.error()}});
  }
}

void Tray::OnQuit(GtkMenuItem*, gpointer p) { g_main_loop_quit(static_cast<Tray*>(p)->loop_); }

void Tray::OnNoticeClicked(NotifyNotification*, char*, gpointer p) {
  auto* self = static_cast<Tray*>(p);
  State s;
  {
    base::MutexLock lock(self->mu_);
    s = self->state_;
  }
  self->Open(Tab(s));
}

gboolean QuitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

// Registers the item with every StatusNotifierWatcher that appears. The
// indicator library registers only through a proxy it makes when the
// watcher's name appears, with the bus connection it asked for at the same
// time; when the name's answer comes first (a panel starting with the icon
// at sign-in, or one already there on a busy machine) it makes no proxy
// (a "g_dbus_proxy_new: assertion" line) and the item never registers. The
// library has exported the item by the time a low-priority idle runs after
// the name appeared, so the item is registered from here each time a
// watcher appears, and again after a failed call while the watcher stays.
// Registering twice is harmless: a watcher keeps one entry per item.
class Registrar {
 public:
  explicit Registrar(GDBusConnection* bus) : bus_(bus) {
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            OnAppeared, OnVanished, this, nullptr);
  }
  ~Registrar() {
    g_bus_unwatch_name(watch_);
    Cancel();
  }
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

 private:
  // Where the library exports the item: its fixed prefix and the ID with
  // every character but letters and digits made "_".
  static std::string ItemPath() {
    std::string id = kIndicatorID;
    for (char& c : id) {
      if (!g_ascii_isalnum(c)) c = '_';
    }
    return "/org/ayatana/NotificationItem/" + id;
  }

  static void OnAppeared(GDBusConnection*, const char*, const char*, gpointer p) {
    auto* self = static_cast<Registrar*>(p);
    self->present_ = true;
    self->delay_s_ = 1;
    self->Schedule(g_idle_add_full(G_PRIORITY_LOW, Register, self, nullptr));
  }
  static void OnVanished(GDBusConnection*, const char*, gpointer p) {
    auto* self = static_cast<Registrar*>(p);
    self->present_ = false;
    self->Cancel();
  }
  static gboolean Register(gpointer p) {
    auto* self = static_cast<Registrar*>(p);
    self->source_ = 0;
    if (!self->present_) return G_SOURCE_REMOVE;
    self->Cancel();
    self->call_ = g_cancellable_new();
    g_dbus_connection_call(self->bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", ItemPath().c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, self->call_, Registered, self);
    return G_SOURCE_REMOVE;
  }
  static void Registered(GObject* bus, GAsyncResult* res, gpointer p) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
    if (reply) g_variant_unref(reply);
    // A cancelled call belongs to a Registrar that may be gone.
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(err);
      return;
    }
    auto* self = static_cast<Registrar*>(p);
    g_clear_object(&self->call_);
    if (err == nullptr) return;
    g_error_free(err);
    // The watcher is there but did not take the item (not ready yet, or
    // too slow to answer): again, less and less often.
    if (!self->present_) return;
    self->Schedule(g_timeout_add_seconds(self->delay_s_, Register, self));
    self->delay_s_ = std::min(self->delay_s_ * 2, 30u);
  }
  void Schedule(guint source) {
    if (source_ != 0) g_source_remove(source_);
    source_ = source;
  }
  void Cancel() {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    if (call_) {
      g_cancellable_cancel(call_);
      g_clear_object(&call_);
    }
  }

  GDBusConnection* bus_;
  guint watch_ = 0;
  guint source_ = 0;              // the next attempt, when one is due
  GCancellable* call_ = nullptr;  // the call under way
  bool present_ = false;
  unsigned delay_s_ = 1;
};

bool WatcherPresent(GDBusConnection* bus) {
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

}  // namespace

base::Status Run(const base::ContextPtr& ctx, Options opts) {
  // One tray per login session; decided before any display is touched.
  auto lock_path = LockPath();
  if (!lock_path) return base::Fail(lock_path.error());
  auto lock = TakeLock(*lock_path);
  if (!lock) return base::Fail(lock.error());

  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool has_display = (display && *display) || (wayland && *wayland);
  // The icon draws nothing with OpenGL; without this GDK opens GLX at start,
  // which on software rendering maps some 45 MB of LLVM for nothing.
  g_setenv("GDK_GL", "disable", FALSE);
  if (!has_display || !gtk_init_check(nullptr, nullptr)) {
    return base::Failf("no graphical session: GTK cannot open a display");
  }
  GdkDisplay* gdk_display = gdk_display_get_default();
  EndQuietlyOnDisplayLoss(RemoveImages);

  const std::string choice = ChoicePath();
  Tray tray(opts, NotificationsOn(choice), choice);

  std::string templ = base::JoinPath(ImageRoot(), "velpadro-tray-XXXXXX");
  if (!mkdtemp(templ.data())) {
    return base::Fail(base::Error::FromErrno("cannot make the icon's image folder", errno));
  }
  g_image_dir = templ;
  auto images = base::ScopeExit([] { RemoveImages(); });

  int scale = 1;
  if (GdkMonitor* mon = gdk_display_get_monitor(gdk_display, 0)) {
    scale = std::max(1, gdk_monitor_get_scale_factor(mon));
  }
  notify_init("Velpadro");
  auto uninit = base::ScopeExit([] { notify_uninit(); });

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto free_loop = base::ScopeExit([loop] { g_main_loop_unref(loop); });
  tray.SetLoop(loop);
  // From here on a signal ends the loop, and every way out cleans up. The
  // sources and handlers that refer to the loop go before it does.
  std::vector<guint> sources;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sources.push_back(g_unix_signal_add(sig, QuitLoop, loop));
  std::vector<std::pair<gpointer, gulong>> handlers;
  auto unhook = base::ScopeExit([&] {
    for (guint id : sources) g_source_remove(id);
    for (auto [obj, id] : handlers) {
      g_signal_handler_disconnect(obj, id);
      g_object_unref(obj);
    }
  });

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto free_bus = base::ScopeExit([bus] {
    if (bus) g_object_unref(bus);
  });
  if (bus) {
    // The loss of the session bus ends the icon quietly, like a closed
    // session.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    handlers.emplace_back(
        g_object_ref(bus),
        g_signal_connect(bus, "closed",
                         G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer l) {
                           g_main_loop_quit(static_cast<GMainLoop*>(l));
                         }),
                         loop));
  }
  if (!WatcherPresent(bus)) {
    opts.Log.Warn(
        "The icon waits for the taskbar",
        {{"error", bus ? "no StatusNotifierWatcher on the session bus" : "no session bus"}});
  }

  if (auto st = tray.Start(g_image_dir, kPanelSize * scale); !st) {
    tray.Stop();
    return st;
  }
  auto stop = base::ScopeExit([&tray] { tray.Stop(); });
  std::optional<Registrar> registrar;
  if (bus) registrar.emplace(bus);

  // The display's own end (a Wayland compositor, or an X server whose
  // connection GDK closes without an I/O error) ends the icon too.
  handlers.emplace_back(
      g_object_ref(gdk_display),
      g_signal_connect(gdk_display, "closed", G_CALLBACK(+[](GdkDisplay*, gboolean, gpointer l) {
                         g_main_loop_quit(static_cast<GMainLoop*>(l));
                       }),
                       loop));

  // The polling task: the first poll at once, each next one StatusEvery
  // after the previous one finished.
  auto poll_ctx = ctx->Child();
  std::jthread poller([&tray, poll_ctx, opts] {
    Monitor monitor(opts);
    std::optional<State> posted;
    while (!poll_ctx->Done()) {
      auto now = opts.Now ? opts.Now() : std::chrono::steady_clock::now();
      Check c = monitor.Run(poll_ctx, now);
      // A poll that changes nothing and brings no notice would leave the
      // main thread nothing to do: it is not woken for it.
      if (!posted || *posted != c.St || c.Notify || c.Recovered) {
        tray.Post(c);
        posted = c.St;
      }
      if (!poll_ctx->Sleep(opts.StatusEvery)) break;
    }
  });
  // The given context ending ends the icon too.
  base::OnDoneGuard on_end(ctx, [loop] { g_main_loop_quit(loop); });

  // A context that ended already quit a loop that was not running yet.
  if (!ctx->Done()) g_main_loop_run(loop);
  poll_ctx->Cancel();
  poller.join();
  // Updates still queued for the main loop refer to the tray: run them
  // before it goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return base::Ok();
}

}  // namespace tray
