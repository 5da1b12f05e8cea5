// The settings window's test page and printer list against a private cupsd
// with the mock backend: the page this process prints reaches the printer
// under its job name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "nettest/httpserver.h"
#include "printing/cups/cupstest/cups_server.h"
#include "printing/print.h"
#include "settingsui/app.h"

namespace settingsui {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;

constexpr std::string_view kPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 288 432]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

TEST(SettingsCupsTest, TestPageReachesThePrinterUnderItsJobName) {
  cupstest::Server cups;
  auto started = cups.Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto server = nettest::HttpServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->SetHandler([](const net::ServerRequest&) {
    net::ServerResponse r;
    r.Status = 200;
    r.Headers = {{"Content-Type", "application/pdf"}, {"X-Velpadro-Order", "%231001"}};
    r.Body = std::string(kPdf);
    return r;
  });

  App app;
  app.API.BaseURL = (*server)->URL();
  auto lp = printing::FindSumatra("");
  ASSERT_TRUE(lp) << lp.error().Message();
  app.Printer.SumatraPath = *lp;

  // The printer list the page gets comes from CUPS (ListPrinters unset).
  app.API.HTTP = [](const base::ContextPtr&, const net::HttpRequest&, size_t) {
    return base::Result<net::HttpResponse>(
        net::HttpResponse{.Status = 200,
                          .Headers = {{"Content-Type", "application/json"}},
                          .Body = R"({"computer":{"name":"pc"},"documents":[]})"});
  };
  auto state = app.Load();
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_THAT(state->Printers, Contains(Field(&printing::Info::Name, "Labels")));
  EXPECT_THAT(state->Printers, Contains(Field(&printing::Info::Name, "Mock")));

  app.API.HTTP = nullptr;
  printing::Settings s;
  s.PrinterName = "Labels";
  s.PaperSize = "A4";
  s.PaperWidth = 2100;
  s.PaperHeight = 2970;
  auto st = app.TestPrint("packing-slip", "Packing slip", s);
  ASSERT_TRUE(st) << st.error().Message();

  std::string out = cups.OutDir("Labels");
  std::string record;
  ASSERT_TRUE(cupstest::WaitFor([&] {
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().extension() == ".txt") record = e.path();
    return !record.empty();
  }));
  auto text = base::ReadFile(record);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("title=Packing slip #1001 test\n"));
  EXPECT_THAT(*text, HasSubstr("media=iso_a4_210x297mm"));
  auto req = (*server)->Requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Body, R"({"paperSize":"A4","paperWidth":2100,"paperHeight":2970})");

  // A printer CUPS does not know: the printing failure's own code.
  s.PrinterName = "Gone";
  auto gone = app.TestPrint("packing-slip", "Packing slip", s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "printer_not_found");

  // CUPS down: the page is told that the printers could not be listed.
  cups.Stop();
  auto down = app.Load();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "printers_unavailable");
}

}  // namespace
}  // namespace settingsui
