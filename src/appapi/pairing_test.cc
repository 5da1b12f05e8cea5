/*
 * Tests for the pairing commands RunPair, CheckPairing and PairFromWindow, each run against a
 * local HTTP test server. The fixture starts that server and, in each test, replaces its handler
 * with a canned JSON answer. It also reserves a port where nothing listens, for network failures,
 * and keeps the settings file in a temporary folder. Each test then checks the exit code or
 * returned answer, the text written to the out and err streams, what the settings file holds
 * afterwards, and the requests the server recorded.
 */
#include "appapi/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "nettest/httpserver.h"
#include "nettest/listener.h"

namespace appapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two different tokens, so a test can tell whether the saved settings kept the old one or took the
// new one. A 200 answer whose token is just "short" fails as server_error in
// PairFailuresMapToExitCodes.
constexpr char kToken[] = "new-token-0123456789abc";
constexpr char kOldToken[] = "old-token-0123456789abc";

net::ServerResponse Answer(int status, std::string body) {
  net::ServerResponse r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers.push_back({"Content-Type", "application/json"});
  return r;
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings file starts absent: CheckPairing's first call and the "writes nothing" check of
    // the failure cases depend on that.
    config_path_ = dir_ + "/home/agent.json";
    // ASSERT_TRUE in SetUp ends the test early when the server or the closed port cannot be had.
    auto s = nettest::HttpServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    app_ = std::move(*s);
    auto closed = nettest::ClosedPort::Take();
    ASSERT_TRUE(closed) << closed.error().Message();
    dead_ = std::move(*closed);
  }
  // An address where nothing listens.
  std::string DeadURL() const { return dead_.URL(); }

  void Answer(int status, std::string body) {
    // Status and body are captured by value because the handler runs on later requests, after this
    // call has returned.
    app_->SetHandler([=](const net::ServerRequest&) { return appapi::Answer(status, body); });
  }
  void WriteConfig(const config::Config& c) { ASSERT_TRUE(config::Save(config_path_, c)); }

  int Pair(const std::string& server, const std::string& code) {
    // Both streams are cleared so that each call's output is checked alone, even when a loop calls
    // Pair many times.
    out_.str("");
    err_.str("");
    return RunPair(config_path_, server, code, out_, err_);
  }

  base::ScopedTempDir scratch_{"vp-pair-"};
  // dir_ reads scratch_.Path() during construction, so scratch_ must stay declared before it
  // (members are built in declaration order).
  std::string dir_ = scratch_.Path(), config_path_;
  std::unique_ptr<nettest::HttpServer> app_;
  nettest::ClosedPort dead_;
  std::ostringstream out_, err_;
};

TEST_F(PairingTest, PairWithoutCodePrintsUsage) {
  // An empty code gives exit 2 and the usage line, before any request is sent.
  EXPECT_EQ(Pair(app_->URL(), ""), 2);
  EXPECT_EQ(err_.str(), "Usage: velpadro-agent pair [-server URL] CODE\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(app_->Requests().empty());
}

TEST_F(PairingTest, PairFailuresMapToExitCodes) {
  struct Case {
    int Status;
    std::string Body;
    int Exit;
    std::string Code;
  };
  // Each row gives the HTTP answer, the expected exit code and the code named after "Pairing
  // failed: ". A 500 with an empty body still reads server_error. An unknown error code exits 15
  // but is still named. A 200 whose token is too short counts as server_error.
  const Case cases[] = {
      {400, R"({"error":"pair_code_invalid"})", 10, "pair_code_invalid"},
      {410, R"({"error":"pair_code_expired"})", 11, "pair_code_expired"},
      {409, R"({"error":"pair_code_used"})", 12, "pair_code_used"},
      {429, R"({"error":"too_many_attempts"})", 13, "too_many_attempts"},
      {426, R"({"error":"update_required"})", 17, "update_required"},
      {500, R"({"error":"server_error"})", 15, "server_error"},
      {500, "", 15, "server_error"},
      {400, R"({"error":"something_new"})", 15, "something_new"},
      {200, R"({"token":"short"})", 15, "server_error"},
  };
  for (const Case& c : cases) {
    Answer(c.Status, c.Body);
    EXPECT_EQ(Pair(app_->URL(), "ABCD"), c.Exit) << c.Body;
    EXPECT_THAT(err_.str(), StartsWith("Pairing failed: " + c.Code)) << c.Body;
    EXPECT_FALSE(fs::exists(config_path_)) << "a failed pairing writes nothing";
  }
  // Nothing answers on the dead port, so the failure is exit 14 with a "network: " prefix instead
  // of an error code.
  EXPECT_EQ(Pair(DeadURL(), "ABCD"), 14);
  EXPECT_THAT(err_.str(), StartsWith("Pairing failed: network: "));
}

TEST_F(PairingTest, PairSavesTokenAndServerAndKeepsOtherSettings) {
  Answer(200, std::string(R"({"token":")") + kToken + R"(","computer":{"name":"Front \"desk\""}})");
  config::Config old;
  old.ServerURL = "https://elsewhere.example";
  old.Token = kOldToken;
  old.SentryDSN = "https://key@sentry.example/1";
  old.SumatraPath = "/usr/bin/lp";
  WriteConfig(old);

  ASSERT_EQ(Pair(app_->URL(), " ABCD "), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "This computer is paired as \"Front \\\"desk\\\"\" with " + app_->URL() + ".\n");
  auto saved = config::Load(config_path_);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Token, kToken);
  EXPECT_EQ(saved->ServerURL, app_->URL());
  // Settings that pairing does not own come through the rewrite unchanged.
  EXPECT_EQ(saved->SentryDSN, old.SentryDSN);
  EXPECT_EQ(saved->SumatraPath, old.SumatraPath);
  auto req = app_->Requests().back();
  // The pairing request carries no Authorization header, even though an old token was saved.
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_THAT(req.Body, HasSubstr(R"("code":"ABCD")"));

  // Without -server the settings file's address is used.
  ASSERT_EQ(Pair("", "EFGH"), 0) << err_.str();
  // With no server given, the second call still reaches this server, because the first pairing
  // saved its address.
  EXPECT_EQ(app_->Requests().size(), 2u);
}

TEST_F(PairingTest, PairThatCannotSaveExits16) {
  Answer(200, std::string(R"({"token":")") + kToken + R"(","computer":{"name":"x"}})");
  // The settings folder would have to be made inside a file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/file", "x", 0644));
  std::ostringstream out, err;
  // The settings path lies under a regular file, so its folder cannot be made and the save fails
  // after a successful pairing. Own streams are used because Pair() always writes to config_path_.
  EXPECT_EQ(RunPair(dir_ + "/file/agent.json", app_->URL(), "ABCD", out, err), 16);
  EXPECT_THAT(err.str(), StartsWith("Paired, but the settings file could not be saved: "));
  EXPECT_EQ(out.str(), "");
}

TEST_F(PairingTest, CheckPairing) {
  std::ostringstream err;
  // With no settings file at all, the check exits 20.
  EXPECT_EQ(CheckPairing(config_path_, err), 20);
  EXPECT_THAT(err.str(), StartsWith("No usable pairing: "));

  // Saves this server's address together with kToken.
  WriteConfig({app_->URL(), kToken});
  struct Case {
    int Status;
    std::string Body;
    int Exit;
    std::string Message;
  };
  // A 200 passes silently. A 401 means the token was refused and exits 20. A 500 keeps the
  // pairing, exits 0 and only reports it.
  const Case cases[] = {
      {200, R"({"computer":{"name":"x"},"documents":[]})", 0, ""},
      {401, R"({"error":"unauthorized"})", 20,
       "The app refused this computer's token: pair it again.\n"},
      {500, "", 0, "Pairing kept; the app could not confirm it: server_error\n"},
  };
  for (const Case& c : cases) {
    Answer(c.Status, c.Body);
    std::ostringstream e;
    EXPECT_EQ(CheckPairing(config_path_, e), c.Exit) << c.Body;
    EXPECT_EQ(e.str(), c.Message);
    // Every check sends the saved token as a Bearer token.
    EXPECT_EQ(app_->Requests().back().Header("Authorization"), std::string("Bearer ") + kToken);
  }

  WriteConfig({DeadURL(), kToken});
  std::ostringstream down;
  // An unreachable app is treated like the 500 case: the pairing is kept and the exit code is 0.
  EXPECT_EQ(CheckPairing(config_path_, down), 0);
  EXPECT_THAT(down.str(), StartsWith("Pairing kept; the app could not confirm it: network: "));
}

TEST_F(PairingTest, PairFromWindow) {
  config::Config cfg{app_->URL(), kOldToken};
  WriteConfig(cfg);
  auto sink = std::make_shared<base::MemorySink>();
  // The logger writes into a memory sink, so its text can be searched for messages and for the
  // token.
  base::Logger log(
      std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{sink}));
  int restarts = 0;
  auto restart = [&] { restarts++; };
  auto ctx = base::Context::Background();

  // The hub still accepts the token: nothing is asked.
  EXPECT_EQ(PairFromWindow(ctx, config_path_, "ABCD", false, log, restart, cfg),
            (PairAnswer{409, "already_paired"}));
  EXPECT_TRUE(app_->Requests().empty());

  // The app refuses the code: its status and code come back.
  Answer(410, R"({"error":"pair_code_expired"})");
  // The app's status and error code are passed back unchanged, the failure is logged, and the old
  // token stays in the file.
  EXPECT_EQ(PairFromWindow(ctx, config_path_, "ABCD", true, log, restart, cfg),
            (PairAnswer{410, "pair_code_expired"}));
  EXPECT_THAT(sink->Contents(),
              HasSubstr(R"(msg="Pairing from the settings window failed" code=pair_code_expired)"));
  EXPECT_EQ(config::Load(config_path_)->Token, kOldToken);

  // Paired: saved, restarted.
  Answer(200, std::string(R"({"token":")") + kToken + R"(","computer":{"name":"Front desk"}})");
  // On success the new token is saved and the restart callback runs once. The request carries no
  // Authorization header.
  EXPECT_EQ(PairFromWindow(ctx, config_path_, "ABCD", true, log, restart, cfg),
            (PairAnswer{200, ""}));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(config::Load(config_path_)->Token, kToken);
  EXPECT_THAT(sink->Contents(),
              HasSubstr(R"(msg="Paired again from the settings window" computer="Front desk")"));
  EXPECT_EQ(app_->Requests().back().Header("Authorization"), "");

  // Paired, but the file cannot be written.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/file", "x", 0644));
  // The pairing succeeds but the save fails, so the answer is 500 save_failed and restart is not
  // called again.
  EXPECT_EQ(PairFromWindow(ctx, dir_ + "/file/agent.json", "ABCD", true, log, restart, cfg),
            (PairAnswer{500, "save_failed"}));
  EXPECT_EQ(restarts, 1);

  // The app cannot be reached.
  cfg.ServerURL = DeadURL();
  // With the server address taken from cfg and pointing at the dead port, the answer is 502
  // network.
  EXPECT_EQ(PairFromWindow(ctx, config_path_, "ABCD", true, log, restart, cfg),
            (PairAnswer{502, "network"}));
  // Checked after every step above, including the successful pairing that saved kToken.
  EXPECT_EQ(sink->Contents().find(kToken), std::string::npos) << "the token never reaches the log";
}

}  // namespace
}  // namespace appapi
