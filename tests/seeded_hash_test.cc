/*
 * Tests RandomlySeededHash: equal input hashes equally within one process, and each process draws
 * a new key. hash_in_child forks, hashes "connection-1" in the child, and sends the result back
 * through a pipe. A zero from it stands for any failure along the way.
 */
#include "seeded_hash.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "siphash.h"

namespace {

// The hash of "connection-1" in a fresh child process, whose key is drawn
// anew.
size_t hash_in_child() {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  // A fork per hash gives each one a process with a freshly drawn key. Hashing twice in this
  // process would reuse one key.
  const pid_t child = ::fork();
  if (child == 0) {
    const size_t h = RandomlySeededHash{}("connection-1");
    // The child ends with _exit, so it skips the atexit handlers and stdio flushing it inherited
    // from the test process. Its exit code reports whether all sizeof h bytes were written.
    const bool sent = ::write(fds[1], &h, sizeof h) == static_cast<ssize_t>(sizeof h);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  // Stays 0 unless a whole size_t was read. A genuine hash of 0 would therefore look like a
  // failure to the assertions below.
  size_t h = 0;
  const bool read = ::read(fds[0], &h, sizeof h) == static_cast<ssize_t>(sizeof h);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return read ? h : 0;
}

TEST(RandomlySeededHash, StableWithinAProcessAndKeyedAnewInEach) {
  const size_t first = hash_in_child();
  const size_t second = hash_in_child();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // Two children, two keys: the same text must hash differently.
  EXPECT_NE(first, second);
  EXPECT_NE(first, static_cast<size_t>(siphash13(0, 0, "connection-1")));

  EXPECT_EQ(RandomlySeededHash{}("connection-1"), RandomlySeededHash{}("connection-1"));
  // SeededStringMap is used here only as an ordinary map: insert two keys, then read them back.
  SeededStringMap<int> map;
  map["a"] = 1;
  map["b"] = 2;
  EXPECT_EQ(map.at("a"), 1);
  EXPECT_EQ(map.at("b"), 2);
}

}  // namespace
