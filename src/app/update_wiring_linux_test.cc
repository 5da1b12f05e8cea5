/*
 * Tests NewUpdater on Linux through a table of builds and conditions. Each case checks whether a
 * manager is made and what is logged; for a made manager it also checks the folder, its
 * permissions, the download URL and the program list. A second test wires a manager into a client
 * and checks the heartbeat platform, that the health note exists before the earlier hello work
 * runs, and that UpdateFailed reads the failed note.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/update_wiring.h"
#include "base/files.h"

namespace app {
namespace {

// A fresh temporary folder for each case, removed on destruction, so each case's updates folder
// starts out absent.
struct Scratch {
  std::string Dir;
  Scratch() {
    std::string tmpl = std::string(::testing::TempDir()) + "wiring-XXXXXX";
    Dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { std::filesystem::remove_all(Dir); }
};

// A build that passes every condition; each case changes one field from here.
UpdaterBuild GoodBuild() {
  UpdaterBuild b;
  b.Platform = "linux";
  b.Key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  b.Version = "1.2.0";
  b.Executable = []() -> base::Result<std::string> {
    return std::string("/usr/bin/velpadro-agent");
  };
  return b;
}

TEST(NewUpdaterTest, UpdatesOnlyForAServiceWithKeyVersionProgramAndFolder) {
  struct Case {
    const char* Name;
    bool Console;
    std::function<void(UpdaterBuild&)> Change;
    bool FolderIsAFile;
    bool Made;
    const char* Warning;  // "" for none
  };
  // Only the executable and folder cases log a warning; the refusals before those, such as
  // console, platform, key and version, stay silent.
  const Case cases[] = {
      {"service", false, [](UpdaterBuild&) {}, false, true, ""},
      {"console", true, [](UpdaterBuild&) {}, false, false, ""},
      {"no platform", false, [](UpdaterBuild& b) { b.Platform = ""; }, false, false, ""},
      {"no key", false, [](UpdaterBuild& b) { b.Key = ""; }, false, false, ""},
      {"invalid version", false, [](UpdaterBuild& b) { b.Version = "1.2"; }, false, false, ""},
      {"version at the top", false, [](UpdaterBuild& b) { b.Version = "9999.0.0"; }, false, false,
       ""},
      {"version just below", false, [](UpdaterBuild& b) { b.Version = "9999.0.0-rc.1"; }, false,
       true, ""},
      {"no executable", false,
       [](UpdaterBuild& b) {
         b.Executable = []() -> base::Result<std::string> { return base::Failf("gone"); };
       },
       false, false, "msg=\"Automatic updates are off\" error=gone"},
      {"folder cannot be made", false, [](UpdaterBuild&) {}, true, false,
       "msg=\"Automatic updates are off: the update folder cannot be protected\""},
  };
  for (const auto& c : cases) {
    Scratch s;
    const std::string config = s.Dir + "/agent.json";
    // A plain file where the updates folder belongs makes the folder's preparation fail, which
    // gives the second warning.
    if (c.FolderIsAFile) std::ofstream(s.Dir + "/updates") << "x";
    auto sink = std::make_shared<base::MemorySink>();
    base::Logger log(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{sink}));
    UpdaterBuild b = GoodBuild();
    c.Change(b);
    hub::Client client;
    auto m = NewUpdater(config, "https://app.example.test/", c.Console, client, log, b);
    EXPECT_EQ(m != nullptr, c.Made) << c.Name;
    // An empty Warning means the log must stay empty.
    if (*c.Warning == '\0') {
      EXPECT_EQ(sink->Contents(), "") << c.Name;
    } else {
      EXPECT_NE(sink->Contents().find(c.Warning), std::string::npos) << c.Name << sink->Contents();
    }
    if (m) {
      EXPECT_EQ(m->Dir, s.Dir + "/updates") << c.Name;
      struct stat st {};
      ASSERT_EQ(::stat(m->Dir.c_str(), &st), 0);
      // The prepared folder must be accessible only to its owner, mode 0700.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // A server URL ending in a slash gives a single slash before the platform name.
      EXPECT_EQ(m->URL, "https://app.example.test/linux");
      // From "/usr/bin/velpadro-agent", the list is the agent itself plus the desktop and tray
      // programs under the library folder.
      EXPECT_EQ(m->Programs, (std::vector<std::string>{"/usr/bin/velpadro-agent",
                                                       "/usr/lib/velpadro/velpadro-desktop",
                                                       "/usr/lib/velpadro/velpadro-tray"}));
    }
  }
}

TEST(NewUpdaterTest, WiringHooksTheClient) {
  Scratch s;
  hub::Client client;
  // The hello work set before the wiring sees the health note already written.
  const std::string healthy = s.Dir + "/updates/healthy";
  std::string seen = "not called";
  client.OnHello = [&](const hub::Hello&) { seen = base::ReadFile(healthy).value_or("none"); };
  // A default logger is enough here because this build meets every condition, so nothing is
  // logged.
  auto m = NewUpdater(s.Dir + "/agent.json", "http://127.0.0.1:1", false, client, {}, GoodBuild());
  ASSERT_NE(m, nullptr);
  WireUpdater(m, client);
  EXPECT_EQ(client.OS, "linux");
  client.OnHello(hub::Hello{});
  // The earlier hello work reads "1.2.0", the current version, from the health note, which shows
  // Healthy ran first.
  EXPECT_EQ(seen, "1.2.0");

  std::ofstream(m->Dir + "/failed") << "1.3.0";
  // UpdateFailed returns whatever version the failed note holds.
  EXPECT_EQ(client.UpdateFailed(), "1.3.0");
  // A message that is no offer is dropped.
  client.OnUpdate(base::Context::Background(), "[not an offer]");
}

}  // namespace
}  // namespace app
