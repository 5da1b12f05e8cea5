/*
 * Drives Client through Reporter against a local test HTTP server and checks what the server
 * receives. Split cuts a received body into the header line, item line and payload. StartServer
 * gives a server that answers every request with one fixed status. The tests check the shape of a
 * posted envelope, that logging through Handler never blocks on a hanging server, and that failed
 * posts are made once and not retried.
 */
#include "errreport/client.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "base/json.h"
#include "errreport/handler.h"
#include "errreport/reporter.h"
#include "nettest/httpserver.h"

namespace errreport {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// A generous bound that only catches a call that blocks for good.
constexpr auto kStuck = 60s;

// PayloadText keeps the payload as sent, minus its final \n, so its size can be matched against
// the item's length.
struct Envelope {
  bj::object Head;
  bj::object Item;
  std::string PayloadText;
  bj::object Payload;
};

// Expects header\nitem\npayload\n; a body with fewer than two line ends fails the test and returns
// an empty Envelope.
Envelope Split(const std::string& body) {
  Envelope e;
  auto a = body.find('\n');
  auto b = body.find('\n', a + 1);
  EXPECT_NE(b, std::string::npos) << body;
  if (b == std::string::npos) return e;
  e.Head = *base::json::ParseObject(body.substr(0, a));
  e.Item = *base::json::ParseObject(body.substr(a + 1, b - a - 1));
  e.PayloadText = body.substr(b + 1);
  EXPECT_TRUE(e.PayloadText.ends_with("\n"));
  // Stripping the final line end makes the text the same bytes EnvelopeOf counted for the length.
  if (!e.PayloadText.empty()) e.PayloadText.pop_back();
  auto p = base::json::ParseObject(e.PayloadText);
  EXPECT_TRUE(p) << e.PayloadText;
  if (p) e.Payload = *p;
  return e;
}

// Every request, whatever its path, gets `status` with the body {}; the tests read the requests
// back through Requests().
std::unique_ptr<nettest::HttpServer> StartServer(int status) {
  auto server = nettest::HttpServer::Start();
  EXPECT_TRUE(server) << server.error().Message();
  (*server)->SetHandler([status](const net::ServerRequest&) {
    return net::ServerResponse{status, {}, "{}"};
  });
  return std::move(*server);
}

TEST(Client, PostsOneEnvelopePerEventAsTheServiceExpects) {
  auto server = StartServer(200);
  Reporter::Options opts;
  // The path before the last segment is kept as a prefix, so /relay with project 42 must be posted
  // to /relay/api/42/envelope/, as checked below.
  opts.DSN = "http://pubkey1@127.0.0.1:" + std::to_string(server->Port()) + "/relay/42";
  opts.Version = "1.2.3";
  auto rep = Reporter::Init(opts);
  ASSERT_TRUE(rep) << rep.error().Message();
  rep->SetTag("shop", "alice.example");
  rep->Capture("error", "Cannot open /home/m/x.pdf for order #12",
               {{"job", "j-1"}, {"printer", "P"}});
  ASSERT_TRUE(rep->Flush(kStuck));
  EXPECT_FALSE(rep->LastFailure());

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/relay/api/42/envelope/");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(r.Header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=velpadro-agent/1.2.3, sentry_key=pubkey1");

  Envelope env = Split(r.Body);
  // The payload's id must be 32 lowercase hex characters and equal the id in the header.
  const std::string id(env.Payload["event_id"].as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(env.Head["event_id"], bj::value(id));
  EXPECT_TRUE(env.Head.contains("sent_at"));
  EXPECT_EQ(env.Item["type"], "event");
  // The item's length must equal the payload's byte count, as EnvelopeOf computes it.
  EXPECT_EQ(env.Item["length"].to_number<size_t>(), env.PayloadText.size());

  bj::object& ev = env.Payload;
  EXPECT_EQ(ev["level"], "error");
  // The expected text differs from the captured one: the path becomes <path> and what follows # is
  // replaced, so the message is rewritten before the client sends it.
  EXPECT_EQ(ev["logentry"],
            (bj::object{{"formatted", "Cannot open <path> for order #\xE2\x80\xA6"}}));
  // Release is expected as client name and version joined by @, and environment as production,
  // although the options set neither.
  EXPECT_EQ(ev["release"], "velpadro-agent@1.2.3");
  EXPECT_EQ(ev["environment"], "production");
  // EventJSON omits server_name only when ServerName is empty, so the field must reach it empty
  // even though Capture fills it from the host name.
  EXPECT_FALSE(ev.contains("server_name"));
  EXPECT_EQ(ev["tags"], (bj::object{{"shop", "alice.example"}}));
  // Of the two fields passed to Capture, only job is expected under the velpadro context.
  EXPECT_EQ(ev["contexts"], (bj::object{{"velpadro", bj::object{{"job", "j-1"}}}}));
  EXPECT_EQ(ev["modules"], bj::object{});
  EXPECT_TRUE(base::ParseRFC3339(std::string(ev["timestamp"].as_string())));
}

TEST(Client, HangingServerNeverBlocksLoggingAndFlushGivesUp) {
  auto started = nettest::HttpServer::Start();
  ASSERT_TRUE(started);
  auto server = std::move(*started);
  // The handler sleeps on the server's context, so every post hangs until the server stops.
  server->SetHandler([ctx = server->Ctx()](const net::ServerRequest&) {
    ctx->Sleep(1h);  // ends when the server stops
    return net::ServerResponse{200, {}, ""};
  });
  Reporter::Options opts;
  opts.DSN = "http://k@127.0.0.1:" + std::to_string(server->Port()) + "/1";
  opts.Version = "1.0.0";
  // A small queue, so most of the 50 errors are dropped rather than queued.
  opts.QueueCapacity = 3;
  auto rep = Reporter::Init(opts);
  ASSERT_TRUE(rep);

  auto mem = std::make_shared<base::MemorySink>();
  base::Logger log(std::make_shared<Handler>(
      std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{mem}), *rep));
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) log.Error("Failure number " + std::to_string(i));
  });
  // Logging must finish even though the sender is stuck, because Capture never waits for the
  // network.
  ASSERT_EQ(logging.wait_for(kStuck), std::future_status::ready);
  EXPECT_NE(mem->Contents().find("Failure number 49"), std::string::npos);

  // Neither flush can succeed while the first post hangs.
  EXPECT_FALSE(rep->Flush(100ms));
  EXPECT_FALSE(rep->Flush());  // the 2-second bound of the way out
  // At most one request arrives, because the sender thread is stuck in the first post.
  EXPECT_LE(server->Requests().size(), 1u);

  // Dropping the reporter ends the post under way.
  auto closing =
      std::async(std::launch::async, [r = std::move(*rep)]() mutable { r = Reporter(); });
  // Overwriting the moved reporter destroys it inside the task. The wait shows that the
  // destructor's cancel ends the hanging post instead of waiting out the hour.
  EXPECT_EQ(closing.wait_for(kStuck), std::future_status::ready);
}

TEST(Client, FailedPostsAreDroppedNotRetried) {
  auto server = StartServer(500);
  Reporter::Options opts;
  opts.DSN = "http://k@127.0.0.1:" + std::to_string(server->Port()) + "/1";
  opts.Version = "1.0.0";
  auto rep = Reporter::Init(opts);
  ASSERT_TRUE(rep);
  rep->Capture("error", "First", {});
  rep->Capture("error", "Second", {});
  ASSERT_TRUE(rep->Flush(kStuck));
  // Exactly two requests arrive: each failed post is made once and never repeated.
  EXPECT_EQ(server->Requests().size(), 2u);
  ASSERT_TRUE(rep->LastFailure());
  EXPECT_EQ(rep->LastFailure()->Message(), "the report service answered 500");

  // Nobody listening: the post fails and the caller never notices.
  int port = server->Port();
  // Destroying the server frees the port, so a post to it finds nobody listening.
  server.reset();
  opts.DSN = "http://k@127.0.0.1:" + std::to_string(port) + "/1";
  auto closed = Reporter::Init(opts);
  ASSERT_TRUE(closed);
  closed->Capture("error", "Third", {});
  // Flush still succeeds because a failed post counts as done; only LastFailure shows the failure.
  ASSERT_TRUE(closed->Flush(kStuck));
  EXPECT_TRUE(closed->LastFailure());
}

}  // namespace
}  // namespace errreport
