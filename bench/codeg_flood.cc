// Codeg's event streams flooded, measured against a real `serve` (any
// executable, so that an earlier build is measured the same way): a fake
// Codeg with its database on a temporary home, two Codeg connections
// prompted, and each connection's stream sent small events, a question
// asked and then resolved in turn, as fast as TCP lets the fake write them,
// for a fixed time. Run by bench/run; prints one line:
//
//   messages seconds messages_per_s cpu_ticks us_cpu_per_message peak_rss_bytes drain_ms bytes_per_message
//
// A message counts once the service applied it. Each flood ends with the
// turn's end, which the service applies only after everything the flood
// wrote before it, so the window runs from the start of the floods until a
// poll shows both sessions done: every message the fake wrote (its count)
// was applied within it, however many TCP still held when the floods
// stopped. `drain_ms` is how long that took after the floods' length.
// The CPU is utime+stime of the `serve` process (every thread) from
// /proc/PID/stat at both ends of the window; the peak is its VmHWM.
//
// usage: codeg-flood --binary PATH [--seconds N]
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "json_util.h"
#include "support/codeg_service_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kStreams = 2;
// A question of 300 bytes: the asking message is some 460 bytes, the
// resolving one some 150.
constexpr size_t kQuestionBytes = 300;
// Often enough to keep the client's lease (15 s) through any window.
constexpr auto kKeepalive = std::chrono::seconds(5);
// Between the polls that wait for the floods' last events: the window's
// end is known to within this and one poll.
constexpr auto kDonePause = milliseconds(10);
constexpr auto kDrainLimit = std::chrono::seconds(120);

bool failed() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

int usage() {
  std::fputs("usage: codeg-flood --binary PATH [--seconds N]\n", stderr);
  return 2;
}

// utime + stime of every thread, living or ended, in clock ticks.
std::optional<uint64_t> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in field 2 may hold spaces and parentheses: count fields from
  // its last ')'; utime and stime are fields 14 and 15.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  uint64_t ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field >= 14) {
      uint64_t value = 0;
      if (std::from_chars(rest.data(), rest.data() + end, value).ec != std::errc{}) return std::nullopt;
      ticks += value;
    }
    rest.remove_prefix(end);
  }
  return ticks;
}

bool floods_over(FakeCodegStream& stream) {
  const auto connections = stream.connections();
  return std::ranges::all_of(connections, [](const auto& c) { return c.flood_over; });
}

bool sessions_done(CodegServiceFixture& codeg) {
  const json snapshot = codeg.poll();
  for (size_t i = 0; i < kStreams; ++i)
    if (find_session(snapshot, "codeg:" + std::to_string(7 + i))["status"] != "done") return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (std::from_chars(value.data(), value.data() + value.size(), seconds).ec != std::errc{} ||
          seconds <= 0)
        return usage();
    } else {
      return usage();
    }
  }
  if (binary.empty()) return usage();

  CodegServiceFixture codeg;
  codeg.service_program = binary;
  const std::string path = codeg.start_registered();
  if (failed() || path.empty()) {
    std::fprintf(stderr, "codeg-flood: the service did not register with Codeg\n");
    return 1;
  }
  if (!codeg.prompt_streams(path, kStreams)) {
    std::fprintf(stderr, "codeg-flood: the streams did not attach\n");
    return 1;
  }
  const pid_t pid = codeg.service->process().pid();
  const json subscription = json_member(codeg.attach_of(0), "subscription_id");
  const auto messages_of = questions_asked_and_resolved(subscription, "c0", kQuestionBytes);
  const double bytes_per_message =
      static_cast<double>(messages_of(0).size() + messages_of(1).size()) / 2;

  const auto length = std::chrono::seconds(seconds);
  const std::optional<uint64_t> ticks_before = cpu_ticks(pid);
  const auto started = Clock::now();
  for (size_t i = 0; i < kStreams; ++i) codeg.flood_questions(i, kQuestionBytes, length);

  auto last_poll = started;
  while (!floods_over(codeg.stream())) {
    std::this_thread::sleep_for(milliseconds(100));
    if (Clock::now() - last_poll >= kKeepalive) {
      (void)codeg.poll();
      last_poll = Clock::now();
    }
    if (Clock::now() - started > length + kDrainLimit) break;
  }
  while (!sessions_done(codeg) && Clock::now() - started < length + kDrainLimit)
    std::this_thread::sleep_for(kDonePause);
  const auto ended = Clock::now();
  const std::optional<uint64_t> ticks_after = cpu_ticks(pid);
  const uint64_t peak = codeg.service->process().peak_resident_bytes().value_or(0);

  if (failed() || !sessions_done(codeg) || !ticks_before || !ticks_after ||
      !codeg.service->process().running()) {
    std::fprintf(stderr, "codeg-flood: the floods' last events were not applied within %lld s\n%s",
                 static_cast<long long>(kDrainLimit.count()), codeg.service->process().err().c_str());
    return 1;
  }
  uint64_t messages = 0;
  for (const auto& connection : codeg.stream().connections()) messages += connection.flooded;
  const double window = std::chrono::duration<double>(ended - started).count();
  const uint64_t ticks = *ticks_after - *ticks_before;
  const double cpu_us = static_cast<double>(ticks) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double drain_ms = std::max(0.0, (window - static_cast<double>(seconds)) * 1000);
  std::printf("%llu %.3f %.0f %llu %.2f %llu %.0f %.0f\n", static_cast<unsigned long long>(messages),
              window, static_cast<double>(messages) / window, static_cast<unsigned long long>(ticks),
              messages ? cpu_us / static_cast<double>(messages) : 0.0,
              static_cast<unsigned long long>(peak), drain_ms, bytes_per_message);
  return 0;
}
