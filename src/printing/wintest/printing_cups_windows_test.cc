// Printing under Wine against a private cupsd (Wine's spooler reaches it
// through CUPS_SERVER): the printer list with the Labels queue's trays and
// papers as Wine's spooler reads them from its PPD, and documents printed
// through the stand-in SumatraPDF arriving at the mock backend with their
// titles. Run by scripts/build-windows --test, which starts the cupsd and
// names its output folder in VELPADRO_CUPS_OUT (a Windows path).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/utf16.h"
#include "printing/print.h"

namespace printing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Env(const char* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(base::WideFromUtf8(name).c_str(), buf, 32768);
  return n ? base::Utf8FromWide(std::wstring_view(buf, n)) : "";
}

// The mock backend writes job-<id>.pdf, then job-<id>.txt: the .txt files
// of a printer's output folder.
std::vector<std::string> Done(const std::string& folder) {
  std::vector<std::string> out;
  if (auto names = base::ListDir(folder)) {
    for (const std::string& n : *names) {
      if (n.size() > 4 && n.substr(n.size() - 4) == ".txt") out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class WineCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = Env("VELPADRO_CUPS_OUT");
    ASSERT_FALSE(out_.empty()) << "VELPADRO_CUPS_OUT names the private cupsd's output folder";
    auto sumatra = FindSumatra("");
    ASSERT_TRUE(sumatra) << sumatra.error().Message();
    printer_.SumatraPath = *sumatra;
    args_file_ = base::JoinPath(out_, "..\\standin-args.txt");
    ::SetEnvironmentVariableW(L"VELPADRO_STANDIN_LOG", base::WideFromUtf8(args_file_).c_str());
  }
  // Waits for the backend to finish one more job in `printer`'s folder
  // (cupsd runs it after the print returned): its .txt text and the bytes
  // it received.
  std::pair<std::string, std::string> NextJob(const std::string& printer, size_t before) {
    std::string folder = base::JoinPath(out_, printer);
    auto ctx = base::Context::Background()->WithTimeout(std::chrono::seconds(30));
    while (Done(folder).size() <= before && !ctx->Done()) ctx->Sleep(std::chrono::milliseconds(50));
    auto done = Done(folder);
    if (done.size() <= before) return {};
    std::string txt = base::JoinPath(folder, done.back());
    auto text = base::ReadFile(txt);
    auto pdf = base::ReadFile(txt.substr(0, txt.size() - 4) + ".pdf");
    return {text ? *text : "", pdf ? *pdf : ""};
  }
  std::vector<std::string> Args() {
    auto text = base::ReadFile(args_file_);
    std::vector<std::string> out;
    if (!text) return out;
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text->substr(start, nl - start));
    return out;
  }

  std::string out_, args_file_;
  Printer printer_;
};

TEST_F(WineCupsTest, PrintersFromWinesSpooler) {
  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  const Info* mock = nullptr;
  const Info* labels = nullptr;
  for (const Info& i : *list) {
    if (i.Name == "Mock") mock = &i;
    if (i.Name == "Labels") labels = &i;
  }
  ASSERT_TRUE(mock && labels);
  EXPECT_TRUE(mock->IsDefault);
  EXPECT_FALSE(labels->IsDefault);
  // Wine's driver reads the queue's PPD: its InputSlot and PageSize
  // entries (595 x 842 points of A4 come back as 2099 tenths of a mm), with
  // Wine's own automatic tray first.
  EXPECT_EQ(labels->Trays,
            (std::vector<std::string>{"Automatically Select", "Tray 1", "Tray 2", "Manual Feed"}));
  EXPECT_EQ(labels->Papers,
            (std::vector<Paper>{
                {"A4", 2099, 2970}, {"US Letter", 2159, 2794}, {"4 x 6 in", 1016, 1524}}));

  auto st = Statuses();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(*st, Contains(Status{.Name = "Mock", .IsDefault = true}));

  // The queue of an installed printer can be opened and read (Wine's is
  // always empty); a printer that is not installed cannot be opened.
  auto jobs = Jobs("Labels");
  ASSERT_TRUE(jobs) << jobs.error().Message();
  auto nope = Jobs("Nope");
  ASSERT_FALSE(nope);
  EXPECT_THAT(nope.error().Message(), ::testing::StartsWith("cannot open printer \"Nope\": "));
  auto cancel = CancelJob("Nope", 7);
  ASSERT_FALSE(cancel);
  EXPECT_THAT(cancel.error().Message(), ::testing::StartsWith("cannot open printer \"Nope\": "));
}

TEST_F(WineCupsTest, DocumentsArriveThroughTheStandIn) {
  const size_t labels_before = Done(base::JoinPath(out_, "Labels")).size();
  Settings s;
  s.PrinterName = "Labels";
  s.Copies = 2;
  s.Tray = "Tray 2";
  s.Orientation = "landscape";
  const std::string pdf = "%PDF-1.4 label for order 1001\n";
  auto ref = printer_.PrintTracked(base::Context::Background(), pdf, s, "Label #1001");
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(ref->Printer, "Labels");
  EXPECT_EQ(ref->Document, "Label #1001");
  auto args = Args();
  ASSERT_EQ(args.size(), 6u);
  EXPECT_THAT(
      std::vector<std::string>(args.begin(), args.end() - 1),
      ElementsAre("-print-to", "Labels", "-print-settings", "2x,landscape,bin=Tray 2", "-silent"));
  EXPECT_EQ(base::BaseName(args.back()), "Label #1001.pdf");
  auto [job, received] = NextJob("Labels", labels_before);
  EXPECT_THAT(job, HasSubstr("title=Label #1001.pdf\n"));
  EXPECT_EQ(received, pdf);

  // No printer named: SumatraPDF's default printer, Mock.
  const size_t mock_before = Done(base::JoinPath(out_, "Mock")).size();
  ref = printer_.PrintTracked(base::Context::Background(), pdf, Settings{}, "Packing slip 1001");
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(ref->Printer, "Mock");
  EXPECT_EQ(Args().front(), "-print-to-default");
  EXPECT_THAT(NextJob("Mock", mock_before).first, HasSubstr("title=Packing slip 1001.pdf\n"));
}

}  // namespace
}  // namespace printing
