// The winspool backend and the shared spooler logic (CheckSpool,
// CancelSpool, the status and job tables, PrintTracked's search), driven by
// a scripted spooler: Wine's own never queues a job it shows, nor a status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printing/fake_spooler_test.h"
#include "printing/print.h"

namespace printing::win {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

TEST(WinSpool, StatusesFromStatusBits) {
  ScopedFakeSpooler sp;
  sp->SetPrinters({{"Mock", 0x2 | 0x80 | 0x200000, 0x400, 3},
                   {"Labels", 0, 0, 0},
                   {"Office", 0x10 | 0x20000, 0, 1}});
  sp->SetDefault("mock");  // another letter case: not the default
  auto st = Statuses();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(
      *st,
      ElementsAre(Status{.Name = "Mock", .Problems = {"error", "offline"}, .Jobs = 3},
                  Status{.Name = "Labels"},
                  Status{.Name = "Office", .Problems = {"paper_out", "toner_low"}, .Jobs = 1}));
  sp->SetDefault("Labels");
  st = Statuses();
  ASSERT_TRUE(st);
  EXPECT_FALSE((*st)[0].IsDefault);
  EXPECT_TRUE((*st)[1].IsDefault);

  sp->SetPrintersFail(true);
  st = Statuses();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot read the printers' state: The RPC server is unavailable");
  auto list = List();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "cannot list the printers: The RPC server is unavailable");

  sp->SetPrintersFail(false);
  sp->SetPrinters({});
  st = Statuses();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->empty());
}

TEST(WinSpool, TraysAndPapersFromTheDriver) {
  ScopedFakeSpooler sp;
  const std::wstring full(24, L'X');  // a name that fills its slot, no NUL
  struct Case {
    const char* What;
    FakeSpooler::Driver D;
    std::optional<std::vector<std::string>> Trays;
    std::vector<Paper> Papers;
  };
  const std::vector<Case> cases = {
      {"trays in the driver's order, empty names skipped",
       {.BinCount = 4,
        .Bins = {L"Tray 1", L"", L"Manual Feed", full},
        .PaperCount = 3,
        .Papers = {{"Label 4x6", 1016, 1524}, {"", 2100, 2970}, {"Broken", 0, 2970}}},
       std::vector<std::string>{"Tray 1", "Manual Feed", std::string(24, 'X')},
       {{"Label 4x6", 1016, 1524}}},
      {"101 trays and 600 papers: none and the standard ones",
       {.BinCount = 101, .PaperCount = 600},
       std::nullopt,
       StandardPapers()},
      {"a driver that reports nothing",
       {.BinCount = 0, .PaperCount = 0},
       std::nullopt,
       StandardPapers()},
      {"a driver that cannot be asked", {.Fails = true}, std::nullopt, StandardPapers()},
      {"no paper usable",
       {.PaperCount = 2, .Papers = {{"", 1000, 1000}, {"Zero", 1000, 0}}},
       std::nullopt,
       StandardPapers()},
      {"UTF-16 names",
       {.BinCount = 1,
        .Bins = {L"Bac \u00e0 papier"},
        .PaperCount = 1,
        .Papers = {{"\u00c9tiquette", 1000, 1500}}},
       std::vector<std::string>{"Bac \u00e0 papier"},
       {{"\u00c9tiquette", 1000, 1500}}},
  };
  for (const Case& c : cases) {
    sp->SetPrinters({{"Zebra"}, {"Mock"}});
    sp->SetDefault("Mock");
    sp->SetDriver("Zebra", c.D);
    auto list = List();
    ASSERT_TRUE(list) << c.What;
    ASSERT_EQ(list->size(), 2u) << c.What;
    EXPECT_EQ((*list)[0].Name, "Zebra");
    EXPECT_FALSE((*list)[0].IsDefault);
    EXPECT_TRUE((*list)[1].IsDefault);
    EXPECT_EQ((*list)[0].Trays, c.Trays) << c.What;
    EXPECT_EQ((*list)[0].Papers, c.Papers) << c.What;
  }
  // Past the caller's deadline the drivers are not asked: standard papers,
  // no trays.
  auto ended = base::Context::Background()->Child();
  ended->Cancel();
  auto late = List(ended);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->size(), 2u);
  EXPECT_EQ((*late)[0].Trays, std::nullopt);
  EXPECT_EQ((*late)[0].Papers, StandardPapers());
  EXPECT_TRUE((*late)[1].IsDefault);

  // A name holding a NUL never reaches the driver.
  EXPECT_EQ(Trays(*sp, std::string("Zeb\0ra", 6)), std::nullopt);
  EXPECT_EQ(PaperSizes(*sp, std::string("Zeb\0ra", 6)), StandardPapers());
}

// One followed job through a script of queue and printer states, as the
// spooler watch sees it at each pass.
TEST(WinSpool, FollowingAJob) {
  ScopedFakeSpooler sp;
  Printer p;  // every operation the system's: here the fake
  const SpoolRef ref{"Mock", 5, "Order 1001"};
  struct Step {
    const char* What;
    std::optional<uint32_t> JobStatus;  // none: gone from the queue
    const char* Document;
    uint32_t PrinterStatus;
    uint32_t PrinterAttributes;
    SpoolState Want;
  };
  const std::vector<Step> steps = {
      {"queued", 0, "Order 1001.pdf", 0, 0, {}},
      {"printing, toner low only", kJobPrinting, "C:\\Temp\\x\\ORDER 1001.PDF", 0x20000, 0, {}},
      {"printing, the printer's door open",
       kJobPrinting,
       "Order 1001",
       0x20000 | 0x400000,
       0,
       {.Waiting = "door_open"}},
      {"the printer out of paper", 0, "Order 1001", 0x10, 0, {.Waiting = "paper_out"}},
      {"the printer set to work offline", 0, "Order 1001", 0, 0x400, {.Waiting = "offline"}},
      {"the printer paused and offline", 0, "Order 1001", 0x1 | 0x80, 0, {.Waiting = "paused"}},
      {"the job out of paper and paused", 0x41, "Order 1001", 0, 0, {.Waiting = "paper_out"}},
      {"the job offline", 0x20, "Order 1001", 0, 0, {.Waiting = "offline"}},
      {"the job paused", 0x1, "Order 1001", 0, 0, {.Waiting = "paused"}},
      {"the job needs the user", 0x400, "Order 1001", 0, 0, {.Waiting = "user_intervention"}},
      {"the job in error", 0x2, "Order 1001", 0, 0, {.Waiting = "error"}},
      {"the job blocked", 0x200, "Order 1001", 0, 0, {.Waiting = "error"}},
      {"printed on a paused printer", 0x1080, "Order 1001", 0x1, 0, {.Done = true}},
      {"being deleted", 0x104, "Order 1001", 0, 0, {.Cancelled = true}},
      {"deleted", kJobDeleted, "Order 1001", 0, 0, {.Cancelled = true}},
      {"the ID reused by another document", 0, "Order 1002", 0x10, 0, {.Done = true}},
      {"gone", std::nullopt, "", 0x10, 0, {.Done = true}},
  };
  for (const Step& s : steps) {
    std::vector<SpoolJob> queue = {{4, "Other", 0}};
    if (s.JobStatus) queue.push_back({5, s.Document, *s.JobStatus});
    sp->SetQueue("Mock", queue);
    sp->SetPrinters({{"Labels", 0x1, 0, 0}, {"mock", s.PrinterStatus, s.PrinterAttributes, 2}});
    auto st = p.CheckSpool(ref);
    ASSERT_TRUE(st) << s.What << ": " << st.error().Message();
    EXPECT_EQ(*st, s.Want) << s.What;
  }

  // A job number 0 is done without asking the spooler.
  int reads = sp->JobReads();
  auto done = p.CheckSpool(SpoolRef{"Mock", 0, "Order 1001"});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Done);
  EXPECT_EQ(sp->JobReads(), reads);

  // An unreadable queue is an error (the watch asks again); unreadable
  // printer states leave the job's own bits to decide.
  sp->SetQueue("Mock", {{5, "Order 1001", 0x1}});
  sp->SetPrintersFail(true);
  auto paused = p.CheckSpool(ref);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->Waiting, "paused");
  sp->SetQueueFails(true);
  auto unread = p.CheckSpool(ref);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Message(),
            "cannot read the queue of \"Mock\": The RPC server is unavailable");
  auto gone_printer = p.CheckSpool(SpoolRef{"Gone", 5, "Order 1001"});
  ASSERT_FALSE(gone_printer);
  EXPECT_THAT(gone_printer.error().Message(),
              ::testing::StartsWith("cannot open printer \"Gone\""));
}

TEST(WinSpool, CancellingAStuckJob) {
  ScopedFakeSpooler sp;
  Printer p;
  const SpoolRef ref{"Mock", 9, "Label"};
  sp->SetPrinters({{"Mock", 0x10, 0, 1}});
  sp->SetQueue("Mock", {{9, "Label.pdf", 0}});
  auto st = p.CheckSpool(ref);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Waiting, "paper_out");

  // Nothing to delete for a job that was never found.
  ASSERT_TRUE(p.CancelSpool(SpoolRef{"Mock", 0, "Label"}));
  EXPECT_TRUE(sp->Deleted().empty());

  sp->SetDeleteFails(true);
  auto refused = p.CancelSpool(ref);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot cancel job 9 on \"Mock\": Access is denied");
  EXPECT_TRUE(sp->Deleted().empty());

  sp->SetDeleteFails(false);
  ASSERT_TRUE(p.CancelSpool(ref));
  EXPECT_THAT(sp->Deleted(), ElementsAre(std::make_pair(std::string("Mock"), 9u)));
  st = p.CheckSpool(ref);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (SpoolState{.Cancelled = true}));
  sp->SetQueue("Mock", {});
  st = p.CheckSpool(ref);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Done);
}

// PrintTracked on Windows: SumatraPDF names no job, so the new one is the
// largest ID of the document's name that the queue did not hold before.
TEST(WinSpool, PrintTrackedFindsTheJobTheProgramMade) {
  ScopedFakeSpooler sp;
  sp->SetPrinters({{"Mock"}, {"Labels"}});
  sp->SetDefault("Mock");
  std::vector<SpoolJob> made;  // what the print program leaves in the queue
  Printer p;
  p.SumatraPath = "C:\\Velpadro\\SumatraPDF.exe";
  std::vector<std::string> args;
  p.RunFn = [&](const base::ContextPtr&, const std::string&,
                const std::vector<std::string>& a) -> base::Result<std::string> {
    args = a;
    for (const SpoolJob& j : made) sp->AddJob("Mock", j);
    return std::string();
  };
  struct Case {
    const char* What;
    std::vector<SpoolJob> Before, Made;
    uint32_t Want;
  };
  const std::vector<Case> cases = {
      {"two matching new jobs: the largest",
       {{7, "Doc", 0}},
       {{9, "Doc", 0}, {12, "doc.pdf", 0}, {13, "Other", 0}},
       12},
      {"only the old job matches", {{7, "Doc", 0}}, {{13, "Other", 0}}, 0},
      {"nothing left in the queue", {}, {}, 0},
  };
  for (const Case& c : cases) {
    sp->SetQueue("Mock", c.Before);
    made = c.Made;
    auto ref = p.PrintTracked(base::Context::Background(), "%PDF", Settings{}, "Doc");
    ASSERT_TRUE(ref) << c.What << ": " << ref.error().Message();
    EXPECT_EQ(*ref, (SpoolRef{"Mock", c.Want, "Doc"})) << c.What;
    EXPECT_EQ(args.front(), "-print-to-default") << c.What;
  }

  // A queue unreadable before the print: every matching job is new.
  sp->SetQueue("Mock", {{7, "Doc", 0}});
  made = {};
  sp->SetQueueFails(true);
  auto ref = p.PrintTracked(base::Context::Background(), "%PDF", Settings{}, "Doc");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->JobID, 0u);  // and unreadable after it too: not found
  sp->SetQueueFails(false);
}

}  // namespace
}  // namespace printing::win
