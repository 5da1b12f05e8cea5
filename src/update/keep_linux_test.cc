/*
 * Tests KeepInstalledPackage against a package that the real dpkg installed into a scratch root.
 * InstalledPackage builds a .deb with dpkg-deb and installs it with dpkg --root. It then writes a
 * dpkg-query wrapper bound to that root's database and hands it over through the Tools field. Each
 * test skips when dpkg-deb or dpkg-query is not on PATH, builds a fresh package and changes the
 * root. It then inspects the rebuilt .deb with dpkg-deb: -f for fields, -R to extract, -c to list.
 * Every command goes through Sh, so a nonzero exit records a failure without ending the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "update/system.h"
#include "update/testkit_test.h"

namespace update {
namespace {

using testkit::ReadText;
using testkit::TempDir;
using testkit::WriteText;

// Runs a shell command; its output, or a failed test.
std::string Sh(const std::string& cmd) {
  std::string out;
  // Folding stderr into stdout puts a failing command's diagnostics into the expectation message
  // below.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the wait status, which is zero only for a normal exit with code 0.
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  return out;
}

// Wraps in single quotes so paths with spaces, such as "keep package" and "root dir", reach the
// shell as one word; s must hold no single quote.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A small velpadro-agent package installed with the real dpkg into a scratch
// root (its own database, maintainer scripts run outside a chroot), and
// dpkg-query pointed at that database.
struct InstalledPackage {
  // Both the home name and Root contain a space, so every path handed to Sh has to go through
  // Quoted.
  TempDir Home{"keep package"};
  std::string Root = Home / "root dir";
  std::string Query = Home / "dpkg-query";
  // Only DpkgQuery is set, at the end of the constructor; the rest of T keeps its defaults.
  Tools T;

  // Order matters: build the package tree, build the .deb, create the database folders and an
  // empty status file, install, then write the query wrapper.
  InstalledPackage() {
    const std::string pkg = Home / "pkg";
    for (const char* d : {"DEBIAN", "usr/bin", "usr/lib/velpadro", "etc/xdg/autostart"}) {
      std::filesystem::create_directories(pkg + "/" + d);
    }
    // The Description has continuation lines and a " ." paragraph separator so the rebuilt control
    // can be checked for them. The cups-client dependency is absent from the scratch root, hence
    // --force-depends below.
    WriteText(pkg + "/DEBIAN/control",
              "Package: velpadro-agent\nVersion: 1.0.0\nArchitecture: all\n"
              "Maintainer: Test <test@example.test>\nDepends: cups-client\n"
              "Description: test agent\n a second line\n .\n and a third\n");
    WriteText(pkg + "/DEBIAN/postinst", "#!/bin/sh\nexit 0\n", 0755);
    WriteText(pkg + "/DEBIAN/prerm", "#!/bin/sh\nexit 0\n", 0755);
    // Makes dpkg record the desktop file as a conffile, which LeavesOutAConffileTheUserRemoved
    // later deletes from the root.
    WriteText(pkg + "/DEBIAN/conffiles", "/etc/xdg/autostart/velpadro-tray.desktop\n");
    // Three different modes (0755, 0750, 0644) let the tests check that modes survive the rebuild.
    WriteText(pkg + "/usr/bin/velpadro-agent", "agent 1.0.0", 0755);
    WriteText(pkg + "/usr/lib/velpadro/velpadro-tray", "tray 1.0.0", 0750);
    WriteText(pkg + "/etc/xdg/autostart/velpadro-tray.desktop", "[Desktop Entry]\n", 0644);
    // --root-owner-group makes every entry root:root whoever runs the test, which the ownership
    // check below relies on.
    Sh("dpkg-deb --root-owner-group -b " + Quoted(pkg) + " " + Quoted(Home / "in.deb"));
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) {
      std::filesystem::create_directories(Root + "/" + d);
    }
    // dpkg reads the status file from its admin directory; an empty one means no package is
    // installed yet.
    WriteText(Root + "/var/lib/dpkg/status", "");
    // The force flags let a non-root user install without a chroot and accept the missing
    // cups-client; --log=/dev/null keeps the host's dpkg log untouched.
    Sh("dpkg --root=" + Quoted(Root) + " --force-script-chrootless --force-not-root " +
       "--force-depends --log=/dev/null -i " + Quoted(Home / "in.deb"));
    // exec with "$@" passes every argument on unchanged, while --admindir points all queries at
    // the scratch database instead of the host's.
    WriteText(
        Query,
        "#!/bin/sh\nexec dpkg-query --admindir=" + Quoted(Root + "/var/lib/dpkg") + " \"$@\"\n",
        0755);
    T.DpkgQuery = Query;
  }
  // dpkg-deb -f prints a field's value with a trailing newline, continuation lines included, which
  // is why the expected values end in "\n".
  std::string Field(const std::string& deb, const std::string& name) {
    return Sh("dpkg-deb -f " + Quoted(deb) + " " + name);
  }
};

TEST(KeepInstalledPackageTest, RebuildsWhatDpkgInstalled) {
  if (std::system("command -v dpkg-deb >/dev/null && command -v dpkg-query >/dev/null") != 0)
    GTEST_SKIP() << "dpkg-deb or dpkg-query is missing";
  InstalledPackage p;
  // The program as it lies on disk now is what goes into the package.
  WriteText(p.Root + "/usr/bin/velpadro-agent", "agent 1.0.0 as on disk", 0755);
  const std::string kept = p.Home / "previous-package.deb";
  auto st = KeepInstalledPackage(p.T, kept, p.Root);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // KeepInstalledPackage works in kept + ".d" and must remove that folder on success.
  EXPECT_FALSE(testkit::Exists(kept + ".d"));  // the working folder is gone

  EXPECT_EQ(p.Field(kept, "Package"), "velpadro-agent\n");
  EXPECT_EQ(p.Field(kept, "Version"), "1.0.0\n");
  EXPECT_EQ(p.Field(kept, "Depends"), "cups-client\n");
  EXPECT_EQ(p.Field(kept, "Description"), "test agent\n a second line\n .\n and a third\n");
  const std::string x = p.Home / "x";
  Sh("dpkg-deb -R " + Quoted(kept) + " " + Quoted(x));
  // The installed state is not the package's.
  const std::string control = ReadText(x + "/DEBIAN/control");
  // These fields exist only in dpkg's status database; none may leak into the rebuilt control
  // file.
  for (const char* field : {"Status:", "Conffiles:", "Config-Version:"}) {
    EXPECT_EQ(control.find(field), std::string::npos) << control;
  }
  EXPECT_EQ(ReadText(x + "/usr/bin/velpadro-agent"), "agent 1.0.0 as on disk");
  EXPECT_EQ(testkit::Mode(x + "/usr/bin/velpadro-agent"), 0755u);
  EXPECT_EQ(ReadText(x + "/usr/lib/velpadro/velpadro-tray"), "tray 1.0.0");
  EXPECT_EQ(testkit::Mode(x + "/usr/lib/velpadro/velpadro-tray"), 0750u);
  EXPECT_EQ(ReadText(x + "/DEBIAN/postinst"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(testkit::Mode(x + "/DEBIAN/postinst"), 0755u);
  EXPECT_EQ(ReadText(x + "/DEBIAN/conffiles"), "/etc/xdg/autostart/velpadro-tray.desktop\n");
  // Everything in it belongs to root, as dpkg wants a package.
  EXPECT_EQ(Sh("dpkg-deb -c " + Quoted(kept) + " | awk '{print $2}' | sort -u"), "root/root\n");
}

TEST(KeepInstalledPackageTest, LeavesOutAConffileTheUserRemoved) {
  if (std::system("command -v dpkg-deb >/dev/null && command -v dpkg-query >/dev/null") != 0)
    GTEST_SKIP() << "dpkg-deb or dpkg-query is missing";
  InstalledPackage p;
  // Deleting the conffile from the root means the rebuilt package must omit it while keeping the
  // other files.
  std::filesystem::remove(p.Root + "/etc/xdg/autostart/velpadro-tray.desktop");
  const std::string kept = p.Home / "previous-package.deb";
  auto st = KeepInstalledPackage(p.T, kept, p.Root);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::string contents = Sh("dpkg-deb -c " + Quoted(kept));
  EXPECT_EQ(contents.find("velpadro-tray.desktop"), std::string::npos) << contents;
  EXPECT_NE(contents.find("./usr/bin/velpadro-agent"), std::string::npos) << contents;
}

TEST(KeepInstalledPackageTest, RefusesAPackageDpkgDoesNotListAsInstalled) {
  if (std::system("command -v dpkg-deb >/dev/null && command -v dpkg-query >/dev/null") != 0)
    GTEST_SKIP() << "dpkg-deb or dpkg-query is missing";
  InstalledPackage p;
  // A plain --remove without purge keeps dpkg's record of the package's conffiles, so the package
  // is still known to dpkg but no longer installed.
  Sh("dpkg --root=" + Quoted(p.Root) + " --force-script-chrootless --force-not-root " +
     "--log=/dev/null --remove velpadro-agent");
  const std::string kept = p.Home / "previous-package.deb";
  auto st = KeepInstalledPackage(p.T, kept, p.Root);
  ASSERT_FALSE(st.has_value());
  // A refusal leaves neither the package nor its working folder behind.
  EXPECT_FALSE(testkit::Exists(kept));
  EXPECT_FALSE(testkit::Exists(kept + ".d"));
}

}  // namespace
}  // namespace update
