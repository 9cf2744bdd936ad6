// What the build under test was instrumented with, for the few tests whose
// time bounds are about the design, not the instrumentation: ThreadSanitizer
// makes every memory access of the service several times slower, and
// AddressSanitizer's allocator now and then stalls a process for tens of
// milliseconds.
#ifndef QUORVANE_TESTS_SUPPORT_SANITIZERS_H_
#define QUORVANE_TESTS_SUPPORT_SANITIZERS_H_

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

#endif  // QUORVANE_TESTS_SUPPORT_SANITIZERS_H_
