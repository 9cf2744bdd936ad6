// The service under many concurrent hook processes and under malformed
// input on every route. Both talk to a real `serve` over loopback only, with
// a bounded number of requests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_util.h"
#include "support/home_fixture.h"
#include "support/process.h"
#include "support/running_service.h"
#include "support/sanitizers.h"

namespace {

using std::chrono::milliseconds;

constexpr size_t kConcurrentHooks = 200;

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(LoadTest, TwoHundredConcurrentHookProcessesLoseNothing) {
  HomeFixture home;
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));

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
}

// Any local process can open connections without the token. Neither idle
// ones nor ones that trickle their head hold up a desktop client's poll.
TEST(LoadTest, IdleAndSlowConnectionsDoNotDelayAPoll) {
  constexpr size_t kEach = 500;
  HomeFixture home;
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));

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
