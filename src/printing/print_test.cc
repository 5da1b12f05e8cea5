/*
 * Checks the POSIX printing path: failure codes that survive wrapping, the cleaning of job names,
 * the matching of queued document names, and the Print, PrintTracked, CheckSpool and CancelSpool
 * methods of Printer. The PrintTest fixture swaps the printer listing and the command runner for
 * lambdas that record each call. Tests can therefore compare the lp arguments, see the mode and
 * content of the file the command receives, and confirm that the temporary folder is empty
 * afterwards. RunTest drops the fake runner to drive the real one against shell scripts.
 * SubmitTest clears the program path so that documents go through SubmitFn instead.
 */
#include "printing/print.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"

namespace printing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Failure, CodesThroughWrapping) {
  // MakeFailure puts the code and a colon in front of the inner message, so the text reads "code:
  // inner message".
  base::Error f =
      MakeFailure(kPrintTimeout, base::Error("the print command did not finish in 2m0s"));
  EXPECT_EQ(f.Message(), "print_timeout: the print command did not finish in 2m0s");
  // Wrap adds context outside the coded error, yet FailureCode and FindFailure still reach the
  // code, and found->Err keeps the inner message without the prefix.
  base::Error wrapped = base::Error::Wrap("job 5", f);
  EXPECT_EQ(FailureCode(wrapped), "print_timeout");
  auto found = FindFailure(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Err.Message(), "the print command did not finish in 2m0s");
  // A coded error that is no print failure does not count.
  EXPECT_EQ(FailureCode(base::Error("x").WithCode("network")), "print_failed");
}

TEST(JobName, Cleaning) {
  struct Case {
    std::vector<std::string> Parts;
    std::string Want;
  };
  // 150 bytes exceeds the limit, so only the first 100 are kept.
  std::string long150(150, 'n');
  // 99 ASCII bytes then a two-byte letter: the cut falls inside it.
  std::string utf8 = std::string(99, 'a') + "\u00e9z";
  // The "  tail" case cuts at 100 bytes to 99 b's and one space, and the trailing space is then
  // trimmed. The utf8 case would cut through the two-byte letter, so the whole letter goes and the
  // 99 a's remain.
  const std::vector<Case> cases = {
      {{"Invoice", "#1001"}, "Invoice #1001"},
      {{"A/B: X", ""}, "AB X"},
      {{". .", "<>:\"/\\|?*", " .\t"}, "document"},
      {{}, "document"},
      {{"..Label.", "x."}, "Label. x"},
      {{"tab\there"}, "tabhere"},
      {{long150}, std::string(100, 'n')},
      {{std::string(99, 'b') + "  tail"}, std::string(99, 'b')},
      {{utf8}, std::string(99, 'a')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JobName(c.Parts), c.Want) << ::testing::PrintToString(c.Parts);
}

// SameDocument ignores the folder (with either kind of slash), a .pdf extension of any case,
// letter case and surrounding spaces. An empty wanted name never matches. "Order 5" and "Order 50"
// differ, so this is no prefix match.
TEST(SameDocument, Matching) {
  struct Case {
    std::string Queued, Want;
    bool Same;
  };
  const std::vector<Case> cases = {
      {"D:\\Temp\\x\\Order 5.PDF", "order 5", true},
      {"/tmp/velpadro-job-1/Invoice #1.pdf", "Invoice #1", true},
      {" Label ", "label.pdf", true},
      {".pdf", "", false},
      {"anything", "", false},
      {"Order 5", "Order 50", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SameDocument(c.Queued, c.Want), c.Same) << c.Queued << " / " << c.Want;
}

// A fresh folder used as TMPDIR, so that each test sees what prints leave.
class PrintTest : public ::testing::Test {
 protected:
  // SetUp saves any old TMPDIR for TearDown and then points TMPDIR at a new folder, so the job
  // folders that Print creates land where TmpEmpty can see them.
  void SetUp() override {
    tmp_ = root_ + "/tmp";
    fs::create_directory(tmp_);
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);

    printer_.SumatraPath = "/usr/bin/lp";
    // The lambdas read fixture fields when they are called, so a test can change list_fails_,
    // printers_ or run_result_ between prints.
    printer_.ListPrintersFn = [this]() -> base::Result<std::vector<Info>> {
      if (list_fails_) return base::Failf("cannot list the printers: down");
      return printers_;
    };
    // Stands in for running the print command. It records the call and inspects the last argument,
    // the document path, while the file still exists, because the later TmpEmpty checks show that
    // Print removes it once the command returns.
    printer_.RunFn = [this](const base::ContextPtr&, const std::string& program,
                            const std::vector<std::string>& args) -> base::Result<std::string> {
      ++runs_;
      program_ = program;
      args_ = args;
      // What the command sees while it runs.
      const std::string& path = args.back();
      struct stat st;
      // Only the permission bits are kept, so tests compare them directly with 0600 and 0700.
      if (::stat(path.c_str(), &st) == 0) file_mode_ = st.st_mode & 0777;
      if (::stat(base::DirName(path).c_str(), &st) == 0) dir_mode_ = st.st_mode & 0777;
      if (auto data = base::ReadFile(path)) seen_ = *data;
      // A set run_result_ is returned as it is: success text, empty text or a failure.
      if (run_result_) return *run_result_;
      // Without run_result_, the answer mimics lp's "request id is Mock-N" line, which
      // PrintTracked turns into the printer Mock and job N.
      return std::string("request id is ") + "Mock-" + std::to_string(next_id_) + " (1 file(s))\n";
    };
  }
  void TearDown() override {
    // TMPDIR is put back as it was, or removed if it was unset before.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // This is true once every job folder made under tmp_ has been removed.
  bool TmpEmpty() const { return fs::is_empty(tmp_); }

  base::ScopedTempDir scratch_{"printing-test-"};
  // root_ is declared after scratch_, so scratch_ has been built and its path exists when root_ is
  // initialised from it.
  std::string root_ = scratch_.Path(), tmp_;
  std::optional<std::string> old_tmpdir_;
  Printer printer_;
  // Mock is the default printer. Labels is capitalised here while tests ask for "labels", to check
  // that names are compared ignoring case.
  std::vector<Info> printers_ = {Info{.Name = "Mock", .IsDefault = true}, Info{.Name = "Labels"}};
  bool list_fails_ = false;
  int runs_ = 0;
  std::string program_;
  std::vector<std::string> args_;
  std::string seen_;
  mode_t file_mode_ = 0, dir_mode_ = 0;
  // Left empty, RunFn answers with a successful request-id line.
  std::optional<base::Result<std::string>> run_result_;
  uint32_t next_id_ = 0;
};

// The printer name goes to lp as the settings give it, even though it was matched ignoring case.
// The title is the cleaned job name, and "--" ends the options before the document path. The file
// takes the title plus .pdf inside a private job folder, and both file and folder are gone
// afterwards.
TEST_F(PrintTest, WritesPrivatePdfRunsLpAndCleansUp) {
  Settings s;
  s.PrinterName = "labels";  // another letter case than CUPS lists
  s.Copies = 2;
  auto st = printer_.Print(base::Context::Background(), "%PDF-1.4 bytes", s, "Invoice: #1001");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(program_, "/usr/bin/lp");
  // Eight arguments: seven options, then the path checked separately below.
  ASSERT_EQ(args_.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(args_.begin(), args_.end() - 1),
              ElementsAre("-d", "labels", "-n", "2", "-t", "Invoice #1001", "--"));
  EXPECT_EQ(base::BaseName(args_.back()), "Invoice #1001.pdf");
  EXPECT_THAT(base::BaseName(base::DirName(args_.back())), HasSubstr("velpadro-job-"));
  EXPECT_EQ(seen_, "%PDF-1.4 bytes");
  EXPECT_EQ(file_mode_, 0600u);
  EXPECT_EQ(dir_mode_, 0700u);
  EXPECT_TRUE(TmpEmpty());
}

// Each refusal must come before a job folder is written or lp runs, so runs_ stays 0 and tmp_
// stays empty. The cases cover a tray holding a space and "=", copies of 21, a printer name with a
// quote and a comma (escaped in the message), a name not listed, and no name while no listed
// printer is the default.
TEST_F(PrintTest, RefusedBeforeAnythingRuns) {
  struct Case {
    const char* What;
    Settings S;
    bool ListFails;
    std::vector<Info> Printers;
    std::string Want;
  };
  Settings bad;
  bad.Copies = 21;
  Settings missing;
  missing.PrinterName = "Nope";
  Settings quoted;
  quoted.PrinterName = "Mock\",x";
  Settings tray;
  tray.Tray = "auto copies=99";
  const std::vector<Case> cases = {
      {"tray with options", tray, false, printers_,
       "print_failed: tray \"auto copies=99\" cannot be used"},
      {"copies", bad, false, printers_, "print_failed: copies 21 is out of range"},
      {"unsafe name", quoted, false, printers_, "print_failed: name \"Mock\\\",x\" cannot be used"},
      {"missing printer", missing, false, printers_,
       "printer_not_found: printer \"Nope\" is not installed on this computer"},
      {"no default",
       Settings{},
       false,
       {Info{.Name = "Labels"}},
       "printer_not_found: this computer has no default printer"},
  };
  // Each case changes the printers: every check reads them afresh.
  printer_.NamesFresh = std::chrono::nanoseconds(-1);
  // list_fails_ is false in every case, so each refusal comes from the settings or the listed
  // printers.
  for (const Case& c : cases) {
    list_fails_ = c.ListFails;
    printers_ = c.Printers;
    auto st = printer_.Print(base::Context::Background(), "pdf", c.S, "doc");
    ASSERT_FALSE(st) << c.What;
    EXPECT_EQ(st.error().Message(), c.Want) << c.What;
    EXPECT_EQ(runs_, 0) << c.What;
    EXPECT_TRUE(TmpEmpty()) << c.What;
  }
}

// With no printer named, the arguments start with -t and carry no -d, so lp chooses its own
// default.
TEST_F(PrintTest, DefaultPrinterAndUnreadableList) {
  auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(args_.front(), "-t");

  // When the printer list cannot be read, an unknown name is not refused: the print still runs,
  // making runs_ 2.
  list_fails_ = true;
  Settings s;
  s.PrinterName = "Unknown";
  st = printer_.Print(base::Context::Background(), "pdf", s, "doc");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(runs_, 2);
}

// After a successful print, a copy named after the job is written to DevCopyFolder with owner read
// and write only. A later print with the same name replaces it, as "second" shows.
TEST_F(PrintTest, DevelopmentCopy) {
  printer_.DevCopyFolder = root_ + "/copies";
  fs::create_directory(printer_.DevCopyFolder);
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "first", Settings{}, "Label 1"));
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "second", Settings{}, "Label 1"));
  std::string copy = printer_.DevCopyFolder + "/Label 1.pdf";
  EXPECT_EQ(*base::ReadFile(copy), "second");
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // No copy of a failed print; a copy folder that cannot be written is no failure.
  run_result_ = base::Fail(base::Error("lp failed: exit status 1"));
  EXPECT_FALSE(printer_.Print(base::Context::Background(), "third", Settings{}, "Label 1"));
  EXPECT_EQ(*base::ReadFile(copy), "second");
  run_result_.reset();
  // This folder does not exist, yet the print still succeeds.
  printer_.DevCopyFolder = root_ + "/missing/folder";
  EXPECT_TRUE(printer_.Print(base::Context::Background(), "x", Settings{}, "Label 2"));
}

// The real command runner against small scripts standing in for lp.
class RunTest : public PrintTest {
 protected:
  // A null RunFn makes Print use its real runner. The base SetUp must run first because it sets
  // TMPDIR and the listing lambda.
  void SetUp() override {
    PrintTest::SetUp();
    printer_.RunFn = nullptr;
  }
  // Writes a shell script with owner read, write and execute so that it can be run. Calling it
  // again with the same name overwrites the file.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

// The expected messages show the format: the program's base name, "failed: exit status N", then
// the output in parentheses, trimmed of surrounding spaces and cut to 300 bytes. Output of "  "
// plus 400 x's becomes 300 x's. A silent exit gets no parentheses.
TEST_F(RunTest, CommandFailures) {
  struct Case {
    const char* What;
    std::string Body;
    std::string Want;
  };
  std::string long_line(400, 'x');
  const std::vector<Case> cases = {
      {"one line", "echo 'lp: printer on fire'; exit 3",
       "print_failed: fake-lp failed: exit status 3 (lp: printer on fire)"},
      {"silent", "exit 3", "print_failed: fake-lp failed: exit status 3"},
      {"long output", "echo '  " + long_line + "'; exit 1",
       "print_failed: fake-lp failed: exit status 1 (" + std::string(300, 'x') + ")"},
  };
  for (const Case& c : cases) {
    printer_.SumatraPath = Script("fake-lp", c.Body);
    auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
    ASSERT_FALSE(st) << c.What;
    EXPECT_EQ(st.error().Message(), c.Want) << c.What;
    EXPECT_EQ(FailureCode(st.error()), "print_failed");
    EXPECT_TRUE(TmpEmpty()) << c.What;
  }
  // A program that does not exist still ends as print_failed, with the runner's fork/exec text in
  // the message.
  printer_.SumatraPath = root_ + "/absent";
  auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("print_failed: absent failed: fork/exec"));
}

TEST_F(RunTest, HangingCommandIsKilledAtTheLimit) {
  // The script leaves a background sleep running beside the foreground one. The test still expects
  // print_timeout at the 300ms limit and an empty tmp_.
  printer_.SumatraPath = Script("slow-lp", "sleep 30 & sleep 30");
  printer_.Timeout = 300ms;
  auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  // The limit is printed in its shortest form, such as 300ms here or 2m0s in the failure test.
  EXPECT_EQ(st.error().Message(), "print_timeout: the print command did not finish in 300ms");
  EXPECT_EQ(FailureCode(st.error()), "print_timeout");
  EXPECT_TRUE(TmpEmpty());
}

// Cancelling the caller's context while the command runs gives print_failed, not print_timeout,
// because only the print's own time limit counts as a timeout.
TEST_F(RunTest, StoppingAgentIsNoTimeout) {
  // The command tells it has started through a FIFO; the agent stops
  // while it runs.
  const std::string started = root_ + "/started";
  // Opening the FIFO blocks the reader until the script writes to it, so the cancel is sure to
  // land while the command is running.
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  printer_.SumatraPath = Script("slow-lp", "echo > '" + started + "'; sleep 30");
  auto ctx = base::Context::Background()->Child();
  // std::jthread joins when it is destroyed, so the stopper has finished before the test returns.
  std::jthread stopper([ctx, started] {
    std::ifstream(started).get();  // returns once the command has written
    ctx->Cancel();
  });
  auto st = printer_.Print(ctx, "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(FailureCode(st.error()), "print_failed");
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(PrintTest, PrintTrackedFindsTheNewJob) {
  std::optional<std::vector<SpoolJob>> list;
  int calls = 0;
  // The queue is read for Mock, the default printer, because no printer was named.
  printer_.ListJobsFn = [&](const std::string& name) -> base::Result<std::vector<SpoolJob>> {
    EXPECT_EQ(name, "Mock");
    ++calls;
    if (!list) return base::Failf("cannot read the queue");
    return *list;
  };
  // Whole seconds since the epoch, the unit of the job times in the fake queue.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  // lp gave no request ID: the newest job of the same name taken since the
  // print began. Job 7 is an older print of the same document.
  run_result_ = std::string();
  // Fields are ID, name, status flags and time. Job 13 has another name, and job 7 is older than
  // the print's start. Jobs 9 and 12 both match the document, and 12 is the newest, so JobID is
  // 12.
  list = {{7, "Doc", 0, now - 60},
          {9, "Doc", 0, now},
          {12, "doc.pdf", 0, now + 1},
          {13, "Other", 0, now + 1}};
  auto ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(*ref, (SpoolRef{"Mock", 12, "Doc"}));

  // Only an older job of that name is left, so no job is found and the ID stays 0 while the print
  // still succeeds.
  list = {{7, "Doc", 0, now - 60}};
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->JobID, 0u);

  // An unreadable list only leaves the ID at 0.
  list.reset();
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->JobID, 0u);

  // lp's request ID names the job and its printer; the queue is not read.
  run_result_.reset();
  // The fake answer becomes "request id is Mock-41", so the reference names Mock and job 41, and
  // calls staying 0 shows the queue was not read.
  next_id_ = 41;
  calls = 0;
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (SpoolRef{"Mock", 41, "Doc"}));
  EXPECT_EQ(calls, 0);

  // A failed print gives an empty reference and the failure.
  Settings bad;
  // 99 copies is out of range, so nothing runs and the reference holds the failure.
  bad.Copies = 99;
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", bad, "Doc");
  ASSERT_FALSE(ref);
  EXPECT_EQ(FailureCode(ref.error()), "print_failed");
}

// The printer check reads the printer list once for prints in close
// succession, but never answers "not installed" from an earlier list.
TEST_F(PrintTest, PrinterCheckUsesARecentListOnlyToSayYes) {
  // Counts how often the printer list is read.
  int lists = 0;
  printer_.ListPrintersFn = [&]() -> base::Result<std::vector<Info>> {
    ++lists;
    return printers_;
  };
  // Within an hour the kept list is reused. Labels, the default, and Labels again all come from
  // the first reading, so lists is 1.
  printer_.NamesFresh = std::chrono::hours(1);
  Settings labels;
  labels.PrinterName = "Labels";
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf", labels, "a"));
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf", Settings{}, "b"));
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf", labels, "c"));
  EXPECT_EQ(lists, 1);

  // A printer added since the list was read is found by asking again.
  printers_.push_back(Info{.Name = "New"});
  Settings added;
  added.PrinterName = "New";
  // New is missing from the kept list, so the list is read again (2) rather than refusing the
  // print.
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf", added, "d"));
  EXPECT_EQ(lists, 2);

  // A printer removed since: the kept list lets the print go ahead, lp
  // fails, and the failure is printer_not_found as with a fresh list.
  printers_.pop_back();
  run_result_ = base::Failf("lp failed: exit status 1 (The printer or class does not exist.)");
  auto st = printer_.Print(base::Context::Background(), "pdf", added, "e");
  ASSERT_FALSE(st);
  EXPECT_EQ(FailureCode(st.error()), "printer_not_found");
  // The kept list still has New, so lp runs. Its failure triggers one fresh reading (3), which no
  // longer shows New, and turns the code into printer_not_found.
  EXPECT_EQ(lists, 3);

  // An installed printer whose print fails stays print_failed.
  st = printer_.Print(base::Context::Background(), "pdf", labels, "f");
  ASSERT_FALSE(st);
  EXPECT_EQ(FailureCode(st.error()), "print_failed");

  // Asking every time when told so.
  printer_.NamesFresh = std::chrono::nanoseconds(-1);
  run_result_.reset();
  int before = lists;
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf", labels, "g"));
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf", labels, "h"));
  // A negative freshness reads the list on every print: two prints, two more readings.
  EXPECT_EQ(lists, before + 2);
}

// A JobID of 0 means the job is not known. CheckSpool then reports Done without reading the queue,
// and CancelSpool succeeds without calling CancelJobFn.
TEST(SpoolFollower, CheckAndCancel) {
  Printer p;
  int job_calls = 0, cancels = 0;
  std::vector<SpoolJob> queue;
  bool queue_fails = false;
  std::vector<Status> statuses;
  p.ListJobsFn = [&](const std::string&) -> base::Result<std::vector<SpoolJob>> {
    ++job_calls;
    if (queue_fails) return base::Failf("cannot read the queue of \"Mock\": down");
    return queue;
  };
  int status_calls = 0;
  p.ListStatusesFn = [&]() -> base::Result<std::vector<Status>> {
    ++status_calls;
    return statuses;
  };
  p.CancelJobFn = [&](const std::string& name, uint32_t id) -> base::Status {
    ++cancels;
    EXPECT_EQ(name, "Mock");
    EXPECT_EQ(id, 5u);
    return base::Ok();
  };

  auto st = p.CheckSpool(SpoolRef{"Mock", 0, "Doc"});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Done);
  EXPECT_EQ(job_calls, 0);

  struct Case {
    const char* What;
    std::vector<SpoolJob> Queue;
    std::vector<Status> Statuses;
    SpoolState Want;
  };
  // Job 5 under another name counts as its ID having been reused, so Done. A matching queued job
  // waits on a problem only of its own printer, matched here ignoring case. The kJobDeleted flag
  // gives Cancelled.
  const std::vector<Case> cases = {
      {"reused ID", {{5, "Another", 0}}, {}, {.Done = true}},
      {"queued, printer out of paper",
       {{5, "doc", 0}},
       {Status{.Name = "mock", .Problems = {"paper_out"}}},
       {.Waiting = "paper_out"}},
      {"queued on another printer's problem",
       {{5, "doc", 0}},
       {Status{.Name = "Labels", .Problems = {"paused"}}},
       {}},
      {"cancelled", {{5, "Doc", kJobDeleted}}, {}, {.Cancelled = true}},
  };
  for (const Case& c : cases) {
    queue = c.Queue;
    statuses = c.Statuses;
    auto r = p.CheckSpool(SpoolRef{"Mock", 5, "Doc"});
    ASSERT_TRUE(r) << c.What;
    EXPECT_EQ(*r, c.Want) << c.What;
  }
  // A printed job needs no word on the printer's problems.
  queue = {{5, "Doc", kJobPrinted | kJobComplete}};
  statuses = {Status{.Name = "Mock", .Problems = {"paper_out"}}};
  status_calls = 0;
  // Printed and complete flags give Done before any printer statuses are read, so status_calls
  // stays 0.
  auto done = p.CheckSpool(SpoolRef{"Mock", 5, "Doc"});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Done);
  EXPECT_EQ(status_calls, 0);

  queue_fails = true;
  // A queue that cannot be read makes CheckSpool fail rather than guess a state.
  EXPECT_FALSE(p.CheckSpool(SpoolRef{"Mock", 5, "Doc"}));

  EXPECT_TRUE(p.CancelSpool(SpoolRef{"Mock", 0, "Doc"}));
  EXPECT_EQ(cancels, 0);
  // With a known ID, CancelJobFn runs once with the printer name and job 5.
  EXPECT_TRUE(p.CancelSpool(SpoolRef{"Mock", 5, "Doc"}));
  EXPECT_EQ(cancels, 1);
}

TEST(FindSumatra, ConfiguredAndPath) {
  base::ScopedTempDir scratch("find-lp-");
  const std::string dir = scratch.Path();
  std::string lp = dir + "/bin/lp";
  fs::create_directories(dir + "/bin");
  // FindLP must pass over this folder named lp and keep searching PATH.
  fs::create_directories(dir + "/empty/lp");  // a folder named lp is no program
  std::ofstream(lp) << "#!/bin/sh\n";
  fs::permissions(lp, fs::perms::owner_all);

  // A configured path that exists is returned unchanged.
  auto found = FindSumatra(lp);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, lp);
  auto missing = FindSumatra(dir + "/nope");
  ASSERT_FALSE(missing);
  // A missing configured path fails with the stat error text attached.
  EXPECT_EQ(missing.error().Message(), "print program not found at " + dir + "/nope: stat " + dir +
                                           "/nope: No such file or directory");

  // Nothing configured: no program, whatever PATH holds.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + "/empty").c_str(), 1);
  // These results are checked only after PATH is restored, so a failing ASSERT cannot return with
  // PATH left changed. An empty configured path succeeds with an empty program whatever PATH
  // holds.
  auto none_needed = FindSumatra("");
  auto none = FindLP();
  // The second PATH begins with an empty entry and puts the folder named lp before bin, yet the
  // program in bin is found.
  std::string path = ":" + dir + "/empty:" + dir + "/bin";
  ::setenv("PATH", path.c_str(), 1);
  found = FindLP();
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(none_needed);
  EXPECT_EQ(*none_needed, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, lp);
  ASSERT_FALSE(none);
  // The message quotes the PATH that was searched.
  EXPECT_EQ(none.error().Message(), "print program lp not found on PATH \"" + dir + "/empty\"");
}

// Without a print program: the document goes to the print server.
class SubmitTest : public PrintTest {
 protected:
  // With the program path cleared, Print hands the document to SubmitFn. The lambda records the
  // request, the file path and the bytes, then runs the optional submit_ hook.
  void SetUp() override {
    PrintTest::SetUp();
    printer_.SumatraPath.clear();
    printer_.SubmitFn = [this](const base::ContextPtr& ctx, const JobRequest& job,
                               const Document& doc) -> base::Result<Submitted> {
      ++submits_;
      job_ = job;
      doc_path_ = doc.Path;
      doc_bytes_ = std::string(doc.Bytes);
      if (submit_) {
        auto r = submit_(ctx);
        // A failure from the hook is passed on as the submit's failure. On success, the answer is
        // built from job.Printer and next_id_.
        if (!r) return base::Fail(r.error());
      }
      return Submitted{job.Printer, next_id_};
    };
  }
  int submits_ = 0;
  JobRequest job_;
  std::string doc_path_, doc_bytes_;
  std::function<base::Result<uint32_t>(const base::ContextPtr&)> submit_;
};

// No printer is named, so the request carries the default printer from the list, Mock. The title
// is the cleaned name, DocumentName adds .pdf, the settings pass whole, no command runs and
// nothing is left in tmp_.
TEST_F(SubmitTest, HandsTheDocumentOverAndTakesTheJobFromTheAnswer) {
  Settings s;
  s.Copies = 2;
  s.Tray = "tray-2";
  next_id_ = 31;
  auto ref =
      printer_.PrintTracked(base::Context::Background(), "%PDF-1.4 bytes", s, "Invoice: #1001");
  ASSERT_TRUE(ref) << ref.error().Message();
  // No printer named: the default one, as the printer list gives it.
  EXPECT_EQ(*ref, (SpoolRef{"Mock", 31, "Invoice #1001"}));
  EXPECT_EQ(job_.Printer, "Mock");
  EXPECT_EQ(job_.Title, "Invoice #1001");
  EXPECT_EQ(job_.DocumentName, "Invoice #1001.pdf");
  EXPECT_EQ(job_.S, s);
  EXPECT_EQ(doc_bytes_, "%PDF-1.4 bytes");
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(TmpEmpty());

  // A stored document is passed on by its file, never copied.
  s.PrinterName = "labels";
  // The stored file lives under root_ and not tmp_, and doc_path_ equal to it shows it was handed
  // over by path.
  std::string stored = root_ + "/stored.pdf";
  std::ofstream(stored) << "%PDF stored";
  ref = printer_.PrintTracked(base::Context::Background(), Document{.Path = stored}, s, "Label");
  ASSERT_TRUE(ref) << ref.error().Message();
  // The printer stays "labels" as the settings give it.
  EXPECT_EQ(*ref, (SpoolRef{"labels", 31, "Label"}));
  EXPECT_EQ(doc_path_, stored);
  EXPECT_TRUE(TmpEmpty());

  // An answer without a job ID: the queue is searched as for lp.
  next_id_ = 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The answer carries job ID 0, so the default printer's queue is searched, and "Doc.pdf" at
  // now+1 matches "Doc".
  printer_.ListJobsFn = [&](const std::string& name) -> base::Result<std::vector<SpoolJob>> {
    EXPECT_EQ(name, "Mock");
    return std::vector<SpoolJob>{{8, "Doc.pdf", 0, now + 1}};
  };
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (SpoolRef{"Mock", 8, "Doc"}));
}

// Before each print, the kept listing is filled with Labels. printers_ then changes to what a
// reading after the failure will see.
TEST_F(SubmitTest, FailuresKeepTheirCodes) {
  struct Case {
    const char* What;
    std::function<base::Result<uint32_t>(const base::ContextPtr&)> Submit;
    std::vector<Info> PrintersAfter;  // the printers a check after the failure sees
    std::string Want;
  };
  auto refused = [](const base::ContextPtr&) -> base::Result<uint32_t> {
    // The refusal text appears after "the print server did not take the document: ".
    return base::Failf("The printer or class does not exist.");
  };
  // Waits for the print's time limit.
  auto hangs = [](const base::ContextPtr& ctx) -> base::Result<uint32_t> {
    // Blocks until the print's limited context ends at Timeout.
    ctx->Wait();
    return base::Failf("the print server did not take the document in time");
  };
  // Gives up on its own at the deadline, a moment before the context ends.
  auto gives_up = [](const base::ContextPtr& ctx) -> base::Result<uint32_t> {
    while (base::Context::Clock::now() < *ctx->Deadline()) std::this_thread::yield();
    // Returns its own error at the deadline, possibly just before the context itself ends. That
    // failure is still expected to count as print_timeout.
    return base::Failf("the print server did not answer in 300ms");
  };
  const std::vector<Case> cases = {
      {"refused", refused, printers_,
       "print_failed: the print server did not take the document: The printer or class does not "
       "exist."},
      {"removed since the last listing",
       refused,
       {Info{.Name = "Mock", .IsDefault = true}},
       "printer_not_found: printer \"Labels\" is not installed on this computer"},
      {"past the limit", hangs, printers_,
       "print_timeout: the print command did not finish in 300ms"},
      {"given up at the limit", gives_up, printers_,
       "print_timeout: the print command did not finish in 300ms"},
  };
  printer_.Timeout = 300ms;
  printer_.NamesFresh = std::chrono::hours(1);
  Settings s;
  s.PrinterName = "Labels";
  for (const Case& c : cases) {
    printers_ = {Info{.Name = "Mock", .IsDefault = true}, Info{.Name = "Labels"}};
    // This reading holds Labels for the next hour, so the print goes ahead without a new listing.
    ASSERT_TRUE(printer_.CheckPrinter("Labels"));  // the kept listing holds it
    printers_ = c.PrintersAfter;
    submit_ = c.Submit;
    auto st = printer_.Print(base::Context::Background(), "pdf", s, "doc");
    ASSERT_FALSE(st) << c.What;
    EXPECT_EQ(st.error().Message(), c.Want) << c.What;
    EXPECT_TRUE(TmpEmpty()) << c.What;
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(SubmitTest, StoppingAgentIsNoTimeout) {
  auto ctx = base::Context::Background()->Child();
  submit_ = [ctx](const base::ContextPtr& limited) -> base::Result<uint32_t> {
    // Cancelling the caller's context also ends the limited child context passed to the submit, so
    // the Wait returns. The result is print_failed, not a timeout.
    ctx->Cancel();  // the agent stops while the document is on its way
    limited->Wait();
    return base::Failf("the connection to the print server was shut");
  };
  auto st = printer_.Print(ctx, "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(FailureCode(st.error()), "print_failed");
}

// Both the bad tray and the missing default printer are refused before SubmitFn, so submits_ stays
// 0.
TEST_F(SubmitTest, RefusedSettingsNeverReachTheServer) {
  Settings tray;
  tray.Tray = "auto copies=99";
  auto st = printer_.Print(base::Context::Background(), "pdf", tray, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "print_failed: tray \"auto copies=99\" cannot be used");
  printers_ = {Info{.Name = "Labels"}};
  printer_.NamesFresh = std::chrono::nanoseconds(-1);
  st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "printer_not_found: this computer has no default printer");
  EXPECT_EQ(submits_, 0);
}

}  // namespace
}  // namespace printing
