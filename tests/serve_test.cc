/*
 * Tests the loopback HTTP service in layers. route_request and judge_request_head are run
 * in-process against a ServeLoop whose command channel ends in the test's collector.
 * refresh_leases is driven with chosen clock times for lease expiry, ownership and idle shutdown.
 * share_descriptors' split of the descriptor limit is checked in a table. Real service processes
 * are then exercised over sockets. Throughout, a request is judged on its head first (exact method
 * and path, bearer token, no Origin), with 403 or 410 answered before the body's size (413) or
 * shape (400) is looked at.
 */
#include "serve.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "json_util.h"
#include "lib.h"
#include "platform.h"
#include "settings.h"
#include "support/home_fixture.h"
#include "support/json_is.h"
#include "support/process.h"
#include "support/running_service.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A fixed token and webhook path are installed into RouteRules by RouteTest, so the cases can name
// the right and wrong values.
constexpr const char* kToken = "0b6c3f4e-8d1a-4c2b-9e7f-5a6d4c3b2a10";
constexpr const char* kWebhookPath = "/api/codeg-webhook/6a1d0c6e-3b2f-4e8d-9c7a-1f2e3d4c5b6a";

// A JSON text of exactly `size` bytes: `prefix`, a padding string, `}`.
std::string padded_json(const std::string& prefix, size_t size) {
  std::string text = prefix + R"(,"pad":")";
  text += std::string(size - text.size() - 2, 'x');
  return text + "\"}";
}

std::string webhook_body(const std::string& event = "turn_complete") {
  return dump_compact(json{{"source", "codeg"}, {"connection_id", "c1"}, {"event", event}});
}

// --- routing, in-process: the webhook path is known only inside the service

class RouteTest : public ::testing::Test {
 protected:
  // The sender goes into the loop and the receiver stays with the test, so try_recv shows exactly
  // which commands a route forwarded. Both "codeg" switches start on, so the webhook is live
  // unless a test turns one off.
  RouteTest() {
    auto [sender, receiver] = Channel<CollectorCommand>::make();
    loop.commands = std::move(sender);
    collector = std::move(receiver);
    loop.routes = std::make_shared<RouteRules>();
    loop.routes->token = kToken;
    loop.routes->webhook_path = kWebhookPath;
    loop.routes->codeg_webhook_flag = std::make_shared<std::atomic<bool>>(true);
    loop.routes->codeg_enabled_in_settings = true;
    loop.settings_cache = default_settings();
    loop.snapshot.snapshot = std::make_shared<const Snapshot>();
  }

  HttpResponse route(const std::string& method, const std::string& target, HeaderList headers,
                     std::string body = "{}") {
    HttpRequest request{method, target, std::move(headers), std::move(body)};
    return route_request(loop, request);
  }
  HttpResponse rpc(std::string body) {
    return route("POST", "/rpc", {{"Authorization", std::string("Bearer ") + kToken}},
                 std::move(body));
  }
  HttpResponse webhook(std::string body) {
    return route("POST", kWebhookPath, {}, std::move(body));
  }
  // What the endpoint is told from the head alone.
  HeadVerdict judge(const std::string& target, HeaderList headers) {
    return judge_request_head(*loop.routes, HttpRequest{"POST", target, std::move(headers), {}});
  }

  ServeLoop loop;
  CommandReceiver collector;
};

// Each refusal must come with an empty body and no content type. The 2,000,000-byte body is over
// the 1 MiB RPC limit, yet the answer is still 403 rather than 413.
TEST_F(RouteTest, RefusesEveryOtherRequestWith403) {
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    HeaderList headers;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/rpc", {}},
      {"wrong token", "POST", "/rpc", {{"Authorization", "Bearer nope"}}},
      {"lower-case scheme", "POST", "/rpc", {{"Authorization", std::string("bearer ") + kToken}}},
      {"token with a blank after", "POST", "/rpc", {{"Authorization", bearer + " "}}},
      {"Origin header", "POST", "/rpc", {{"Authorization", bearer}, {"Origin", "null"}}},
      {"origin header in lower case", "POST", "/rpc", {{"Authorization", bearer}, {"origin", ""}}},
      {"query string", "POST", "/rpc?x=1", {{"Authorization", bearer}}},
      {"capitals", "POST", "/RPC", {{"Authorization", bearer}}},
      {"trailing slash", "POST", "/rpc/", {{"Authorization", bearer}}},
      {"absolute form", "POST", "http://127.0.0.1/rpc", {{"Authorization", bearer}}},
      {"GET", "GET", "/rpc", {{"Authorization", bearer}}},
      {"PUT", "PUT", "/rpc", {{"Authorization", bearer}}},
      {"webhook with Origin", "POST", kWebhookPath, {{"Origin", "http://x"}}},
      {"webhook GET", "GET", kWebhookPath, {}},
      {"old webhook path", "POST", "/api/codeg-webhook/00000000-0000-4000-8000-000000000000", {}},
      {"webhook with a query", "POST", std::string(kWebhookPath) + "?a", {}},
      {"root", "POST", "/", {}},
  };
  for (const Case& c : cases) {
    // Decided on the head, and again by the loop: before the body's size.
    const HeadVerdict verdict =
        judge_request_head(*loop.routes, HttpRequest{c.method, c.target, c.headers, {}});
    EXPECT_EQ(verdict.refusal, 403) << c.what;
    HttpResponse response = route(c.method, c.target, c.headers, std::string(2'000'000, 'x'));
    EXPECT_EQ(response.status, 403) << c.what;
    EXPECT_TRUE(response.body.empty()) << c.what;
    EXPECT_TRUE(response.content_type.empty()) << c.what;
  }
  EXPECT_FALSE(collector.try_recv());
}

// Header names match in any case. With two Authorization headers, a correct second one is accepted
// after a wrong first one. Unparseable JSON is not an HTTP error: it gets status 200 with an error
// member.
TEST_F(RouteTest, RpcAcceptsTheTokenUnderAnyHeaderNameCase) {
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::string hello = R"({"command":"hello","payload":{"client":"a"}})";
  for (const HeaderList& headers :
       {HeaderList{{"authorization", bearer}}, HeaderList{{"AUTHORIZATION", bearer}},
        HeaderList{{"Authorization", "Bearer other"}, {"Authorization", bearer}}}) {
    HttpResponse response = route("POST", "/rpc", headers, hello);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, R"({"value":{"protocol":1}})");
  }
  HttpResponse bad = rpc("not json");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, R"({"error":"请求格式无效"})");
}

// The limit is inclusive: a body of exactly kMaxRequestBodyBytes (1,048,576 bytes) is handled and
// leases client "big", and one byte more gets 413.
TEST_F(RouteTest, RpcBodiesUpTo1MiBAreHandled) {
  const std::string largest =
      padded_json(R"({"command":"hello","payload":{"client":"big"})", kMaxRequestBodyBytes);
  ASSERT_EQ(largest.size(), 1'048'576u);
  EXPECT_EQ(rpc(largest).status, 200);
  EXPECT_TRUE(loop.leases.contains("big"));
  EXPECT_EQ(rpc(largest + " ").status, 413);
}

// Either switch off is enough, and the head alone decides: neither the
// size nor the content of the body is looked at.
TEST_F(RouteTest, WebhookIsGoneWhileCodegMonitoringIsOff) {
  // First pass: settings off, flag on. Second pass: settings on, flag off. Each must turn the
  // webhook into 410, even for an oversized or garbage body.
  for (const bool in_settings : {false, true}) {
    loop.routes->codeg_enabled_in_settings = in_settings;
    loop.routes->codeg_webhook_flag->store(!in_settings);
    EXPECT_EQ(judge(kWebhookPath, {}).refusal, 410);
    EXPECT_EQ(webhook(webhook_body()).status, 410);
    EXPECT_EQ(webhook(std::string(70'000, 'x')).status, 410);
    EXPECT_EQ(webhook("garbage").status, 410);
  }
  EXPECT_FALSE(collector.try_recv());
}

// The webhook limit is 65,536 bytes, far below the RPC limit. At exactly that size the body is
// accepted, and one byte more gets 413.
TEST_F(RouteTest, WebhookChecksSizeThenShape) {
  const std::string largest =
      padded_json(R"({"connection_id":"c1","event":"error","source":"codeg")", 65'536);
  EXPECT_EQ(webhook(largest).status, 204);
  EXPECT_EQ(webhook(largest + " ").status, 413);
  // Draining the command queued by the accepted body keeps the empty-queue check below meaningful.
  ASSERT_TRUE(collector.try_recv());

  // Rejected shapes: empty, cut short, a non-JSON byte, a non-text connection_id, an event outside
  // the accepted five, wrong-case or missing source, missing event, a top-level array, and 30,000
  // levels of nesting. Each gets 400 and queues nothing.
  const std::vector<std::string> refused = {
      "",
      "{",
      "\xff",
      R"({"source":"codeg","connection_id":7,"event":"error"})",
      R"({"source":"codeg","connection_id":"c1","event":"turn_started"})",
      R"({"source":"Codeg","connection_id":"c1","event":"error"})",
      R"({"connection_id":"c1","event":"error"})",
      R"({"source":"codeg","connection_id":"c1"})",
      R"(["codeg"])",
      std::string(30'000, '[') + std::string(30'000, ']'),
  };
  for (const std::string& body : refused)
    EXPECT_EQ(webhook(body).status, 400) << body.substr(0, 60);
  EXPECT_FALSE(collector.try_recv());

  // Each accepted event is queued as a "hook" command that has no reply channel, and it is
  // answered 204 with an empty body.
  for (const char* event : {"user_prompt_sent", "question_request", "permission_request",
                            "turn_complete", "error"}) {
    HttpResponse response = webhook(webhook_body(event));
    EXPECT_EQ(response.status, 204) << event;
    EXPECT_TRUE(response.body.empty());
    auto command = collector.try_recv();
    ASSERT_TRUE(command) << event;
    EXPECT_EQ(command->command, "hook");
    EXPECT_FALSE(command->reply) << "webhook posts are never waited for";
  }
}

// The forwarded payload loses agent_source and keeps every other member. This stops a webhook body
// from steering the hook to another adapter.
TEST_F(RouteTest, WebhookBodyCannotChooseAnotherAdapter) {
  json body = json::parse(webhook_body());
  body["agent_source"] = "codex";
  body["extra"] = {{"kept", true}};
  ASSERT_EQ(webhook(dump_compact(body)).status, 204);
  auto command = collector.try_recv();
  ASSERT_TRUE(command);
  body.erase("agent_source");
  EXPECT_TRUE(json_equal(command->payload, body)) << dump_compact(command->payload);
}

// With the receiver closed, the webhook answers 503, while an RPC "hook" still gets 200 with an
// error text in the body.
TEST_F(RouteTest, WebhookAnswers503OnceTheCollectorIsGone) {
  collector.close();
  EXPECT_EQ(webhook(webhook_body()).status, 503);
  HttpResponse rpc_reply = rpc(R"({"command":"hook","payload":{"agent_source":"mallowen"}})");
  EXPECT_EQ(rpc_reply.body, R"({"error":"采集器已退出"})");
}

// --- the loop's lease and idle timers, at times the test chooses ----------

class LoopPassTest : public ::testing::Test {
 protected:
  LoopPassTest() { loop.idle_since = t0; }
  // A pass of the loop `after` the test's start.
  bool pass_at(Clock::duration after) { return refresh_leases(loop, t0 + after); }

  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  ServeLoop loop;
};

// With no leases ever, the idle limit is strictly more than 20 s: at exactly 20 s it keeps
// running, and 1 ms later it stops. No owner is set.
TEST_F(LoopPassTest, AnUngreetedServiceRunsOutAfterMoreThan20Seconds) {
  EXPECT_FALSE(pass_at(seconds(20)));
  EXPECT_TRUE(pass_at(seconds(20) + milliseconds(1)));
  EXPECT_TRUE(loop.owner.empty());
}

// Idle time counts from the last pass that saw a lease, not from the last
// hello or poll.
TEST_F(LoopPassTest, IdleTimeCountsFromTheLastPassThatSawALease) {
  loop.leases["a"] = t0;
  EXPECT_FALSE(pass_at(milliseconds(14'999)));
  EXPECT_TRUE(loop.leases.contains("a"));
  EXPECT_FALSE(pass_at(seconds(15)));
  EXPECT_FALSE(loop.leases.contains("a")) << "expired after 15 whole seconds";
  EXPECT_FALSE(pass_at(milliseconds(34'999)));
  EXPECT_TRUE(pass_at(seconds(35)));
}

// Leases are "a" at t0, "b" at 5 s and "c" at 6 s. At 15 s only "a" has expired, so owner "b"
// keeps ownership. Once "b" is gone, the 15 s pass hands ownership to "c". By 21 s "c" has expired
// too (6 + 15), which leaves no leases and no owner.
TEST_F(LoopPassTest, TheOwnerStaysWhileLeasedThenAnyRemainingClientTakesOver) {
  loop.leases = {{"a", t0}, {"b", t0 + seconds(5)}, {"c", t0 + seconds(6)}};
  loop.owner = "b";
  EXPECT_FALSE(pass_at(seconds(15)));
  EXPECT_EQ(loop.owner, "b") << "its own lease is alive";

  loop.leases.erase("b");  // it said `leave`
  EXPECT_FALSE(pass_at(seconds(15)));
  EXPECT_EQ(loop.owner, "c");

  EXPECT_FALSE(pass_at(seconds(21)));
  EXPECT_TRUE(loop.leases.empty());
  EXPECT_TRUE(loop.owner.empty()) << "nobody left to own notifications";
  // The pass at 15 s was the last to see a lease.
  EXPECT_FALSE(pass_at(seconds(35)));
  EXPECT_TRUE(pass_at(seconds(35) + milliseconds(1)));
}

// With no owner at all, the first pass after a hello makes one.
TEST_F(LoopPassTest, AnOwnerlessServiceGetsOneFromTheLeases) {
  loop.leases["x"] = t0;
  EXPECT_FALSE(pass_at(seconds(1)));
  EXPECT_EQ(loop.owner, "x");
}

// --- sharing out the open descriptors ----------------------------------------

// Every share grows with the limit up to what it can use, and under a low
// limit every user still gets a few: the streams too.
TEST(ShareDescriptorsTest, EachShareScalesWithTheLimit) {
  struct Row {
    uint64_t limit;
    DescriptorShares expected;
  };
  const std::vector<Row> rows = {
      {16, {8, 6, 2}},
      {256, {32, 168, 56}},
      {300, {37, 198, 65}},
      {512, {64, 336, 112}},
      {1024, {128, 672, 224}},
      {4736, {128, 4096, 512}},  // what the service asks for
      {20'000, {128, 4096, 512}},
      {std::numeric_limits<uint64_t>::max(), {128, 4096, 512}},  // no limit
  };
  for (const Row& row : rows) {
    const DescriptorShares shares = share_descriptors(row.limit);
    EXPECT_EQ(shares.own_files, row.expected.own_files) << row.limit;
    EXPECT_EQ(shares.connections, row.expected.connections) << row.limit;
    EXPECT_EQ(shares.stream_places, row.expected.stream_places) << row.limit;
    // In each row, no split hands out more descriptors than the limit.
    EXPECT_LE(shares.own_files + shares.connections + shares.stream_places, row.limit);
  }
  // Too few to share: still one connection.
  EXPECT_EQ(share_descriptors(1).connections, 1u);
}

// --- a real service over loopback HTTP --------------------------------------

class ServeProcessTest : public ::testing::Test {
 protected:
  // A real Codex `hook` process for this home with `payload` on its input.
  ProcessResult codex_hook(const json& payload) {
    ProcessOptions options;
    options.args = {"hook", "--home", home.path().string()};
    options.stdin_bytes = dump_compact(payload);
    return run_process(options);
  }

  HomeFixture home;
};

TEST_F(ServeProcessTest, AnswersRpcOverLoopbackAndRefusesEverythingElse) {
  // A real process on a loopback port. The cases show the in-process route rules hold on the wire,
  // including 200 for a lower-case header name.
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  const std::string bearer = "Bearer " + service.token();
  const std::string hello = R"({"command":"hello","payload":{"client":"a"}})";

  HttpOutcome ok = service.post("/rpc", hello);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, R"({"value":{"protocol":1}})");

  struct Case {
    const char* what;
    std::string method;
    std::string target;
    HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/rpc", {}, 403},
      {"lower-case scheme", "POST", "/rpc", {{"Authorization", "bearer " + service.token()}}, 403},
      {"query string", "POST", "/rpc?a=1", {{"Authorization", bearer}}, 403},
      {"capitals", "POST", "/RPC", {{"Authorization", bearer}}, 403},
      {"GET", "GET", "/rpc", {{"Authorization", bearer}}, 403},
      {"DELETE", "DELETE", "/rpc", {{"Authorization", bearer}}, 403},
      {"Origin", "POST", "/rpc", {{"Authorization", bearer}, {"Origin", "http://evil"}}, 403},
      {"some webhook path", "POST", "/api/codeg-webhook/x", {}, 403},
      {"header name in lower case", "POST", "/rpc", {{"authorization", bearer}}, 200},
  };
  for (const Case& c : cases) {
    HttpOutcome reply = http_request(service.port(), c.method, c.target, c.headers, hello);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_TRUE(reply.body.empty()) << c.what;
      EXPECT_FALSE(reply.has_content_type) << c.what;
    }
  }

  const std::string largest =
      padded_json(R"({"command":"hello","payload":{"client":"b"})", 1'048'576);
  EXPECT_EQ(service.post("/rpc", largest).status, 200);
  EXPECT_EQ(service.post("/rpc", largest + " ").status, 413);
  // No token plus an oversized body gets 403, because the head is refused before the size is
  // counted.
  EXPECT_EQ(http_request(service.port(), "POST", "/rpc", {}, largest + " ").status, 403)
      << "403 before the size";
  // Chunked bodies are taken within the same limit.
  auto chunked = [&](const std::string& body) {
    return http_request(service.port(), "POST", "/rpc", {{"Authorization", bearer}}, body,
                        /*chunked=*/true);
  };
  EXPECT_EQ(chunked(hello).body, R"({"value":{"protocol":1}})");
  EXPECT_EQ(chunked(largest).status, 200);
  EXPECT_EQ(chunked(largest + " ").status, 413);
  // An empty body is not valid JSON, so it is answered like any bad request body.
  EXPECT_EQ(service.post("/rpc", "").body, R"({"error":"请求格式无效"})");

  EXPECT_TRUE(service.process().running());
}

// A refusal is decided on the head and answered at once: a client that
// never sends the body it announced still hears why.
TEST_F(ServeProcessTest, ARefusedRequestIsAnsweredWithoutItsBody) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  const std::string auth = "Authorization: Bearer " + service.token() + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "POST /rpc HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", 403},
      {"an Origin",
       "POST /rpc HTTP/1.1\r\n" + auth + "Origin: http://x\r\nContent-Length: 10\r\n\r\n", 403},
      {"another path", "POST /other HTTP/1.1\r\n" + auth + "Content-Length: 10\r\n\r\n", 403},
      {"another method", "PUT /rpc HTTP/1.1\r\n" + auth + "Content-Length: 10\r\n\r\n", 403},
      {"chunked, no token", "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 403},
      {"over 1 MiB", "POST /rpc HTTP/1.1\r\n" + auth + "Content-Length: 1048577\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    LoopbackSocket client(service.port());
    const auto sent = Clock::now();
    ASSERT_TRUE(client.send(c.head)) << c.what;
    const std::string answer = client.read_all(milliseconds(5000));
    EXPECT_EQ(raw_status(answer), c.status) << c.what << ": " << answer;
    EXPECT_LT(Clock::now() - sent, milliseconds(2000)) << c.what;
  }
  EXPECT_TRUE(service.process().running());
}

// Raw bytes, so that no client library tidies the head up on its way: the
// routes see header values undecoded, empty ones included, and a head that
// does not parse never reaches them.
TEST_F(ServeProcessTest, HeadersAreJudgedAsSent) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  const std::string hello = R"({"command":"hello","payload":{"client":"a"}})";
  const std::string auth = "Authorization: Bearer " + service.token() + "\r\n";
  auto post = [&](const std::string& headers) {
    return raw_status(raw_exchange(
        service.port(), "POST /rpc HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " +
                            std::to_string(hello.size()) + "\r\n\r\n" + hello));
  };
  // Four bytes hold '%', two hex digits and the terminating NUL. The token's first character is
  // replaced by its percent escape, and the service must not decode it.
  char escape[4];  // the token's first character, percent-escaped
  std::snprintf(escape, sizeof escape, "%%%02x", static_cast<unsigned char>(service.token()[0]));
  const std::string escaped_token = escape + service.token().substr(1);
  // Each line is 97 to 99 bytes ("X-" + digits + ": " + 90 'y' + CRLF), so 700 lines come to
  // 69,190 bytes, over 65,536. The first 40,000 bytes stay under that limit.
  std::string many_headers;  // just over 64 KiB of head
  for (int i = 0; i < 700; ++i)
    many_headers += "X-" + std::to_string(i) + ": " + std::string(90, 'y') + "\r\n";

  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"as sent", auth, 200},
      {"blanks around the value are no part of it",
       "authorization: \t Bearer " + service.token() + " \t\r\n", 200},
      {"on a bare line feed", "Authorization: Bearer " + service.token() + "\n", 400},
      {"escaped blank", "Authorization: Bearer%20" + service.token() + "\r\n", 403},
      {"escaped token", "Authorization: Bearer " + escaped_token + "\r\n", 403},
      {"empty Origin", auth + "Origin:\r\n", 403},
      {"blank Origin", auth + "Origin:   \r\n", 403},
      {"Origin on a bare line feed", auth + "Origin: null\n", 400},
      {"a blank before the colon", auth + "Origin : null\r\n", 400},
      {"a name with a blank inside", auth + "X Origin: null\r\n", 400},
      {"a name that only decodes to Origin", auth + "Orig%69n: x\r\n", 200},
      {"head over 64 KiB", auth + many_headers, 403},
      {"head under 64 KiB", auth + many_headers.substr(0, 40'000), 200},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.headers), c.status) << c.what;
  EXPECT_TRUE(service.process().running());
}

// Methods are compared as sent, in exact case, and only "POST" passes.
TEST_F(ServeProcessTest, RequestLinesAreJudgedAsSentAndAHalfClosedClientIsAnswered) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  const std::string hello = R"({"command":"hello","payload":{"client":"a"}})";
  auto request = [&](const std::string& method) {
    return method + " /rpc HTTP/1.1\r\nAuthorization: Bearer " + service.token() +
           "\r\nContent-Length: " + std::to_string(hello.size()) + "\r\n\r\n" + hello;
  };
  for (const char* method : {"post", "Post", "BREW", "POSTX", "M-POST"})
    EXPECT_EQ(raw_status(raw_exchange(service.port(), request(method))), 403) << method;

  // The client says it is done sending, then waits for its answer.
  const std::string answer = raw_exchange(service.port(), request("POST"), /*half_close=*/true);
  EXPECT_EQ(raw_status(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"value":{"protocol":1}})")) << answer;
  // Client "a" becomes owner only if the hello sent on the half-closed socket really took effect.
  EXPECT_TRUE(json_equal(service.rpc("poll", {{"client", "a"}}).value()["value"]["owner"],
                         json(true)))
      << "the half-closed hello was carried out";
}

// ~5 s of real time: the head limit is fixed.
TEST_F(ServeProcessTest, SlowAHeadSentOneByteASecondIsCutOffAtTheHeadLimit) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "a"}}));
  const std::string head = "POST /rpc HTTP/1.1\r\nAuthorization: Bearer " + service.token() +
                           "\r\nContent-Length: 2\r\n\r\n{}";
  LoopbackSocket trickler(service.port());
  ASSERT_TRUE(trickler.connected());
  const auto connected = Clock::now();
  bool cut = false;
  for (size_t sent = 0; !cut && sent < head.size() && Clock::now() - connected < seconds(10);
       ++sent) {
    trickler.send(head.substr(sent, 1));
    // Served meanwhile, at once.
    const auto asked = Clock::now();
    EXPECT_TRUE(service.rpc("poll", {{"client", "a"}}));
    EXPECT_LT(Clock::now() - asked, milliseconds(500));
    // Waits out the rest of the second since `asked`, so the bytes stay about one second apart. A
    // close noticed in that wait ends the loop.
    cut = trickler.closed_by_peer(
        std::chrono::duration_cast<milliseconds>(asked + seconds(1) - Clock::now()));
  }
  const auto held = Clock::now() - connected;
  EXPECT_TRUE(cut);
  EXPECT_GE(held, milliseconds(4500));
  EXPECT_LT(held, milliseconds(7000));
  EXPECT_TRUE(service.process().running());
}

// The first hello, "a", becomes owner, so "b" polls as a non-owner with no warning. "c" never said
// hello, so its poll is refused with the lease error.
TEST_F(ServeProcessTest, TheFirstClientOwnsNotificationsUntilItLeaves) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "a"}}));
  ASSERT_TRUE(service.rpc("hello", {{"client", "b"}}));
  auto b = service.rpc("poll", {{"client", "b"}});
  ASSERT_TRUE(b);
  EXPECT_TRUE(json_equal((*b)["value"]["owner"], json(false)));
  EXPECT_TRUE((*b)["value"]["warning"].is_null());
  EXPECT_TRUE(json_is((*b)["value"]["snapshot"]["version"], 1));
  EXPECT_EQ(service.rpc("poll", {{"client", "c"}}).value(), json({{"error", "客户端租约失效"}}));

  // The loop hands ownership on at the start of its next pass, before it
  // takes the next request.
  ASSERT_TRUE(service.rpc("leave", {{"client", "a"}}));
  b = service.rpc("poll", {{"client", "b"}});
  ASSERT_TRUE(b);
  EXPECT_TRUE(json_equal((*b)["value"]["owner"], json(true)));
  // In the default settings, general.mode is "live".
  EXPECT_EQ(service.rpc("settings_get", nullptr).value()["value"]["general"]["mode"], "live");
}

// A separate hook process delivers the prompt, and the next poll shows the session with the prompt
// as its title. The prompt hook prints nothing, while the Stop hook prints "{}" once the service
// confirms the end.
TEST_F(ServeProcessTest, ACodexHookTravelsIntoTheNextPoll) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));

  ProcessOptions hook;
  hook.args = {"hook", "--home", home.path().string()};
  hook.stdin_bytes = dump_compact(json{{"session_id", "e2e"},
                                       {"hook_event_name", "UserPromptSubmit"},
                                       {"turn_id", "t1"},
                                       {"cwd", "/work"},
                                       {"prompt", "make it fast"}});
  ProcessResult prompt = run_process(hook);
  EXPECT_EQ(prompt.exit_code, 0) << prompt.err;
  EXPECT_EQ(prompt.out, "");

  auto poll = service.rpc("poll", {{"client", "desk"}});
  ASSERT_TRUE(poll);
  const json& sessions = (*poll)["value"]["snapshot"]["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << dump_compact(*poll);
  EXPECT_EQ(sessions[0]["id"], "codex:e2e");
  EXPECT_EQ(sessions[0]["title"], "make it fast");

  // An end event is confirmed by the service: the hook answers "{}".
  hook.stdin_bytes = dump_compact(
      json{{"session_id", "e2e"}, {"hook_event_name", "Stop"}, {"turn_id", "t1"}});
  ProcessResult stop = run_process(hook);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "{}\n");
  poll = service.rpc("poll", {{"client", "desk"}});
  ASSERT_TRUE(poll);
  EXPECT_EQ((*poll)["value"]["snapshot"]["sessions"][0]["status"], "done");
}

// Two hook processes racing, or Codex's clock a little behind: the Stop is
// stamped before the round's last tool call. The round still ends, and the
// hook is told so.
TEST_F(ServeProcessTest, ACodexEndStampedBeforeTheRoundsLastEventEndsTheRound) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
  const int64_t t = static_cast<int64_t>(now_ms()) - 10'000;
  auto hook = [&](json payload) {
    payload["session_id"] = "late-end";
    payload["turn_id"] = "t1";
    return codex_hook(payload);
  };
  ASSERT_EQ(hook({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "go"}, {"timestamp", t}})
                .exit_code,
            0);
  ASSERT_EQ(hook({{"hook_event_name", "PreToolUse"},
                  {"tool_name", "Bash"},
                  {"tool_use_id", "c1"},
                  {"timestamp", t + 2000}})
                .exit_code,
            0);
  ProcessResult stop = hook({{"hook_event_name", "Stop"}, {"timestamp", t + 1000}});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "{}\n");
  EXPECT_EQ(stop.err, "");

  json session = service.rpc("poll", {{"client", "desk"}}).value()["value"]["snapshot"]
                     ["sessions"][0];
  EXPECT_EQ(session["status"], "done");
  EXPECT_TRUE(json_is(session["endedAt"], t + 2000));
  auto recovery = parse_json(home.read("codex-recovery-v1.json").value_or(""));
  ASSERT_TRUE(recovery);
  EXPECT_EQ((*recovery)["sessions"]["late-end"]["session"]["status"], "done");
}

// The request wraps the payload one level (`hook`) or two (`custom-hook`)
// deeper, and the service reads it with the nesting limit the command line
// read the payload with.
TEST_F(ServeProcessTest, PayloadsTooDeepForTheRequestStopAtTheCommandLine) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  // For example, nested(2) is "[[0]]".
  auto nested = [](int depth) {  // `depth` levels of arrays around 0
    return std::string(static_cast<size_t>(depth), '[') + "0" +
           std::string(static_cast<size_t>(depth), ']');
  };
  auto run = [&](std::vector<std::string> args, std::string input) {
    // --home goes right after the subcommand name and before its own options.
    args.insert(args.begin() + 1, {"--home", home.path().string()});
    ProcessOptions options;
    options.args = std::move(args);
    options.stdin_bytes = std::move(input);
    return run_process(options);
  };
  const std::string not_json = "载荷必须是单个 JSON 值\n";
  struct Case {
    int depth;
    std::string err;
  };
  for (const Case& c : {Case{510, "事件未接收：unknown_integration（未注册的自定义来源）\n"},
                        Case{511, not_json}, Case{512, not_json}}) {
    ProcessResult result = run({"custom-hook", "--integration", "tool"}, nested(c.depth));
    EXPECT_EQ(result.exit_code, 1) << c.depth;
    EXPECT_EQ(result.err, c.err) << c.depth;
  }

  // A Codex end event in an object: 511 levels reach the service (which
  // knows no such session), 512 are as unusable as no JSON at all.
  auto stop = [&](int depth) {
    return run({"hook", "--source", "codex"},
               R"({"hook_event_name":"Stop","session_id":"deep","x":)" + nested(depth - 1) + "}");
  };
  ProcessResult delivered = stop(511);
  EXPECT_EQ(delivered.exit_code, 0) << delivered.err;
  EXPECT_EQ(delivered.out, "{}\n");
  ProcessResult refused = stop(512);
  // At 512 levels the hook exits 0 and prints nothing to either stream, as it would for input that
  // is not JSON at all.
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "");
}

// A writer killed between writing its temporary file and renaming it
// leaves the file behind; the next start removes it once its writer, named
// in the file name, is gone.
TEST_F(ServeProcessTest, StartRemovesTemporaryFilesWhoseWriterIsGone) {
  ProcessOptions quick;
  quick.program = "/bin/true";
  ChildProcess ended(quick);
  ASSERT_TRUE(ended.wait_for(seconds(10)));
  const std::string gone = std::to_string(ended.pid());
  const std::string running = std::to_string(current_process_id());
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"codex-recovery-v1." + gone + ".tmp", true},
      {"settings." + gone + ".tmp", true},
      {"runtime-v1." + gone + ".tmp", true},
      {"desktop-notifications." + running + ".tmp", false},  // still being written
      {"settings.0" + gone + ".tmp", false},  // no process id is written so
      {"notes.tmp", false},
      {"settings.json." + gone, false},
      {"bin/copy." + gone + ".tmp", false},  // only the documents' own folder
  };
  // Each file holds an unfinished JSON text, like a write that was cut off.
  for (const Case& c : cases) home.write(c.name, "{\"half\":");

  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  for (const Case& c : cases) EXPECT_EQ(home.exists(c.name), !c.removed) << c.name;
}

// Desktop alerts and sound are turned on through settings_set, and the result must carry no error
// member. "desk" said hello first, so it owns the alerts. An AskUserQuestion tool call produces
// one "wait" alert titled with the prompt, and Stop produces one "done" alert.
TEST_F(ServeProcessTest, DesktopAlertsReachOnlyTheOwnersPoll) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  ASSERT_TRUE(service.rpc("hello", {{"client", "desk"}}));
  ASSERT_TRUE(service.rpc("hello", {{"client", "other"}}));
  json settings = service.rpc("settings_get", nullptr).value()["value"];
  settings["notifications"]["desktop"] = true;
  settings["notifications"]["sound"] = true;
  ASSERT_TRUE(json_member(service.rpc("settings_set", settings).value(), "error").is_null());

  auto hook = [&](json payload) {
    payload["session_id"] = "alerts";
    payload["turn_id"] = "t1";
    EXPECT_EQ(codex_hook(payload).exit_code, 0);
  };
  // Polls as the owner until an alert arrives (each is handed out once).
  auto next_alerts = [&] {
    return json_member(
        service.poll_until(
            "desk", [](const json& poll) { return !json_member(poll, "notifications").empty(); }),
        "notifications");
  };

  hook({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "ship it"}});
  hook({{"hook_event_name", "PreToolUse"},
        {"tool_name", "AskUserQuestion"},
        {"tool_use_id", "q1"},
        {"tool_input", {{"questions", {{{"question", "Proceed?"}}}}}}});
  json alerts = next_alerts();
  ASSERT_EQ(alerts.size(), 1u) << dump_compact(alerts);
  EXPECT_EQ(alerts[0]["kind"], "wait");
  EXPECT_EQ(alerts[0]["sessionId"], "codex:alerts");
  EXPECT_EQ(alerts[0]["title"], "ship it");
  EXPECT_TRUE(json_equal(alerts[0]["sound"], json(true)));

  hook({{"hook_event_name", "PostToolUse"}, {"tool_name", "AskUserQuestion"},
        {"tool_use_id", "q1"}});
  hook({{"hook_event_name", "Stop"}});
  alerts = next_alerts();
  ASSERT_EQ(alerts.size(), 1u) << dump_compact(alerts);
  EXPECT_EQ(alerts[0]["kind"], "done");

  // Anyone but the owner sees no alerts.
  json other = service.rpc("poll", {{"client", "other"}}).value()["value"];
  EXPECT_TRUE(json_equal(other["owner"], json(false)));
  EXPECT_TRUE(json_equal(other["notifications"], json::array()));
}

// Each case gets a fresh home. serve must exit with code 1, print only the message on standard
// error, and finish within 10 s.
TEST_F(ServeProcessTest, StartUpFailuresEndWithExit1AndTheMessage) {
  struct Case {
    const char* what;
    std::function<void(const HomeFixture&)> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"home is a file",
       [](const HomeFixture& h) { h.make_file("file", "x"); },
       "Not a directory"},
      {"lock file is a folder",
       [](const HomeFixture& h) { h.make_dir(".quorvane/runtime-v1.lock"); },
       "Is a directory"},
      {"settings are not JSON",
       [](const HomeFixture& h) { h.write("settings.json", "{"); },
       "配置文件无效"},
      {"runtime file cannot be written",
       [](const HomeFixture& h) { h.make_file(".quorvane/runtime-v1.json/keep", "x"); },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    HomeFixture case_home;
    c.prepare(case_home);
    // Only the first case passes the file itself as --home.
    fs::path home_arg = std::string(c.what) == "home is a file" ? case_home.path() / "file"
                                                                : case_home.path();
    ProcessOptions options;
    options.args = {"serve", "--home", home_arg.string()};
    options.timeout = milliseconds(20'000);
    ProcessResult result = run_process(options);
    EXPECT_FALSE(result.timed_out) << c.what;
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.err, c.message + "\n") << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_LT(result.elapsed, milliseconds(10'000)) << c.what << ": nothing is joined";
  }
}

// While the lock is held, a second serve exits 0 with no output and writes no runtime-v1.json.
// This happens both when the test holds the lock and when a running service does.
TEST_F(ServeProcessTest, AServiceAlreadyHoldingTheLockMakesServeExitSilently) {
  // Held by this test process.
  auto lock = open_lock_file(home.make_dir(".quorvane") / "runtime-v1.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(try_lock_file_exclusive(*lock));
  ProcessOptions options;
  options.args = {"serve", "--home", home.path().string()};
  ProcessResult busy = run_process(options);
  EXPECT_EQ(busy.exit_code, 0);
  EXPECT_EQ(busy.out + busy.err, "");
  EXPECT_FALSE(home.exists("runtime-v1.json"));
  lock->close();

  // Held by a running service: the second one leaves it serving.
  RunningService first(home.path());
  ASSERT_TRUE(first.ready()) << first.process().err();
  ProcessResult second = run_process(options);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out + second.err, "");
  EXPECT_LT(second.elapsed, milliseconds(5000));
  EXPECT_TRUE(first.rpc("hello", {{"client", "a"}}));
  EXPECT_TRUE(first.process().running());
}

// ~21 s of real time: the idle limit and the lease lifetime are fixed.
TEST_F(ServeProcessTest, SlowLeasesExpireAndAnIdleServiceStops) {
  // The idle clock starts between these two moments.
  const auto starting = Clock::now();
  RunningService idle(home.path());
  const auto started = Clock::now();
  ASSERT_TRUE(idle.ready()) << idle.process().err();
  HomeFixture other_home;
  RunningService leased(other_home.path());
  ASSERT_TRUE(leased.ready()) << leased.process().err();
  ASSERT_TRUE(leased.rpc("hello", {{"client", "a"}}));
  const auto greeted = Clock::now();

  // Nobody ever greeted `idle`: it ends a little more than 20 s after start.
  std::this_thread::sleep_until(starting + milliseconds(19'700));
  EXPECT_TRUE(idle.process().running());
  // Waits until at most 23 s after the service was ready.
  auto ended = idle.process().wait_for(
      std::chrono::duration_cast<milliseconds>(started + milliseconds(23'000) - Clock::now()));
  ASSERT_TRUE(ended);
  EXPECT_GT(Clock::now() - starting, seconds(20));
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_EQ(ended->out + ended->err, "");
  EXPECT_FALSE(home.exists("runtime-v1.json"));
  EXPECT_TRUE(home.exists("runtime-v1.lock"));

  // The client that greeted `leased` never polled: its lease is gone, but
  // the service runs on for another 20 s.
  std::this_thread::sleep_until(greeted + milliseconds(15'300));
  EXPECT_EQ(leased.rpc("poll", {{"client", "a"}}).value(), json({{"error", "客户端租约失效"}}));
  EXPECT_TRUE(leased.process().running());
  // Meanwhile the collector kept polling the sources every 2 s.
  ASSERT_TRUE(leased.rpc("hello", {{"client", "b"}}));
  const json checked_at = leased.rpc("poll", {{"client", "b"}})
                              .value()["value"]["snapshot"]["sources"]["codex"]["checkedAt"];
  // A checkedAt no older than 4 s shows the sources are still being polled while no lease is
  // alive.
  EXPECT_GE(json_i64(checked_at).value_or(0), static_cast<int64_t>(now_ms()) - 4000)
      << dump_compact(checked_at);
}

// ~22 s of real time: the idle limit and the dispatcher's waits are fixed.
// The collector is held up on the Codex recovery lock, so the loop spends
// its whole idle time waiting on it while a client's `hello` is queued.
TEST_F(ServeProcessTest, SlowAHelloQueuedWhenTheIdleTimeRunsOutIsStillAnswered) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  auto lock = open_lock_file(home.make_dir(".quorvane") / "codex-recovery-v1.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock_file_exclusive(*lock));

  const json hook = {{"agent_source", "codex"},  {"session_id", "busy"},
                     {"hook_event_name", "UserPromptSubmit"}, {"turn_id", "t1"},
                     {"prompt", "wait"}};
  std::vector<std::thread> queued;
  std::optional<json> hello;
  queued.emplace_back([&] { service.rpc("hook", hook); });  // 2 s
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(100));  // queued in this order
    queued.emplace_back([&] { service.rpc("settings_check", default_settings()); });  // 10 s
  }
  std::this_thread::sleep_for(milliseconds(100));
  queued.emplace_back([&] { hello = service.rpc("hello", {{"client", "late"}}); });
  // Joining every thread means `hello` has been written before it is checked.
  for (std::thread& t : queued) t.join();

  ASSERT_TRUE(hello) << "answered, not refused by a service on its way out";
  EXPECT_EQ(*hello, json({{"value", {{"protocol", 1}}}}));
  // Releasing the lock lets the collector continue, so the closing poll succeeds.
  lock->close();
  EXPECT_TRUE(service.rpc("poll", {{"client", "late"}}));
  EXPECT_TRUE(service.process().running());
}

}  // namespace
