// The service under many concurrent hook processes, floods of connections
// and malformed input on every route, and the memory it is back to once a
// flood is over. All talk to a real `serve` over loopback only, with a
// bounded number of requests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "json_util.h"
#include "platform.h"
#include "support/home_fixture.h"
#include "support/process.h"
#include "support/running_service.h"
#include "support/sanitizers.h"

namespace {

using std::chrono::milliseconds;

constexpr size_t kConcurrentHooks = 200;
// Once a flood is over, the service comes back to within this much of the
// memory it held before, within this time.
constexpr uint64_t kMostMemoryKeptAfterAFlood = 100u << 20;
constexpr auto kTimeToGiveMemoryBack = std::chrono::seconds(30);

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Expects the service back within kMostMemoryKeptAfterAFlood of `before`
// within kTimeToGiveMemoryBack, and polls meanwhile, which keeps the lease.
// Not under ThreadSanitizer, whose allocator and shadow memory keep what
// they once took.
void expect_memory_given_back(RunningService& service, uint64_t before) {
  if (kThreadSanitizer) return;
  const auto deadline = std::chrono::steady_clock::now() + kTimeToGiveMemoryBack;
  uint64_t resident = service.process().resident_bytes().value_or(0);
  while (resident >= before + kMostMemoryKeptAfterAFlood &&
         std::chrono::steady_clock::now() < deadline) {
    (void)service.rpc("poll", {{"client", "desk"}});
    std::this_thread::sleep_for(milliseconds(500));
    resident = service.process().resident_bytes().value_or(0);
  }
  EXPECT_LT(resident, before + kMostMemoryKeptAfterAFlood)
      << "before " << before << ", at the peak "
      << service.process().peak_resident_bytes().value_or(0) << ", after " << resident
      << " bytes";
}

TEST(LoadTest, TwoHundredConcurrentHookProcessesLoseNothing) {
  HomeFixture home;
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
  const uint64_t before = service.process().resident_bytes().value_or(0);

  std::vector<std::unique_ptr<ChildProcess>> hooks;
  for (size_t i = 0; i < kConcurrentHooks; ++i) {
    ProcessOptions options;
    options.args = {"hook", "--home", home.path().string()};
    options.stdin_bytes = dump_compact(json{{"session_id", "load-" + std::to_string(i)},
                                         {"hook_event_name", "UserPromptSubmit"},
                                         {"turn_id", "t1"},
                                         {"cwd", "/work"},
                                         {"prompt", "prompt " + std::to_string(i)}});
    hooks.push_back(std::make_unique<ChildProcess>(options));
  }
  {
    // The lease is renewed while the hooks run: in a slow build they may
    // take longer than the service waits without one.
    std::atomic<bool> hooks_done = false;
    std::thread keep_lease([&] {
      while (!hooks_done) {
        (void)service.rpc("hello", {{"client", "desk"}});
        for (int i = 0; i < 50 && !hooks_done; ++i) std::this_thread::sleep_for(milliseconds(100));
      }
    });
    for (auto& hook : hooks) {
      auto result = hook->wait_for(milliseconds(60'000));
      if (!result) {
        ADD_FAILURE() << "a hook process hung";
        continue;
      }
      EXPECT_EQ(result->exit_code, 0) << result->err;
    }
    hooks_done = true;
    keep_lease.join();
  }

  // A hook whose client gave up (3 s) is still carried out once the loop
  // reaches it: under the sanitizers the queue takes a while to drain.
  std::set<std::string> ids;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (ids.size() < kConcurrentHooks && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
    auto poll = service.rpc("poll", {{"client", "desk"}});
    ASSERT_TRUE(poll);
    ids.clear();
    for (const json& session : json_member(json_member((*poll)["value"], "snapshot"), "sessions"))
      ids.insert(session["id"].get<std::string>());
    if (ids.size() < kConcurrentHooks) std::this_thread::sleep_for(milliseconds(500));
  }
  EXPECT_EQ(ids.size(), kConcurrentHooks);
  for (size_t i = 0; i < kConcurrentHooks; ++i)
    EXPECT_TRUE(ids.contains("codex:load-" + std::to_string(i))) << i;
  expect_memory_given_back(service, before);
}

// Any local process can open connections without the token. Neither idle
// ones nor ones that trickle their head hold up a desktop client's poll.
TEST(LoadTest, IdleAndSlowConnectionsDoNotDelayAPoll) {
  constexpr size_t kEach = 500;
  HomeFixture home;
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
  const uint64_t before = service.process().resident_bytes().value_or(0);

  std::vector<LoopbackSocket> idle;
  std::vector<LoopbackSocket> slow;
  for (size_t i = 0; i < kEach; ++i) {
    idle.emplace_back(service.port());
    slow.emplace_back(service.port());
    ASSERT_TRUE(idle.back().connected() && slow.back().connected()) << i;
  }
  // Each slow one sends a byte of its head a second, at its own moment.
  const std::string head = "POST /rpc HTTP/1.1\r\nAuthorization: Bearer x\r\n";
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    for (size_t sent = 0; !done && sent < head.size(); ++sent) {
      for (size_t i = 0; i < slow.size() && !done; ++i) {
        slow[i].send(head.substr(sent, 1));
        std::this_thread::sleep_for(milliseconds(1000) / kEach);
      }
    }
  });
  // Once the service has taken them all in, polls are timed well inside
  // the head limit, while every connection is held open.
  ASSERT_TRUE(service.rpc("poll", {{"client", "desk"}}));
  const auto started = std::chrono::steady_clock::now();
  milliseconds slowest{0};
  while (std::chrono::steady_clock::now() - started < milliseconds(3000)) {
    const auto asked = std::chrono::steady_clock::now();
    auto poll = service.rpc("poll", {{"client", "desk"}});
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(
                                    std::chrono::steady_clock::now() - asked));
    ASSERT_TRUE(poll);
    EXPECT_TRUE(json_member(*poll, "error").is_null()) << dump_compact(*poll);
    std::this_thread::sleep_for(milliseconds(100));
  }
  done = true;
  trickle.join();
  // An instrumented service answers a poll now and then a few hundred ms
  // late; a poll held up by the connections would still wait out their 5 s
  // head limit.
  EXPECT_LT(slowest, kThreadSanitizer || kAddressSanitizer ? milliseconds(1000)
                                                           : milliseconds(100));
  EXPECT_FALSE(idle.front().closed_by_peer(milliseconds(0))) << "still held";
  EXPECT_FALSE(slow.front().closed_by_peer(milliseconds(0))) << "still held";
  EXPECT_TRUE(service.process().running());
  idle.clear();
  slow.clear();
  expect_memory_given_back(service, before);
}

// Any local process can send bodies without the token. They are refused
// from the head and never kept: a thousand connections that each send all
// but the last byte of a 1 MiB body leave the service small. (Kept, the
// bodies would hold some 1 GB until their 10 s deadline.)
TEST(LoadTest, BodiesWithoutTheTokenAreNeverKept) {
  constexpr size_t kConnections = 1000;
  constexpr size_t kSenders = 4;
  constexpr uint64_t kMostMemory = 150u << 20;
  HomeFixture home;
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
  const uint64_t before = service.process().resident_bytes().value_or(0);

  const std::string body(1u << 20, 'x');
  const std::string request =
      "POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body.substr(0, body.size() - 1);
  std::vector<LoopbackSocket> sockets;
  for (size_t i = 0; i < kConnections; ++i) sockets.emplace_back(service.port());
  std::vector<std::thread> senders;
  for (size_t t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      // A refused body may be cut off and the connection reset: what the
      // service does with what it is sent is the point, not whether all of
      // it gets there.
      for (size_t i = t; i < sockets.size(); i += kSenders) (void)sockets[i].send(request);
    });
  }
  for (std::thread& sender : senders) sender.join();
  // Whatever the service reads of them, it has read once it closed them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (LoopbackSocket& socket : sockets) {
    (void)socket.closed_by_peer(std::chrono::duration_cast<milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration())));
  }

  EXPECT_LT(service.process().peak_resident_bytes().value_or(0), kMostMemory)
      << "now " << service.process().resident_bytes().value_or(0) << " bytes";
  // An instrumented service may take longer than a lease over the flood.
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
  auto poll = service.rpc("poll", {{"client", "desk"}});
  ASSERT_TRUE(poll);
  EXPECT_TRUE(json_member(*poll, "error").is_null()) << dump_compact(*poll);
  sockets.clear();
  expect_memory_given_back(service, before);
}

// ~12 s of real time: the dispatcher's waits are fixed. The collector is
// held on the Codex recovery lock, and the loop waits 2 s on it for a Codex
// hook while requests queue up behind. A flood without the token is
// refused from its heads and takes none of the queue's places: a desktop
// client's poll, queued after it, is answered once the loop is free, and
// `custom-hook` then hears from the service itself that the collector is
// busy.
TEST(LoadTest, SlowAFloodWithoutTheTokenTakesNoPlaceInTheQueue) {
  constexpr size_t kFlood = 1200;  // more than the loop's queue holds
  HomeFixture home;
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
  const uint64_t before = service.process().resident_bytes().value_or(0);
  auto lock = open_lock_file(home.make_dir(".quorvane") / "codex-recovery-v1.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock_file_exclusive(*lock));

  // Each flood connection has sent its request but for the end of its head,
  // so that the whole flood arrives at once while the loop is busy.
  const std::string flood_head = "POST /rpc HTTP/1.1\r\nContent-Length: 2\r\n\r";
  const std::string flood_rest = "\n{}";
  std::vector<LoopbackSocket> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    flood.emplace_back(service.port());
    ASSERT_TRUE(flood.back().send(flood_head)) << i;
  }
  const json codex_hook = {{"agent_source", "codex"},
                           {"session_id", "held"},
                           {"hook_event_name", "UserPromptSubmit"},
                           {"turn_id", "t1"}};
  std::optional<json> codex_reply;
  std::jthread codex([&] { codex_reply = service.rpc("hook", codex_hook); });  // 2 s
  std::this_thread::sleep_for(milliseconds(100));
  for (LoopbackSocket& socket : flood) socket.send(flood_rest);
  // The flood is read in a few hundred milliseconds, well inside the loop's
  // 2 s: refused, or queued until the queue was full.
  std::this_thread::sleep_for(milliseconds(500));

  const std::optional<json> poll = service.rpc("poll", {{"client", "desk"}});
  ASSERT_TRUE(poll) << "queued, not refused";
  EXPECT_TRUE(json_member(*poll, "error").is_null()) << dump_compact(*poll);
  // The collector is still held; the loop waits its 10 s on the custom
  // hook's command, inside the hook's own 12 s.
  ProcessOptions options;
  options.args = {"custom-hook", "--home", home.path().string(), "--integration", "tool"};
  options.stdin_bytes = "{}";
  ChildProcess custom_hook(options);
  auto custom = custom_hook.wait_for(milliseconds(30'000));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->exit_code, 1);
  EXPECT_EQ(custom->err, "采集器忙，请重试\n");
  codex.join();
  ASSERT_TRUE(codex_reply);
  EXPECT_EQ(*codex_reply, json({{"error", "结束事件未被采集器确认"}}));
  size_t refused = 0;
  for (LoopbackSocket& socket : flood)
    refused += raw_status(socket.read_all(milliseconds(1000))) == 403;
  EXPECT_EQ(refused, kFlood);
  lock->close();
  flood.clear();
  expect_memory_given_back(service, before);
}

// Any local process can hold thousands of connections without the token,
// each with a head of nearly the 64 KiB a head may have, for the 5 s a head
// may take: some 300 MB of buffers. Once they are gone, that memory goes
// back to the system, not only to the allocator, so that a background
// service that met such a flood comes back near its idle size.
TEST(LoadTest, SlowMemoryHeldByHalfSentHeadsIsGivenBack) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer keeps the memory it once took";
  constexpr size_t kConnections = 4096;  // the endpoint's bound
  constexpr size_t kSenders = 4;
  // The test's own sockets, beside its other files.
  ASSERT_GE(raise_open_file_limit(kConnections + 256), kConnections + 256);
  HomeFixture home;
  ProcessOptions options;
  options.env = memory_measuring_env();
  RunningService service(home.path(), options);
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
  const uint64_t before = service.process().resident_bytes().value_or(0);

  // No end of line: the head goes on, as far as the service can tell.
  const std::string head = "POST /rpc HTTP/1.1\r\nX-Padding: " + std::string(63u << 10, 'x');
  std::vector<LoopbackSocket> sockets;
  for (size_t i = 0; i < kConnections; ++i) {
    sockets.emplace_back(service.port());
    ASSERT_TRUE(sockets.back().connected()) << i;
  }
  std::vector<std::thread> senders;
  for (size_t t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (size_t i = t; i < sockets.size(); i += kSenders) (void)sockets[i].send(head);
    });
  }
  for (std::thread& sender : senders) sender.join();
  // Time to read what was sent, well inside the head's 5 s.
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_GT(service.process().peak_resident_bytes().value_or(0),
            before + 2 * kMostMemoryKeptAfterAFlood)
      << "too small a flood to tell";

  for (LoopbackSocket& socket : sockets) socket.reset();
  expect_memory_given_back(service, before);
  auto poll = service.rpc("poll", {{"client", "desk"}});
  ASSERT_TRUE(poll);
  EXPECT_TRUE(json_member(*poll, "error").is_null()) << dump_compact(*poll);
}

TEST(LoadTest, MalformedInputOnEveryRouteLeavesTheServiceAnswering) {
  HomeFixture home;
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  const int port = service.port();
  const std::string auth = "Authorization: Bearer " + service.token() + "\r\n";
  const std::string deep = nested(100'000);

  auto post = [&](const std::string& target, const std::string& headers,
                  const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<std::string> targets = {"/rpc", "/api/codeg-webhook/x", "/", "/rpc?x"};
  std::vector<std::pair<std::string, bool>> attacks = {
      {std::string("\x00\x01\x02\xff garbage\r\n\r\n", 16), true},
      {std::string(70'000, 'A'), true},  // one endless request line
      {"POST /rpc HTTP/1.1\r\nHost: x\r\n" + auth, true},  // cut inside the headers
      {"POST /rpc HTTP/1.1\r\n" + auth + "Content-Length: 100\r\n\r\n{\"command\"", true},
      {"POST /rpc HTTP/1.1\r\n" + auth + "Content-Length: -5\r\n\r\n", true},
      {"POST /rpc HTTP/1.1\r\n" + auth + "Content-Length: 99999999999999999999\r\n\r\n", true},
      {"POST /rpc HTTP/1.1\r\n" + auth + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", true},
      {"POST /rpc HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nffffffff\r\n", true},
      {"GET /" + std::string(20'000, 'x') + " HTTP/1.1\r\n\r\n", true},
      {post(std::string("/").append(8000, 'a'), auth, "{}"), false},
      {post(std::string("/").append(2500, '\n'), auth, "{}"), false},
  };
  for (const std::string& target : targets) {
    for (const std::string& body :
         {deep, std::string("{\"command\":\"hook\",\"payload\":") + deep + "}",
          std::string("\xc3\x28\xa0\xa1", 4), std::string("{\"command\":\"hello\"\0}", 19),
          std::string("{\"command\":\"poll\",\"payload\":{\"client\":\"\xff\"}}")}) {
      attacks.push_back({post(target, auth, body), false});
      attacks.push_back({post(target, "", body), false});
    }
  }
  for (const auto& [bytes, half_close] : attacks) raw_exchange(port, bytes, half_close);

  // The JSON layer refuses what is nested too deeply, so /rpc still answers.
  auto reply = service.post("/rpc", deep);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"error":"请求格式无效"})");
  auto hook = service.post("/rpc", "{\"command\":\"hook\",\"payload\":" + nested(400) + "}");
  EXPECT_EQ(hook.status, 200);

  // A hook process fed garbage neither fails its agent nor the service.
  for (const std::string& input : {deep, std::string("\xff\xfe{"), std::string("{\"a\":")}) {
    ProcessOptions options;
    options.args = {"hook", "--home", home.path().string()};
    options.stdin_bytes = input;
    EXPECT_EQ(run_process(options).exit_code, 0);
  }

  EXPECT_TRUE(service.process().running());
  auto hello = service.rpc("hello", {{"client", "after"}});
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, json({{"value", {{"protocol", 1}}}}));
}

}  // namespace
