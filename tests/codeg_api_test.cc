/*
 * Tests call_codeg_api and fetch_codeg_snapshot against a FakeHttpServer, whose handler returns a
 * scripted FakeReply for each request. service_at points a CodegWebService at the fake server's
 * port with a chosen token. The tests check the shape of the POST, how each status and body map to
 * a value or to an error carrying a message and a credentials_unusable flag, and that tokens able
 * to add headers send nothing. They also check that slow or hostile services are cut off within
 * kCodegCallLimit while peak memory grows less than kHostileReplyGrowthBound.
 */
#include "adapters/codeg_api.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_util.h"
#include "support/fake_http_server.h"
#include "support/hostile_replies.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The two messages the tests expect: kUnavailable for connection and status failures, kInvalid for
// a 2xx whose body is not accepted JSON.
constexpr const char* kUnavailable = "Codeg Web Service 不可用";
constexpr const char* kInvalid = "Codeg API 返回无效";

CodegWebService service_at(int port, std::string token = "tok") {
  return CodegWebService{static_cast<uint16_t>(port), std::move(token)};
}

TEST(CallCodegApi, SendsOnePostWithTokenAndCompactBody) {
  // The handler ignores the request; the server still records it for the checks below.
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply{200, R"([{"a":1}])"}; });
  auto reply = call_codeg_api(service_at(server.port()), "get_chat_event_webhooks",
                              json{{"b", 2}, {"a", "x"}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(json_equal(*reply, json::parse(R"([{"a":1}])")));
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/get_chat_event_webhooks");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Keys given as b, a come out sorted and compact.
  EXPECT_EQ(request.body, R"({"a":"x","b":2})");
}

TEST(CallCodegApi, FetchSnapshotSendsOnlyTheConnectionId) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply{200, "{}"}; });
  ASSERT_TRUE(fetch_codeg_snapshot(service_at(server.port()), " c 1 "));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/acp_get_session_snapshot");
  // The connection id is passed through unchanged, spaces included, as the only body member.
  EXPECT_EQ(server.requests()[0].body, R"({"connectionId":" c 1 "})");
}

// Only a refusal of the token says the credentials are no good; every
// other error status came from Codeg with them.
TEST(CallCodegApi, RepliesAndTheirOutcomes) {
  struct Case {
    const char* name;
    FakeReply reply;
    // When value is set the call must succeed with it; otherwise message and credentials_unusable
    // are checked.
    std::optional<json> value;  // else the message
    const char* message;
    bool credentials_unusable;
  };
  // The 600-deep well-formed array is rejected as invalid, so nesting is bounded. 401 and 403 set
  // credentials_unusable, while 404, 429 and 500 do not. An unrequested 101 sets it too, like the
  // other connection-level failures below.
  const std::vector<Case> cases = {
      {"null is a value", {200, "null"}, json(nullptr), "", false},
      {"2xx of any kind", {201, "[]"}, json::array(), "", false},
      {"not JSON", {200, "ok"}, std::nullopt, kInvalid, false},
      {"empty body", {200, ""}, std::nullopt, kInvalid, false},
      {"too deep", {200, std::string(600, '[') + std::string(600, ']')}, std::nullopt, kInvalid,
       false},
      {"unauthorised", {401, R"({"ok":true})"}, std::nullopt, kUnavailable, true},
      {"forbidden", {403, ""}, std::nullopt, kUnavailable, true},
      {"server error", {500, "null"}, std::nullopt, kUnavailable, false},
      {"not found", {404, ""}, std::nullopt, kUnavailable, false},
      {"too many", {429, ""}, std::nullopt, kUnavailable, false},
      {"after an interim reply", interim_then_ok("HTTP/1.1 100 Continue\r\n\r\n", "[]"),
       json::array(), "", false},
      {"switching protocols unasked",
       interim_then_ok("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "[]"),
       std::nullopt, kUnavailable, true},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps requests and replies from carrying over; the handler
    // captures c by reference, which lives through the loop body.
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto reply = call_codeg_api(service_at(server.port()), "list_chat_channels", json::object());
    if (c.value) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
      EXPECT_TRUE(json_equal(*reply, *c.value)) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message, c.message) << c.name;
      EXPECT_EQ(reply.error().credentials_unusable, c.credentials_unusable) << c.name;
    }
  }
}

// A token read from Codeg's database must not be able to add headers.
TEST(CallCodegApi, ATokenWithALineBreakSendsNothing) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply{200, "null"}; });
  // CR LF, a trailing LF and an embedded NUL (kept by the explicit length 4) each fail the call
  // with kUnavailable.
  for (std::string token : {std::string("tok\r\nX-Evil: 1"), std::string("tok\n"),
                            std::string("to\0k", 4)}) {
    auto reply = call_codeg_api(service_at(server.port(), token), "get_chat_event_filter",
                                json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, kUnavailable);
  }
  // Checked after all three tokens: no request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(CallCodegApi, NothingListeningFailsAtOnce) {
  const auto start = Clock::now();
  auto reply = call_codeg_api(service_at(unused_loopback_port()), "acp_list_connections",
                              json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kUnavailable);
  // An unreachable service also marks the credentials unusable.
  EXPECT_TRUE(reply.error().credentials_unusable);
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

// Connect, send and read share one limit: a service that accepts and then
// answers late, never, without end, or keeps sending what is no reply costs
// the collector 1.5 s at most, and the service little memory.
TEST(CallCodegApi, SlowSilentOrHostileServicesCostAtMostTheLimit) {
  FakeReply late{200, "null"};
  // 2500 ms lies past the call limit, so a reply this late must be abandoned.
  late.delay = milliseconds(2500);
  FakeReply never;
  never.never = true;
  FakeReply endless;
  endless.trickle = true;
  std::vector<HostileReply> cases = {
      {"late", late, true}, {"never", never, true}, {"endless body", endless, true}};
  // hostile_replies appends the shared hostile cases; the lasts_until_the_deadline flag of each
  // case decides whether the lower time bound applies.
  for (HostileReply& hostile : hostile_replies()) cases.push_back(std::move(hostile));
  for (const HostileReply& c : cases) {
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    // Peak resident memory only rises, so the difference after the call is what this call's
    // buffering added.
    const size_t peak_before = own_peak_rss_bytes();
    const auto start = Clock::now();
    auto reply = call_codeg_api(service_at(server.port()), "acp_get_session_snapshot",
                                json::object());
    const auto took = Clock::now() - start;
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().message, kUnavailable) << c.name;
    EXPECT_TRUE(reply.error().credentials_unusable) << c.name;
    // 200 ms of slack above the limit and 100 ms below it allow for scheduling.
    EXPECT_LT(took, kCodegCallLimit + milliseconds(200)) << c.name;
    if (c.lasts_until_the_deadline) {
      EXPECT_GE(took, kCodegCallLimit - milliseconds(100)) << c.name;
    }
    EXPECT_LT(own_peak_rss_bytes() - peak_before, kHostileReplyGrowthBound) << c.name;
  }
}

}  // namespace
