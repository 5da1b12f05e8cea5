#include "update/files.h"

#include "base/files.h"
#include "base/text.h"
#include "base/version.h"
#include "update/offer.h"

namespace update {

namespace bj = base::json::bj;

std::string UpdateDir(const std::string& settings_path) {
  return base::JoinPath(base::DirName(settings_path), "updates");
}

std::string InstallerName(std::string_view version) {
  return std::string(kInstallerPrefix) + std::string(version) + ".deb";
}

bj::value ToJSON(const Plan& p) {
  bj::array backups;
  for (const auto& b : p.Backups) backups.push_back(bj::object{{"path", b.Path}, {"copy", b.Copy}});
  bj::object o;
  o["version"] = p.Version;
  o["from"] = p.From;
  o["installer"] = p.Installer;
  o["sha256"] = p.SHA256;
  o["backups"] = std::move(backups);
  o["installing"] = p.Installing;
  return o;
}

base::Result<Plan> DecodePlan(std::string_view text) {
  auto obj = base::json::ParseObject(base::json::StripBOM(text));
  if (!obj) return base::Fail(obj.error());
  Plan p;
  for (auto [key, field] : {std::pair{"version", &p.Version}, std::pair{"from", &p.From},
                            std::pair{"installer", &p.Installer}, std::pair{"sha256", &p.SHA256}}) {
    if (auto st = base::json::Read(*obj, key, *field); !st) return base::Fail(st.error());
  }
  if (auto st = base::json::Read(*obj, "installing", p.Installing); !st)
    return base::Fail(st.error());
  if (const bj::value* v = base::json::FindFold(*obj, "backups"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) {
      return base::Failf("json: cannot unmarshal {} into field backups of type []Backup",
                         base::json::TypeName(*v));
    }
    for (const bj::value& e : v->get_array()) {
      if (!e.is_object()) {
        return base::Failf("json: cannot unmarshal {} into field backups of type Backup",
                           base::json::TypeName(e));
      }
      Backup b;
      if (auto st = base::json::Read(e.get_object(), "path", b.Path); !st)
        return base::Fail(st.error());
      if (auto st = base::json::Read(e.get_object(), "copy", b.Copy); !st)
        return base::Fail(st.error());
      p.Backups.push_back(std::move(b));
    }
  }
  return p;
}

std::string DesktopProgramOf(const std::string& agent, std::string_view name) {
  const std::string prefix = base::DirName(base::DirName(agent));
  return base::JoinPath(base::JoinPath(prefix, "lib/velpadro"), std::string(name));
}

std::vector<std::string> ReplaceablePrograms(const std::string& agent) {
  return {agent, DesktopProgramOf(agent), DesktopProgramOf(agent, kTrayProgramName)};
}

base::Status CheckPlan(const Plan& p, const std::string& dir, const std::string& program) {
  if (!base::ParseVersion(p.Version)) {
    return base::Failf("the update plan names no usable version: {}", base::Quote(p.Version));
  }
  if (p.Installer != base::JoinPath(dir, InstallerName(p.Version))) {
    return base::Failf("the update plan names an installer outside the update folder: {}",
                       base::Quote(p.Installer));
  }
  if (!IsDigest(p.SHA256)) return base::Failf("the update plan holds no usable digest");
  if (p.Backups.empty()) return base::Failf("the update plan keeps no program aside");
  const std::vector<std::string> allowed = ReplaceablePrograms(program);
  std::vector<bool> seen(allowed.size(), false);
  for (const Backup& b : p.Backups) {
    size_t place = 0;
    while (place < allowed.size() && allowed[place] != b.Path) place++;
    if (place == allowed.size()) {
      return base::Failf(
          "the update plan would replace a program other than the agent and its desktop "
          "programs: {}",
          base::Quote(b.Path));
    }
    if (seen[place]) {
      return base::Failf("the update plan keeps a program aside twice: {}", base::Quote(b.Path));
    }
    seen[place] = true;
    if (b.Copy != base::JoinPath(dir, std::string(kBackupPrefix) + std::to_string(place))) {
      return base::Failf("the update plan names a copy outside the update folder: {}",
                         base::Quote(b.Copy));
    }
  }
  if (!seen[0]) return base::Failf("the update plan does not keep the agent aside");
  return base::Ok();
}

Attempts ReadAttempts(const Folder& dir) {
  Attempts out;
  auto text = dir.Read(kAttemptsFile);
  if (!text) return out;
  auto obj = base::json::ParseObject(base::json::StripBOM(*text));
  if (!obj) return out;
  for (const auto& [version, entry] : *obj) {
    if (!entry.is_object()) continue;
    Attempt a;
    std::string last;
    if (!base::json::Read(entry.get_object(), "count", a.Count) ||
        !base::json::Read(entry.get_object(), "last", last)) {
      continue;
    }
    if (!last.empty()) {
      auto t = base::ParseRFC3339(last);
      if (!t) continue;
      a.Last = *t;
    }
    out[std::string(version)] = a;
  }
  return out;
}

bj::value ToJSON(const Attempts& a) {
  bj::object o;
  for (const auto& [version, entry] : a) {
    o[version] = bj::object{{"count", entry.Count}, {"last", base::FormatRFC3339(entry.Last)}};
  }
  return o;
}

base::Status WriteJSON(const Folder& dir, std::string_view name, const bj::value& v) {
  return dir.Write(name, base::json::Serialize(v), 0600);
}

}  // namespace update
