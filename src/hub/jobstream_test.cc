/*
 * Tests JobStream by feeding message text in pieces and checking what is left: the message without
 * its document, the decoded size and the file kept. The fixture's Read helper drives one stream
 * through Write, Finish, PDF and, for a nonempty document, Keep, all inside a scope, so the
 * destructor has run before it checks that no ".part" file remains. The cases cover the strict
 * decoder's shared good and bad inputs split at every position, a multi-megabyte document, the
 * byte limit, which "pdf" key counts, and broken JSON.
 */
#include "hub/jobstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/base64.h"
#include "base/base64_cases_test.h"
#include "base/files.h"

namespace hub {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class JobStreamTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder; "job.pdf" in it is where Keep moves a document.
  base::ScopedTempDir tmp_{"jobstream-test-"};
  void SetUp() override {
    dir_ = tmp_.Path();
    path_ = dir_ + "/job.pdf";
  }

  // What one message read in the given pieces gives: the message, the
  // document (or why there is none), and the file kept.
  struct Got {
    base::Result<bj::value> Msg;
    // PDF starts as a "not read" failure, so a Got returned early after a failed Write or Finish
    // never looks as if a document had been read.
    base::Result<uint64_t> PDF = base::Fail(base::Error("not read"));
    std::string File;
  };
  Got Read(const std::vector<std::string_view>& pieces, size_t max = 1 << 20) {
    // Only Msg is set here, to a failure; the other members keep their defaults.
    Got g{base::Fail(base::Error("not read"))};
    {
      // The inner scope ends the stream before the checks below, so its destructor has already
      // removed the partial file unless Keep moved it.
      JobStream s(path_ + ".part", max);
      for (std::string_view p : pieces) {
        if (auto st = s.Write(p); !st) {
          g.Msg = base::Fail(st.error());
          return g;
        }
      }
      g.Msg = s.Finish();
      if (!g.Msg) return g;
      g.PDF = s.PDF();
      // Keep is called only for a size above 0, as the header requires.
      if (g.PDF && *g.PDF > 0) {
        EXPECT_TRUE(s.Keep(path_));
      }
    }
    EXPECT_FALSE(fs::exists(path_ + ".part"));
    // File stays empty when nothing was kept; removing the file afterwards lets the next Read in a
    // loop start without the previous document.
    if (auto f = base::ReadFile(path_)) g.File = *f;
    fs::remove(path_);
    return g;
  }

  std::string dir_, path_;
};

// JobText("") is also the message Finish should return, since the "pdf" key stays with an empty
// string.
std::string JobText(const std::string& pdf) {
  return bj::serialize(bj::object{{"type", "job"}, {"jobId", "J1"}, {"pdf", pdf}});
}

// Every case of the strict decoder, as the "pdf" of a job read in two
// pieces split at every position: the same bytes or the same error.
TEST_F(JobStreamTest, SameAsTheStrictDecoderAtEverySplit) {
  for (const auto& c : base64test::kGood) {
    std::string text = JobText(c.In);
    // `at` runs up to the text's size, so the splits include an empty first piece and an empty
    // last piece.
    for (size_t at = 0; at <= text.size(); ++at) {
      std::string_view v(text);
      Got g = Read({v.substr(0, at), v.substr(at)});
      ASSERT_TRUE(g.Msg) << text << " at " << at << ": " << g.Msg.error().Message();
      // An empty decoded document gives size 0 and no file, so there is nothing more to compare.
      if (c.Out.empty()) {
        ASSERT_TRUE(g.PDF) << text;
        EXPECT_EQ(*g.PDF, 0u);
        continue;
      }
      ASSERT_TRUE(g.PDF) << text << " at " << at << ": " << g.PDF.error().Message();
      EXPECT_EQ(*g.PDF, c.Out.size());
      EXPECT_EQ(g.File, c.Out) << text << " at " << at;
      EXPECT_EQ(*g.Msg, bj::parse(JobText(""))) << text << " at " << at;
    }
  }
  // Bad Base64 is still valid JSON, so Finish succeeds; only PDF fails, with the decoder's exact
  // message, and no file is kept because Keep is not called.
  for (const auto& c : base64test::kBad) {
    std::string text = JobText(c.In);
    for (size_t at = 0; at <= text.size(); ++at) {
      std::string_view v(text);
      Got g = Read({v.substr(0, at), v.substr(at)});
      ASSERT_TRUE(g.Msg) << text << " at " << at;
      ASSERT_FALSE(g.PDF) << text << " at " << at;
      EXPECT_EQ(g.PDF.error().Message(), c.Err) << text << " at " << at;
      EXPECT_EQ(g.File, "");
    }
  }
}

// A document of several megabytes read in the pieces a socket gives: the
// decoded bytes held at once stay small, the file is whole.
TEST_F(JobStreamTest, LargeDocumentNeverWholeInMemory) {
  // 3 MiB of pseudo-random bytes with a fixed seed, so each run is the same; the encoded text is
  // written in 65536-byte pieces.
  std::string doc(3 << 20, '\0');
  std::mt19937 rng(3);
  for (auto& c : doc) c = static_cast<char>(rng());
  std::string text = JobText(base::EncodeBase64(doc));
  JobStream s(path_ + ".part", 32 << 20);
  for (size_t off = 0; off < text.size(); off += 65536)
    ASSERT_TRUE(s.Write(std::string_view(text).substr(off, 65536)));
  ASSERT_TRUE(s.Finish());
  auto pdf = s.PDF();
  ASSERT_TRUE(pdf);
  EXPECT_EQ(*pdf, doc.size());
  // The decoded bytes held at once must stay under 512 KiB even though the document is 3 MiB.
  EXPECT_LT(s.PeakBuffer(), 512u << 10);
  ASSERT_TRUE(s.Keep(path_));
  EXPECT_EQ(base::ReadFile(path_).value_or(""), doc);
}

TEST_F(JobStreamTest, SizeLimit) {
  constexpr size_t kMax = 32u << 20;
  std::string head = R"({"type":"job","pdf":")";
  // The head is 21 bytes and the closing `"}` is 2, so 33554409 'A's make the text exactly kMax
  // bytes.
  std::string text = head + std::string(kMax - head.size() - 2, 'A') + "\"}";
  ASSERT_EQ(text.size(), kMax);
  {
    JobStream s(path_ + ".part", kMax);
    // A message of exactly the limit is accepted.
    ASSERT_TRUE(s.Write(text));
    ASSERT_TRUE(s.Finish());
  }
  // One more 'A' makes 33554433 bytes; the first Write of kMax bytes passes and the second, of 1
  // byte, fails, so the limit counts across pieces.
  text.insert(head.size(), "A");  // one byte more
  JobStream s(path_ + ".part", kMax);
  auto st = s.Write(std::string_view(text).substr(0, kMax));
  ASSERT_TRUE(st);
  st = s.Write(std::string_view(text).substr(kMax));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "message of more than 33554432 bytes");
}

// Which "pdf" counts, as base::json::FindFold finds it, and what the rest of
// the message keeps.
TEST_F(JobStreamTest, WhichFieldIsTheDocument) {
  struct Case {
    const char* What;
    std::string Text;
    std::string File;  // "" with no document
  };
  // "a later non-string" shows that the last matching key decides, even when an earlier one held a
  // string; "escaped text" shows that JSON escapes are undone before decoding, with the newline
  // passed over.
  const std::vector<Case> cases = {
      {"letter case", R"({"type":"job","PDF":"Zm9v"})", "foo"},
      {"the last of two", R"({"pdf":"Zm9v","Pdf":"YmFy"})", "bar"},
      {"a later non-string", R"({"pdf":"Zm9v","pdf":null})", ""},
      {"missing", R"({"type":"job"})", ""},
      {"nested is not the field", R"({"meta":{"pdf":"Zm9v"}})", ""},
      {"an array value", R"({"pdf":["Zm9v"]})", ""},
      {"escaped text", R"({"pdf":"Zm\n9v\u0059mFy"})", "foobar"},
  };
  for (const Case& c : cases) {
    Got g = Read({c.Text});
    ASSERT_TRUE(g.Msg) << c.What;
    ASSERT_TRUE(g.PDF) << c.What << ": " << g.PDF.error().Message();
    EXPECT_EQ(*g.PDF, c.File.size()) << c.What;
    EXPECT_EQ(g.File, c.File) << c.What;
  }
  // The rest of the message is kept whole.
  Got g = Read({R"({"type":"job","n":[1,-2,3.5,true,null,{"a":"b"}],"pdf":"Zm9v","x":"y"})"});
  ASSERT_TRUE(g.Msg);
  EXPECT_EQ(*g.Msg,
            bj::parse(R"({"type":"job","n":[1,-2,3.5,true,null,{"a":"b"}],"pdf":"","x":"y"})"));
}

TEST_F(JobStreamTest, BrokenJSONAndNoFileLeft) {
  // An unclosed object, an extra closing brace, an unfinished array and plain text; either Write
  // or Finish rejects each, and neither the partial file nor the final file may remain.
  for (std::string text : {R"({"pdf":"Zm9v")", R"({"pdf":"Zm9v"}})", R"([1,)", "nope"}) {
    {
      JobStream s(path_ + ".part", 1 << 20);
      auto st = s.Write(text);
      if (st) {
        auto fin = s.Finish();
        EXPECT_FALSE(fin) << text;
      } else {
        EXPECT_THAT(st.error().Message(), HasSubstr("json")) << text;
      }
    }
    EXPECT_FALSE(fs::exists(path_ + ".part")) << text;
    EXPECT_FALSE(fs::exists(path_)) << text;
  }
}

}  // namespace
}  // namespace hub
