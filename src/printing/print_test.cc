#include "printing/print.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace printing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Failure, CodesThroughWrapping) {
  base::Error f =
      MakeFailure(kPrintTimeout, base::Error("the print command did not finish in 2m0s"));
  EXPECT_EQ(f.message(), "print_timeout: the print command did not finish in 2m0s");
  base::Error wrapped = base::Error::Wrap("job 5", f);
  EXPECT_EQ(FailureCode(wrapped), "print_timeout");
  auto found = FindFailure(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->err.message(), "the print command did not finish in 2m0s");
  // A coded error that is no print failure does not count.
  EXPECT_EQ(FailureCode(base::Error("x").WithCode("network")), "print_failed");
}

TEST(JobName, Cleaning) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  std::string long150(150, 'n');
  // 99 ASCII bytes then a two-byte letter: the cut falls inside it.
  std::string utf8 = std::string(99, 'a') + "\u00e9z";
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
    EXPECT_EQ(JobName(c.parts), c.want) << ::testing::PrintToString(c.parts);
}

TEST(SameDocument, Matching) {
  struct Case {
    std::string queued, want;
    bool same;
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
    EXPECT_EQ(sameDocument(c.queued, c.want), c.same) << c.queued << " / " << c.want;
}

// A fresh folder used as TMPDIR, so that each test sees what prints leave.
class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/printing-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    tmp_ = root_ + "/tmp";
    fs::create_directory(tmp_);
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);

    printer_.sumatra_path = "/usr/bin/lp";
    printer_.list_printers = [this]() -> base::Result<std::vector<Info>> {
      if (list_fails_) return base::Failf("cannot list the printers: down");
      return printers_;
    };
    printer_.run = [this](const base::ContextPtr&, const std::string& program,
                          const std::vector<std::string>& args) -> base::Result<std::string> {
      ++runs_;
      program_ = program;
      args_ = args;
      // What the command sees while it runs.
      const std::string& path = args.back();
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) file_mode_ = st.st_mode & 0777;
      if (::stat(base::DirName(path).c_str(), &st) == 0) dir_mode_ = st.st_mode & 0777;
      if (auto data = base::ReadFile(path)) seen_ = *data;
      if (run_result_) return *run_result_;
      return std::string("request id is ") + "Mock-" + std::to_string(next_id_) + " (1 file(s))\n";
    };
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }
  bool tmpEmpty() const { return fs::is_empty(tmp_); }

  std::string root_, tmp_;
  std::optional<std::string> old_tmpdir_;
  Printer printer_;
  std::vector<Info> printers_ = {Info{.name = "Mock", .is_default = true}, Info{.name = "Labels"}};
  bool list_fails_ = false;
  int runs_ = 0;
  std::string program_;
  std::vector<std::string> args_;
  std::string seen_;
  mode_t file_mode_ = 0, dir_mode_ = 0;
  std::optional<base::Result<std::string>> run_result_;
  uint32_t next_id_ = 0;
};

TEST_F(PrintTest, WritesPrivatePdfRunsLpAndCleansUp) {
  Settings s;
  s.printer_name = "labels";  // another letter case than CUPS lists
  s.copies = 2;
  auto st = printer_.Print(base::Context::Background(), "%PDF-1.4 bytes", s, "Invoice: #1001");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(program_, "/usr/bin/lp");
  ASSERT_EQ(args_.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(args_.begin(), args_.end() - 1),
              ElementsAre("-d", "labels", "-n", "2", "-t", "Invoice #1001", "--"));
  EXPECT_EQ(base::BaseName(args_.back()), "Invoice #1001.pdf");
  EXPECT_THAT(base::BaseName(base::DirName(args_.back())), HasSubstr("velpadro-job-"));
  EXPECT_EQ(seen_, "%PDF-1.4 bytes");
  EXPECT_EQ(file_mode_, 0600u);
  EXPECT_EQ(dir_mode_, 0700u);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(PrintTest, RefusedBeforeAnythingRuns) {
  struct Case {
    const char* what;
    Settings s;
    bool list_fails;
    std::vector<Info> printers;
    std::string want;
  };
  Settings bad;
  bad.copies = 21;
  Settings missing;
  missing.printer_name = "Nope";
  Settings quoted;
  quoted.printer_name = "Mock\",x";
  Settings tray;
  tray.tray = "auto copies=99";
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
       {Info{.name = "Labels"}},
       "printer_not_found: this computer has no default printer"},
  };
  for (const Case& c : cases) {
    list_fails_ = c.list_fails;
    printers_ = c.printers;
    auto st = printer_.Print(base::Context::Background(), "pdf", c.s, "doc");
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
    EXPECT_EQ(runs_, 0) << c.what;
    EXPECT_TRUE(tmpEmpty()) << c.what;
  }
}

TEST_F(PrintTest, DefaultPrinterAndUnreadableList) {
  auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(args_.front(), "-t");

  list_fails_ = true;
  Settings s;
  s.printer_name = "Unknown";
  st = printer_.Print(base::Context::Background(), "pdf", s, "doc");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(runs_, 2);
}

TEST_F(PrintTest, DevelopmentCopy) {
  printer_.dev_copy_folder = root_ + "/copies";
  fs::create_directory(printer_.dev_copy_folder);
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "first", Settings{}, "Label 1"));
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "second", Settings{}, "Label 1"));
  std::string copy = printer_.dev_copy_folder + "/Label 1.pdf";
  EXPECT_EQ(*base::ReadFile(copy), "second");
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // No copy of a failed print; a copy folder that cannot be written is no failure.
  run_result_ = base::Fail(base::Error("lp failed: exit status 1"));
  EXPECT_FALSE(printer_.Print(base::Context::Background(), "third", Settings{}, "Label 1"));
  EXPECT_EQ(*base::ReadFile(copy), "second");
  run_result_.reset();
  printer_.dev_copy_folder = root_ + "/missing/folder";
  EXPECT_TRUE(printer_.Print(base::Context::Background(), "x", Settings{}, "Label 2"));
}

// The real command runner against small scripts standing in for lp.
class RunTest : public PrintTest {
 protected:
  void SetUp() override {
    PrintTest::SetUp();
    printer_.run = nullptr;
  }
  std::string script(const std::string& name, const std::string& body) {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST_F(RunTest, CommandFailures) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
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
    printer_.sumatra_path = script("fake-lp", c.body);
    auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
    EXPECT_EQ(FailureCode(st.error()), "print_failed");
    EXPECT_TRUE(tmpEmpty()) << c.what;
  }
  printer_.sumatra_path = root_ + "/absent";
  auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("print_failed: absent failed: fork/exec"));
}

TEST_F(RunTest, HangingCommandIsKilledAtTheLimit) {
  printer_.sumatra_path = script("slow-lp", "sleep 30 & sleep 30");
  printer_.timeout = 300ms;
  auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "print_timeout: the print command did not finish in 300ms");
  EXPECT_EQ(FailureCode(st.error()), "print_timeout");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(RunTest, StoppingAgentIsNoTimeout) {
  printer_.sumatra_path = script("slow-lp", "sleep 30");
  auto ctx = base::Context::Background()->Child();
  std::jthread stopper([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto st = printer_.Print(ctx, "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(FailureCode(st.error()), "print_failed");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(PrintTest, PrintTrackedFindsTheNewJob) {
  std::vector<std::vector<SpoolJob>> lists;
  int calls = 0;
  printer_.list_jobs = [&](const std::string& name) -> base::Result<std::vector<SpoolJob>> {
    EXPECT_EQ(name, "Mock");
    if (calls >= static_cast<int>(lists.size())) return base::Failf("cannot read the queue");
    return lists[calls++];
  };
  // lp gave no request ID: the lists decide.
  run_result_ = std::string();
  lists = {{{7, "Doc", 0}}, {{7, "Doc", 0}, {9, "Doc", 0}, {12, "doc.pdf", 0}, {13, "Other", 0}}};
  auto ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, (SpoolRef{"Mock", 12, "Doc"}));

  calls = 0;
  lists = {{{7, "Doc", 0}}, {{7, "Doc", 0}}};
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->job_id, 0u);

  // Unreadable lists only leave the ID at 0.
  calls = 0;
  lists = {};
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->job_id, 0u);

  // lp's request ID names the job.
  run_result_.reset();
  next_id_ = 41;
  calls = 0;
  lists = {{}, {}};
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", Settings{}, "Doc");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (SpoolRef{"Mock", 41, "Doc"}));

  // A failed print gives an empty reference and the failure.
  Settings bad;
  bad.copies = 99;
  ref = printer_.PrintTracked(base::Context::Background(), "pdf", bad, "Doc");
  ASSERT_FALSE(ref);
  EXPECT_EQ(FailureCode(ref.error()), "print_failed");
}

TEST(SpoolFollower, CheckAndCancel) {
  Printer p;
  int job_calls = 0, cancels = 0;
  std::vector<SpoolJob> queue;
  bool queue_fails = false;
  std::vector<Status> statuses;
  p.list_jobs = [&](const std::string&) -> base::Result<std::vector<SpoolJob>> {
    ++job_calls;
    if (queue_fails) return base::Failf("cannot read the queue of \"Mock\": down");
    return queue;
  };
  p.list_statuses = [&]() -> base::Result<std::vector<Status>> { return statuses; };
  p.cancel_job = [&](const std::string& name, uint32_t id) -> base::Status {
    ++cancels;
    EXPECT_EQ(name, "Mock");
    EXPECT_EQ(id, 5u);
    return base::Ok();
  };

  auto st = p.CheckSpool(SpoolRef{"Mock", 0, "Doc"});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->done);
  EXPECT_EQ(job_calls, 0);

  struct Case {
    const char* what;
    std::vector<SpoolJob> queue;
    std::vector<Status> statuses;
    SpoolState want;
  };
  const std::vector<Case> cases = {
      {"reused ID", {{5, "Another", 0}}, {}, {.done = true}},
      {"queued, printer out of paper",
       {{5, "doc", 0}},
       {Status{.name = "mock", .problems = {"paper_out"}}},
       {.waiting = "paper_out"}},
      {"queued on another printer's problem",
       {{5, "doc", 0}},
       {Status{.name = "Labels", .problems = {"paused"}}},
       {}},
      {"cancelled", {{5, "Doc", kJobDeleted}}, {}, {.cancelled = true}},
  };
  for (const Case& c : cases) {
    queue = c.queue;
    statuses = c.statuses;
    auto r = p.CheckSpool(SpoolRef{"Mock", 5, "Doc"});
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.want) << c.what;
  }
  queue_fails = true;
  EXPECT_FALSE(p.CheckSpool(SpoolRef{"Mock", 5, "Doc"}));

  EXPECT_TRUE(p.CancelSpool(SpoolRef{"Mock", 0, "Doc"}));
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(p.CancelSpool(SpoolRef{"Mock", 5, "Doc"}));
  EXPECT_EQ(cancels, 1);
}

TEST(FindSumatra, ConfiguredAndPath) {
  char tmpl[] = "/tmp/find-lp-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::string dir = tmpl;
  std::string lp = dir + "/bin/lp";
  fs::create_directories(dir + "/bin");
  fs::create_directories(dir + "/empty/lp");  // a folder named lp is no program
  std::ofstream(lp) << "#!/bin/sh\n";
  fs::permissions(lp, fs::perms::owner_all);

  auto found = FindSumatra(lp);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, lp);
  auto missing = FindSumatra(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "print program not found at " + dir + "/nope: stat " + dir +
                                           "/nope: No such file or directory");

  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string path = ":" + dir + "/empty:" + dir + "/bin";
  ::setenv("PATH", path.c_str(), 1);
  found = FindSumatra("");
  ::setenv("PATH", (dir + "/empty").c_str(), 1);
  auto none = FindSumatra("");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, lp);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "print program lp not found on PATH \"" + dir + "/empty\"");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace printing
