/*
 * Turns the hub client's state into JSON and back, and holds the bounded sets whose entries are
 * saved in it. Each saved set keeps, next to every entry, that entry's encoded text. These texts
 * come from the same helpers EncodeState uses, so a save can join them with AppendList instead of
 * encoding every entry again. DecodeState rebuilds the lists one element at a time and stops at
 * the first malformed element. Times pass through TimeText and TimeFrom, which turn the zero time
 * into kZeroTime and back.
 */
#include "hub/state.h"

#include <algorithm>
#include <functional>
#include <span>

#include "base/crypto.h"
#include "base/json.h"

namespace hub {

namespace bj = boost::json;
using base::json::Read;

namespace {

// The zero SysTime is written as kZeroTime rather than formatted, so that TimeFrom reads it back
// as zero.
std::string TimeText(base::SysTime t) {
  return t == base::SysTime{} ? std::string(kZeroTime) : base::FormatRFC3339(t);
}

base::Result<base::SysTime> TimeFrom(const bj::object& o, std::string_view key) {
  std::string text;
  if (auto st = Read(o, key, text); !st) return base::Fail(st.error());
  // An empty text also reads as zero; any other text must parse as RFC 3339 or the read fails.
  if (text.empty() || text == kZeroTime) return base::SysTime{};
  return base::ParseRFC3339(text);
}

// Calls `each` for every element of the list under `key`; absent and null
// are empty lists.
template <typename F>
base::Status EachOf(const bj::object& o, std::string_view key, F each) {
  const bj::value* v = base::json::FindFold(o, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  // A value of any other kind is an error that names its JSON type; it is not treated as an empty
  // list.
  if (!v->is_array()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type list",
                       base::json::TypeName(*v), key);
  }
  for (const bj::value& e : v->get_array()) {
    // The first failing element ends the walk, and elements before it have already been handled by
    // `each`.
    if (auto st = each(e); !st) return st;
  }
  return base::Ok();
}

// The pointer points into `v` and is valid only while `v` lives.
base::Result<const bj::object*> ObjectOf(const bj::value& v, std::string_view what) {
  if (!v.is_object())
    return base::Failf("json: cannot unmarshal {} into {}", base::json::TypeName(v), what);
  return &v.get_object();
}

// These helpers are shared by EncodeState and the single-entry encoders, so a kept piece and the
// whole file write an entry identically.
bj::object SavedReportJSON(const SavedReport& r) {
  bj::object e;
  e["report"] = ReportToJSON(r.Report);
  e["at"] = TimeText(r.At);
  return e;
}

bj::object PendingJobJSON(const PendingJob& p) {
  bj::object e;
  e["job"] = JobToJSON(p.Job);
  e["started"] = p.Started;
  return e;
}

bj::object WatchedJobJSON(const WatchedJob& w) {
  bj::object e;
  e["jobId"] = w.JobID;
  e["ref"] = printing::SpoolRefToJSON(w.Ref);
  e["spooledAt"] = TimeText(w.SpooledAt);
  base::json::PutOmitEmpty(e, "waiting", w.Waiting);
  e["label"] = records::JobLabelToJSON(w.Label);
  return e;
}

// Appends "[a,b,...]" for the encoded elements in `items`; `text` gives an
// element's encoded text.
template <typename Range, typename Text = std::identity>
void AppendList(std::string& out, const Range& items, Text text = {}) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += text(item);
  }
  out += ']';
}

// Takes every entry whose ID is `id` out of `items` and, at the same
// places, out of `json`, their kept texts; the others keep their order.
template <typename T, typename IDOf>
void RemoveWithTexts(std::vector<T>& items, std::vector<std::string>& json, const std::string& id,
                     IDOf id_of) {
  // Worked example: with items j1,j2,j1 and id j1, i=0 is skipped, i=1 moves j2 and its text to
  // slot 0, i=2 is skipped, and both vectors shrink to 1. `json` must be as long as `items`,
  // because it is indexed in step.
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (id_of(items[i]) == id) continue;
    if (kept != i) {
      items[kept] = std::move(items[i]);
      json[kept] = std::move(json[i]);
    }
    ++kept;
  }
  items.resize(kept);
  json.resize(kept);
}

}  // namespace

// The state is written repaired rather than refused: its texts come from the
// app's messages (valid, as the parser checks) and from the agent's reports,
// whose outside parts were repaired where they entered; a text that slipped
// through must not cost the job its place in the file.
std::string EncodeState(const StateFile& s) {
  bj::object o;
  o["version"] = s.Version;
  bj::array seen;
  for (const auto& id : s.Seen) seen.push_back(bj::value(id));
  o["seen"] = std::move(seen);
  bj::array reports;
  for (const auto& r : s.Reports) reports.push_back(SavedReportJSON(r));
  o["reports"] = std::move(reports);
  bj::array pending;
  for (const auto& p : s.Pending) pending.push_back(PendingJobJSON(p));
  o["pending"] = std::move(pending);
  bj::array watching;
  for (const auto& w : s.Watching) watching.push_back(WatchedJobJSON(w));
  o["watching"] = std::move(watching);
  o["sessionEnded"] = TimeText(s.SessionEnded);
  return base::json::SerializeRepaired(o);
}

// Each of these returns one list element exactly as EncodeState writes it inside its list, which
// lets a set keep it and join it later.
std::string EncodeSeenEntry(const std::string& id) {
  return base::json::SerializeRepaired(bj::value(id));
}

std::string EncodeSavedReport(const SavedReport& r) {
  return base::json::SerializeRepaired(SavedReportJSON(r));
}

std::string EncodePendingJob(const PendingJob& p) {
  return base::json::SerializeRepaired(PendingJobJSON(p));
}

std::string EncodeWatchedJob(const WatchedJob& w) {
  return base::json::SerializeRepaired(WatchedJobJSON(w));
}

// The time as a JSON string, with kZeroTime for the zero time.
std::string EncodeStateTime(base::SysTime t) {
  return base::json::SerializeRepaired(bj::value(TimeText(t)));
}

base::Result<StateFile> DecodeState(std::string_view text) {
  auto parsed = base::json::ParseObject(text);
  if (!parsed) return base::Fail(parsed.error());
  const bj::object& o = *parsed;
  StateFile s;
  // Overwrites the kStateVersion default, so the version returned is whatever Read leaves there
  // and not the struct's current version.
  s.Version = 0;
  if (auto st = Read(o, "version", s.Version); !st) return base::Fail(st.error());
  if (auto st = Read(o, "seen", s.Seen); !st) return base::Fail(st.error());
  auto st = EachOf(o, "reports", [&](const bj::value& v) -> base::Status {
    auto e = ObjectOf(v, "a saved report");
    if (!e) return base::Fail(e.error());
    SavedReport r;
    // A missing or null "report" leaves the default Report rather than failing. "job", "ref" and
    // "label" below are handled the same way.
    if (const bj::value* rv = base::json::FindFold(**e, "report");
        rv != nullptr && !rv->is_null()) {
      auto rep = ReportFromJSON(*rv);
      if (!rep) return base::Fail(rep.error());
      r.Report = std::move(*rep);
    }
    auto at = TimeFrom(**e, "at");
    if (!at) return base::Fail(at.error());
    r.At = *at;
    s.Reports.push_back(std::move(r));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  st = EachOf(o, "pending", [&](const bj::value& v) -> base::Status {
    auto e = ObjectOf(v, "a pending job");
    if (!e) return base::Fail(e.error());
    PendingJob p;
    if (const bj::value* jv = base::json::FindFold(**e, "job"); jv != nullptr && !jv->is_null()) {
      auto job = JobFromJSON(*jv);
      if (!job) return base::Fail(job.error());
      p.Job = std::move(*job);
    }
    if (auto rs = Read(**e, "started", p.Started); !rs) return rs;
    s.Pending.push_back(std::move(p));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  st = EachOf(o, "watching", [&](const bj::value& v) -> base::Status {
    auto e = ObjectOf(v, "a watched job");
    if (!e) return base::Fail(e.error());
    WatchedJob w;
    if (auto rs = Read(**e, "jobId", w.JobID); !rs) return rs;
    if (auto rs = Read(**e, "waiting", w.Waiting); !rs) return rs;
    if (const bj::value* rv = base::json::FindFold(**e, "ref"); rv != nullptr && !rv->is_null()) {
      auto ref = printing::SpoolRefFromJSON(*rv);
      if (!ref) return base::Fail(ref.error());
      w.Ref = std::move(*ref);
    }
    if (const bj::value* lv = base::json::FindFold(**e, "label"); lv != nullptr && !lv->is_null()) {
      auto label = records::JobLabelFromJSON(*lv);
      if (!label) return base::Fail(label.error());
      w.Label = std::move(*label);
    }
    // "spooledAt" goes through TimeFrom, so kZeroTime or an empty text gives the zero time.
    auto at = TimeFrom(**e, "spooledAt");
    if (!at) return base::Fail(at.error());
    w.SpooledAt = *at;
    s.Watching.push_back(std::move(w));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  auto ended = TimeFrom(o, "sessionEnded");
  if (!ended) return base::Fail(ended.error());
  s.SessionEnded = *ended;
  return s;
}

std::string PdfName(std::string_view job_id) {
  // Only the first 16 of the 32 digest bytes are used, giving 32 hex characters. The same job ID
  // always maps to the same name.
  auto digest = base::Sha256::Of(job_id);
  return base::HexEncode(std::span<const uint8_t>(digest.data(), 16)) + ".pdf";
}

bool SeenSet::Add(const std::string& id) {
  // A known ID returns false and keeps its old place; it is not moved to the newest end.
  if (index_.contains(id)) return false;
  order_.push_back(Entry{id, EncodeSeenEntry(id)});
  // The map stores an iterator into the std::list. List iterators stay valid while other elements
  // are added or erased, which Remove relies on.
  index_[id] = std::prev(order_.end());
  // Eviction runs after insertion. With capacity 3 and a,b,c held, adding e gives a,b,c,e and then
  // drops a. With capacity 0 the new ID is dropped at once, yet Add still returns true.
  while (order_.size() > capacity_) {
    index_.erase(order_.front().ID);
    order_.pop_front();
  }
  return true;
}

void SeenSet::Remove(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

bool SeenSet::Contains(const std::string& id) const { return index_.contains(id); }

std::vector<std::string> SeenSet::List() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const Entry& e : order_) out.push_back(e.ID);
  return out;
}

void SeenSet::AppendJSON(std::string& out) const {
  // Joins the kept texts in insertion order, matching the "seen" list EncodeState writes for
  // List().
  AppendList(out, order_, [](const Entry& e) -> const std::string& { return e.JSON; });
}

void ReportLog::Restore(const Report& r, base::SysTime at) {
  // The text is encoded from the stored copy. Oldest entries leave both deques together, so json_
  // stays aligned with log_.
  log_.push_back(SavedReport{r, at});
  json_.push_back(EncodeSavedReport(log_.back()));
  while (log_.size() > capacity_) {
    log_.pop_front();
    json_.pop_front();
  }
}

void ReportLog::AppendJSON(std::string& out) const { AppendList(out, json_); }

std::vector<SavedReport> ReportLog::List() const { return {log_.begin(), log_.end()}; }

std::vector<Report> ReportLog::ForJob(const std::string& id) const {
  std::vector<Report> out;
  for (const auto& s : log_) {
    // A linear scan, oldest first.
    if (s.Report.JobID == id) out.push_back(s.Report);
  }
  return out;
}

std::vector<Report> ReportLog::Since(base::SysTime t) const {
  std::vector<Report> out;
  for (const auto& s : log_) {
    // The comparison is strict, so a report stamped exactly at `t` is left out.
    if (s.At > t) out.push_back(s.Report);
  }
  return out;
}

void PendingSet::Add(PendingJob p) {
  // The text is encoded before `p` is moved into jobs_. The two vectors grow in step, so json_[i]
  // is always the text of jobs_[i].
  json_.push_back(EncodePendingJob(p));
  jobs_.push_back(std::move(p));
}

void PendingSet::MarkStarted(const std::string& id, bool started) {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    // Every entry with this ID is updated, because Add accepts duplicates. Entries already at the
    // wanted value keep their text without re-encoding.
    if (jobs_[i].Job.JobID == id && jobs_[i].Started != started) {
      jobs_[i].Started = started;
      json_[i] = EncodePendingJob(jobs_[i]);
    }
  }
}

void PendingSet::Remove(const std::string& id) {
  RemoveWithTexts(jobs_, json_, id,
                  [](const PendingJob& p) -> const std::string& { return p.Job.JobID; });
}

void PendingSet::AppendJSON(std::string& out) const { AppendList(out, json_); }

std::vector<PendingJob> PendingSet::List() const { return jobs_; }

bool PendingSet::Empty() const { return jobs_.empty(); }

void WatchSet::Add(WatchedJob w) {
  // The text is encoded before the move, keeping json_ and jobs_ in step as in PendingSet.
  json_.push_back(EncodeWatchedJob(w));
  jobs_.push_back(std::move(w));
}

std::vector<WatchedJob> WatchSet::List() const { return jobs_; }

void WatchSet::SetWaiting(const std::string& id, const std::string& reason) {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    // Only entries whose reason actually changes are re-encoded. An empty reason clears it.
    if (jobs_[i].JobID == id && jobs_[i].Waiting != reason) {
      jobs_[i].Waiting = reason;
      json_[i] = EncodeWatchedJob(jobs_[i]);
    }
  }
}

void WatchSet::Remove(const std::string& id) {
  RemoveWithTexts(jobs_, json_, id,
                  [](const WatchedJob& w) -> const std::string& { return w.JobID; });
}

void WatchSet::AppendJSON(std::string& out) const { AppendList(out, json_); }

void LabelSet::Set(const std::string& id, const JobLabel& l) {
  // An existing ID gets the new label but keeps its old place in order_, so eviction follows the
  // first Set, not the latest.
  auto [it, fresh] = labels_.insert_or_assign(id, l);
  if (!fresh) return;
  order_.push_back(id);
  // Once over capacity, the oldest IDs lose their labels first.
  while (order_.size() > capacity_) {
    labels_.erase(order_.front());
    order_.pop_front();
  }
}

JobLabel LabelSet::Get(const std::string& id) const {
  auto it = labels_.find(id);
  return it == labels_.end() ? JobLabel{} : it->second;
}

void ReceivedTimes::Mark(const std::string& id, base::SysTime t) {
  // As in LabelSet, marking a known ID again updates its time without renewing its place.
  auto [it, fresh] = times_.insert_or_assign(id, t);
  if (!fresh) return;
  order_.push_back(id);
  while (order_.size() > capacity_) {
    times_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<base::SysTime> ReceivedTimes::Get(const std::string& id) const {
  auto it = times_.find(id);
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

}  // namespace hub
