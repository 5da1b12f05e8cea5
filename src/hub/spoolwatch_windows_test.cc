// The Windows agent's spooler watch as it runs: the hub client's watch task
// following the jobs that the winspool backend's Printer found in the queue,
// through a scripted spooler (Wine's own lists no job and shows no printer
// status), from "spooled" to each way a job ends. The spooler gives no
// events on Windows, so only the watch's own tick moves it on.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "hub/client.h"
#include "hub/fakehub_test.h"
#include "printing/events.h"
#include "printing/fake_spooler_test.h"
#include "printing/print.h"

namespace hub {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPrinterPaperOut = 0x10;
constexpr uint32_t kPrinterOffline = 0x80;

std::string JobMsg(const std::string& id, const std::string& order) {
  return R"({"type":"job","jobId":")" + id + R"(","documentName":"Slip","orderName":")" + order +
         R"(","printer":{"printerName":"Front"},"pdf":")" + base::EncodeBase64("%PDF-1.4") + "\"}";
}

// The messages about one job, in the order the hub got them.
std::vector<std::string> About(const std::vector<std::string>& sent, const std::string& id) {
  std::vector<std::string> out;
  for (const std::string& m : sent) {
    if (m.find(R"("jobId":")" + id + "\"") != std::string::npos) out.push_back(m);
  }
  return out;
}

std::string Msg(const std::string& type, const std::string& id, const std::string& more = "") {
  return R"({"type":")" + type + R"(","jobId":")" + id + "\"" + more + "}";
}

// One state of the queue and the printer, as the next passes see it.
struct Step {
  std::optional<uint32_t> JobStatus;  // JOB_STATUS_* bits; none: gone from the queue
  uint32_t PrinterStatus = 0;         // PRINTER_STATUS_* bits
  std::string Document;               // "": the document the print left
  bool Ends = false;                  // the job's last report comes now
};

class WinWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spooler_->SetPrinters({{"Front"}});
    spooler_->SetDefault("Front");
    spooler_->SetQueue("Front", {{7, "Older document", 0}});
    printer_->SumatraPath = "C:\\Program Files\\Velpadro\\SumatraPDF.exe";
    printer_->NamesFresh = std::chrono::nanoseconds(-1);
    // What SumatraPDF does: hands the PDF to the spooler, which queues a job
    // named after the file.
    printer_->RunFn = [this](const base::ContextPtr&, const std::string&,
                             const std::vector<std::string>& args) -> base::Result<std::string> {
      spooler_->AddJob("Front", {next_id_, base::BaseName(args.back()), 0});
      return std::string();
    };
    client_.Dial = hub_.Dialer();
    client_.Token = "tok";
    client_.Version = "1.2.3";
    client_.ComputerNameFn = [] { return std::string("shop-pc"); };
    client_.MinBackoff = 1ms;
    client_.WatchEvery = 10ms;
    client_.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{sink_}));
    auto printer = printer_;
    client_.Handle = [printer](const base::ContextPtr& ctx, const Job& job,
                               const printing::Document& pdf) {
      auto ref = printer->PrintTracked(ctx, pdf, job.Printer,
                                       printing::JobName({job.DocumentName, job.OrderName}));
      if (!ref) return Result{.FailCode = printing::FailureCode(ref.error())};
      return Result{.Spool = *ref};
    };
    client_.Spool = SpoolFollower{
        .CheckSpool = [printer](const printing::SpoolRef& r) { return printer->CheckSpool(r); },
        .CancelSpool = [printer](const printing::SpoolRef& r) { return printer->CancelSpool(r); },
        // As the agent does: the spooler is asked for events and refuses.
        .Events = [](SpoolWake) -> std::unique_ptr<SpoolEvents> {
          auto events = printing::EventWatch::Start({});
          EXPECT_FALSE(events) << "the Windows spooler gives no events";
          return nullptr;
        },
    };
  }
  void TearDown() override {
    if (ctx_) ctx_->Cancel();
    runner_ = {};
  }
  std::shared_ptr<testing::FakeConn> Start() {
    ctx_ = base::Context::Background()->Child();
    runner_ = std::jthread([this] { (void)client_.Run(ctx_); });
    return hub_.WaitConn(1);
  }
  // Sends a job that the print leaves in the queue as job `spool_id`, and
  // waits until it is spooled.
  void Send(testing::FakeConn& c, const std::string& id, uint32_t spool_id) {
    next_id_ = spool_id;
    spooler_->SetPrinters({{"Front"}});
    c.Push(JobMsg(id, "#" + id));
    ASSERT_TRUE(c.WaitWritten([&](auto& w) {
      auto about = About(w, id);
      return std::find(about.begin(), about.end(), Msg("spooled", id)) != about.end();
    })) << id;
  }
  // Puts the queue in the step's state and waits until a whole pass of the
  // watch has seen it: the second queue read from now (one job is followed
  // at a time, so the pass of the first read has ended), or the job's last
  // report.
  void Apply(testing::FakeConn& c, const std::string& id, uint32_t spool_id, const Step& s) {
    std::vector<printing::SpoolJob> queue = {{7, "Older document", 0}};
    std::string doc = s.Document.empty() ? "Slip #" + id + ".pdf" : s.Document;
    if (s.JobStatus) queue.push_back({spool_id, doc, *s.JobStatus});
    spooler_->SetQueue("Front", queue);
    spooler_->SetPrinters({{"Front", s.PrinterStatus, 0, 1}});
    // Every later read sees the new state (the printers are read after the
    // queue).
    const int reads = spooler_->JobReads();
    if (s.Ends) {
      ASSERT_TRUE(c.WaitWritten([&](auto& w) {
        auto about = About(w, id);
        if (about.empty()) return false;
        const std::string& last = about.back();
        return last.find(R"("type":"printed")") != std::string::npos ||
               last.find(R"("type":"failed")") != std::string::npos;
      })) << id;
    } else {
      ASSERT_TRUE(spooler_->WaitJobReads(reads + 2)) << id;
    }
  }

  printing::win::ScopedFakeSpooler spooler_;
  std::shared_ptr<printing::Printer> printer_ = std::make_shared<printing::Printer>();
  uint32_t next_id_ = 0;
  testing::FakeHub hub_;
  Client client_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::ContextPtr ctx_;
  std::jthread runner_;
};

TEST_F(WinWatchTest, FollowsEachJobFromTheQueueToItsEnd) {
  struct Case {
    std::string ID;
    std::vector<Step> Steps;
    std::vector<std::string> Want;  // after "received" and "spooled"
  };
  const std::vector<Case> cases = {
      {"waits-then-prints",
       {{.JobStatus = 0},
        {.JobStatus = printing::kJobPrinting, .PrinterStatus = kPrinterPaperOut},
        {.JobStatus = printing::kJobPaused},
        {.JobStatus = printing::kJobPrinting},
        {.JobStatus = printing::kJobPrinted, .Ends = true}},
       {Msg("waiting", "waits-then-prints", R"(,"reason":"paper_out")"),
        Msg("waiting", "waits-then-prints", R"(,"reason":"paused")"),
        Msg("waiting", "waits-then-prints"), Msg("printed", "waits-then-prints")}},
      {"deleted-by-a-user",
       {{.JobStatus = 0}, {.JobStatus = printing::kJobDeleting, .Ends = true}},
       {Msg("failed", "deleted-by-a-user", R"(,"code":"print_cancelled")")}},
      {"printer-offline-then-gone",
       {{.JobStatus = 0, .PrinterStatus = kPrinterOffline}, {.Ends = true}},
       {Msg("waiting", "printer-offline-then-gone", R"(,"reason":"offline")"),
        Msg("printed", "printer-offline-then-gone")}},
      {"number-taken-by-another-document",
       {{.JobStatus = printing::kJobPrinting},
        {.JobStatus = 0, .Document = "Other.pdf", .Ends = true}},
       {Msg("printed", "number-taken-by-another-document")}},
  };
  auto c = Start();
  ASSERT_TRUE(c);
  uint32_t spool_id = 40;
  for (const Case& k : cases) {
    ++spool_id;
    Send(*c, k.ID, spool_id);
    for (const Step& s : k.Steps) Apply(*c, k.ID, spool_id, s);
    std::vector<std::string> want = {Msg("received", k.ID), Msg("spooled", k.ID)};
    want.insert(want.end(), k.Want.begin(), k.Want.end());
    EXPECT_EQ(About(c->Sent(), k.ID), want) << k.ID;
  }
  EXPECT_TRUE(spooler_->Deleted().empty());
}

// A job still queued past the stuck limit is deleted through the spooler
// (SetJobW, which Wine ignores) and reported failed; a refused deletion is
// tried again at the next pass.
TEST_F(WinWatchTest, StuckJobIsDeletedFromTheQueue) {
  client_.StuckAfter = 1ns;  // stuck at the first pass
  spooler_->SetDeleteFails(true);
  auto c = Start();
  ASSERT_TRUE(c);
  Send(*c, "stuck", 52);
  Apply(*c, "stuck", 52, {.JobStatus = 0, .PrinterStatus = kPrinterPaperOut});
  EXPECT_TRUE(spooler_->Deleted().empty());
  EXPECT_NE(sink_->Contents().find("A stuck print could not be deleted from Windows' queue"),
            std::string::npos)
      << sink_->Contents();

  spooler_->SetDeleteFails(false);
  ASSERT_TRUE(c->WaitWritten(
      [](auto& w) { return !About(w, "stuck").empty() && About(w, "stuck").size() == 3; }));
  EXPECT_EQ(About(c->Sent(), "stuck"),
            (std::vector<std::string>{Msg("received", "stuck"), Msg("spooled", "stuck"),
                                      Msg("failed", "stuck", R"(,"code":"printer_unavailable")")}));
  EXPECT_EQ(spooler_->Deleted(), (std::vector<std::pair<std::string, uint32_t>>{{"Front", 52u}}));
}

}  // namespace
}  // namespace hub
