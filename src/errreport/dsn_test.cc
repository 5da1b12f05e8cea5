#include "errreport/dsn.h"

#include <gtest/gtest.h>

namespace errreport {
namespace {

TEST(DSN, ParsesToEnvelopeAddressAndAuth) {
  struct Case {
    std::string DSN;
    std::string URL;
    std::string Auth;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123"},
      {"http://k@127.0.0.1:9000/sub/path/7/", "http://127.0.0.1:9000/sub/path/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k"},
      {"HTTPS://pub:sec@host.example/1", "https://host.example/api/1/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec"},
  };
  for (const auto& c : cases) {
    auto d = ParseDsn(c.DSN);
    ASSERT_TRUE(d) << c.DSN << ": " << d.error().Message();
    EXPECT_EQ(d->EnvelopeURL(), c.URL);
    EXPECT_EQ(d->AuthHeader("c/1"), c.Auth);
  }
}

TEST(DSN, RejectsUnusableAddressesWithoutRepeatingThem) {
  const char* bad[] = {
      "not a url",
      "ftp://k@host/1",
      "https://host.example/1",          // no key
      "https://k@host.example/",         // no project
      "https://k@host.example/abc",      // project not a number
      "https://k@/1",                    // no host
      "https://k%0D%0AX-Evil:%201@h/1",  // a key that would break the header
      "https://k:topsecret@h/1?x=1",
  };
  for (const char* dsn : bad) {
    auto d = ParseDsn(dsn);
    ASSERT_FALSE(d) << dsn;
    EXPECT_TRUE(d.error().Message().starts_with("invalid DSN: ")) << d.error().Message();
    EXPECT_EQ(d.error().Message().find("topsecret"), std::string::npos);
  }
}

}  // namespace
}  // namespace errreport
