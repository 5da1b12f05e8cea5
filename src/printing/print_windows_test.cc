// Printing on Windows: SumatraPDF's command line and private copy of the
// PDF, its search, and the real command runner against the stand-in print
// program built beside this test (SumatraPDF-standin.exe).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf16.h"
#include "printing/fake_spooler_test.h"
#include "printing/print.h"

namespace printing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty value passes null, which removes the variable, so a variable that was unset before the
// test is unset again afterwards.
void SetEnv(const char* name, const std::string& value) {
  ::SetEnvironmentVariableW(base::WideFromUtf8(name).c_str(),
                            value.empty() ? nullptr : base::WideFromUtf8(value).c_str());
}

// A fresh temporary folder (TMP and TEMP) per test, so that each test sees
// what prints leave behind; the spooler is the scripted one, with the
// printers Mock (the default) and Labels.
class WinPrintTest : public ::testing::Test {
 protected:
  // Saves TMP and TEMP, recording "" when a variable is unset because GetEnvironmentVariableW then
  // returns 0. Both are pointed at root_. The buffer of 32768 wide characters covers the largest
  // value a variable can hold.
  void SetUp() override {
    for (const char* name : {"TMP", "TEMP"}) {
      wchar_t buf[32768];
      DWORD n = ::GetEnvironmentVariableW(base::WideFromUtf8(name).c_str(), buf, 32768);
      old_env_.emplace_back(name, n ? base::Utf8FromWide(std::wstring_view(buf, n)) : "");
      SetEnv(name, root_.Path());
    }
    spooler_->SetPrinters({{"Mock"}, {"Labels"}});
    spooler_->SetDefault("Mock");
    spooler_->SetQueue("Mock", {});
    spooler_->SetQueue("Labels", {});
    printer_.SumatraPath = "C:\\Program Files\\Velpadro\\SumatraPDF.exe";
    // Every print reads the spooler's printers afresh, so SetPrinters and SetDefault within a test
    // take effect at once.
    printer_.NamesFresh = std::chrono::nanoseconds(-1);
    printer_.RunFn = [this](const base::ContextPtr&, const std::string& program,
                            const std::vector<std::string>& args) -> base::Result<std::string> {
      ++runs_;
      program_ = program;
      args_ = args;
      // The document is read while the runner holds its path, before Print removes it.
      if (auto data = base::ReadFile(args.back())) seen_ = *data;
      return std::string();
    };
  }
  void TearDown() override {
    for (const auto& [name, value] : old_env_) SetEnv(name.c_str(), value);
  }
  bool TmpEmpty() const {
    // A folder that cannot be listed counts as not empty.
    auto names = base::ListDir(root_.Path());
    return names && names->empty();
  }

  base::ScopedTempDir root_;
  std::vector<std::pair<std::string, std::string>> old_env_;
  win::ScopedFakeSpooler spooler_;
  Printer printer_;
  int runs_ = 0;
  std::string program_;
  std::vector<std::string> args_;
  std::string seen_;
};

TEST_F(WinPrintTest, SumatraGetsItsArgumentsAndAPrivateCopy) {
  Settings s;
  s.PrinterName = "labels";  // another letter case than the spooler's
  s.Copies = 2;
  s.Color = "monochrome";
  s.Scale = "fit";
  s.Tray = "Tray 2";  // a Windows tray name: a space is fine here
  s.PaperSize = "4 x 6 in";
  s.PaperWidth = 1016;
  s.PaperHeight = 1524;
  auto st = printer_.Print(base::Context::Background(), "%PDF-1.4 bytes", s, "Invoice: #1001");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(program_, printer_.SumatraPath);
  // Five options, then the path. The settings argument joins the copies as "2x", the colour, the
  // scale and "bin=" plus the tray with commas, and the paper size fields do not appear in it.
  ASSERT_EQ(args_.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(args_.begin(), args_.end() - 1),
              ElementsAre("-print-to", "labels", "-print-settings", "2x,monochrome,fit,bin=Tray 2",
                          "-silent"));
  EXPECT_EQ(base::BaseName(args_.back()), "Invoice #1001.pdf");
  EXPECT_THAT(base::BaseName(base::DirName(args_.back())), StartsWith("velpadro-job-"));
  // The job folder sits directly inside TMP. Taking DirName of root_ / "x" gives root_'s path in
  // the same form as DirName returns.
  EXPECT_EQ(base::DirName(base::DirName(args_.back())), base::DirName(root_ / "x"));
  EXPECT_EQ(seen_, "%PDF-1.4 bytes");
  EXPECT_TRUE(TmpEmpty());

  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc"));
  // With no printer named, -print-to-default takes the place of -print-to and its name, and there
  // is no -print-settings.
  EXPECT_THAT(args_, ElementsAre("-print-to-default", "-silent", args_.back()));
}

TEST_F(WinPrintTest, RefusedBeforeAnythingRuns) {
  struct Case {
    const char* What;
    Settings S;
    std::string SumatraPath;
    std::string Want;
  };
  const std::string sumatra = printer_.SumatraPath;
  // On this side, a comma or tab in the tray, a quote in a name, or a 201-byte name is refused,
  // and the tab shows as \t in the message. An empty program path fails with sumatra_missing
  // before anything is written.
  const std::vector<Case> cases = {
      {"copies", {.Copies = 21}, sumatra, "print_failed: copies 21 is out of range"},
      {"a comma in a tray",
       {.Tray = "Tray 1,2"},
       sumatra,
       "print_failed: name \"Tray 1,2\" cannot be used"},
      {"a quote in a printer name",
       {.PrinterName = "Mock\""},
       sumatra,
       "print_failed: name \"Mock\\\"\" cannot be used"},
      {"a tab in a tray",
       {.Tray = "Tray\t2"},
       sumatra,
       "print_failed: name \"Tray\\t2\" cannot be used"},
      {"201 bytes",
       {.PrinterName = std::string(201, 'P')},
       sumatra,
       "print_failed: name \"" + std::string(201, 'P') + "\" cannot be used"},
      {"not installed",
       {.PrinterName = "Nope"},
       sumatra,
       "printer_not_found: printer \"Nope\" is not installed on this computer"},
      {"no program", {}, "", "sumatra_missing: no print program to print with"},
  };
  for (const Case& c : cases) {
    printer_.SumatraPath = c.SumatraPath;
    auto st = printer_.Print(base::Context::Background(), "pdf", c.S, "doc");
    ASSERT_FALSE(st) << c.What;
    EXPECT_EQ(st.error().Message(), c.Want) << c.What;
    EXPECT_EQ(runs_, 0) << c.What;
    EXPECT_TRUE(TmpEmpty()) << c.What;
  }
  // 200 bytes and lp's forbidden characters are fine on Windows.
  printer_.SumatraPath = sumatra;
  // 200 bytes is the longest name accepted, and "=", spaces and parentheses may appear in a tray.
  spooler_->SetPrinters({{"Mock"}, {std::string(200, 'P')}});
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf",
                             Settings{.PrinterName = std::string(200, 'P'), .Tray = "Bac = 2 (A4)"},
                             "doc"));
  EXPECT_EQ(args_[3], "bin=Bac = 2 (A4)");

  // Names compared ignoring Unicode letter case; SumatraPDF gets the name
  // as the settings give it.
  spooler_->SetPrinters({{"Mock"}, {"\u00c9tiquettes \u0160tampa"}});
  ASSERT_TRUE(printer_.Print(base::Context::Background(), "pdf",
                             Settings{.PrinterName = "\u00e9TIQUETTES \u0161TAMPA"}, "doc"));
  EXPECT_EQ(args_[1], "\u00e9TIQUETTES \u0161TAMPA");
  // Letter case is folded but accents are not removed, so "Etiquettes Stampa" does not match.
  auto other = printer_.Print(base::Context::Background(), "pdf",
                              Settings{.PrinterName = "Etiquettes Stampa"}, "doc");
  ASSERT_FALSE(other);
  EXPECT_EQ(FailureCode(other.error()), "printer_not_found");

  // An empty default leaves the spooler with no default printer.
  spooler_->SetDefault("");
  auto none = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "printer_not_found: this computer has no default printer");
}

// The real command runner with the stand-in program in its failing modes.
class WinRunTest : public WinPrintTest {
 protected:
  void SetUp() override {
    WinPrintTest::SetUp();
    printer_.RunFn = nullptr;
    auto exe = base::ExecutablePath();
    ASSERT_TRUE(exe) << exe.error().Message();
    standin_ = base::JoinPath(base::DirName(*exe), "SumatraPDF-standin.exe");
    printer_.SumatraPath = standin_;
  }
  void TearDown() override {
    SetEnv("VELPADRO_STANDIN_MODE", "");
    SetEnv("VELPADRO_STANDIN_CHILD", "");
    WinPrintTest::TearDown();
  }
  std::string standin_;
};

TEST_F(WinRunTest, ProgramFailures) {
  struct Case {
    const char* Mode;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"fail",
       "print_failed: SumatraPDF-standin.exe failed: exit status 3 (cannot print: the printer "
       "jammed)"},
      {"quiet", "print_failed: SumatraPDF-standin.exe failed: exit status 2"},
  };
  for (const Case& c : cases) {
    SetEnv("VELPADRO_STANDIN_MODE", c.Mode);
    auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
    ASSERT_FALSE(st) << c.Mode;
    EXPECT_EQ(st.error().Message(), c.Want) << c.Mode;
    EXPECT_TRUE(TmpEmpty()) << c.Mode;
  }
  // A program path that does not exist fails as print_failed, naming missing.exe.
  printer_.SumatraPath = root_ / "missing.exe";
  SetEnv("VELPADRO_STANDIN_MODE", "");
  auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(FailureCode(st.error()), "print_failed");
  EXPECT_THAT(st.error().Message(), HasSubstr("missing.exe failed: "));
}

// A program that hangs is killed at the time limit with the child it
// started, and the print is print_timeout.
TEST_F(WinRunTest, HangingProgramAndItsChildAreKilled) {
  // The pid file sits beside root_, not inside it, so TmpEmpty can still pass while the child's
  // file exists.
  std::string pid_file = root_.Path() + "-child.pid";
  SetEnv("VELPADRO_STANDIN_MODE", "hang");
  SetEnv("VELPADRO_STANDIN_CHILD", pid_file);
  printer_.Timeout = std::chrono::seconds(3);
  auto st = printer_.Print(base::Context::Background(), "pdf", Settings{}, "doc");
  ASSERT_FALSE(st);
  // Three seconds is printed as "3s".
  EXPECT_EQ(st.error().Message(), "print_timeout: the print command did not finish in 3s");
  EXPECT_TRUE(TmpEmpty());
  auto pid = base::ReadFile(pid_file);
  ASSERT_TRUE(pid) << "the child never started";
  base::RemoveQuietly(pid_file);
  // OpenProcess fails once the child has gone, so a null handle skips the wait.
  HANDLE child = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(*pid));
  if (child) {
    // A safety bound, not a measure: the child should already be gone.
    // One left alive would hold the test's output open: end it here.
    DWORD waited = ::WaitForSingleObject(child, 30000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(child, 1);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child outlived the kill";
    ::CloseHandle(child);
  }
}

TEST(WinFindSumatra, ConfiguredAndBesideTheExecutable) {
  base::ScopedTempDir dir;
  std::string there = dir / "SumatraPDF.exe";
  // The file only needs to exist at the configured path.
  ASSERT_TRUE(base::WriteFileAtomic(there, "MZ", 0600));
  auto found = FindSumatra(there);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, there);

  auto missing = FindSumatra(dir / "nope.exe");
  ASSERT_FALSE(missing);
  // The missing path is named in the message, followed by the reason.
  EXPECT_THAT(missing.error().Message(),
              StartsWith("SumatraPDF not found at " + (dir / "nope.exe") + ": "));

  // Nothing configured: the stand-in built beside this test.
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  auto beside = FindSumatra("");
  ASSERT_TRUE(beside) << beside.error().Message();
  EXPECT_EQ(*beside, base::JoinPath(base::DirName(*exe), "SumatraPDF-standin.exe"));
}

}  // namespace
}  // namespace printing
