// Keeping the running version's package before an update: rebuilt from
// dpkg's own records, so that a rollback can hand dpkg a package again
// instead of copying programs behind its back.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "base/files.h"
#include "base/scope.h"
#include "base/text.h"
#include "update/system_linux.h"

namespace update {
namespace {

namespace fs = std::filesystem;

base::Status FsFail(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return base::Failf("cannot keep the installed package: {} {}: {}", what, path.string(),
                     ec.message());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The control stanza without the fields that describe this installation
// rather than the package.
std::string ControlOf(const std::string& status) {
  std::string out;
  bool keep = true;
  for (const auto& line : Lines(status)) {
    if (line.empty()) continue;
    if (line[0] != ' ' && line[0] != '\t') {
      const std::string field = line.substr(0, line.find(':'));
      keep = field != "Status" && field != "Conffiles" && field != "Config-Version";
    }
    if (keep) out += line + "\n";
  }
  return out;
}

}  // namespace

base::Status KeepInstalledPackage(const Tools& tools, const std::string& target,
                                  const std::string& root) {
  auto ctx = base::Context::Background();
  const std::string package(kPackageName);
  std::string status;
  if (auto st = Run(ctx, "dpkg-query", tools.DpkgQuery, {"--status", package}, {}, &status); !st)
    return st;
  if (status.find("\nStatus: install ok installed\n") == std::string::npos) {
    return base::Failf("cannot keep the installed package: dpkg does not list {} as installed",
                       package);
  }
  std::string listing, control_list;
  if (auto st = Run(ctx, "dpkg-query", tools.DpkgQuery, {"--listfiles", package}, {}, &listing);
      !st)
    return st;
  if (auto st =
          Run(ctx, "dpkg-query", tools.DpkgQuery, {"--control-list", package}, {}, &control_list);
      !st)
    return st;

  // The working folder beside the target: inside the update folder, which
  // only root can enter.
  const fs::path work = target + ".d";
  std::error_code ec;
  fs::remove_all(work, ec);
  base::ScopeExit drop([&] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  });
  const fs::path control_dir = work / "DEBIAN";
  if (!fs::create_directories(control_dir, ec)) return FsFail("create", control_dir, ec);
  fs::permissions(work, fs::perms(0755), ec);
  fs::permissions(control_dir, fs::perms(0755), ec);

  // Files and folders, as they lie on disk now.
  for (const auto& line : Lines(listing)) {
    if (line.empty() || line[0] != '/' || line == "/.") continue;
    const fs::path from = root + line;
    const fs::path to = work / line.substr(1);
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec || !fs::exists(st)) continue;  // removed since; dpkg copes with its absence
    if (fs::is_directory(st)) {
      fs::create_directories(to, ec);
      if (ec) return FsFail("create", to, ec);
    } else {
      fs::create_directories(to.parent_path(), ec);
      if (ec) return FsFail("create", to.parent_path(), ec);
      if (fs::is_symlink(st)) {
        fs::copy_symlink(from, to, ec);
      } else if (fs::is_regular_file(st)) {
        fs::copy_file(from, to, ec);
      } else {
        continue;  // dpkg lays down no other kind
      }
      if (ec) return FsFail("copy", from, ec);
    }
    if (!fs::is_symlink(st)) {
      fs::permissions(to, st.permissions(), ec);
      if (ec) return FsFail("set the mode of", to, ec);
    }
  }

  // The maintainer scripts and lists, as dpkg keeps them (dpkg-query shows
  // each from its own database).
  for (const auto& kind : Lines(control_list)) {
    const bool script = kind == "preinst" || kind == "postinst" || kind == "prerm" ||
                        kind == "postrm" || kind == "config";
    if (!script && kind != "templates" && kind != "triggers" && kind != "md5sums" &&
        kind != "shlibs") {
      continue;
    }
    std::string body;
    if (auto st =
            Run(ctx, "dpkg-query", tools.DpkgQuery, {"--control-show", package, kind}, {}, &body);
        !st)
      return st;
    if (auto st = base::WriteFileAtomic((control_dir / kind).string(), body, script ? 0755 : 0644);
        !st)
      return st;
  }
  // The conffiles, from the "Conffiles" field (dpkg-query lists no control
  // file for them); those no longer on disk are left out, or the package
  // would not build.
  std::string conffiles;
  bool in_conffiles = false;
  for (const auto& line : Lines(status)) {
    if (!line.empty() && line[0] != ' ') {
      in_conffiles = line.starts_with("Conffiles:");
      continue;
    }
    if (!in_conffiles) continue;
    std::istringstream words(line);
    std::string path;
    if (!(words >> path) || path.empty() || path[0] != '/') continue;
    if (fs::exists(work / path.substr(1), ec)) conffiles += path + "\n";
  }
  if (!conffiles.empty()) {
    if (auto st = base::WriteFileAtomic((control_dir / "conffiles").string(), conffiles, 0644); !st)
      return st;
  }
  if (auto st = base::WriteFileAtomic((control_dir / "control").string(), ControlOf(status), 0644);
      !st)
    return st;

  // Fast compression: the package lives only until the guard is done.
  return Run(ctx, "dpkg-deb", tools.DpkgDeb,
             {"--root-owner-group", "-Zgzip", "-z1", "--build", work.string(), target});
}

}  // namespace update
