/*
 * Tests install_runtime_binary. It copies the running test executable into the home's bin folder
 * via a temporary ".new" file and a rename, and it returns the system's error text on failure. The
 * installed copy is compared with executable_path() by size, permission bits and bytes.
 */
#include "runtime_binary.h"

#include <sys/stat.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "files.h"
#include "support/home_fixture.h"

namespace {

TEST(RuntimeBinary, InstallCopiesTheRunningExecutableEveryTime) {
  HomeFixture home;
  auto first = install_runtime_binary(home.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, installed_runtime_path(home.path()));
  // A successful install leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(home.quorvane() / "bin/quorvane-runtime-v1.new"));

  auto self = executable_path();
  ASSERT_TRUE(self);
  struct stat installed_st, self_st;
  ASSERT_EQ(::stat(first->c_str(), &installed_st), 0);
  ASSERT_EQ(::stat(self->c_str(), &self_st), 0);
  EXPECT_EQ(installed_st.st_size, self_st.st_size);
  // 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(installed_st.st_mode & 07777, self_st.st_mode & 07777);
  // A sanitizer build of this test is larger than the reader's default cap.
  constexpr uint64_t kAnySize = uint64_t{1} << 32;
  EXPECT_EQ(read_file(*first, kAnySize).value(), read_file(*self, kAnySize).value());

  // A read-only copy left by an interrupted run does not block the next.
  home.write("bin/quorvane-runtime-v1.new", "partial");
  ::chmod((home.quorvane() / "bin/quorvane-runtime-v1.new").c_str(), 0444);
  // The leftover ".new" is read-only and holds "partial". The install must still overwrite or
  // remove it and produce a full copy.
  auto second = install_runtime_binary(home.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  struct stat again;
  ASSERT_EQ(::stat(second->c_str(), &again), 0);
  EXPECT_NE(again.st_ino, installed_st.st_ino) << "replaced by a rename, not in place";
  EXPECT_EQ(again.st_size, self_st.st_size);
  EXPECT_FALSE(fs::exists(home.quorvane() / "bin/quorvane-runtime-v1.new"));
}

// "bin" is a regular file here, so making the bin folder fails. The error is the strerror text for
// ENOTDIR.
TEST(RuntimeBinary, InstallReportsTheSystemError) {
  HomeFixture home;
  home.write("bin", "not a folder");
  auto result = install_runtime_binary(home.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory");
}

}  // namespace
