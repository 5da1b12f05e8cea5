// The release signing tool and the agent's check agree on the signed bytes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"
#include "base/text.h"
#include "update/offer.h"
#include "update/testkit_test.h"

namespace update {
namespace {

TEST(SignToolTest, OfferItMakesVerifies) {
  // The tool's path comes from the source folder given in the environment. If the variable is
  // unset, the test fails rather than skips.
  const char* src = std::getenv("VELPADRO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string tool = std::string(src) + "/tools/sign-update";
  testkit::TempDir dir;
  const std::string key = dir / "update.key", package = dir / "Velpadro-Setup-1.3.0.deb";
  testkit::WriteText(package, "package bytes");
  auto ctx = base::Context::Background();
  // openssl writes a new Ed25519 private key file, which the tool signs with.
  ASSERT_TRUE(base::RunCommand(ctx, "openssl", {"genpkey", "-algorithm", "ed25519", "-out", key})
                  .has_value());
  // "--public" prints the public key in the form Verify takes. Its trailing white space is trimmed
  // below.
  auto pub = base::RunCommand(ctx, tool, {"--public", key});
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  // The tool's output is the offer as JSON, signed over the platform, version and digest of the
  // package file.
  auto made = base::RunCommand(ctx, tool, {key, "linux", "1.3.0", package});
  ASSERT_TRUE(made.has_value()) << made.error().Message();

  auto offer = DecodeOffer(made->Output);
  ASSERT_TRUE(offer.has_value()) << made->Output;
  // The digest is compared with a hash computed separately from the same bytes.
  EXPECT_EQ(offer->SHA256, testkit::HexSHA256("package bytes"));
  const std::string public_key(base::TrimSpace(pub->Output));
  EXPECT_TRUE(Verify(public_key, "linux", *offer).has_value());
  EXPECT_FALSE(Verify(public_key, "windows", *offer).has_value());

  // The cases are a two-part version, an unknown platform and missing arguments. Each must make
  // the tool exit with a failure. args[1] names the case.
  for (auto args : std::vector<std::vector<std::string>>{
           {key, "linux", "1.3", package}, {key, "plan9", "1.3.0", package}, {key, "linux"}}) {
    EXPECT_FALSE(base::RunCommand(ctx, tool, args).has_value()) << args[1];
  }
}

}  // namespace
}  // namespace update
