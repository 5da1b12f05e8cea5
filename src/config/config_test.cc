/*
 * Tests the settings file from outside: Load and LoadOrEmpty over good and bad files, Save's exact
 * output, mode and cleanup, failed saves that leave the old file as it was, and the WebSocket
 * address derived from ServerURL. Each fixture test works in its own temporary folder, and most
 * tests are tables of cases run under SCOPED_TRACE, so a failure names its case.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "buildinfo.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough to pass Validate's minimum of 20 characters.
const std::string kToken = "tok_0123456789abcdefghij";  // 24 characters

// Reads the whole file as bytes, so comparisons see a byte-order mark and line endings as they
// are.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

#ifndef _WIN32
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}
#endif

// Names of the temporary files a Save may have left in `dir`.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // Names starting with ".agent" are taken as Save's temporary files; the error_code overload
    // turns a folder that cannot be opened into an empty list instead of an exception.
    if (n.starts_with(".agent")) out.push_back(n);
  }
  return out;
}

// Built from the same default address as Validate's message, so the expectation follows buildinfo.
std::string ServerUrlMessage() {
  return "serverUrl must be the app's address, e.g. " + base::Quote(buildinfo::kDefaultServerURL);
}
const char kTokenMessage[] = "token is missing or too short: pair the agent again";

class ConfigTest : public ::testing::Test {
 protected:
  base::ScopedTempDir tmp_{"config-test-"};
  void SetUp() override { root_ = tmp_.Path(); }
  fs::path root_;
};

TEST_F(ConfigTest, LoadReadsTheFileLeniently) {
  struct Case {
    const char* Name;
    std::string Text;
    Config Want;
  };
  // The third case shows keys matched in any case, the last match winning, unknown keys skipped
  // and null leaving an optional key empty; the capitalised scheme is stored as written.
  const Case cases[] = {
      {"all keys",
       R"({"serverUrl": "https://shop.example", "token": ")" + kToken +
           R"(", "sumatraPath": "/usr/bin/lp", "devCopyFolder": "/tmp/copies",
           "sentryDsn": "https://k@sentry.example/1", "sentryEnvironment": "staging"})",
       {"https://shop.example", kToken, "/usr/bin/lp", "/tmp/copies", "https://k@sentry.example/1",
        "staging"}},
      {"byte-order mark from an editor",
       "\xEF\xBB\xBF{\"serverUrl\": \"https://shop.example\", \"token\": \"" + kToken + "\"}\n",
       {"https://shop.example", kToken, "", "", "", ""}},
      {"keys in any case, unknown keys ignored, last match wins",
       R"({"SERVERURL": "http://first.example", "ServerUrl": "http://shop.example:8080/base/",
           "Token": ")" +
           kToken + R"(", "extra": [1, 2], "sumatrapath": null})",
       {"http://shop.example:8080/base/", kToken, "", "", "", ""}},
      {"scheme in capitals",
       R"({"serverUrl": "HTTPS://shop.example", "token": ")" + kToken + R"("})",
       {"HTTPS://shop.example", kToken, "", "", "", ""}},
      {"token of exactly 20 characters",
       R"({"serverUrl": "https://shop.example", "token": "abcdefghij0123456789"})",
       {"https://shop.example", "abcdefghij0123456789", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::path p = root_ / "agent.json";
    Put(p, c.Text);
    auto got = Load(p.string());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
    // LoadOrEmpty must give the same record for every file that Load accepts.
    EXPECT_EQ(LoadOrEmpty(p.string()), c.Want);
  }
}

TEST_F(ConfigTest, LoadRejectsBadFilesWithTheirMessages) {
  const fs::path p = root_ / "agent.json";
  struct Case {
    const char* Name;
    std::optional<std::string> Text;  // none: no file at all
    std::string WantPrefix;
    bool Exact;         // whole message, not just its beginning
    bool LenientEmpty;  // LoadOrEmpty gives an empty record
  };
  // Only the start of the message is fixed for failures that append a cause from the JSON parser
  // or the system.
  const std::string not_json = "the agent settings file " + p.string() + " is not valid JSON: ";
  // Read and JSON failures make LoadOrEmpty give an empty record, while validation failures do
  // not; the 19-character token and the 20-character one with a leading space fail alike because
  // Validate trims before it measures.
  const Case cases[] = {
      {"missing file", std::nullopt, "cannot read the agent settings file " + p.string() + ": ",
       false, true},
      {"broken JSON", R"({"serverUrl": "https://shop.example", )", not_json, false, true},
      {"an array", R"(["https://shop.example"])", not_json, false, true},
      {"empty file", "", not_json, false, true},
      {"token of the wrong type",
       R"({"serverUrl": "https://shop.example", "token": 12345678901234567890123})", not_json,
       false, true},
      {"ftp scheme", R"({"serverUrl": "ftp://shop.example", "token": ")" + kToken + R"("})",
       ServerUrlMessage(), true, false},
      {"no host", R"({"serverUrl": "https:///agent", "token": ")" + kToken + R"("})",
       ServerUrlMessage(), true, false},
      {"no scheme", R"({"serverUrl": "shop.example", "token": ")" + kToken + R"("})",
       ServerUrlMessage(), true, false},
      {"no server at all", R"({"token": ")" + kToken + R"("})", ServerUrlMessage(), true, false},
      {"token of 19 characters",
       R"({"serverUrl": "https://shop.example", "token": "abcdefghij012345678"})", kTokenMessage,
       true, false},
      {"20 characters with a leading space",
       R"({"serverUrl": "https://shop.example", "token": " abcdefghij012345678"})", kTokenMessage,
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removed every time, so the missing-file case really has no file, while a case with text
    // writes it afresh.
    fs::remove(p);
    if (c.Text) Put(p, *c.Text);
    auto got = Load(p.string());
    ASSERT_FALSE(got);
    if (c.Exact) {
      EXPECT_EQ(got.error().Message(), c.WantPrefix);
    } else {
      EXPECT_THAT(got.error().Message(), StartsWith(c.WantPrefix));
      // Longer than the prefix, so a cause really follows the colon.
      EXPECT_GT(got.error().Message().size(), c.WantPrefix.size()) << "the cause is missing";
    }
    // Only the missing-file case may report that the file does not exist, through the wrapping
    // that keeps the system error.
    EXPECT_EQ(got.error().IsNotExist(), !c.Text.has_value());
    if (c.LenientEmpty) {
      EXPECT_EQ(LoadOrEmpty(p.string()), Config{});
    }
    if (c.Text) {
      EXPECT_EQ(Slurp(p), *c.Text) << "reading changed the file";
    }
  }
}

TEST_F(ConfigTest, LoadOfAFolderFailsWithTheReadMessage) {
  // A folder at the settings path must fail in the read step, must not look missing, and must be
  // left in place.
  fs::create_directories(root_ / "agent.json");
  auto got = Load((root_ / "agent.json").string());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("cannot read the agent settings file " +
                                                (root_ / "agent.json").string() + ": "));
  EXPECT_FALSE(got.error().IsNotExist());
  EXPECT_EQ(LoadOrEmpty((root_ / "agent.json").string()), Config{});
  EXPECT_TRUE(fs::is_directory(root_ / "agent.json"));
}

TEST_F(ConfigTest, LoadOrEmptyDoesNotValidate) {
  fs::path p = root_ / "agent.json";
  // Values that Validate would reject, ftp and a five-character token, still come back as read.
  Put(p, R"({"serverUrl": "ftp://x", "token": "short"})");
  Config want;
  want.ServerURL = "ftp://x";
  want.Token = "short";
  EXPECT_EQ(LoadOrEmpty(p.string()), want);
}

TEST_F(ConfigTest, SaveWritesTheFileInKeyOrderPrivately) {
  struct Case {
    const char* Name;
    Config Cfg;
    std::string Want;
  };
  // The expected texts show two-space indentation, keys in the order Encode adds them, empty
  // optional keys left out, and a final newline.
  const Case cases[] = {
      {"only the two required keys",
       {"https://shop.example", kToken, "", "", "", ""},
       "{\n  \"serverUrl\": \"https://shop.example\",\n  \"token\": \"" + kToken + "\"\n}\n"},
      {"every key",
       {"https://shop.example", kToken, "/usr/bin/lp", "/tmp/copies", "https://k@sentry.example/1",
        "prod"},
       "{\n  \"serverUrl\": \"https://shop.example\",\n  \"token\": \"" + kToken +
           "\",\n  \"sumatraPath\": \"/usr/bin/lp\",\n  \"devCopyFolder\": \"/tmp/copies\",\n"
           "  \"sentryDsn\": \"https://k@sentry.example/1\",\n  \"sentryEnvironment\": "
           "\"prod\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The two-level folder is removed before each case, so Save must create both levels every
    // time.
    fs::path dir = root_ / "new" / "home";
    fs::remove_all(root_ / "new");
    fs::path p = dir / "agent.json";
    auto st = Save(p.string(), c.Cfg);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Slurp(p), c.Want);
#ifndef _WIN32  // the access lists of Windows are not set yet
    EXPECT_EQ(ModeOf(p), 0600u);
#endif
    // No temporary file of the atomic write may stay beside the result.
    EXPECT_THAT(Leftovers(dir), ::testing::IsEmpty());
    auto back = Load(p.string());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.Cfg);
  }
}

TEST_F(ConfigTest, FailedSaveChangesNothing) {
  const Config good{"https://shop.example", kToken, "", "", "", ""};
  std::ofstream(root_ / "plainfile") << "x";
  // A folder with content at the target path, so the final rename fails and the name stays a
  // folder.
  fs::create_directories(root_ / "folder-target" / "agent.json" / "inside");
  struct Case {
    const char* Name;
    fs::path Path;
    Config Cfg;
    std::string WantPrefix;
  };
  // The cases fail at different steps: Validate for the first two, folder creation, creating the
  // temporary file in /proc, and the final rename.
  const Case cases[] = {
      {"invalid server",
       root_ / "agent.json",
       {"ftp://shop.example", kToken, "", "", "", ""},
       ServerUrlMessage()},
      {"short token",
       root_ / "agent.json",
       {"https://shop.example", "x", "", "", "", ""},
       kTokenMessage},
      {"parent is a file", root_ / "plainfile" / "home" / "agent.json", good,
       "cannot create " + (root_ / "plainfile" / "home").string() + ": "},
#ifndef _WIN32
      {"folder where nothing may be created", "/proc/agent.json", good,
       "cannot write the agent settings file in /proc: "},
#endif
      {"folder in place of the file", root_ / "folder-target" / "agent.json", good,
       "cannot replace the agent settings file " +
           (root_ / "folder-target" / "agent.json").string() + ": "},
  };
  // The file that every failed save must leave unchanged; the first two cases aim at it directly.
  Put(root_ / "agent.json", "previous");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto st = Save(c.Path.string(), c.Cfg);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.WantPrefix));
    EXPECT_EQ(Slurp(root_ / "agent.json"), "previous");
    // The case's own folder is checked; for the parent-is-a-file case it cannot be opened, which
    // gives an empty list.
    EXPECT_THAT(Leftovers(c.Path.parent_path()), ::testing::IsEmpty());
  }
  // The failed rename left the folder and its content in place, and the failed folder creation
  // made nothing.
  EXPECT_TRUE(fs::exists(root_ / "folder-target" / "agent.json" / "inside"));
  EXPECT_FALSE(fs::exists(root_ / "plainfile" / "home"));
}

TEST(WebSocketURLTest, FollowsTheServerAddress) {
  struct Case {
    const char* Server;
    const char* Want;
  };
  // The cases cover scheme case, trailing slashes, user information, port and query kept, and an
  // IPv6 host that keeps its brackets.
  const Case cases[] = {
      {"https://app.example", "wss://app.example/agent/ws"},
      {"http://app.example", "ws://app.example/agent/ws"},
      {"https://app.example/", "wss://app.example/agent/ws"},
      {"HTTPS://app.example", "wss://app.example/agent/ws"},
      {"http://localhost:8080/base/", "ws://localhost:8080/base/agent/ws"},
      {"https://app.example/base///", "wss://app.example/base/agent/ws"},
      {"https://user:pw@app.example:8443/a/b?x=1&y=2",
       "wss://user:pw@app.example:8443/a/b/agent/ws?x=1&y=2"},
      {"http://[::1]:9000", "ws://[::1]:9000/agent/ws"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerURL = c.Server;
    EXPECT_EQ(cfg.WebSocketURL(), c.Want) << c.Server;
    // The free function must agree with the member in every case.
    EXPECT_EQ(WebSocketURL(cfg), c.Want) << c.Server;
  }
}

}  // namespace
}  // namespace config
