#include "hub/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/scope.h"
#include "hub/clientpeer_test.h"
#include "hub/fakehub_test.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using testing::FakeConn;
using testing::FakeHub;
using namespace std::chrono_literals;

std::string JobMsg(const std::string& id, const std::string& pdf, const std::string& extra = "") {
  return R"({"type":"job","jobId":")" + id + R"(","documentName":"Slip","orderName":"#)" + id +
         R"(","printer":{"printerName":"Front"},"pdf":")" + base::EncodeBase64(pdf) + "\"" + extra +
         "}";
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
std::string ReceivedOf(const std::string& id) {
  return R"({"type":"received","jobId":")" + id + "\"}";
}
std::string SpooledOf(const std::string& id) {
  return R"({"type":"spooled","jobId":")" + id + "\"}";
}
std::string FailedOf(const std::string& id, const std::string& code) {
  return R"({"type":"failed","jobId":")" + id + R"(","code":")" + code + "\"}";
}

// A log sink a test can wait on.
class WaitSink : public base::MemorySink {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    auto r = MemorySink::Write(data);
    std::lock_guard lock(mu_);
    cv_.notify_all();
    return r;
  }
  // Waits (at most 10 s, so a broken client fails instead of hanging) until
  // the log holds `text`.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return Contents().find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Ends a run started in a test even when an assertion returns early.
struct CancelAtEnd {
  base::ContextPtr Ctx;
  ~CancelAtEnd() { Ctx->Cancel(); }
};

class ClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    HubClient.StateDir = Dir + "/state";
    HubClient.Dial = Hub.Dialer();
    HubClient.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{Sink}));
    HubClient.ComputerNameFn = [] { return std::string("shop-pc"); };
    HubClient.Version = "1.2.3";
    HubClient.Token = "tok";
    HubClient.MinBackoff = 1ms;
    HubClient.Handle = [this](const base::ContextPtr&, const Job& job,
                              const printing::Document& pdf) {
      int now = ++InFlight;
      int seen_max = MaxInFlight.load();
      while (now > seen_max && !MaxInFlight.compare_exchange_weak(seen_max, now)) {
      }
      {
        std::lock_guard lock(Mu);
        PrintedJobs.push_back(job.JobID);
        PDFs.push_back(printing::DocumentBytes(pdf).value_or("<unreadable>"));
      }
      if (Block.load()) {
        std::unique_lock lock(Mu);
        Cv.wait(lock, [&] { return !Block.load(); });
      }
      --InFlight;
      std::lock_guard lock(Mu);
      auto it = FailCodes.find(job.JobID);
      return Result{it == FailCodes.end() ? "" : it->second, SpoolRef};
    };
  }
  void TearDown() override { Stop(); }
  void Start() {
    Ctx = base::Context::Background()->Child();
    Runner = std::jthread([this] { RunResult = HubClient.Run(Ctx); });
  }
  void Stop() {
    if (Ctx) Ctx->Cancel();
    Release();
    Runner = {};
  }
  void Release() {
    std::lock_guard lock(Mu);
    Block = false;
    Cv.notify_all();
  }
  std::vector<std::string> Printed() {
    std::lock_guard lock(Mu);
    return PrintedJobs;
  }
  std::string Logs() const { return Sink->Contents(); }
  size_t Count(const std::string& text) const {
    std::string logs = Logs();
    size_t n = 0;
    for (size_t p = logs.find(text); p != std::string::npos; p = logs.find(text, p + 1)) ++n;
    return n;
  }
  std::shared_ptr<FakeConn> Conn1() {
    auto c = Hub.WaitConn(1);
    EXPECT_NE(c, nullptr);
    return c;
  }
  void WriteState(const StateFile& s) {
    ASSERT_TRUE(base::MakeDirs(HubClient.StateDir + "/pending", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(HubClient.StateDir + "/state.json", EncodeState(s), 0600));
  }
  StateFile ReadState() {
    auto data = base::ReadFile(HubClient.StateDir + "/state.json");
    EXPECT_TRUE(data.has_value());
    auto s = DecodeState(data ? *data : "");
    EXPECT_TRUE(s.has_value());
    return s ? *s : StateFile{};
  }

  base::ScopedTempDir Scratch{"hubtest-"};
  std::string Dir = Scratch.Path();
  FakeHub Hub;
  hub::Client HubClient;
  std::shared_ptr<WaitSink> Sink = std::make_shared<WaitSink>();
  base::ContextPtr Ctx;
  std::jthread Runner;
  base::Status RunResult;

  std::mutex Mu;
  std::condition_variable Cv;
  std::atomic<bool> Block{false};
  std::atomic<int> InFlight{0}, MaxInFlight{0};
  std::vector<std::string> PrintedJobs, PDFs;
  std::map<std::string, std::string> FailCodes;
  std::optional<printing::SpoolRef> SpoolRef;
};

TEST_F(ClientTest, SessionSendsHeadersTakesHelloAndPrintsJobsInOrderAfterStoringThem) {
  HubClient.Problems = [] { return std::vector<std::string>{"sumatra_missing"}; };
  std::vector<Hello> hellos;
  HubClient.OnHello = [&](const Hello& h) { hellos.push_back(h); };
  Start();
  auto c = Conn1();
  ASSERT_TRUE(c);
  EXPECT_EQ(Hub.Headers(0), (std::vector<std::pair<std::string, std::string>>{
                                {"Authorization", "Bearer tok"},
                                {"X-Velpadro-Protocol", "1"},
                                {"X-Velpadro-Agent-Version", "1.2.3"},
                                {"X-Velpadro-Computer-Name", "shop-pc"}}));

  // Every receipt must find the job's PDF and its entry in the state file
  // already on disk.
  std::atomic<int> receipts_checked{0};
  c->OnWrite([&](const std::string& m) {
    auto type = ParseEnvelope(m);
    if (!type || *type != "received") return;
    std::string id = JobFromJSON(*base::json::Parse(m))->JobID;
    auto pdf = base::ReadFile(ClientPeer(HubClient).PdfPath(id));
    auto state = DecodeState(*base::ReadFile(HubClient.StateDir + "/state.json"));
    bool pending = false;
    for (auto& p : state->Pending) pending |= p.Job.JobID == id;
    if (pdf && *pdf == "%PDF-" + id && pending) ++receipts_checked;
  });

  c->Push(R"({"type":"hello","protocol":2,"deviceId":"dev1","shop":"s.example"})");
  for (std::string id : {"j1", "j2", "j3"}) c->Push(JobMsg(id, "%PDF-" + id));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("j3")); }));

  EXPECT_EQ(Printed(), (std::vector<std::string>{"j1", "j2", "j3"}));
  EXPECT_EQ(MaxInFlight.load(), 1);
  EXPECT_EQ(receipts_checked.load(), 3);
  auto sent = c->Sent();
  for (std::string id : {"j1", "j2", "j3"}) {
    auto r = std::find(sent.begin(), sent.end(), ReceivedOf(id));
    auto s = std::find(sent.begin(), sent.end(), SpooledOf(id));
    EXPECT_TRUE(r < s) << id;
  }
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].DeviceID, "dev1");
  EXPECT_EQ(Count("The app speaks another protocol version"), 1u);
  EXPECT_NE(Logs().find("msg=\"Connected to the app\" device=dev1 shop=s.example"),
            std::string::npos)
      << Logs();
  ASSERT_TRUE(c->WaitWritten([](auto& w) {
    return std::any_of(w.begin(), w.end(),
                       [](auto& m) { return m.find("heartbeat") != std::string::npos; });
  }));

  // Finished jobs leave no pending file and no pending entry behind: at
  // most the spare the next document takes over, empty.
  for (const auto& e : fs::directory_iterator(HubClient.StateDir + "/pending")) {
    EXPECT_EQ(e.path().filename(), ".spare");
    EXPECT_EQ(fs::file_size(e.path()), 0u);
  }
  auto st = ReadState();
  EXPECT_TRUE(st.Pending.empty());
  EXPECT_EQ(st.Seen, (std::vector<std::string>{"j1", "j2", "j3"}));
  struct stat sb {};
  ASSERT_EQ(::stat(HubClient.StateDir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

// Jobs that arrive while the state file is being written are stored
// together in the next write, not one write each, and are still confirmed
// and printed in the order they came.
TEST_F(ClientTest, JobsArrivingDuringAStateWriteAreStoredInOneWrite) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  std::vector<std::vector<std::string>> writes;  // the pending jobs of each write
  const std::string spare = HubClient.StateDir + "/.state.json-spare";
  base::SetWriteFaultHookForTesting([&](base::WriteStep step, const std::string& path) {
    if (step != base::WriteStep::kRename || !base::EndsWith(path, "state.json")) return 0;
    auto st = DecodeState(base::ReadFile(spare).value_or(""));
    std::unique_lock lock(mu);
    std::vector<std::string> ids;
    if (st) {
      for (const auto& p : st->Pending) ids.push_back(p.Job.JobID);
    }
    writes.push_back(ids);
    if (!held) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    return 0;
  });
  base::ScopeExit clear_hook([] { base::SetWriteFaultHookForTesting(nullptr); });
  // A failed check below still lets the held write go.
  base::ScopeExit release([&] {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  });
  Start();
  auto c = Conn1();
  c->Push(JobMsg("a", "%PDF-a"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  for (std::string id : {"b", "c", "d"}) c->Push(JobMsg(id, "%PDF-" + id));
  // Read after the three: they are all waiting to be stored.
  c->Push("not json");
  ASSERT_TRUE(Sink->WaitFor("Unreadable message from the app ignored"));
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("d")); }));
  EXPECT_EQ(Printed(), (std::vector<std::string>{"a", "b", "c", "d"}));
  std::vector<std::string> received;
  for (const auto& m : c->Sent()) {
    for (std::string id : {"a", "b", "c", "d"}) {
      if (m == ReceivedOf(id)) received.push_back(id);
    }
  }
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c", "d"}));
  std::lock_guard lock(mu);
  auto holds = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  auto first_b =
      std::find_if(writes.begin(), writes.end(), [&](const auto& ids) { return holds(ids, "b"); });
  ASSERT_NE(first_b, writes.end());
  EXPECT_TRUE(holds(*first_b, "c")) << first_b->size();
  EXPECT_TRUE(holds(*first_b, "d")) << first_b->size();
}

TEST_F(ClientTest, RepeatedJobIsConfirmedAgainWithItsReportsAndNeverPrintedTwice) {
  FailCodes["j1"] = "printer_not_found";
  SpoolRef = printing::SpoolRef{"Front", 7, "doc"};  // ignored for a failed print
  Start();
  auto c = Conn1();
  c->Push(JobMsg("j1", "%PDF"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, FailedOf("j1", "printer_not_found")); }));
  c->Push(JobMsg("j1", "%PDF"));
  ASSERT_TRUE(c->WaitWritten(
      [](auto& w) { return std::count(w.begin(), w.end(), ReceivedOf("j1")) == 2; }));
  ASSERT_TRUE(c->WaitWritten([](auto& w) {
    return std::count(w.begin(), w.end(), FailedOf("j1", "printer_not_found")) == 2;
  }));
  auto sent = c->Sent();
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
            (std::vector<std::string>{ReceivedOf("j1"), FailedOf("j1", "printer_not_found")}));
  EXPECT_EQ(Printed(), std::vector<std::string>{"j1"});
  EXPECT_EQ(Count("Job already received, confirmed again"), 1u);
  EXPECT_TRUE(ClientPeer(HubClient).Store().Watching().empty());
}

TEST_F(ClientTest, BadMessagesAreLoggedOnceAndDroppedWithoutEndingTheSession) {
  Start();
  auto c = Conn1();
  struct Case {
    std::string Msg, Log;
  };
  std::vector<Case> cases{
      {"not json", "Unreadable message from the app ignored"},
      {R"(["type","job"])", "Unreadable message from the app ignored"},
      {R"({"type":"job","pdf":"Zg=="})", "Job message without a job id ignored"},
      {R"({"type":"job","jobId":42,"pdf":"Zg=="})", "Job message without a job id ignored"},
      {R"({"type":"job","jobId":"b1","pdf":"Zg=a"})", "Job received with an unreadable PDF"},
      {R"({"type":"job","jobId":"b2","pdf":""})", "Job received with an unreadable PDF"},
      {R"({"type":"job","jobId":"b3"})", "Job received with an unreadable PDF"},
      {R"({"type":"Job","jobId":"b4","pdf":"Zg=="})", ""},  // "type" is compared exactly
      {R"({"type":"surprise"})", ""},
  };
  for (auto& cs : cases) c->Push(cs.Msg);
  c->Push(JobMsg("good", "%PDF"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("good")); }));
  EXPECT_EQ(c->Sent(), (std::vector<std::string>{ReceivedOf("good"), SpooledOf("good")}));
  EXPECT_EQ(Printed(), std::vector<std::string>{"good"});
  EXPECT_EQ(Count("Unreadable message from the app ignored"), 2u);
  EXPECT_EQ(Count("Job message without a job id ignored"), 2u);
  EXPECT_EQ(Count("Job received with an unreadable PDF"), 3u);
  EXPECT_FALSE(c->Closed());
  EXPECT_EQ(ReadState().Seen, std::vector<std::string>{"good"});
}

// A failure at any step of writing the job's PDF or the state file: the job
// is never confirmed in that session, and across a restart and the hub's
// resend it prints exactly once. A failure after the state file was renamed
// into place (only the folder sync failed) keeps the job: the file already
// names it, so it must neither be dropped nor have its PDF deleted.
TEST_F(ClientTest, IntakeWriteFailureAtAnyStepPrintsTheJobExactlyOnceAcrossARestart) {
  const base::WriteStep steps[] = {base::WriteStep::kCreate, base::WriteStep::kWrite,
                                   base::WriteStep::kSync,   base::WriteStep::kClose,
                                   base::WriteStep::kRename, base::WriteStep::kSyncFolder};
  for (const char* target : {".pdf", "state.json"}) {
    for (base::WriteStep step : steps) {
      const std::string what =
          std::string(target) + " step " + std::to_string(static_cast<int>(step));
      const std::string dir = Dir + "/case-" + std::to_string(static_cast<int>(step)) + target;
      {
        std::lock_guard lock(Mu);
        PrintedJobs.clear();
      }
      // After the injected failure nothing more reaches the disk in the
      // first run, as if it had crashed there: a later save must not mend
      // what the failed step left.
      std::atomic<bool> fired = false, crashed = false;
      base::SetWriteFaultHookForTesting([&](base::WriteStep at, const std::string& path) {
        if (crashed.load()) return at == base::WriteStep::kCreate ? EIO : 0;
        if (at != step || !path.ends_with(target) || fired.exchange(true)) return 0;
        crashed = true;
        return ENOSPC;
      });
      base::ScopeExit clear_hook([] { base::SetWriteFaultHookForTesting(nullptr); });
      auto run = [&](FakeHub& hub) {
        auto c = std::make_unique<Client>();
        c->StateDir = dir;
        c->Dial = hub.Dialer();
        c->Handle = HubClient.Handle;
        c->Log = HubClient.Log;
        c->MinBackoff = 1ms;
        return c;
      };

      FakeHub hub1;
      auto first = run(hub1);
      // The first run never gets to print: it "crashes" first.
      first->Handle = [](const base::ContextPtr& ctx, const Job&, const printing::Document&) {
        ctx->Wait();
        return Result{kCodePrintFailed, std::nullopt};
      };
      auto ctx1 = base::Context::Background()->Child();
      std::jthread run1([&] { (void)first->Run(ctx1); });
      CancelAtEnd stop1{ctx1};
      auto c1 = hub1.WaitConn(1);
      ASSERT_TRUE(c1) << what;
      c1->Push(JobMsg("j", "%PDF-j"));
      ASSERT_TRUE(c1->WaitClosed()) << what;  // the session ends with the error
      EXPECT_TRUE(fired.load()) << what;
      EXPECT_FALSE(Has(c1->Sent(), ReceivedOf("j"))) << what;
      ctx1->Cancel();  // the restart
      run1 = {};
      first.reset();
      crashed = false;

      FakeHub hub2;
      auto second = run(hub2);
      auto ctx2 = base::Context::Background()->Child();
      std::jthread run2([&] { (void)second->Run(ctx2); });
      CancelAtEnd stop2{ctx2};
      auto c2 = hub2.WaitConn(1);
      ASSERT_TRUE(c2) << what;
      c2->Push(JobMsg("j", "%PDF-j"));
      ASSERT_TRUE(c2->WaitWritten([](auto& w) {
        return Has(w, ReceivedOf("j")) && Has(w, SpooledOf("j"));
      })) << what;
      EXPECT_EQ(Printed(), std::vector<std::string>{"j"}) << what;
      ctx2->Cancel();
      run2 = {};
    }
  }
}

// A full disk while jobs come in: nothing is confirmed, the job already
// stored stays stored, every session ends with the intake's error, and once
// the disk has room again the refused job is taken and both print in order.
TEST_F(ClientTest, FullDiskRefusesNewJobsKeepsStoredOnesAndRecovers) {
  std::atomic<bool> full = false;
  base::SetWriteFaultHookForTesting([&](base::WriteStep step, const std::string&) {
    return full.load() && step == base::WriteStep::kWrite ? ENOSPC : 0;
  });
  base::ScopeExit clear_hook([] { base::SetWriteFaultHookForTesting(nullptr); });
  Block = true;
  Start();
  auto c1 = Conn1();
  c1->Push(JobMsg("a", "%PDF-a"));
  ASSERT_TRUE(c1->WaitWritten([](auto& w) { return Has(w, ReceivedOf("a")); }));
  full = true;
  c1->Push(JobMsg("b", "%PDF-b"));
  ASSERT_TRUE(c1->WaitClosed());
  auto c2 = Hub.WaitConn(2);
  ASSERT_TRUE(c2);
  c2->Push(JobMsg("b", "%PDF-b"));  // the hub's resend, still refused
  ASSERT_TRUE(c2->WaitClosed());
  EXPECT_FALSE(Has(c1->Sent(), ReceivedOf("b")));
  EXPECT_FALSE(Has(c2->Sent(), ReceivedOf("b")));
  ASSERT_TRUE(Sink->WaitFor("cannot keep job b on disk"));
  // What was stored before the disk filled is still there.
  auto st = ReadState();
  ASSERT_EQ(st.Pending.size(), 1u);
  EXPECT_EQ(st.Pending[0].Job.JobID, "a");
  EXPECT_EQ(*base::ReadFile(ClientPeer(HubClient).PdfPath("a")), "%PDF-a");
  EXPECT_FALSE(ClientPeer(HubClient).Seen("b"));

  full = false;
  auto c3 = Hub.WaitConn(3);
  ASSERT_TRUE(c3);
  c3->Push(JobMsg("b", "%PDF-b"));
  ASSERT_TRUE(c3->WaitWritten([](auto& w) { return Has(w, ReceivedOf("b")); }));
  Release();
  ASSERT_TRUE(c3->WaitWritten([](auto& w) { return Has(w, SpooledOf("b")); }));
  EXPECT_EQ(Printed(), (std::vector<std::string>{"a", "b"}));
  std::lock_guard lock(Mu);
  EXPECT_EQ(PDFs, (std::vector<std::string>{"%PDF-a", "%PDF-b"}));
}

// The worker reads each document from its file when it prints it: a job
// waiting behind a busy printer holds no copy in memory, and neither do
// jobs kept from the last run (the start reads none of them).
TEST_F(ClientTest, WaitingJobsAreReadFromTheirFilesOnlyWhenPrinted) {
  StateFile s;
  Job kept;
  kept.JobID = "kept";
  s.Seen = {"kept"};
  s.Pending = {{kept, false}};
  WriteState(s);
  ASSERT_TRUE(base::WriteFileAtomic(ClientPeer(HubClient).PdfPath("kept"), "%PDF-old", 0600));
  Block = true;
  Start();
  auto c = Conn1();
  ASSERT_TRUE(Sink->WaitFor("Printing a job received before the restart"));
  c->Push(JobMsg("new", "%PDF-new"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, ReceivedOf("new")); }));
  // Both wait now (kept is being printed or about to be); change the file of
  // the one behind: what prints is what the file holds at that moment.
  ASSERT_TRUE(base::WriteFileAtomic(ClientPeer(HubClient).PdfPath("new"), "%PDF-now", 0600));
  Release();
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("new")); }));
  std::lock_guard lock(Mu);
  EXPECT_EQ(PrintedJobs, (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(PDFs, (std::vector<std::string>{"%PDF-old", "%PDF-now"}));
}

// Whatever the printing code throws for one job fails that job alone; a
// hook that throws ends Run by its exception instead of hanging it.
TEST_F(ClientTest, ExceptionsFailTheirJobOrEndRunNeverHang) {
  HubClient.Handle = [inner = HubClient.Handle](const base::ContextPtr& ctx, const Job& job,
                                                const printing::Document& pdf) {
    if (job.JobID == "boom") throw std::out_of_range("stod");
    return inner(ctx, job, pdf);
  };
  Start();
  auto c = Conn1();
  c->Push(JobMsg("boom", "%PDF"));
  c->Push(JobMsg("fine", "%PDF"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("fine")); }));
  EXPECT_TRUE(Has(c->Sent(), FailedOf("boom", "print_failed")));
  Stop();

  FakeHub hub;
  Client thrower;
  thrower.StateDir = Dir + "/thrower";
  thrower.Dial = hub.Dialer();
  thrower.OnHello = [](const Hello&) { throw std::runtime_error("hook failed"); };
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  std::jthread run([&thrower, done] {
    try {
      (void)thrower.Run(base::Context::Background()->Child());
      done->set_value("returned");
    } catch (const std::exception& e) {
      done->set_value(e.what());
    }
  });
  auto conn = hub.WaitConn(1);
  ASSERT_TRUE(conn);
  conn->Push(R"({"type":"hello","protocol":1})");
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "hook failed");
}

// Texts beyond their bounds and fields of the wrong type: the job is
// dropped unconfirmed like an unreadable one, logged with its ID when that
// is usable, and the session goes on.
TEST_F(ClientTest, OversizedOrMistypedJobsAreDroppedAndNamed) {
  Start();
  auto c = Conn1();
  struct Case {
    std::string Msg, Log;
  };
  const std::vector<Case> cases{
      {JobMsg(std::string(kMaxJobIDBytes + 1, 'x'), "%PDF"),
       "Job message without a job id ignored"},
      {JobMsg("long-name", "%PDF",
              R"(,"documentName":")" + std::string(kMaxTextBytes + 1, 'n') + "\""),
       "Unreadable job message ignored\" job=long-name"},
      {JobMsg("typed", "%PDF", R"(,"orderName":5)"), "Unreadable job message ignored\" job=typed"},
  };
  for (const Case& cs : cases) c->Push(cs.Msg);
  c->Push(JobMsg("good", "%PDF"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("good")); }));
  EXPECT_EQ(c->Sent(), (std::vector<std::string>{ReceivedOf("good"), SpooledOf("good")}));
  for (const Case& cs : cases) EXPECT_NE(Logs().find(cs.Log), std::string::npos) << cs.Log;
  EXPECT_EQ(ReadState().Seen, std::vector<std::string>{"good"});
}

// A stop while a job prints kills the print command; the document may
// already be with the spooler, so the job is not reported failed but left
// started, and the next start reports it interrupted.
TEST_F(ClientTest, StopDuringAPrintLeavesTheJobForTheNextStartToReport) {
  auto printing = std::make_shared<std::promise<void>>();
  HubClient.Handle = [printing](const base::ContextPtr& ctx, const Job&,
                                const printing::Document&) {
    printing->set_value();
    ctx->Wait();  // the print command runs until the stop kills it
    return Result{kCodePrintFailed, std::nullopt};
  };
  Start();
  auto c = Conn1();
  c->Push(JobMsg("cut", "%PDF"));
  ASSERT_EQ(printing->get_future().wait_for(10s), std::future_status::ready);
  Stop();
  EXPECT_FALSE(Has(c->Sent(), FailedOf("cut", "print_failed")));
  auto st = ReadState();
  ASSERT_EQ(st.Pending.size(), 1u);
  EXPECT_TRUE(st.Pending[0].Started);
  EXPECT_TRUE(st.Reports.empty());
}

// The end of one job and the start of the next are saved in one write; a
// stop that comes before the next job is printed takes its start back, so
// the next start prints it instead of reporting it interrupted.
TEST_F(ClientTest, NextJobStartedWithThePreviousEndIsNotInterruptedByAStop) {
  Block = true;
  std::promise<void> entered;
  HubClient.Handle = [&entered, inner = HubClient.Handle](const base::ContextPtr& ctx,
                                                          const Job& job,
                                                          const printing::Document& pdf) {
    if (job.JobID == "first") entered.set_value();
    return inner(ctx, job, pdf);
  };
  Start();
  auto c = Conn1();
  c->Push(JobMsg("first", "%PDF-1"));
  c->Push(JobMsg("second", "%PDF-2"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, ReceivedOf("second")); }));
  // The first job's start is on disk once its print began.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  // Holds the next state write (the first job's end) until the stop came.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  std::string held_text;
  base::SetWriteFaultHookForTesting([&](base::WriteStep step, const std::string& path) {
    if (step != base::WriteStep::kRename || !base::EndsWith(path, "state.json")) return 0;
    std::unique_lock lock(mu);
    if (held) return 0;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return 0;
  });
  base::ScopeExit clear_hook([] { base::SetWriteFaultHookForTesting(nullptr); });
  Release();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  Ctx->Cancel();
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  Stop();
  EXPECT_EQ(Printed(), std::vector<std::string>{"first"});
  auto st = ReadState();
  ASSERT_EQ(st.Pending.size(), 1u);
  EXPECT_EQ(st.Pending[0].Job.JobID, "second");
  EXPECT_FALSE(st.Pending[0].Started);

  base::SetWriteFaultHookForTesting(nullptr);
  Start();
  auto c2 = Hub.WaitConn(2);
  ASSERT_TRUE(c2);
  ASSERT_TRUE(c2->WaitWritten([](auto& w) { return Has(w, SpooledOf("second")); }));
  EXPECT_FALSE(Has(c2->Sent(), FailedOf("second", "print_interrupted")));
  EXPECT_EQ(Printed(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ClientTest, RestartReportsInterruptedAndLostJobsAndPrintsTheRest) {
  StateFile s;
  auto job = [](std::string id) {
    Job j;
    j.JobID = id;
    j.OrderName = "#" + id;
    return j;
  };
  s.Seen = {"old", "a", "b", "c"};
  s.Reports = {{Report{"spooled", "old", "", ""}, std::chrono::system_clock::now() - 2h}};
  s.Pending = {{job("a"), true}, {job("b"), false}, {job("c"), false}};
  WriteState(s);
  ASSERT_TRUE(base::WriteFileAtomic(ClientPeer(HubClient).PdfPath("a"), "%PDF-a", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(ClientPeer(HubClient).PdfPath("c"), "%PDF-c", 0600));
  // Left by writes a crash cut short, or by an intake that failed: no state
  // names them, and the start clears them.
  ASSERT_TRUE(base::WriteFileAtomic(HubClient.StateDir + "/.state.json-Ab12Cd", "{", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(ClientPeer(HubClient).PdfPath("gone"), "%PDF-gone", 0600));

  Start();
  auto c = Conn1();
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("c")); }));
  auto sent = c->Sent();
  // The first three went out as the session's resend, oldest first (the
  // never-connected agent resends every logged report); the printing of c
  // may have finished before the session opened, in which case its report
  // is in the resend too.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
            (std::vector<std::string>{SpooledOf("old"), FailedOf("a", "print_interrupted"),
                                      FailedOf("b", "print_failed")}));
  EXPECT_EQ(Printed(), std::vector<std::string>{"c"});
  EXPECT_FALSE(fs::exists(ClientPeer(HubClient).PdfPath("a")));
  EXPECT_FALSE(fs::exists(ClientPeer(HubClient).PdfPath("gone")));
  EXPECT_FALSE(fs::exists(HubClient.StateDir + "/.state.json-Ab12Cd"));
  EXPECT_EQ(Count("The agent stopped while printing this job"), 1u);
  EXPECT_EQ(Count("A job waiting to print lost its PDF; reported as failed"), 1u);
  EXPECT_EQ(Count("Printing a job received before the restart"), 1u);
}

TEST_F(ClientTest, MoreKeptJobsThanTheQueueHoldsAllPrintInFileOrderBeforeNewOnes) {
  // The same bound as the real 1000-job queue, at a size a unit test can
  // fill quickly.
  Client small(3);
  small.StateDir = HubClient.StateDir;
  small.Dial = HubClient.Dial;
  small.Handle = HubClient.Handle;
  small.MinBackoff = 1ms;
  StateFile s;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    Job j;
    j.JobID = "k" + std::to_string(i);
    s.Pending.push_back({j, false});
    s.Seen.push_back(j.JobID);
    want.push_back(j.JobID);
  }
  WriteState(s);
  for (auto& id : want)
    ASSERT_TRUE(base::WriteFileAtomic(ClientPeer(small).PdfPath(id), "%PDF", 0600));
  Block = true;  // hold the worker so the new jobs arrive while the old ones wait
  auto ctx = base::Context::Background()->Child();
  std::jthread run([&] { (void)small.Run(ctx); });
  struct StopAtEnd {
    base::ContextPtr Ctx;
    ClientTest* T;
    ~StopAtEnd() {
      Ctx->Cancel();
      T->Release();
    }
  } stop{ctx, this};
  auto c = Conn1();
  c->Push(JobMsg("new1", "%PDF"));
  c->Push(JobMsg("new2", "%PDF"));
  // The queue is full: new1 is confirmed, then the read task waits for room
  // and reads nothing more until the worker moves.
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, ReceivedOf("new1")); }));
  EXPECT_FALSE(Has(c->Sent(), ReceivedOf("new2")));
  Release();
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("new2")); }));
  want.push_back("new1");
  want.push_back("new2");
  EXPECT_EQ(Printed(), want);
}

TEST_F(ClientTest, DamagedOrForeignStateFileIsSetAsideNotDeleted) {
  struct Case {
    std::string Content;
    bool HasError;
  };
  for (const Case& cs : std::vector<Case>{{R"({"version":2,"seen":["x"]})", false},
                                          {R"({"version":1,"seen":["x"],"rep)", true},
                                          {R"({"version":1,"seen":"x"})", true}}) {
    Client fresh;
    fresh.StateDir = Dir + "/state";
    auto sink = std::make_shared<base::MemorySink>();
    fresh.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{sink}));
    ASSERT_TRUE(base::MakeDirs(fresh.StateDir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(fresh.StateDir + "/state.json", cs.Content, 0600));
    // A job the set-aside file may name, already confirmed to the app.
    const std::string pdf = ClientPeer(fresh).PdfPath("x");
    ASSERT_TRUE(base::MakeDirs(base::DirName(pdf), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(pdf, "%PDF-x " + cs.Content, 0600));
    // A finished job's file, left for the next document: not a job.
    ASSERT_TRUE(base::WriteFileAtomic(base::DirName(pdf) + "/.spare", "%PDF-done", 0600));
    auto jobs = ClientPeer(fresh).Load();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Message();
    EXPECT_TRUE(jobs->empty());
    EXPECT_FALSE(ClientPeer(fresh).Seen("x"));
    EXPECT_EQ(*base::ReadFile(fresh.StateDir + "/state.json.bad"), cs.Content);
    EXPECT_FALSE(fs::exists(fresh.StateDir + "/state.json"));
    EXPECT_FALSE(fs::exists(pdf));
    auto kept = base::ReadFile(fresh.StateDir + "/pending.bad/" + base::BaseName(pdf));
    ASSERT_TRUE(kept.has_value()) << "the pending PDF was not kept aside";
    EXPECT_EQ(*kept, "%PDF-x " + cs.Content);
    std::string logs = sink->Contents();
    EXPECT_NE(logs.find("The agent's state file was unreadable and was set aside"),
              std::string::npos);
    EXPECT_NE(logs.find("level=ERROR msg=\"Jobs waiting to print were set aside with the state "
                        "file and will not print; their PDFs are kept\" folder=" +
                        fresh.StateDir + "/pending.bad files=1"),
              std::string::npos)
        << logs;
    EXPECT_FALSE(fs::exists(fresh.StateDir + "/pending.bad/.spare"));
    EXPECT_EQ(logs.find("error=\"\"") == std::string::npos, cs.HasError) << logs;
  }
}

TEST_F(ClientTest, ReportsResentAfterACaughtUpSessionCoverItsLastHourOnly) {
  auto now = std::chrono::system_clock::now();
  StateFile s;
  s.Reports = {{Report{"spooled", "old", "", ""}, now - 3h},
               {Report{"printed", "recent", "", ""}, now - 30min}};
  s.SessionEnded = now - 10min;
  WriteState(s);
  ASSERT_TRUE(ClientPeer(HubClient).Load().has_value());
  EXPECT_EQ(ClientPeer(HubClient).ReportsToResend(),
            (std::vector<Report>{{"printed", "recent", "", ""}}));

  s.SessionEnded = {};
  WriteState(s);
  Client never_connected;
  never_connected.StateDir = HubClient.StateDir;
  ASSERT_TRUE(ClientPeer(never_connected).Load().has_value());
  EXPECT_EQ(ClientPeer(never_connected).ReportsToResend().size(), 2u);
  EXPECT_NE(base::ReadFile(HubClient.StateDir + "/state.json")
                ->find(R"("sessionEnded":"0001-01-01T00:00:00Z")"),
            std::string::npos);
}

TEST_F(ClientTest, UnsentReportGoesOutFirstOnTheNextSession) {
  Start();
  auto c1 = Conn1();
  Block = true;
  c1->Push(JobMsg("j1", "%PDF"));
  ASSERT_TRUE(c1->WaitWritten([](auto& w) { return Has(w, ReceivedOf("j1")); }));
  c1->SetFailWrites(true);
  Release();
  // The report cannot be written; the session then dies.
  ASSERT_TRUE(Sink->WaitFor("Print report not sent, will retry after reconnecting"));
  EXPECT_EQ(Count("Print report not sent, will retry after reconnecting"), 1u);
  c1->Close();
  auto c2 = Hub.WaitConn(2);
  ASSERT_TRUE(c2);
  ASSERT_TRUE(c2->WaitWritten([](auto& w) { return !w.empty(); }));
  EXPECT_EQ(c2->Written().front(), SpooledOf("j1"));
  EXPECT_NE(Logs().find("Disconnected from the app, will retry"), std::string::npos);
}

TEST_F(ClientTest, RefusedTokenAndRequiredUpdateWaitLongerAndReachTheHook) {
  struct Case {
    int Status;
    std::string Words, Log;
    std::chrono::seconds Low, High;
  };
  for (const Case& cs : std::vector<Case>{
           {401, "refused this agent's token",
            "Not connected: the app refused this agent's token. Pair the agent again.", 30s, 60s},
           {426, "requires a newer Velpadro agent",
            "Not connected: the app requires a newer Velpadro agent. Install the new version.",
            30min, 60min}}) {
    FakeHub hub;
    hub.Refuse(cs.Status);
    Client c;
    c.Dial = hub.Dialer();
    auto sink = std::make_shared<base::MemorySink>();
    c.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{sink}));
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> errors;
    c.OnDisconnect = [&](const base::Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.Message());
      cv.notify_all();
    };
    auto ctx = base::Context::Background()->Child();
    auto before = std::chrono::system_clock::now();
    std::jthread run([&] { (void)c.Run(ctx); });
    CancelAtEnd stop{ctx};
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !errors.empty(); }));
    }
    // NextCheck is set after the hook returns and before the wait, which a
    // stop ends: once Run has returned it holds the planned dial.
    ctx->Cancel();
    run = {};
    base::SysTime next = c.NextCheck();
    EXPECT_NE(errors[0].find(cs.Words), std::string::npos) << errors[0];
    EXPECT_EQ(errors.size(), 1u);  // still waiting when stopped
    EXPECT_GE(next, before + cs.Low);
    EXPECT_LE(next, std::chrono::system_clock::now() + cs.High);
    EXPECT_NE(sink->Contents().find(cs.Log), std::string::npos) << sink->Contents();
    EXPECT_EQ(sink->Contents().find("Disconnected from the app"), std::string::npos);
  }
}

TEST_F(ClientTest, UnansweredPingOrOversizedMessageEndsTheSession) {
  HubClient.KeepaliveEvery = 20ms;
  HubClient.KeepaliveTimeout = 20ms;
  HubClient.MinBackoff = 1ms;
  std::vector<std::string> errors;
  std::mutex mu;
  HubClient.OnDisconnect = [&](const base::Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e.Message());
  };
  Start();
  auto c1 = Conn1();
  c1->SetAnswerPings(false);
  ASSERT_TRUE(c1->WaitClosed());
  auto c2 = Hub.WaitConn(2);
  ASSERT_TRUE(c2);
  EXPECT_NE(Logs().find("The app did not answer a ping; reconnecting"), std::string::npos);

  c2->Push(std::string(kMaxMessageBytes + 1, ' '));
  ASSERT_TRUE(c2->WaitClosed());
  auto c3 = Hub.WaitConn(3);
  ASSERT_TRUE(c3);
  c3->Push(JobMsg("after", "%PDF"));
  ASSERT_TRUE(c3->WaitWritten([](auto& w) { return Has(w, SpooledOf("after")); }));
  Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(errors.size(), 2u);  // not called for the stop
  EXPECT_FALSE(RunResult.has_value());
  EXPECT_EQ(Count("Disconnected from the app, will retry"), 2u);
}

TEST_F(ClientTest, PauseRefusesNewJobsUntilResumeForcesAReconnect) {
  Start();
  auto c1 = Conn1();
  Block = true;
  c1->Push(JobMsg("busy", "%PDF"));
  ASSERT_TRUE(c1->WaitWritten([](auto& w) { return Has(w, ReceivedOf("busy")); }));
  EXPECT_FALSE(HubClient.Pause());  // a job is pending
  Release();
  ASSERT_TRUE(c1->WaitWritten([](auto& w) { return Has(w, SpooledOf("busy")); }));
  ASSERT_TRUE(HubClient.Pause());

  // Messages are read in order: once the hello behind it is logged, the
  // job before it has been handled.
  c1->Push(JobMsg("during", "%PDF"));
  c1->Push(R"({"type":"hello","protocol":1,"deviceId":"marker"})");
  ASSERT_TRUE(Sink->WaitFor("device=marker"));
  EXPECT_FALSE(Has(c1->Sent(), ReceivedOf("during")));
  EXPECT_FALSE(fs::exists(ClientPeer(HubClient).PdfPath("during")));
  EXPECT_FALSE(ClientPeer(HubClient).Seen("during"));

  HubClient.Resume();
  ASSERT_TRUE(c1->WaitClosed());
  auto c2 = Hub.WaitConn(2);
  ASSERT_TRUE(c2);
  c2->Push(JobMsg("during", "%PDF"));
  ASSERT_TRUE(c2->WaitWritten([](auto& w) { return Has(w, SpooledOf("during")); }));
  EXPECT_EQ(Printed(), (std::vector<std::string>{"busy", "during"}));
}

TEST_F(ClientTest, WithoutAStateFolderNothingIsWrittenButJobsStillPrint) {
  HubClient.StateDir.clear();
  Start();
  auto c = Conn1();
  c->Push(JobMsg("j1", "%PDF"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("j1")); }));
  EXPECT_TRUE(fs::is_empty(Dir));
}

// ---- spooler watch, with a scripted follower ----

class WatchTest : public ClientTest {
 protected:
  void Watch(std::vector<WatchedJob> jobs) {
    StateFile s;
    s.Watching = std::move(jobs);
    WriteState(s);
    ASSERT_TRUE(ClientPeer(HubClient).Load().has_value());
  }
  void Pass() { ClientPeer(HubClient).CheckWatched(base::Context::Background()); }
  std::vector<Report> Reports() {
    std::vector<Report> out;
    for (auto& r : ClientPeer(HubClient).Reports()) out.push_back(r);
    return out;
  }

  std::map<uint32_t, base::Result<printing::SpoolState>> answers_;
  base::Status cancel_result_ = base::Ok();
  std::vector<uint32_t> cancelled_;
};

TEST_F(WatchTest, FollowsEachJobToItsEnd) {
  HubClient.Spool =
      SpoolFollower{[this](const printing::SpoolRef& r) { return answers_.at(r.JobID); },
                    [this](const printing::SpoolRef& r) {
                      cancelled_.push_back(r.JobID);
                      return cancel_result_;
                    }};
  auto now = std::chrono::system_clock::now();
  auto w = [&](std::string id, uint32_t n, base::SysTime at) {
    return WatchedJob{id, {"Front", n, "doc"}, at, "", {"#" + id, "Slip", "Front"}};
  };
  Watch({w("wait", 1, now), w("done", 2, now), w("gone", 3, now), w("stuck", 4, now - 31min),
         w("unreadable", 5, now)});
  answers_.emplace(1, printing::SpoolState{.Waiting = "paper_out"});
  answers_.emplace(2, printing::SpoolState{.Done = true});
  answers_.emplace(3, printing::SpoolState{.Cancelled = true});
  answers_.emplace(4, printing::SpoolState{.Waiting = "offline"});
  answers_.emplace(5, base::Fail(base::Error("cups is down")));
  cancel_result_ = base::Fail(base::Error("not allowed"));
  Pass();
  EXPECT_EQ(Reports(), (std::vector<Report>{{"waiting", "wait", "", "paper_out"},
                                            {"printed", "done", "", ""},
                                            {"failed", "gone", "print_cancelled", ""}}));
  EXPECT_EQ(Count("A stuck print could not be deleted"), 1u);
  EXPECT_EQ(Count("Cannot read Windows' print queue, will try again"), 1u);

  // Same reason again: nothing new. Reason cleared: one report without a
  // reason. The stuck job's deletion now works.
  cancel_result_ = base::Ok();
  Pass();
  answers_.insert_or_assign(1, printing::SpoolState{});
  Pass();
  EXPECT_EQ(Reports(), (std::vector<Report>{{"waiting", "wait", "", "paper_out"},
                                            {"printed", "done", "", ""},
                                            {"failed", "gone", "print_cancelled", ""},
                                            {"failed", "stuck", "printer_unavailable", ""},
                                            {"waiting", "wait", "", ""}}));
  EXPECT_EQ(cancelled_, (std::vector<uint32_t>{4, 4}));
  EXPECT_NE(Logs().find("msg=\"Print stuck in Windows' queue, deleted and reported failed\" "
                        "job=stuck waiting=\"\""),
            std::string::npos)
      << Logs();
  std::vector<std::string> left;
  for (auto& j : ClientPeer(HubClient).Store().Watching()) left.push_back(j.JobID);
  EXPECT_EQ(left, (std::vector<std::string>{"wait", "unreadable"}));
  // The state file follows the memory.
  EXPECT_EQ(ReadState().Watching.size(), 2u);
  EXPECT_EQ(ReadState().Reports.size(), 5u);
}

// Jobs the printer finishes together end in one write of the state file,
// not one each.
TEST_F(WatchTest, JobsFinishedTogetherEndInOneWrite) {
  HubClient.Spool =
      SpoolFollower{[](const printing::SpoolRef& r) -> base::Result<printing::SpoolState> {
                      if (r.JobID == 4) return printing::SpoolState{};
                      return printing::SpoolState{.Done = true};
                    },
                    [](const printing::SpoolRef&) { return base::Ok(); }};
  auto now = std::chrono::system_clock::now();
  auto w = [&](std::string id, uint32_t n) {
    return WatchedJob{id, {"Front", n, "doc"}, now, "", {"#" + id, "Slip", "Front"}};
  };
  Watch({w("a", 1), w("b", 2), w("c", 3), w("busy", 4)});
  const uint64_t before = ClientPeer(HubClient).Store().SaveWrites();
  Pass();
  EXPECT_EQ(ClientPeer(HubClient).Store().SaveWrites() - before, 1u);
  EXPECT_EQ(Reports(),
            (std::vector<Report>{
                {"printed", "a", "", ""}, {"printed", "b", "", ""}, {"printed", "c", "", ""}}));
  StateFile st = ReadState();
  ASSERT_EQ(st.Watching.size(), 1u);
  EXPECT_EQ(st.Watching[0].JobID, "busy");
  EXPECT_EQ(st.Reports.size(), 3u);
}

TEST_F(WatchTest, QueueListsPendingThenFollowedJobs) {
  EXPECT_TRUE(HubClient.Queue(std::chrono::system_clock::now()).empty());
  auto now = std::chrono::system_clock::now();
  StateFile s;
  Job a;
  a.JobID = "a";
  a.OrderName = "#1";
  s.Pending = {{a, false}};
  Job b;
  b.JobID = "b";
  s.Pending.push_back({b, true});
  s.Watching = {WatchedJob{"w1", {"P", 3, "d"}, now - 1min, "paper_out", {}},
                WatchedJob{"w2", {"P", 4, "d"}, now - 2min, "", {"#2", "Label", "P"}}};
  WriteState(s);
  ASSERT_TRUE(ClientPeer(HubClient).Load().has_value());
  auto q = HubClient.Queue(now);
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(base::json::Serialize(QueueItemToJSON(q[0])).value(),
            R"({"jobId":"a","state":"received","since":")" + base::FormatRFC3339(now) +
                R"(","order":"#1"})");
  EXPECT_EQ(q[1].State, "sending");
  EXPECT_EQ(q[2].State, "waiting");
  EXPECT_EQ(q[2].Reason, "paper_out");
  EXPECT_TRUE(q[2].Label.empty());
  EXPECT_EQ(q[3].State, "in_printer");
  EXPECT_EQ(q[3].Label, (JobLabel{"#2", "Label", "P"}));
  EXPECT_EQ(base::FormatRFC3339(q[3].Since), base::FormatRFC3339(now - 2min));
}

TEST_F(ClientTest, HeartbeatReportsUnreadablePrintersAsAProblem) {
  HubClient.Problems = [] { return std::vector<std::string>{"sumatra_missing"}; };
  HubClient.PrinterStatuses = [] {
    return base::Result<std::vector<printing::Status>>(base::Fail(base::Error("no cupsd")));
  };
  HubClient.OS = "linux";
  auto h = ClientPeer(HubClient).MakeHeartbeat();
  EXPECT_EQ(
      EncodeHeartbeat(h),
      R"({"type":"heartbeat","version":"1.2.3","printers":[],"problems":["sumatra_missing","spooler_unavailable"],"os":"linux"})");
  EXPECT_EQ(Count("Printers' state unknown"), 1u);
}

}  // namespace
}  // namespace hub

namespace hub {
namespace {

TEST_F(ClientTest, UpdateOfferRunsAsItsOwnTaskWhileReadingGoesOn) {
  // Shared with the update task, which may still be waking up when the test
  // body ends.
  struct Shared {
    std::mutex Mu;
    std::condition_variable Cv;
    std::string Offer;
    bool Release = false;
  };
  auto shared = std::make_shared<Shared>();
  HubClient.OnUpdate = [shared](const base::ContextPtr& ctx, const std::string& m) {
    std::unique_lock lock(shared->Mu);
    shared->Offer = m;
    shared->Cv.notify_all();
    shared->Cv.wait(lock, [&] { return shared->Release || ctx->Done(); });
  };
  Start();
  auto c = Conn1();
  const std::string msg = R"({"type":"update","version":"9.9.9","sha256":"ab","signature":"cd"})";
  c->Push(msg);
  c->Push(JobMsg("j1", "%PDF"));  // taken while the update task still runs
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("j1")); }));
  std::unique_lock lock(shared->Mu);
  ASSERT_TRUE(shared->Cv.wait_for(lock, 10s, [&] { return !shared->Offer.empty(); }));
  EXPECT_EQ(shared->Offer, msg);
  shared->Release = true;
  shared->Cv.notify_all();
}

// The spooler watch woken by the spooler's events.
class EventWatchTest : public ClientTest {
 protected:
  class FakeEvents : public SpoolEvents {
   public:
    explicit FakeEvents(EventWatchTest* t) : t_(t) {}
    void SetBusy(bool busy) override {
      std::lock_guard lock(t_->Mu);
      t_->busy_.push_back(busy);
    }

   private:
    EventWatchTest* t_;
  };

  // Events that a test sends with Event(); `refuse`: the spooler refuses.
  void Follow(bool refuse) {
    SpoolRef = printing::SpoolRef{"Front", 7, "doc"};
    HubClient.Spool = SpoolFollower{
        .CheckSpool = [this](const printing::SpoolRef& r) -> base::Result<printing::SpoolState> {
          std::lock_guard lock(Mu);
          ++checks_;
          return printing::SpoolState{.Done = done_.contains(r.JobID)};
        },
        .CancelSpool = [](const printing::SpoolRef&) { return base::Ok(); },
        .Events = [this, refuse](SpoolWake wake) -> std::unique_ptr<SpoolEvents> {
          if (refuse) return nullptr;
          std::lock_guard lock(Mu);
          wake_ = std::move(wake);
          return std::make_unique<FakeEvents>(this);
        },
    };
  }
  // The printer finishes a job and says so.
  void Finish(uint32_t id, bool tell = true) {
    SpoolWake wake;
    {
      std::lock_guard lock(Mu);
      done_.insert(id);
      wake = wake_;
    }
    if (tell) {
      ASSERT_TRUE(wake);
      wake("Front", id);
    }
  }

  SpoolWake wake_;
  std::set<uint32_t> done_;
  int checks_ = 0;
  std::vector<bool> busy_;
};

std::string PrintedOf(const std::string& id) {
  return R"({"type":"printed","jobId":")" + id + "\"}";
}

// With the tick an hour away, "printed" can only come from the event, and
// it still follows "spooled".
TEST_F(EventWatchTest, EventTellsPrintedAtOnceAfterSpooled) {
  HubClient.WatchEvery = 1h;
  Follow(false);
  Start();
  auto c = Conn1();
  ASSERT_TRUE(c);
  c->Push(JobMsg("j1", "%PDF-1"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("j1")); }));
  Finish(7);
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, PrintedOf("j1")); }));
  auto sent = c->Sent();
  auto s = std::find(sent.begin(), sent.end(), SpooledOf("j1"));
  auto p = std::find(sent.begin(), sent.end(), PrintedOf("j1"));
  EXPECT_TRUE(s < p);
  std::lock_guard lock(Mu);
  EXPECT_EQ(checks_, 1);
  // Busy while the job was followed.
  EXPECT_NE(std::find(busy_.begin(), busy_.end(), true), busy_.end());
}

// A job that ends before the worker has added it to the watch (the event
// comes while the print command still runs) is still told at once, and
// never before its "spooled".
TEST_F(EventWatchTest, EventBeforeTheJobIsFollowed) {
  HubClient.WatchEvery = 1h;
  Follow(false);
  auto print = HubClient.Handle;
  HubClient.Handle = [this, print](const base::ContextPtr& ctx, const Job& job,
                                   const printing::Document& pdf) {
    Result r = print(ctx, job, pdf);
    Finish(7);
    return r;
  };
  Start();
  auto c = Conn1();
  ASSERT_TRUE(c);
  c->Push(JobMsg("j1", "%PDF-1"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, PrintedOf("j1")); }));
  auto sent = c->Sent();
  auto s = std::find(sent.begin(), sent.end(), SpooledOf("j1"));
  auto p = std::find(sent.begin(), sent.end(), PrintedOf("j1"));
  EXPECT_TRUE(s < p);
}

// A spooler without events: the tick alone finds the end.
TEST_F(EventWatchTest, RefusedEventsLeaveTheTick) {
  HubClient.WatchEvery = 5ms;
  Follow(true);
  Start();
  auto c = Conn1();
  ASSERT_TRUE(c);
  c->Push(JobMsg("j1", "%PDF-1"));
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, SpooledOf("j1")); }));
  Finish(7, false);
  ASSERT_TRUE(c->WaitWritten([](auto& w) { return Has(w, PrintedOf("j1")); }));
  EXPECT_EQ(Count("The print server sends no job events"), 1u);
}

}  // namespace
}  // namespace hub
