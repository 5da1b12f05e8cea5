/*
 * Converts the update plan and the attempts record to and from JSON, and checks that a decoded
 * plan names only paths an update may touch. It also writes JSON and compares digests through an
 * open Folder. Decoding accepts any strings, so a plan read back is meant to pass CheckPlan before
 * anything acts on it.
 */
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
  // The kept-package pair is written only when present, so a plan without one has neither key.
  if (!p.KeptInstaller.empty()) {
    o["keptInstaller"] = p.KeptInstaller;
    o["keptSha256"] = p.KeptSHA256;
  }
  return o;
}

base::Result<Plan> DecodePlan(std::string_view text) {
  auto obj = base::json::ParseObject(base::json::StripBOM(text));
  if (!obj) return base::Fail(obj.error());
  Plan p;
  for (auto [key, field] :
       {std::pair{"version", &p.Version}, std::pair{"from", &p.From},
        std::pair{"installer", &p.Installer}, std::pair{"sha256", &p.SHA256},
        std::pair{"keptInstaller", &p.KeptInstaller}, std::pair{"keptSha256", &p.KeptSHA256}}) {
    if (auto st = base::json::Read(*obj, key, *field); !st) return base::Fail(st.error());
  }
  if (auto st = base::json::Read(*obj, "installing", p.Installing); !st)
    return base::Fail(st.error());
  // An absent or null backups list leaves Backups empty, which CheckPlan later refuses. Any other
  // value that is not an array is an error here.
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

base::Status CheckPlan(const Plan& p, const std::string& dir, const std::string& program) {
  if (!base::ParseVersion(p.Version)) {
    return base::Failf("the update plan names no usable version: {}", base::Quote(p.Version));
  }
  // Comparing with the exact joined path ties the installer's name to the stated version and to
  // this folder. A plan therefore cannot point at a file elsewhere or at another version's
  // installer.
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
    // With allowed = [agent, X, Y], a backup of Y must have its copy at dir joined with
    // "previous-2".
    if (b.Copy != base::JoinPath(dir, std::string(kBackupPrefix) + std::to_string(place))) {
      return base::Failf("the update plan names a copy outside the update folder: {}",
                         base::Quote(b.Copy));
    }
  }
  // seen is non-empty here, because Backups was non-empty and each backup matched an allowed
  // entry. A plan that keeps only the program at place 1 is refused.
  if (!seen[0]) return base::Failf("the update plan does not keep the agent aside");
  // The kept installer and its digest must be present together or absent together.
  if (p.KeptInstaller.empty() != p.KeptSHA256.empty()) {
    return base::Failf("the update plan names a kept package without its digest");
  }
  if (!p.KeptInstaller.empty()) {
    if (p.KeptInstaller != base::JoinPath(dir, std::string(kKeptPackageFile))) {
      return base::Failf("the update plan names a kept package outside the update folder: {}",
                         base::Quote(p.KeptInstaller));
    }
    if (!IsDigest(p.KeptSHA256)) {
      return base::Failf("the update plan holds no usable digest of the kept package");
    }
  }
  return base::Ok();
}

// Bad data never fails the call. A missing file or non-object text gives an empty map. An entry is
// skipped, and the rest kept, when its value is not an object, its count or last cannot be read,
// or its last does not parse as RFC 3339.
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
    // An empty last leaves Last at the clock's epoch, and ToJSON then writes that epoch formatted
    // rather than an empty string.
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

base::Status Folder::CheckFile(std::string_view name, std::string_view digest) const {
  auto got = Digest(name);
  if (!got) return base::Fail(got.error());
  // The comparison is exact, so the expected digest must be lower-case hexadecimal like the one
  // Digest returns.
  if (*got != digest) return base::Failf("the installer changed since it was checked");
  return base::Ok();
}

base::Status WriteJSON(const Folder& dir, std::string_view name, const bj::value& v) {
  auto text = base::json::Serialize(v);
  if (!text) return base::Fail(text.error());
  return dir.Write(name, *text, 0600);
}

}  // namespace update
