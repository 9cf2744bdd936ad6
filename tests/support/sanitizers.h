// What the build under test was instrumented with, for the few tests whose
// time bounds cannot hold under ThreadSanitizer: it makes every memory
// access of the service several times slower.
#ifndef QUORVANE_TESTS_SUPPORT_SANITIZERS_H_
#define QUORVANE_TESTS_SUPPORT_SANITIZERS_H_

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

#endif  // QUORVANE_TESTS_SUPPORT_SANITIZERS_H_
