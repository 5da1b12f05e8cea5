// The state file joined from the sets' kept pieces is byte for byte the file
// encoded whole, after every kind of change the sets go through.
#include "hub/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "hub/jobstore.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `seconds` after 2026-01-01T00:00:00Z.
base::SysTime At(int seconds) {
  return base::SysTime{} + std::chrono::seconds(1767225600) + std::chrono::seconds(seconds);
}

// The pieces of one set joined as a save joins them.
template <typename Set>
std::string Joined(const Set& set) {
  std::string out;
  set.AppendJSON(out);
  return out;
}

// The same list encoded whole, cut out of EncodeState's object.
std::string Whole(const StateFile& s, std::string_view key) {
  std::string text = EncodeState(s);
  std::string start = "\"" + std::string(key) + "\":";
  size_t b = text.find(start);
  EXPECT_NE(b, std::string::npos) << key;
  b += start.size();
  // Lists hold only objects and texts: the first "]" at depth 0 ends it.
  int depth = 0;
  bool in_text = false;
  for (size_t i = b; i < text.size(); ++i) {
    char c = text[i];
    if (in_text) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_text = false;
      continue;
    }
    if (c == '"') in_text = true;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (--depth == 0) return text.substr(b, i + 1 - b);
    }
  }
  ADD_FAILURE() << "no end of " << key;
  return {};
}

TEST(StatePiecesTest, SetsJoinToTheWholeEncoding) {
  SeenSet seen(3);
  ReportLog reports(2);
  PendingSet pending;
  WatchSet watching;
  auto check = [&](const std::string& step) {
    StateFile s;
    s.Seen = seen.List();
    s.Reports = reports.List();
    s.Pending = pending.List();
    s.Watching = watching.List();
    EXPECT_EQ(Joined(seen), Whole(s, "seen")) << step;
    EXPECT_EQ(Joined(reports), Whole(s, "reports")) << step;
    EXPECT_EQ(Joined(pending), Whole(s, "pending")) << step;
    EXPECT_EQ(Joined(watching), Whole(s, "watching")) << step;
  };
  check("empty");
  // Texts that need escaping keep the same escapes in both forms.
  for (std::string id : {"a", "b\"q\"", "c\\u00e9\n", "d", "e"}) seen.Add(id);
  seen.Remove("d");
  reports.Restore(Report{kReportSpooled, "a", "", ""}, At(1));
  reports.Restore(Report{kReportFailed, "b", kCodePrintFailed, ""}, At(2));
  reports.Restore(Report{kReportWaiting, "c", "", "paper_out"}, At(3));
  check("after evictions and a removal");

  Job j1;
  j1.JobID = "j1";
  j1.OrderName = "#1";
  Job j2 = j1;
  j2.JobID = "j2";
  pending.Add(PendingJob{j1, false});
  pending.Add(PendingJob{j2, false});
  pending.Add(PendingJob{j1, false});
  pending.MarkStarted("j1");
  check("a job marked started");
  pending.Remove("j1");
  check("a job removed");

  printing::SpoolRef ref;
  ref.Printer = "Mock";
  ref.JobID = 12;
  ref.Document = "doc";
  watching.Add(WatchedJob{"w1", ref, At(4), "", JobLabel{}});
  watching.Add(WatchedJob{"w2", ref, At(5), "", JobLabel{}});
  watching.SetWaiting("w1", "paper_out");
  check("a waiting reason set");
  watching.SetWaiting("w1", "");
  watching.Remove("w2");
  check("a reason cleared and a job removed");
}

// The file a store writes equals EncodeState of what it holds, and loads
// back to the same sets.
TEST(StatePiecesTest, SavedFileIsTheWholeEncoding) {
  base::ScopedTempDir tmp("state-pieces-");
  const std::string dir = tmp.Path();
  JobStore store;
  store.Init(dir, base::Logger());
  ASSERT_TRUE(store.Load());
  auto file_matches = [&](const std::string& step) {
    auto text = base::ReadFile(dir + "/" + kStateFileName);
    ASSERT_TRUE(text) << step;
    StateFile s;
    for (const PendingJob& p : store.Pending()) s.Pending.push_back(p);
    auto decoded = DecodeState(*text);
    ASSERT_TRUE(decoded) << step;
    // Seen is not readable from the store: take it from the file, and
    // check the rest against the store's own lists.
    s.Seen = decoded->Seen;
    s.Reports = store.Reports();
    s.Watching = store.Watching();
    s.SessionEnded = store.SessionEnded();
    EXPECT_EQ(*text, EncodeState(s)) << step;
  };
  Job a;
  a.JobID = "a";
  a.OrderName = "#1";
  Job b = a;
  b.JobID = "b";
  ASSERT_TRUE(store.Keep(a, "%PDF-a"));
  ASSERT_TRUE(store.Keep(b, "%PDF-b"));
  file_matches("two kept");
  ASSERT_TRUE(store.MarkStarted("a"));
  file_matches("one started");
  printing::SpoolRef ref{"Mock", 7, "a"};
  ASSERT_TRUE(store.Finish(Report{kReportSpooled, "a", "", ""},
                           WatchedJob{"a", ref, At(9), "", LabelOf(a)}));
  store.SetWaiting("a", "offline");
  ASSERT_TRUE(store.EndSession(At(10)));
  file_matches("finished, followed, waiting, session ended");
  ASSERT_TRUE(store.EndWatch(Report{kReportPrinted, "a", "", ""}));
  file_matches("printed");

  JobStore again;
  again.Init(dir, base::Logger());
  auto pending = again.Load();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Job.JobID, "b");
  EXPECT_TRUE(again.Known("a"));
  EXPECT_EQ(again.Reports().size(), store.Reports().size());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hub
