/*
 * Tests runtime_file_path, rpc_time_limit and call_rpc. Each call_rpc test has a FakeRpcServer
 * write its runtime file into a HomeFixture home, so the client finds the port and token there,
 * then scripts the server's reply. The test checks both the returned std::expected and the
 * requests the server recorded. A reply becomes either a JSON value or one message string, and
 * error_of folds both into one string so that tables of cases compare directly. The timing tests
 * bound how long a refused or endless connection can hold the caller.
 */
#include "client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_rpc_server.h"
#include "support/home_fixture.h"
#include "support/hostile_replies.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Renders a success as "<value " + compact dump + ">", so values and messages share one string
// column; a returned 7 becomes "<value 7>", a returned null "<value null>".
std::string error_of(const std::expected<json, std::string>& result) {
  return result ? "<value " + dump_compact(*result) + ">" : result.error();
}

TEST(RuntimeFilePathTest, JoinsTheRelativePathOnce) {
  EXPECT_EQ(runtime_file_path("/home/u").string(), "/home/u/.quorvane/runtime-v1.json");
  // An empty home gives a relative path; no leading slash is added.
  EXPECT_EQ(runtime_file_path("").string(), ".quorvane/runtime-v1.json");
}

TEST(RpcTimeLimitTest, TwelveSecondsOnlyForTheSlowCommandFamilies) {
  struct Case {
    std::string command;
    milliseconds limit;
  };
  // custom_ alone still counts while custom and customhook do not, so the rule is a prefix that
  // includes the underscore. Settings_get shows the match is case-sensitive. The empty command
  // gets the short limit.
  const std::vector<Case> cases = {
      {"settings_check", seconds(12)}, {"settings_set", seconds(12)},
      {"integrations_get", seconds(12)}, {"custom_hook", seconds(12)},
      {"custom_", seconds(12)},        {"hook", seconds(3)},
      {"poll", seconds(3)},            {"custom", seconds(3)},
      {"customhook", seconds(3)},      {"settings", seconds(3)},
      {"Settings_get", seconds(3)},    {"", seconds(3)},
  };
  // Streaming the command names the failing case, since one loop covers the whole table.
  for (const auto& c : cases) EXPECT_EQ(rpc_time_limit(c.command), c.limit) << c.command;
}

TEST(CallRpcTest, SendsOneCompactRequestWithTheBearerToken) {
  HomeFixture home;
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  server.reply_with(200, R"({"value":{"ok":[1,2]}})");

  // Keys are given out of order and nested, so the body check below shows the keys come out sorted
  // at every depth and with no spaces.
  auto result = call_rpc(home.path(), "settings_check", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
  ASSERT_TRUE(result) << result.error();
  // Only the reply's "value" member is returned, not the whole envelope.
  EXPECT_TRUE(json_equal(*result, {{"ok", {1, 2}}}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/rpc");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + FakeRpcServer::kToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"command":"settings_check","payload":{"a":{"b":3,"y":2},"z":1}})");
}

// The cases show the mapping. A string "error" wins over "value". A non-string error is ignored. A
// missing value or a non-object body yields null. A false value is still a success. An unparseable
// or empty body gives the invalid-reply message. Any 2xx is accepted. Every other status gives the
// connection-failure message whatever the body holds.
TEST(CallRpcTest, RepliesBecomeAValueOrOneMessage) {
  HomeFixture home;
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  struct Case {
    int status;
    std::string body;
    std::string expected;  // a message, or "<value ...>"
  };
  const std::vector<Case> cases = {
      {200, R"({"error":"采集器已退出"})", "采集器已退出"},
      {200, R"({"error":"不支持的命令","value":1})", "不支持的命令"},
      {200, R"({"error":5,"value":7})", "<value 7>"},
      {200, R"({})", "<value null>"},
      {200, R"([1])", "<value null>"},
      {200, R"({"value":false})", "<value false>"},
      {200, "not json", "监听服务响应无效"},
      {200, "", "监听服务响应无效"},
      {201, R"({"value":1})", "<value 1>"},
      {403, R"({"value":1})", "监听服务连接失败"},
      {413, "", "监听服务连接失败"},
      {500, R"({"error":"x"})", "监听服务连接失败"},
  };
  for (const auto& c : cases) {
    // One server and runtime file serve every case; only the scripted reply changes between calls.
    server.reply_with(c.status, c.body);
    EXPECT_EQ(error_of(call_rpc(home.path(), "poll", json::object())), c.expected)
        << c.status << " " << c.body;
  }
}

// 1xx replies are skipped one after another, including 103 with its own header lines, until the
// real reply. An unrequested 101 instead ends the call as a failed connection.
TEST(CallRpcTest, InterimRepliesBeforeTheReplyArePassedOver) {
  HomeFixture home;
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  struct Case {
    std::string interim;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 100 Continue\r\n\r\n", "<value 1>"},
      {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       "<value 1>"},
      // Nothing asked to switch protocols: what follows is no HTTP reply.
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n",
       "监听服务连接失败"},
  };
  for (const auto& c : cases) {
    // interim_then_ok places the raw interim bytes before a 200 reply carrying this body.
    server.reply_with(interim_then_ok(c.interim, R"({"value":1})"));
    EXPECT_EQ(error_of(call_rpc(home.path(), "poll", json::object())), c.expected) << c.interim;
  }
}

TEST(CallRpcTest, AnEmptyTokenIsStillSent) {
  HomeFixture home;
  FakeRpcServer server;
  // The empty second argument writes the runtime file with an empty token.
  server.write_runtime_file(home.path(), "");
  // A nullptr payload is sent as JSON null, as the body check below shows.
  ASSERT_TRUE(call_rpc(home.path(), "hook", nullptr));
  ASSERT_EQ(server.requests().size(), 1u);
  // "Bearer " on the wire; the server side trims the trailing blank.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer");
  EXPECT_EQ(server.requests()[0].body, R"({"command":"hook","payload":null})");
}

// Each token would split the Authorization header: CR LF, a bare LF, or an embedded NUL. The
// server must record no request at all, so the token is rejected before anything is written.
TEST(CallRpcTest, ATokenThatCouldAddHeadersIsNeverSent) {
  for (const std::string& token :
       std::vector<std::string>{"t\r\nX-Injected: 1", "t\nX", std::string("t\0x", 3)}) {
    HomeFixture home;
    FakeRpcServer server;
    server.write_runtime_file(home.path(), token);
    EXPECT_EQ(error_of(call_rpc(home.path(), "hook", json::object())), "监听服务连接失败");
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(CallRpcTest, AnOversizedReplyIsNotBuffered) {
  HomeFixture home;
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  // 17u << 20 is 17,825,792 bytes of 'x' inside a JSON string. A 200 with this body ends in the
  // invalid-reply message rather than a value.
  const std::string oversized = R"({"value":")" + std::string(17u << 20, 'x') + R"("})";
  server.reply_with(200, oversized);
  EXPECT_EQ(error_of(call_rpc(home.path(), "hook", json::object())), "监听服务响应无效");
  // An error status is a failed connection whatever its body.
  server.reply_with(403, oversized);
  EXPECT_EQ(error_of(call_rpc(home.path(), "hook", json::object())), "监听服务连接失败");
}

TEST(CallRpcTest, NothingListeningOnTheAnnouncedPort) {
  HomeFixture home;
  // The runtime file is written by hand with a port nothing listens on, so the connect is refused.
  write_runtime_file_text(home.path(), dump_compact({{"pid", 1},
                                                    {"port", unused_loopback_port()},
                                                    {"protocol", 1},
                                                    {"token", "t"}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(call_rpc(home.path(), "hook", json::object())), "监听服务连接失败");
  // A refused connection must fail within a second, far inside the three-second call limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
}

TEST(CallRpcTest, AReplyThatNeverEndsIsCutAtTheThreeSecondDeadline) {
  // Bytes keep coming, so no per-read timeout would ever fire.
  HomeFixture home;
  FakeRpcServer server;
  // The server sends reply bytes without end, so only a limit on the whole call can stop the read.
  server.trickle_forever();
  server.write_runtime_file(home.path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(call_rpc(home.path(), "poll", json::object())), "监听服务连接失败");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The 50 ms below 3 s allows for clock granularity, and the 4 s ceiling shows the limit covers
  // the whole call, not each read.
  EXPECT_GE(elapsed, milliseconds(2950));
  EXPECT_LT(elapsed, milliseconds(4000));
  // Exactly one request is recorded: the timed-out call is not retried.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
