// What the build under test was instrumented with, for the few tests whose
// time or memory bounds are about the design, not the instrumentation:
// ThreadSanitizer makes every memory access of the service several times
// slower, and AddressSanitizer's allocator now and then stalls a process
// for tens of milliseconds and holds on to memory of its own.
#ifndef QUORVANE_TESTS_SUPPORT_SANITIZERS_H_
#define QUORVANE_TESTS_SUPPORT_SANITIZERS_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The environment for a child service whose resident memory a test
// measures after a flood. AddressSanitizer keeps up to 256 MB of freed
// blocks in quarantine, which about doubles what a flood of buffers that
// grow takes, and it never gives back the shadow of what the flood took (an
// eighth of it); with a small quarantine, what is left over is the
// service's own doing. Nothing to change otherwise.
inline std::vector<std::pair<std::string, std::optional<std::string>>> memory_measuring_env() {
  if (!kAddressSanitizer) return {};
  const char* given = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(given ? given : "") + ":quarantine_size_mb=16"}};
}

#endif  // QUORVANE_TESTS_SUPPORT_SANITIZERS_H_
