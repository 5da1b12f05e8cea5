// The settings window's methods through the real API socket (a proxy in
// this process forwarding to a local app server) and the real status
// socket; the launch helpers as tables.
#include "settingsui/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "apiproxy/proxy.h"
#include "apiproxy/transport.h"
#include "base/files.h"
#include "base/json.h"
#include "base/scope.h"
#include "nettest/httpserver.h"
#include "settingsui/dispatch.h"
#include "status/socket.h"
#include "status/startup_error.h"

namespace settingsui {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The token the proxy adds for the service; the tests expect it in the Authorization header even
// though the window sends none.
constexpr char kServiceToken[] = "service-token-0123456789";

// One configured document with two copies on A4; the Load test reads these values back.
constexpr char kDocuments[] = R"({
  "computer": {"name": "Front desk", "hostname": "pc-1", "nameOverridden": true},
  "documents": [
    {"id": "packing-slip", "name": {"en": "Packing slip"}, "state": "on", "configured": true,
     "printer": {"printerName": "Office", "copies": 2, "paperSize": "A4",
                 "paperWidth": 2100, "paperHeight": 2970}}
  ]})";

// Builds a canned server reply. The content type defaults to JSON; the TestPrint test passes a PDF
// type instead.
net::ServerResponse Answer(int status, std::string body, std::string type = "application/json") {
  net::ServerResponse r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers.push_back({"Content-Type", std::move(type)});
  return r;
}

// Settings that pass Validate and RequirePaperSize in the tests below; each case copies them and
// breaks one field to reach one error code.
printing::Settings A4(std::string printer = "Office") {
  printing::Settings s;
  s.PrinterName = std::move(printer);
  s.PaperSize = "A4";
  s.PaperWidth = 2100;
  s.PaperHeight = 2970;
  return s;
}

// Each test gets a fresh app server, a proxy serving the API socket on its own thread, and an App
// wired to that socket. Cancelling stop_ in TearDown ends the proxy.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = nettest::HttpServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);

    // The service's side: its API socket forwards to the app with its token.
    api_path_ = dir_ + "/api.sock";
    apiproxy::Proxy proxy;
    proxy.BaseURL = server_->URL();
    proxy.Token = kServiceToken;
    // Replaces the proxy's pairing step: it records the code and answers pair_answer_, so
    // PairAgain is tested without the app.
    proxy.Pair = [this](const base::ContextPtr&, const std::string& code) {
      paired_code_ = code;
      return pair_answer_;
    };
    std::promise<base::Status> listening;
    auto listened = listening.get_future();
    // The promise is fulfilled exactly once: by the callback when Serve listens, or with Serve's
    // status if it returned without listening, so SetUp never waits for ever.
    proxy_ = std::jthread([this, proxy, listening = std::move(listening)]() mutable {
      bool told = false;
      auto st = apiproxy::Serve(stop_, proxy, api_path_, [&] {
        told = true;
        listening.set_value(base::Ok());
      });
      if (!told) listening.set_value(st);
    });
    // SetUp blocks here until the socket listens, so a test's first call finds it ready.
    auto listens = listened.get();
    ASSERT_TRUE(listens) << listens.error().Message();

    // The App reaches the app only through the proxy's socket, with the same timeout the real
    // window uses.
    app_.API.BaseURL = apiproxy::kServiceBaseURL;
    app_.API.HTTP = apiproxy::Transport{.Path = api_path_, .Timeout = kAPITimeout}.Func();
    // Stands in for the machine's printers; setting printers_ok_ to false makes the listing fail.
    app_.ListPrinters = [this]() -> base::Result<std::vector<printing::Info>> {
      if (!printers_ok_) return base::Fail(base::Error("cannot list the printers"));
      return std::vector<printing::Info>{{.Name = "Office", .IsDefault = true}};
    };
    app_.Version = "0.5.10";
    app_.ConfigDir = dir_;
  }

  // Cancelling stop_ makes Serve return, so the join below ends.
  void TearDown() override {
    stop_->Cancel();
    if (proxy_.joinable()) proxy_.join();
  }

  // Every request after this gets the same status and body.
  void Answer(int status, std::string body) {
    server_->SetHandler(
        [=](const net::ServerRequest&) { return settingsui::Answer(status, body); });
  }

  // scratch_ is declared before dir_ and members are initialised in declaration order, so dir_
  // takes the directory's path.
  base::ScopedTempDir scratch_{"velpadro-settingsui-"};
  std::string dir_ = scratch_.Path(), api_path_;
  base::ContextPtr stop_ = base::Context::Background()->Child();
  std::unique_ptr<nettest::HttpServer> server_;
  std::jthread proxy_;
  std::string paired_code_;
  appapi::PairAnswer pair_answer_{200, ""};
  bool printers_ok_ = true;
  App app_;
};

TEST_F(AppTest, LoadGivesTheLanguagePrintersAndDocumentsThroughTheService) {
  Answer(200, kDocuments);
  auto st = app_.Load();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Lang, "en");  // an empty language reads as English
  EXPECT_EQ(st->Computer.Name, "Front desk");
  ASSERT_EQ(st->Documents.size(), 1u);
  EXPECT_EQ(st->Documents[0].Printer.Copies, 2);
  ASSERT_EQ(st->Printers.size(), 1u);
  EXPECT_EQ(st->Printers[0].Name, "Office");
  // The window has no token: the service adds its own.
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/agent/api/documents");
  // The service token arrives on the app side because the proxy adds it, not the window.
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kServiceToken);

  auto json = StateToJSON(*st);
  // The object keeps insertion order, so its first four keys come out in StateToJSON's order.
  EXPECT_EQ(std::vector<std::string>({json.begin()->key(), (json.begin() + 1)->key(),
                                      (json.begin() + 2)->key(), (json.begin() + 3)->key()}),
            std::vector<std::string>({"lang", "computer", "documents", "printers"}));
}

TEST_F(AppTest, LoadWithoutPrintersFailsWithoutCallingTheApp) {
  Answer(200, kDocuments);
  printers_ok_ = false;
  auto st = app_.Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "printers_unavailable");
  // No request reached the server: Load stopped at the printer list.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(AppTest, FailedAppCallsGiveTheAppsCodeOrNetworkOrServiceDown) {
  struct Case {
    std::string Name;
    int Status;
    std::string Body;
    std::string Want;
  };
  // A status of 0 marks the case whose handler answers 502 with "network", as the service does
  // when the app does not answer.
  const std::vector<Case> cases = {
      {"app code", 409, R"({"error":"name_taken"})", "name_taken"},
      {"unauthorized", 401, R"({"error":"unauthorized"})", "unauthorized"},
      {"app unreachable from the service", 0, "", "network"},
  };
  // Load, RenameComputer and Save all map a failed app call the same way, so each case checks all
  // three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Status == 0) {
      // The service answers 502 "network" when the app does not answer.
      server_->SetHandler([](const net::ServerRequest&) {
        net::ServerResponse r;
        r.Status = 502;
        r.Body = R"({"error":"network"})";
        return r;
      });
    } else {
      Answer(c.Status, c.Body);
    }
    auto load = app_.Load();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().Message(), c.Want);
    auto rename = app_.RenameComputer("Back office");
    ASSERT_FALSE(rename);
    EXPECT_EQ(rename.error().Message(), c.Want);
    auto save = app_.Save("packing-slip", A4());
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().Message(), c.Want);
  }

  // The service is not running: no socket.
  app_.API.HTTP = apiproxy::Transport{.Path = dir_ + "/none.sock"}.Func();
  // With no socket file, every method is expected to give "service_down", TestPrint included,
  // since A4 passes its local checks.
  for (const auto& err :
       {app_.Load().error(), app_.RenameComputer("x").error(), app_.Save("d", A4()).error(),
        app_.PairAgain("AB12").error(), app_.TestPrint("d", "Slip", A4()).error()})
    EXPECT_EQ(err.Message(), "service_down");
}

TEST_F(AppTest, RenameSendsTheNameUnchangedAndGivesTheComputer) {
  server_->SetHandler([](const net::ServerRequest&) {
    return settingsui::Answer(200, R"({"computer":{"name":"pc-1","hostname":"pc-1"}})");
  });
  // An empty name is sent unchanged as {"name":""} in a PUT, and the computer in the reply is
  // returned.
  auto c = app_.RenameComputer("");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Name, "pc-1");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Body, R"({"name":""})");
}

TEST_F(AppTest, PairAgainGoesToTheServicesPairingAndGivesItsCode) {
  // A 200 answer with no code succeeds; the 410 answer's code is passed back as the error.
  ASSERT_TRUE(app_.PairAgain("AB12-CD34"));
  EXPECT_EQ(paired_code_, "AB12-CD34");
  pair_answer_ = {410, "pair_code_expired"};
  auto st = app_.PairAgain("ZZ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pair_code_expired");
}

TEST_F(AppTest, SaveChecksTheSettingsAndSendsAtLeastOneCopy) {
  server_->SetHandler([](const net::ServerRequest&) {
    return settingsui::Answer(
        200, R"({"document":{"id":"packing-slip","state":"on","configured":true}})");
  });
  auto s = A4();
  // Zero copies passes the checks and is sent as 1, as the body check below shows.
  s.Copies = 0;
  auto d = app_.Save("packing-slip", s);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, "packing-slip");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/agent/api/documents/packing-slip/printer");
  auto body = base::json::ParseObject(reqs[0].Body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("copies").as_int64(), 1);

  struct Case {
    std::string Name;
    printing::Settings S;
    std::string Want;
  };
  auto no_paper = A4();
  no_paper.PaperSize.clear();
  no_paper.PaperWidth = no_paper.PaperHeight = 0;
  auto many = A4();
  many.Copies = 21;
  auto duplex = A4();
  duplex.Duplex = "both";
  auto huge = A4();
  huge.PaperWidth = 1'000'000;
  // Each case fails before any request, so the request count stays at the one from the first save.
  for (const auto& c : std::vector<Case>{{"no paper size", no_paper, "invalid_paperSize"},
                                         {"paper out of range", huge, "invalid_paperSize"},
                                         {"21 copies", many, "invalid_settings"},
                                         {"unknown duplex", duplex, "invalid_settings"}}) {
    SCOPED_TRACE(c.Name);
    auto got = app_.Save("packing-slip", c.S);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
  }
  EXPECT_EQ(server_->Requests().size(), 1u);  // none of them reached the app
}

TEST_F(AppTest, TestPrintCodes) {
  // The print command is recorded, not run: the real print goes through
  // the private cupsd in settingsui_cups_test.
  std::vector<std::vector<std::string>> printed;
  std::mutex mu;
  // RunFn records each command's arguments instead of running it, and ListPrintersFn offers only
  // "Office".
  app_.Printer.SumatraPath = "/usr/bin/lp";
  app_.Printer.ListPrintersFn = [] {
    return base::Result<std::vector<printing::Info>>(
        std::vector<printing::Info>{{.Name = "Office", .IsDefault = true}});
  };
  app_.Printer.RunFn = [&](const base::ContextPtr&, const std::string&,
                           const std::vector<std::string>& args) -> base::Result<std::string> {
    std::lock_guard lock(mu);
    printed.push_back(args);
    return "request id is Office-7 (1 file(s))\n";
  };
  // Paths containing /broken/ get a template error with its line; every other document gets a PDF
  // page with an order header.
  server_->SetHandler([](const net::ServerRequest& req) {
    if (req.Target.find("/broken/") != std::string::npos)
      return settingsui::Answer(422, R"({"error":"template_error","line":12})");
    net::ServerResponse r = settingsui::Answer(200, "%PDF-1.4 test page", "application/pdf");
    r.Headers.push_back({"X-Velpadro-Order", "#1001"});
    return r;
  });

  // Without a paper size the page still prints, and the app gets no paper.
  auto no_paper = A4();
  no_paper.PaperSize.clear();
  no_paper.PaperWidth = no_paper.PaperHeight = 0;
  auto st = app_.TestPrint("packing-slip", "Packing slip", no_paper);
  ASSERT_TRUE(st) << st.error().Message();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/agent/api/documents/packing-slip/test-print");
  // An empty paper size sends no paper, so the request body is empty.
  EXPECT_EQ(reqs[0].Body, "");
  ASSERT_EQ(printed.size(), 1u);

  struct Case {
    std::string Name;
    std::string ID;
    printing::Settings S;
    std::string Want;
  };
  auto bad_copies = A4();
  bad_copies.Copies = -1;
  auto bad_paper = A4();
  bad_paper.PaperHeight = 0;
  // Only the first case reaches the app. The "printer gone" case reaches Printer but fails before
  // RunFn, since only "Office" is listed.
  const std::vector<Case> cases = {
      {"template error with its line", "broken", A4(), "template_error:12"},
      {"invalid settings", "packing-slip", bad_copies, "invalid_settings"},
      {"paper size given but unusable", "packing-slip", bad_paper, "invalid_paperSize"},
      {"printer gone", "packing-slip", A4("Gone"), "printer_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = app_.TestPrint(c.ID, "Packing slip", c.S);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
  }
  // None of the four failures ran a print command.
  EXPECT_EQ(printed.size(), 1u);
}

TEST_F(AppTest, AgentStatusAndStartupProblem) {
  std::string status_path = dir_ + "/status.sock";
  auto stop = base::Context::Background()->Child();
  status::Snapshot snap;
  snap.Version = "0.6.0";
  snap.Connected = true;
  std::promise<void> listening;
  // status::Serve runs on its own thread until stop is cancelled; the promise is set when it
  // listens, or after it fails.
  std::jthread serve([&] {
    bool told = false;
    (void)status::Serve(stop, [&] { return snap; }, {.Path = status_path, .Listening = [&] {
                                                       told = true;
                                                       listening.set_value();
                                                     }});
    if (!told) listening.set_value();  // it failed: the read below says so
  });
  // A failed check below returns early: the server still has to stop, or
  // the thread's join would wait for ever.
  base::ScopeExit stop_serving([&] { stop->Cancel(); });
  listening.get_future().wait();
  // Points AgentStatus at this test's socket instead of the default one.
  app_.ReadStatus = [&] { return status::Read(status::kReadLimit, status_path); };
  auto got = app_.AgentStatus();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Version, "0.6.0");
  EXPECT_TRUE(got->Connected);
  // Stopping the server makes the next read fail, which AgentStatus reports as "service_down".
  stop->Cancel();
  serve.join();

  // The service stopped: "service_down", and the reason it left behind.
  auto down = app_.AgentStatus();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "service_down");
  // No startup error file has been written yet, so the answer is "".
  EXPECT_EQ(app_.StartupProblem(), "");
  ASSERT_TRUE(status::WriteStartupError(dir_, "config_damaged"));
  EXPECT_EQ(app_.StartupProblem(), "config_damaged");
  // With ConfigDir cleared, StartupProblem no longer looks, even though the file is still there.
  app_.ConfigDir.clear();
  EXPECT_EQ(app_.StartupProblem(), "");
}

TEST(WindowsLangTest, FirstSetVariableDecides) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    Vars Env;
    std::string Want;
  };
  // The cases cover the precedence of the four variables, LANGUAGE's first entry, skipping empty
  // values, ignoring letter case, and a one-letter value reading as English.
  for (const auto& c : std::vector<Case>{
           {{}, "en"},
           {{{"LANG", "fr_FR.UTF-8"}}, "fr"},
           {{{"LANG", "FR_ca"}}, "fr"},
           {{{"LANGUAGE", "fr:en"}, {"LANG", "en_US.UTF-8"}}, "fr"},
           {{{"LANGUAGE", "en:fr"}, {"LANG", "fr_FR.UTF-8"}}, "en"},
           {{{"LANGUAGE", ""}, {"LC_ALL", "fr_BE"}}, "fr"},
           {{{"LC_ALL", "C"}, {"LANG", "fr_FR"}}, "en"},
           {{{"LC_MESSAGES", "fr_CH"}, {"LANG", "de_DE"}}, "fr"},
           {{{"LANG", "f"}}, "en"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.Env));
    // Stands in for the environment, returning null for any variable the case does not set.
    EXPECT_EQ(WindowsLang([&](const char* name) -> const char* {
                auto it = c.Env.find(name);
                return it == c.Env.end() ? nullptr : it->second.c_str();
              }),
              c.Want);
  }
  EXPECT_EQ(WindowTitle("fr"), "Paramètres d'impression Velpadro");
  EXPECT_EQ(WindowTitle("en"), "Velpadro printer settings");
}

}  // namespace
}  // namespace settingsui
