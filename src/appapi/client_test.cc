#include "appapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hostname.h"
#include "nettest/httpserver.h"

namespace appapi {
namespace {

using ::testing::HasSubstr;

net::ServerResponse Answer(int status, std::string body, net::Headers headers = {}) {
  net::ServerResponse r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = nettest::HttpServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  void Answer(int status, std::string body, net::Headers headers = {}) {
    server_->SetHandler(
        [=](const net::ServerRequest&) { return appapi::Answer(status, body, headers); });
  }
  net::ServerRequest OnlyRequest() {
    auto reqs = server_->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? net::ServerRequest{} : reqs.back();
  }
  appapi::Client NewClient(std::string token = "tok-0123456789abcdefghij") const {
    return Client{server_->URL(), std::move(token), nullptr};
  }

  base::ContextPtr ctx_ = base::Context::Background();
  std::unique_ptr<nettest::HttpServer> server_;
};

constexpr char kDocumentsAnswer[] = R"({
  "computer": {"name": "Front desk", "hostname": "pc-1", "nameOverridden": true},
  "documents": [
    {"id": "packing-slip", "name": {"en": "Packing slip", "fr": "Bordereau"},
     "paperSize": {"name": "A4", "width": 2100, "height": 2970},
     "state": "on", "configured": true,
     "printer": {"printerName": "Office", "copies": 2, "duplex": "simplex", "color": "",
                 "tray": "", "scale": "fit", "orientation": "", "paperSize": "A4",
                 "paperWidth": 2100, "paperHeight": 2970}},
    {"id": "label", "name": {"en": "Label"}, "paperSize": null, "state": "setup_needed",
     "configured": false}
  ]})";

TEST_F(ClientTest, DocumentsSendsTheHeadersAndDecodes) {
  Answer(200, kDocumentsAnswer, {{"Content-Type", "application/json"}});
  auto docs = NewClient().Documents(ctx_);
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_EQ(docs->Computer, (Computer{"Front desk", "pc-1", true}));
  ASSERT_EQ(docs->Documents.size(), 2u);
  const Document& slip = docs->Documents[0];
  EXPECT_EQ(slip.ID, "packing-slip");
  EXPECT_EQ(slip.Name.at("fr"), "Bordereau");
  EXPECT_EQ(slip.PaperSize, (printing::Paper{"A4", 2100, 2970}));
  EXPECT_TRUE(slip.Configured);
  EXPECT_EQ(slip.Printer.PrinterName, "Office");
  EXPECT_EQ(slip.Printer.Copies, 2);
  EXPECT_FALSE(docs->Documents[1].PaperSize.has_value());
  EXPECT_EQ(docs->Documents[1].State, "setup_needed");

  auto req = OnlyRequest();
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Target, "/agent/api/documents");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-0123456789abcdefghij");
  EXPECT_EQ(req.Header("X-Velpadro-Protocol"), "1");
  EXPECT_EQ(req.Header("X-Velpadro-Computer-Name"), base::ComputerName());
  EXPECT_EQ(req.Header("Content-Type"), "");
}

TEST_F(ClientTest, BaseURLTrailingSlashAndPrefix) {
  Answer(200, R"({"computer":{"name":"x"}})");
  for (std::string suffix : {"", "/", "///", "/shop", "/shop/"}) {
    Client c{server_->URL() + suffix, "", nullptr};
    ASSERT_TRUE(c.RenameComputer(ctx_, "x"));
    std::string want = (suffix.find("shop") != std::string::npos ? "/shop" : "") +
                       std::string("/agent/api/computer");
    EXPECT_EQ(server_->Requests().back().Target, want) << suffix;
    EXPECT_EQ(server_->Requests().back().Header("Authorization"), "") << "no token, no header";
  }
}

TEST_F(ClientTest, ErrorAnswers) {
  struct Case {
    const char* Name;
    int Status;
    std::string Body;
    std::string Code;
    int Line;
    std::string Window;
  };
  const std::string padded_code = R"({"error":"too_many_attempts"})" + std::string(5000, ' ');
  const std::string late_code =
      R"({"pad":")" + std::string(5000, 'x') + R"(","error":"invalid_name"})";
  const Case cases[] = {
      {"empty 404", 404, "", "server_error", 0, "server_error"},
      {"template line", 422, R"({"error":"template_error","line":12})", "template_error", 12,
       "template_error:12"},
      {"unauthorized", 401, R"({"error":"unauthorized"})", "unauthorized", 0, "unauthorized"},
      {"empty code", 500, R"({"error":""})", "server_error", 0, "server_error"},
      {"html", 502, "<html>bad gateway</html>", "server_error", 0, "server_error"},
      {"code within 4096 bytes", 429, padded_code, "too_many_attempts", 0, "too_many_attempts"},
      {"code past 4096 bytes", 400, late_code, "server_error", 0, "server_error"},
      {"bad line type", 422, R"({"error":"render_failed","line":"x"})", "render_failed", 0,
       "render_failed"},
      {"redirect status", 304, "", "server_error", 0, "server_error"},
  };
  for (const Case& c : cases) {
    Answer(c.Status, c.Body);
    auto r = NewClient().RenameComputer(ctx_, "New name");
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Status, c.Status) << c.Name;
    EXPECT_EQ(r.error().Code, c.Code) << c.Name;
    EXPECT_EQ(r.error().Line, c.Line) << c.Name;
    EXPECT_FALSE(r.error().Err.has_value()) << c.Name;
    EXPECT_EQ(WindowCode(r.error()), c.Window) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Code) << c.Name;
  }
}

TEST_F(ClientTest, SuccessAnswersThatDoNotDecode) {
  const char* bodies[] = {"not json", "[1,2]", R"({"computer":"text"})",
                          R"({"computer":{},"documents":{"a":1}})",
                          R"({"documents":[{"printer":{"copies":"two"}}]})"};
  for (const char* body : bodies) {
    Answer(200, body);
    auto r = NewClient().Documents(ctx_);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Code, "server_error") << body;
    EXPECT_EQ(r.error().Status, 0) << body;
    ASSERT_TRUE(r.error().Err.has_value()) << body;
    EXPECT_EQ(r.error().Message(), "server_error: " + r.error().Err->Message());
  }
}

TEST_F(ClientTest, NoAnswerIsNetwork) {
  // A base URL that does not parse, and a server that is gone.
  auto bad = Client{"http://[::1", "", nullptr}.Documents(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, "network");
  EXPECT_TRUE(bad.error().Err.has_value());
  EXPECT_TRUE(server_->Requests().empty());

  std::string url = server_->URL();
  server_.reset();
  auto gone = Client{url, "", nullptr}.Documents(ctx_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code, "network");
  EXPECT_EQ(gone.error().Status, 0);
  EXPECT_EQ(WindowCode(gone.error()), "network");
  EXPECT_EQ(WindowCode(base::Error("anything else")), "network");
}

TEST_F(ClientTest, SavePrinterEscapesTheIDAndSendsAllTenKeys) {
  Answer(200, R"({"document":{"id":"a/b c","state":"on","configured":true}})");
  printing::Settings s;
  s.PrinterName = "Office";
  s.Copies = 1;
  auto doc = NewClient().SavePrinter(ctx_, "a/b c?#%", s);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->ID, "a/b c");
  auto req = OnlyRequest();
  EXPECT_EQ(req.Method, "PUT");
  EXPECT_EQ(req.Target, "/agent/api/documents/a%2Fb%20c%3F%23%25/printer");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  auto sent = boost::json::parse(req.Body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : sent) keys.emplace_back(kv.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("printerName", "copies", "duplex", "color", "tray", "scale",
                                     "orientation", "paperSize", "paperWidth", "paperHeight"));
}

TEST_F(ClientTest, TestPDF) {
  // A paper: its three keys are sent; the order header is a query component.
  Answer(200, "%PDF-1.7 test",
         {{"Content-Type", "application/pdf"}, {"X-Velpadro-Order", "Order+%231001%C3%A9"}});
  auto page = NewClient().TestPDF(ctx_, "slip", printing::Paper{"A4", 2100, 2970});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->PDF, "%PDF-1.7 test");
  EXPECT_EQ(page->Order, "Order #1001\xC3\xA9");
  auto req = server_->Requests().back();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/agent/api/documents/slip/test-print");
  EXPECT_EQ(req.Body, R"({"paperSize":"A4","paperWidth":2100,"paperHeight":2970})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  // No paper name: no body and no Content-Type; exactly "%PDF" is a PDF; an
  // order that does not decode is empty.
  Answer(200, "%PDF", {{"X-Velpadro-Order", "bad%zz"}});
  page = NewClient().TestPDF(ctx_, "slip", printing::Paper{});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Order, "");
  req = server_->Requests().back();
  EXPECT_EQ(req.Body, "");
  EXPECT_EQ(req.Header("Content-Type"), "");

  for (std::string body : {std::string("<html>no</html>"), std::string("%PD")}) {
    Answer(200, body);
    page = NewClient().TestPDF(ctx_, "slip", printing::Paper{});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().Code, "server_error");
    EXPECT_EQ(page.error().Message(),
              "server_error: not a PDF (" + std::to_string(body.size()) + " bytes)");
  }
}

TEST_F(ClientTest, PairNeverSendsTheToken) {
  Answer(200, R"({"token":"0123456789abcdefghij","computer":{"name":"Front desk"}})");
  auto paired = NewClient("old-token-0123456789abc").Pair(ctx_, "  AB12-CD34 \n", "pc-1");
  ASSERT_TRUE(paired) << paired.error().Message();
  EXPECT_EQ(paired->Token, "0123456789abcdefghij");
  EXPECT_EQ(paired->Computer, "Front desk");
  auto req = OnlyRequest();
  EXPECT_EQ(req.Target, "/agent/api/pair");
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_EQ(req.Body, R"({"code":"AB12-CD34","computerName":"pc-1"})");
}

TEST_F(ClientTest, PairNeedsAUsableToken) {
  struct Case {
    int Status;
    std::string Body;
    bool HasCause;
  };
  const Case cases[] = {
      {200, R"({"token":"0123456789abcdefghi","computer":{"name":"x"}})", false},  // 19 bytes
      {201, R"({"computer":{"name":"x"}})", false},
      {200, "not json", true},
      {200, R"({"token":12345678901234567890123})", true},
  };
  for (const Case& c : cases) {
    Answer(c.Status, c.Body);
    auto r = NewClient().Pair(ctx_, "code", "");
    ASSERT_FALSE(r) << c.Body;
    EXPECT_EQ(r.error().Code, "server_error") << c.Body;
    EXPECT_EQ(r.error().Status, c.Status) << c.Body;
    EXPECT_EQ(r.error().Err.has_value(), c.HasCause) << c.Body;
  }
}

TEST(ErrorText, CodeAndCause) {
  Error e;
  e.Code = "network";
  EXPECT_EQ(e.Message(), "network");
  e.Err = base::Error("dial tcp: connection refused");
  EXPECT_EQ(e.Message(), "network: dial tcp: connection refused");
  base::Error as = e.ToError();
  EXPECT_EQ(as.Message(), "network: dial tcp: connection refused");
  EXPECT_EQ(as.Code(), "network");
  ASSERT_NE(as.Cause(), nullptr);
  EXPECT_EQ(as.Cause()->Message(), "dial tcp: connection refused");
}

}  // namespace
}  // namespace appapi
