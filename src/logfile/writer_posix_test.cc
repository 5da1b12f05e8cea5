// The log writer's modes, and open descriptors as /proc shows them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logfile/writer_fixture_test.h"

namespace logfile {

// Resolves `p` to its canonical path and compares it with each link in /proc/self/fd, which names
// the file behind each descriptor of this process; a path that cannot be resolved counts as not
// held.
bool HoldsOpen(const std::string& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto target = fs::canonical(p, ec);
  if (ec) return false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    auto link = fs::read_symlink(e.path(), ec);
    if (!ec && link == target) return true;
  }
  return false;
}

namespace {

using namespace testing_support;

TEST_F(WriterTest, CreatesPrivateFolderAndFileOnFirstWrite) {
  fs::path dir = root_ / "a" / "logs";
  Time now = Local(2024, 5, 3, 9, 0, 0);
  Writer w(dir.string(), {}, ClockAt(&now));
  auto n = w.Write("time=x level=INFO msg=hello\n");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 28u);

  // st_mode & 07777 keeps the permission and set-id bits and drops the file type, so the checks
  // demand exactly 0700 for the folder and 0600 for the file.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::path file = dir / "agent-2024-05-03.log";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Slurp(file), "time=x level=INFO msg=hello\n");
}

}  // namespace
}  // namespace logfile
