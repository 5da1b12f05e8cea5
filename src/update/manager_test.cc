/*
 * Tests Manager against StreamServer, a local HTTP server whose body size, status, cut-off and
 * hold are set per test. Fixture points Dir at a scratch folder, fixes the clock, signs offers
 * with a test key and captures log text. Consider tests observe each decision through the request
 * targets the server saw and through the log. Note tests read and write Dir's files directly.
 * Download tests check that the target exists only on success and that ".part" never remains.
 * Start always fails, so no test reaches a guard.
 */
#include "update/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "update/testkit_test.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testkit::FakePrograms;
using testkit::Mode;
using testkit::ReadText;
using testkit::SigningKey;
using testkit::StreamServer;
using testkit::TempDir;
using testkit::WriteText;

// Text is written to memory so tests can match whole "level=... msg=..." fragments.
struct LogLines {
  std::shared_ptr<base::MemorySink> Sink = std::make_shared<base::MemorySink>();
  base::Logger Logger{
      std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{Sink})};
  std::string Text() const { return Sink->Contents(); }
};

// A manager on a scratch folder, as the agent would make it, with a fixed
// clock and a download page on `url`.
struct Fixture {
  TempDir Home;
  SigningKey Key;
  LogLines Log;
  // The fixed instant that the attempts cases are measured against.
  SysTime Now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h;
  Manager M;
  explicit Fixture(const std::string& url = "http://127.0.0.1:1/linux") {
    M.Dir = Home / "updates";
    M.Current = "1.2.0";
    M.Platform = "linux";
    M.Key = Key.PublicBase64();
    M.URL = url;
    M.Log = Log.Logger;
    M.Now = [this] { return Now; };
    // Pause is always true, so WaitIdle returns at once; the failing Start ends any Install after
    // the attempt is written.
    M.Pause = [] { return true; };
    M.Resume = [] {};
    M.Start = [](const std::string&) { return base::Failf("no guard in this test"); };
  }
};

// Each version here is rejected by Newer, so Consider returns before Verify: no log line and no
// request.
TEST(ConsiderTest, IgnoresOffersThatAreNotNewerWithoutAWord) {
  StreamServer server({.Size = 0});
  Fixture f(server.URL() + "/linux");
  for (const char* v : {"1.2.0", "1.1.9", "1.2.3-beta", "1.2.0-rc.9"}) {
    f.M.Consider(base::Context::Background(), f.Key.OfferFor(v, std::string(64, 'a')));
  }
  EXPECT_EQ(f.Log.Text(), "");
  EXPECT_TRUE(server.Targets().empty());
}

TEST(ConsiderTest, ReleaseIsNewerThanItsCandidate) {
  // A 404 ends the download at once; the request target alone shows that the offer was taken.
  StreamServer server({.Size = 0, .Status = 404});
  Fixture f(server.URL() + "/linux");
  f.M.Current = "1.2.0-rc.2";
  f.M.Consider(base::Context::Background(), f.Key.OfferFor("1.2.0", std::string(64, 'a')));
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/linux?version=1.2.0"});
}

TEST(ConsiderTest, RefusedOfferIsLoggedAndNotDownloaded) {
  StreamServer server({.Size = 0});
  Fixture f(server.URL() + "/linux");
  Offer o = f.Key.OfferFor("1.3.0", std::string(64, 'a'));
  // An upper-case digit fails IsDigest, so Verify reports a malformed offer before checking the
  // signature.
  o.SHA256[0] = 'A';
  f.M.Consider(base::Context::Background(), o);
  EXPECT_NE(f.Log.Text().find("level=ERROR msg=\"Update refused\" version=1.3.0 "
                              "error=\"the update offer is malformed\""),
            std::string::npos)
      << f.Log.Text();
  EXPECT_TRUE(server.Targets().empty());
}

// One second under a day still skips, a count above the maximum still stops, and unreadable or
// truncated JSON counts as no attempts.
TEST(ConsiderTest, AttemptsGateTheVersion) {
  struct Case {
    const char* Attempts;  // "attempts.json", or "" for none
    bool Tried;
  };
  // The fixture's clock reads 2026-03-01T09:00:00Z.
  const Case cases[] = {
      {"", true},
      {R"({"1.3.0":{"count":2,"last":"2026-03-01T08:00:00Z"}})", false},  // an hour ago
      {R"({"1.3.0":{"count":2,"last":"2026-02-28T08:00:00Z"}})", true},   // 25 hours ago
      {R"({"1.3.0":{"count":1,"last":"2026-02-28T09:00:01Z"}})", false},  // just under a day
      {R"({"1.3.0":{"count":3,"last":"2020-01-01T00:00:00Z"}})", false},  // stopped for good
      {R"({"1.3.0":{"count":7,"last":"2020-01-01T00:00:00Z"}})", false},
      {R"({"1.2.9":{"count":3,"last":"2026-03-01T08:00:00Z"}})", true},  // another version
      {R"({"1.3.0":{"count":2,"last":"2026-03-01T08:00:00Z"})", true},   // truncated: none
      {"not json", true},
      {R"({"1.3.0":{"count":"two","last":"2026-03-01T08:00:00Z"}})", true},  // wrong type
  };
  for (const auto& c : cases) {
    // A 404 makes Install fail inside Download, so attempts.json must stay exactly as written.
    StreamServer server({.Size = 0, .Status = 404});
    Fixture f(server.URL() + "/linux");
    std::filesystem::create_directories(f.M.Dir);
    if (*c.Attempts != '\0') WriteText(f.M.Dir + "/attempts.json", c.Attempts);
    f.M.Consider(base::Context::Background(), f.Key.OfferFor("1.3.0", std::string(64, 'a')));
    EXPECT_EQ(server.Targets().size(), c.Tried ? 1u : 0u) << c.Attempts;
    // A download failure never counts as an attempt.
    if (*c.Attempts != '\0')
      EXPECT_EQ(ReadText(f.M.Dir + "/attempts.json"), c.Attempts);
    else
      EXPECT_FALSE(testkit::Exists(f.M.Dir + "/attempts.json"));
  }
}

TEST(ConsiderTest, SecondOfferWhileOneIsHandledIsDropped) {
  // Hold keeps the response open until Release, which keeps the first Consider busy.
  StreamServer server({.Size = 0, .Status = 404, .Hold = true});
  Fixture f(server.URL() + "/linux");
  auto ctx = base::Context::Background();
  auto first = std::async(std::launch::async, [&] {
    f.M.Consider(ctx, f.Key.OfferFor("1.3.0", std::string(64, 'a')));
  });
  server.WaitRequests(1);  // the first offer is downloading
  // busy_ is set, so this call returns without any request.
  f.M.Consider(ctx, f.Key.OfferFor("1.4.0", std::string(64, 'a')));  // returns at once
  server.Release();
  first.get();
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/linux?version=1.3.0"});
  // Once the first is over, the next offer is handled again.
  f.M.Consider(ctx, f.Key.OfferFor("1.4.0", std::string(64, 'a')));
  // busy_ was cleared when the first call ended, so 1.4.0 now reaches the server.
  EXPECT_EQ(server.Targets().size(), 2u);
}

TEST(ManagerNotesTest, FailedIsReportedOnlyWhileNewerThanTheRunningVersion) {
  struct Case {
    const char* Current;
    const char* Failed;  // nullptr: no file
    const char* Want;
  };
  // A trailing newline is trimmed; "garbage" and a missing file both give "".
  const Case cases[] = {
      {"1.2.9", "1.3.0", "1.3.0"},   {"1.3.0", "1.3.0", ""},   {"1.4.0", "1.3.0", ""},
      {"1.2.9", "1.3.0\n", "1.3.0"}, {"1.2.9", "garbage", ""}, {"1.2.9", nullptr, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.M.Current = c.Current;
    std::filesystem::create_directories(f.M.Dir);
    if (c.Failed != nullptr) WriteText(f.M.Dir + "/failed", c.Failed);
    EXPECT_EQ(f.M.Failed(), c.Want) << c.Current << " " << (c.Failed ? c.Failed : "none");
  }
}

TEST(ManagerNotesTest, HealthyWritesTheRunningVersionPrivately) {
  Fixture f;
  std::filesystem::create_directories(f.M.Dir);
  WriteText(f.M.Dir + "/healthy", "1.1.0");
  f.M.Healthy();
  EXPECT_EQ(ReadText(f.M.Dir + "/healthy"), "1.2.0");
  EXPECT_EQ(Mode(f.M.Dir + "/healthy"), 0600u);

  // A folder that cannot take the note: a warning, nothing else.
  Fixture broken;
  // The folder does not exist, so Folder::Open fails and Healthy only warns.
  broken.M.Dir = broken.Home / "missing";
  broken.M.Healthy();
  EXPECT_NE(broken.Log.Text().find(
                "level=WARN msg=\"The update guard cannot be told that this version works\""),
            std::string::npos);
}

// A FIFO in place of a note the agent reads: no note, and no wait for a
// writer that never comes.
TEST(ManagerNotesTest, AFifoInPlaceOfANoteIsNoNote) {
  // Failed and the attempts reader must each treat a FIFO as absent instead of blocking while
  // opening it.
  for (const char* name : {"failed", "attempts.json"}) {
    SCOPED_TRACE(name);
    Fixture f;
    std::filesystem::create_directories(f.M.Dir);
    const std::string fifo = f.M.Dir + "/" + name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(testkit::UnlessBlockedOn(fifo, [&] { return f.M.Failed(); }), "");
    EXPECT_TRUE(
        testkit::UnlessBlockedOn(fifo, [&] { return testkit::ReadAttemptsIn(f.M.Dir); }).empty());
  }
}

// ---- the download ----

struct DownloadCase {
  const char* Name;
  StreamServer::Options Server;
  uint64_t SignedSize;  // the digest in the offer is that of this many bytes
  const char* Want;     // "" for success, else the start of the error
};

TEST(DownloadTest, StreamsToTheTargetOrLeavesNothing) {
  // The over-limit case signs the first kMaxInstallerBytes and still fails, since the size check
  // comes first. "cut short" ends the body at 300 000 bytes and gives a transport error, not a
  // digest error.
  const DownloadCase cases[] = {
      {"small", {.Size = 100'000}, 100'000, ""},
      {"empty", {.Size = 0}, 0, ""},
      {"exactly the limit", {.Size = kMaxInstallerBytes}, kMaxInstallerBytes, ""},
      {"one byte over the limit",
       {.Size = kMaxInstallerBytes + 1},
       kMaxInstallerBytes,
       "the downloaded file is not the signed one"},
      {"other bytes", {.Size = 1000}, 999, "the downloaded file is not the signed one"},
      {"cut short",
       {.Size = 1'000'000, .CutAfter = 300'000},
       1'000'000,
       "cannot download the update: "},
      {"not found", {.Size = 10, .Status = 404}, 10, "cannot download the update: HTTP 404"},
      {"server error", {.Size = 10, .Status = 503}, 10, "cannot download the update: HTTP 503"},
  };
  for (const auto& c : cases) {
    StreamServer server(c.Server);
    Fixture f(server.URL() + "/linux");
    std::filesystem::create_directories(f.M.Dir);
    const std::string target = f.M.Dir + "/" + InstallerName("1.3.0");
    auto st = f.M.Download(base::Context::Background(),
                           f.Key.OfferFor("1.3.0", StreamServer::DigestOf(c.SignedSize)),
                           testkit::OpenFolder(f.M.Dir), InstallerName("1.3.0"));
    // No case, success or failure, may leave the partial file.
    EXPECT_FALSE(testkit::Exists(target + ".part")) << c.Name;
    if (*c.Want == '\0') {
      ASSERT_TRUE(st.has_value()) << c.Name << ": " << st.error().Message();
      struct stat sb {};
      ::stat(target.c_str(), &sb);
      EXPECT_EQ(uint64_t(sb.st_size), c.Server.Size) << c.Name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.Name;
      EXPECT_TRUE(st.error().Message().starts_with(c.Want))
          << c.Name << ": " << st.error().Message();
      EXPECT_FALSE(testkit::Exists(target)) << c.Name;
    }
    // Each case makes exactly one request, carrying the version in the query.
    EXPECT_EQ(server.Targets(), std::vector<std::string>{"/linux?version=1.3.0"}) << c.Name;
  }
}

TEST(DownloadTest, StalledDownloadEndsWithTheContextAndLeavesNothing) {
  StreamServer server({.Size = 10, .Hold = true});
  Fixture f(server.URL() + "/linux");
  std::filesystem::create_directories(f.M.Dir);
  const std::string target = f.M.Dir + "/" + InstallerName("1.3.0");
  auto ctx = base::Context::Background()->Child();
  auto done = std::async(std::launch::async, [&] {
    return f.M.Download(ctx, f.Key.OfferFor("1.3.0", StreamServer::DigestOf(10)),
                        testkit::OpenFolder(f.M.Dir), InstallerName("1.3.0"));
  });
  server.WaitRequests(1);
  // Cancelling while the body is held must end Download with the wrapped transport error.
  ctx->Cancel();
  auto st = done.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("cannot download the update: "))
      << st.error().Message();
  EXPECT_FALSE(testkit::Exists(target + ".part"));
  // Released only after Download returned, so the cancel alone ended it.
  server.Release();
}

TEST(DownloadTest, PlantedLinkAtThePartialNameIsReplacedNotFollowed) {
  StreamServer server({.Size = 1000});
  Fixture f(server.URL() + "/linux");
  std::filesystem::create_directories(f.M.Dir);
  const std::string victim = f.Home / "victim";
  WriteText(victim, "keep me");
  const std::string target = f.M.Dir + "/" + InstallerName("1.3.0");
  // A symlink at the ".part" name must be replaced, not written through; the download succeeds and
  // the victim keeps its text.
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".part").c_str()), 0);
  auto st = f.M.Download(base::Context::Background(),
                         f.Key.OfferFor("1.3.0", StreamServer::DigestOf(1000)),
                         testkit::OpenFolder(f.M.Dir), InstallerName("1.3.0"));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadText(victim), "keep me");
}

}  // namespace
}  // namespace update
