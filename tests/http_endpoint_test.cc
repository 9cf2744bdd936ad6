// The endpoint in-process, with the test as its serve loop: what reaches the
// loop, what is refused before it, what each connection may cost, and how
// answers find their way back. Limits are shrunk where a test would
// otherwise wait out the real ones.
#include "http_endpoint.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_client.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string post_bytes(const std::string& body, const std::string& extra_headers = "") {
  return "POST /rpc HTTP/1.1\r\nHost: x\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpResponse reply(int status, std::string body = "") {
  std::string content_type = body.empty() ? "" : "text/plain";
  return HttpResponse{status, std::move(body), std::move(content_type)};
}

class EndpointTest : public ::testing::Test {
 protected:
  void start(EndpointLimits limits = {}, HeadJudge judge = nullptr) {
    auto started = HttpEndpoint::start(limits, std::move(judge));
    ASSERT_TRUE(started) << started.error();
    endpoint = std::move(*started);
  }

  // The next request the loop would see, waiting at most `wait`.
  std::optional<IncomingRequest> next(milliseconds wait = milliseconds(3000)) {
    auto received = endpoint->receive(wait);
    EXPECT_TRUE(received) << received.error();
    if (!received || !*received) return std::nullopt;
    return std::move(**received);
  }

  // A loop on its own thread that answers every request with `answer`
  // until the test ends.
  void serve_in_background(std::function<HttpResponse(const HttpRequest&)> answer) {
    loop = std::jthread([this, answer](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto received = endpoint->receive(milliseconds(20));
        if (received && *received) (*received)->respond(answer((*received)->request()));
      }
    });
  }

  // In the background: a raw exchange whose reply the test reads later.
  std::thread exchange_later(std::string bytes, std::string* reply) {
    return std::thread([this, bytes = std::move(bytes), reply] {
      *reply = raw_exchange(endpoint->port(), bytes, false, milliseconds(10'000));
    });
  }

  void TearDown() override {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
    if (endpoint) endpoint->close();
  }

  std::unique_ptr<HttpEndpoint> endpoint;
  std::jthread loop;
};

TEST_F(EndpointTest, TheLoopSeesTheRequestAsSent) {
  start();
  std::string answer;
  std::thread client = exchange_later(
      "post /rpc?a=%41 HTTP/1.1\r\nAuthorization: Bearer%20x\r\nX-Empty:\r\n"
      "x-twice: 1\r\nX-Twice:  \t2 \r\nContent-Length: 2\r\n\r\n{}",
      &answer);
  auto incoming = next();
  ASSERT_TRUE(incoming);
  const HttpRequest& request = incoming->request();
  EXPECT_EQ(request.method, "post");
  EXPECT_EQ(request.target, "/rpc?a=%41");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer%20x"}, {"X-Empty", ""}, {"x-twice", "1"},
      {"X-Twice", "2"}, {"Content-Length", "2"}};
  EXPECT_EQ(request.headers, headers);
  EXPECT_EQ(request.body, "{}");
  incoming->respond(HttpResponse{200, R"({"value":1})", "application/json"});
  client.join();
  EXPECT_EQ(raw_status(answer), 200);
  EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"value\":1}")) << answer;
}

TEST_F(EndpointTest, HeadsThatDoNotParseAreRefusedBeforeTheLoop) {
  start();
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"a blank before a header's colon", post_bytes("{}", "Origin : x\r\n"), 400},
      {"a header line on a bare line feed", post_bytes("{}", "Origin: x\n"), 400},
      {"a header without a colon", post_bytes("{}", "Origin\r\n"), 400},
      {"a NUL in a value", post_bytes("{}", std::string("X-A: a\0b\r\n", 10)), 400},
      {"a Content-Length that is no number", "POST /rpc HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
       400},
      {"two Content-Lengths that differ",
       "POST /rpc HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"no HTTP version", "POST /rpc\r\n\r\n", 400},
      {"a request line over 64 KiB", "GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\n\r\n",
       403},
  };
  for (const Case& c : cases) {
    const std::string answer = raw_exchange(endpoint->port(), c.bytes);
    EXPECT_EQ(raw_status(answer), c.status) << c.what << ": " << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << c.what;
  }
  auto received = endpoint->receive(milliseconds(200));
  ASSERT_TRUE(received);
  EXPECT_FALSE(*received) << "nothing reached the loop";
}

// The judge of this test: "/no" is refused, "/small" takes 16 bytes, every
// other target the most any route takes.
HeadVerdict judge_by_target(const HttpRequest& head) {
  if (head.target == "/no") return HeadVerdict{403, 0};
  if (head.target == "/small") return HeadVerdict{0, 16};
  return HeadVerdict{};
}

std::string chunked_post(const std::string& target, const std::string& chunks,
                         const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\n" + extra_headers + "Transfer-Encoding: chunked\r\n\r\n" +
         chunks;
}

// Whatever the judge or the framing refuses is answered from the head, at
// once, and never reaches the loop; a body that does not come is not waited
// for.
TEST_F(EndpointTest, RefusalsThatNeedOnlyTheHeadAreAnsweredAtOnce) {
  start({.body_time = milliseconds(5000)}, judge_by_target);
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"refused by the judge", "POST /no HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", 403},
      {"refused, chunked", chunked_post("/no", ""), 403},
      {"longer than the route takes", "POST /small HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413},
      {"longer than any route takes",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBodyBytes + 1) +
           "\r\n\r\n",
       413},
      {"another transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked after another coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"refused before its body was asked for",
       "POST /no HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    const auto sent = Clock::now();
    LoopbackSocket client(endpoint->port());
    ASSERT_TRUE(client.send(c.head));
    const std::string answer = client.read_all(milliseconds(3000));
    EXPECT_EQ(raw_status(answer), c.status) << c.what << ": " << answer;
    EXPECT_LT(Clock::now() - sent, milliseconds(1500)) << c.what << ": not held for the body";
  }
  // A client that sends the refused body anyway still reads its answer: the
  // endpoint reads and drops it before closing, instead of resetting the
  // connection under it.
  LoopbackSocket refused(endpoint->port());
  const std::string large(kMaxRequestBodyBytes, 'x');
  ASSERT_TRUE(refused.send("POST /no HTTP/1.1\r\nContent-Length: " + std::to_string(large.size()) +
                           "\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(200));  // answered meanwhile
  EXPECT_TRUE(refused.send(large));
  EXPECT_EQ(raw_status(refused.read_all(milliseconds(3000))), 403);

  auto received = endpoint->receive(milliseconds(200));
  ASSERT_TRUE(received);
  EXPECT_FALSE(*received) << "nothing reached the loop";
}

TEST_F(EndpointTest, ChunkedBodiesAreDecodedWithinTheRoutesLimit) {
  start({}, judge_by_target);
  serve_in_background(
      [](const HttpRequest& request) { return reply(200, "[" + request.body + "]"); });
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"several chunks", chunked_post("/", "2\r\n{\"\r\n4;ext=1\r\na\":1\r\n1\r\n}\r\n0\r\n\r\n"),
       200, "[{\"a\":1}]"},
      {"with a trailer", chunked_post("/", "2\r\n{}\r\n0\r\nX-After: 1\r\n\r\n"), 200, "[{}]"},
      {"empty", chunked_post("/", "0\r\n\r\n"), 200, "[]"},
      {"exactly the limit",
       chunked_post("/small", "10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n"), 200,
       "[" + std::string(16, 'a') + "]"},
      {"one byte beyond, in two chunks",
       chunked_post("/small", "10\r\n" + std::string(16, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n"), 413,
       ""},
      {"a chunk declared beyond", chunked_post("/small", "ffffffff\r\n"), 413, ""},
      {"not hexadecimal", chunked_post("/", "zz\r\n{}\r\n0\r\n\r\n"), 400, ""},
      {"a body after 100 Continue",
       chunked_post("/", "2\r\n{}\r\n0\r\n\r\n", "Expect: 100-continue\r\n"), 200, "[{}]"},
  };
  for (const Case& c : cases) {
    const std::string answer = raw_exchange(endpoint->port(), c.request);
    EXPECT_EQ(raw_status(answer.substr(answer.rfind("HTTP/1.1 "))), c.status)
        << c.what << ": " << answer;
    if (!c.body.empty()) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.what << ": " << answer;
    }
  }
  // Neither a chunk's size line nor the trailer section may grow without
  // end: each is cut off at a bound and refused.
  for (const std::string& endless :
       {chunked_post("/", "1;" + std::string(1u << 20, 'e')),
        chunked_post("/", "0\r\nX-Trailer: " + std::string(1u << 20, 't'))}) {
    EXPECT_EQ(raw_status(raw_exchange(endpoint->port(), endless)), 400) << endless.substr(0, 60);
  }
}

// Bodies kept for the loop have a ceiling. Beyond it a body is left in its
// socket: a client waiting for leave to send is not given it, and is
// answered 503 once its body's deadline passes. A body that waited is read
// as soon as the loop takes what was held.
TEST_F(EndpointTest, BodiesBeyondTheCeilingWaitUnreadUntilTheLoopTakesOne) {
  start({.body_time = milliseconds(1000), .held_body_bytes = 100});
  LoopbackSocket a(endpoint->port());
  ASSERT_TRUE(a.send(post_bytes(std::string(60, 'a'))));
  std::this_thread::sleep_for(milliseconds(200));  // queued, holding 60 bytes

  LoopbackSocket b(endpoint->port());
  const auto b_sent = Clock::now();
  ASSERT_TRUE(b.send("POST /rpc HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 60\r\n\r\n"));
  const std::string b_answer = b.read_all(milliseconds(5000));
  EXPECT_TRUE(b_answer.starts_with("HTTP/1.1 503 ")) << b_answer;
  EXPECT_GE(Clock::now() - b_sent, milliseconds(900));

  LoopbackSocket c(endpoint->port());
  ASSERT_TRUE(c.send(post_bytes(std::string(60, 'c'))));
  auto from_a = next();
  ASSERT_TRUE(from_a);
  EXPECT_EQ(from_a->request().body, std::string(60, 'a'));
  auto from_c = next();
  ASSERT_TRUE(from_c) << "read once A was taken";
  EXPECT_EQ(from_c->request().body, std::string(60, 'c'));
  from_a->respond(reply(200));
  from_c->respond(reply(200));
  EXPECT_EQ(raw_status(a.read_all(milliseconds(2000))), 200);
  EXPECT_EQ(raw_status(c.read_all(milliseconds(2000))), 200);

  // The body was held back, not the client: one that waits for leave is
  // given it when there is room.
  std::string continued;
  std::thread client = exchange_later(
      "POST /rpc HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", &continued);
  auto from_d = next();
  ASSERT_TRUE(from_d);
  from_d->respond(reply(200));
  client.join();
  EXPECT_TRUE(continued.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ")) << continued;
}

// A 204 says nothing of a length: it has no body by definition.
TEST_F(EndpointTest, A204CarriesNoContentLength) {
  start();
  serve_in_background([](const HttpRequest& request) {
    return request.body == "none" ? reply(204, "dropped") : reply(200);
  });
  const std::string none = raw_exchange(endpoint->port(), post_bytes("none"));
  EXPECT_TRUE(none.starts_with("HTTP/1.1 204 ")) << none;
  EXPECT_TRUE(none.ends_with("\r\n\r\n")) << none;
  EXPECT_EQ(none.find("Content-Length"), std::string::npos) << none;
  const std::string empty = raw_exchange(endpoint->port(), post_bytes("{}"));
  EXPECT_NE(empty.find("\r\nContent-Length: 0\r\n"), std::string::npos) << empty;
}

TEST_F(EndpointTest, AHalfClosedClientReadsItsAnswer) {
  start();
  serve_in_background([](const HttpRequest& request) { return reply(200, request.body); });
  const std::string answer =
      raw_exchange(endpoint->port(), post_bytes("{\"a\":1}"), /*half_close=*/true);
  EXPECT_EQ(raw_status(answer), 200);
  EXPECT_TRUE(answer.ends_with("{\"a\":1}")) << answer;
}

TEST_F(EndpointTest, EachRequestGetsOneAnswerAndOneTheLoopDropsGets500) {
  start();
  std::string answered;
  std::thread client = exchange_later(post_bytes("{}"), &answered);
  auto incoming = next();
  ASSERT_TRUE(incoming);
  incoming->respond(reply(204));
  incoming->respond(reply(200, "late"));
  client.join();
  EXPECT_EQ(raw_status(answered), 204);

  std::string dropped;
  client = exchange_later(post_bytes("{}"), &dropped);
  ASSERT_TRUE(next());  // and dropped at once, unanswered
  client.join();
  EXPECT_EQ(raw_status(dropped), 500);
}

TEST_F(EndpointTest, ClosingAnswers503ToRequestsStillQueued) {
  start();
  std::vector<std::string> answers(3);
  std::vector<std::thread> clients;
  for (std::string& answer : answers) clients.push_back(exchange_later(post_bytes("{}"), &answer));
  std::this_thread::sleep_for(milliseconds(300));  // all three heads are in
  endpoint->close();
  for (std::thread& client : clients) client.join();
  for (const std::string& answer : answers) EXPECT_EQ(raw_status(answer), 503) << answer;
  EXPECT_FALSE(LoopbackSocket(endpoint->port()).connected()) << "no longer listening";
}

TEST_F(EndpointTest, AnAnswerTooLateIs503ButTheRequestIsStillCarriedOut) {
  start({.answer_wait = milliseconds(200)});
  const auto sent = Clock::now();
  const std::string answer = raw_exchange(endpoint->port(), post_bytes("{\"late\":1}"));
  EXPECT_EQ(raw_status(answer), 503);
  EXPECT_LT(Clock::now() - sent, milliseconds(2000));
  auto incoming = next(milliseconds(0));
  ASSERT_TRUE(incoming) << "still queued for the loop";
  EXPECT_EQ(incoming->request().body, "{\"late\":1}");
  incoming->respond(reply(200));  // goes nowhere, harmlessly
}

TEST_F(EndpointTest, ASlowHeadIsCutOffWhileOthersAreServed) {
  start({.head_time = milliseconds(600)});
  serve_in_background([](const HttpRequest&) { return reply(200); });
  LoopbackSocket trickler(endpoint->port());
  ASSERT_TRUE(trickler.connected());
  const std::string head = post_bytes("{}");
  const auto started = Clock::now();
  size_t sent = 0;
  bool cut = false;
  while (!cut && Clock::now() - started < milliseconds(3000)) {
    trickler.send(head.substr(sent++ % head.size(), 1));
    // Others are served meanwhile.
    EXPECT_EQ(raw_status(raw_exchange(endpoint->port(), post_bytes("{}"))), 200);
    cut = trickler.closed_by_peer(milliseconds(50));
  }
  const auto held = Clock::now() - started;
  EXPECT_TRUE(cut);
  EXPECT_GE(held, milliseconds(550));
  EXPECT_LT(held, milliseconds(1500));
}

// A body that stops short holds its connection no longer than its deadline,
// counted from when it got room (at once, or after waiting for it): what
// arrived reaches the loop, and the loop's answer reaches the client, which
// is still there to read it.
TEST_F(EndpointTest, ASlowBodyIsCutOffAndWhatArrivedReachesTheLoop) {
  start({.body_time = milliseconds(300), .held_body_bytes = 100});
  struct Case {
    const char* what;
    bool waits_for_room;
    bool expects_continue;
  };
  const std::vector<Case> cases = {
      {"room at once", false, false},
      {"room at once, after a 100", false, true},
      {"room after a wait", true, false},
      {"room after a wait, after a 100", true, true},
  };
  const std::string part = "{\"cut\"";
  for (const Case& c : cases) {
    // The holder's queued body leaves too little room for the client's.
    std::optional<LoopbackSocket> holder;
    if (c.waits_for_room) {
      holder.emplace(endpoint->port());
      ASSERT_TRUE(holder->send(post_bytes(std::string(60, 'h'))));
      std::this_thread::sleep_for(milliseconds(100));
    }
    LoopbackSocket client(endpoint->port());
    const std::string head = std::string("POST /rpc HTTP/1.1\r\n") +
                             (c.expects_continue ? "Expect: 100-continue\r\n" : "") +
                             "Content-Length: 60\r\n\r\n";
    ASSERT_TRUE(client.send(c.expects_continue ? head : head + part));
    std::optional<IncomingRequest> from_holder;
    if (c.waits_for_room) {
      std::this_thread::sleep_for(milliseconds(100));
      from_holder = next();  // and its room goes to the client
      ASSERT_TRUE(from_holder) << c.what;
    }
    const auto room = Clock::now();
    if (c.expects_continue) {
      EXPECT_EQ(client.read_all(milliseconds(100)), "HTTP/1.1 100 Continue\r\n\r\n") << c.what;
      ASSERT_TRUE(client.send(part));
    }
    auto incoming = next();
    ASSERT_TRUE(incoming) << c.what;
    EXPECT_EQ(incoming->request().body, part) << c.what;
    const auto read_for = Clock::now() - room;
    EXPECT_GE(read_for, milliseconds(250)) << c.what << ": read until its deadline";
    EXPECT_LT(read_for, milliseconds(1000)) << c.what << ": and no longer";
    incoming->respond(reply(200, "seen"));
    const std::string answer = client.read_all(milliseconds(2000));
    EXPECT_EQ(raw_status(answer), 200) << c.what << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nseen")) << c.what << ": " << answer;
    if (from_holder) from_holder->respond(reply(200));
  }
}

// A client that keeps the line busy gets no more time for its body than one
// that falls silent: however fast its bytes come, the reading ends at the
// deadline, the loop sees the body as far as it came, and the client gets
// the loop's answer.
TEST_F(EndpointTest, ABodyThatKeepsTheLineBusyIsCutAtItsDeadline) {
  constexpr milliseconds kBodyTime(300);
  start({.body_time = kBodyTime});
  // Each line fits every bound and adds one byte to the body: at the
  // route's limit the body would end only after some 60 GB.
  const std::string chunk_line = "1;" + std::string(60000, 'e') + "\r\nx\r\n";
  struct Case {
    const char* what;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"chunk lines with long extensions", chunked_post("/rpc", "")},
      {"the same after a 100", chunked_post("/rpc", "", "Expect: 100-continue\r\n")},
  };
  for (const Case& c : cases) {
    LoopbackSocket client(endpoint->port());
    const auto head_sent = Clock::now();
    ASSERT_TRUE(client.send(c.head)) << c.what;
    // Until the endpoint closes the connection, or the test gives up.
    std::jthread busy([&](std::stop_token stop) {
      while (!stop.stop_requested() && client.send(chunk_line)) {
      }
    });
    auto incoming = next();
    ASSERT_TRUE(incoming) << c.what << ": still reading";
    EXPECT_LT(Clock::now() - head_sent, kBodyTime + milliseconds(700)) << c.what;
    const std::string& body = incoming->request().body;
    EXPECT_FALSE(body.empty()) << c.what;
    EXPECT_EQ(body, std::string(body.size(), 'x')) << c.what;
    incoming->respond(reply(200, "seen"));
    const std::string answer = client.read_all(milliseconds(2000));
    EXPECT_NE(answer.find("HTTP/1.1 200 "), std::string::npos) << c.what << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nseen")) << c.what << ": " << answer;
  }
}

// Bytes that are still arriving as the deadline passes, then no more: the
// reading ends there all the same, however the last read and the deadline
// fell, and each body cut gives its room back once the loop takes it.
TEST_F(EndpointTest, BodiesStillArrivingAtTheirDeadlineAreCutThere) {
  static constexpr milliseconds kBodyTime(300);
  constexpr size_t kClients = 16;
  constexpr size_t kDeclared = kMaxRequestBodyBytes;
  constexpr size_t kCeiling = kClients * kDeclared;
  start({.body_time = kBodyTime, .held_body_bytes = kCeiling},
        [](const HttpRequest&) { return HeadVerdict{0, kCeiling}; });
  std::vector<LoopbackSocket> clients;
  for (size_t i = 0; i < kClients; ++i) clients.emplace_back(endpoint->port());
  std::vector<std::jthread> senders;
  const auto heads_sent = Clock::now();
  for (LoopbackSocket& client : clients) {
    senders.emplace_back([&client, heads_sent] {
      if (!client.send("POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(kDeclared) +
                       "\r\n\r\n"))
        return;
      // All but its last byte, the first of them a moment before the deadline.
      std::this_thread::sleep_until(heads_sent + kBodyTime - milliseconds(2));
      client.send(std::string(kDeclared - 1, 'b'));
    });
  }
  std::vector<IncomingRequest> cut;
  const auto all_cut_by = heads_sent + kBodyTime + milliseconds(1500);
  while (cut.size() < kClients && Clock::now() < all_cut_by) {
    auto incoming = endpoint->receive(milliseconds(50));
    ASSERT_TRUE(incoming) << incoming.error();
    if (!*incoming) continue;
    const std::string& body = (*incoming)->request().body;
    EXPECT_LT(body.size(), kDeclared);
    EXPECT_EQ(body.find_first_not_of('b'), std::string::npos);
    cut.push_back(std::move(**incoming));
  }
  EXPECT_EQ(cut.size(), kClients) << "still reading";
  for (IncomingRequest& request : cut) request.respond(reply(200));
  for (LoopbackSocket& client : clients)
    EXPECT_TRUE(client.read_all(milliseconds(2000)).starts_with("HTTP/1.1 200 "));
  // All their room is back: a body declaring the whole ceiling finds it,
  // and reaches the loop once its own deadline cuts it, instead of waiting
  // for room and being answered 503.
  LoopbackSocket late(endpoint->port());
  ASSERT_TRUE(late.send("POST /rpc HTTP/1.1\r\nContent-Length: " +
                        std::to_string(kCeiling) + "\r\n\r\nlate"));
  auto incoming = next();
  ASSERT_TRUE(incoming) << "no room";
  EXPECT_EQ(incoming->request().body, "late");
  incoming->respond(reply(200));
  EXPECT_TRUE(late.read_all(milliseconds(2000)).starts_with("HTTP/1.1 200 "));
}

// Room made for a waiting body a moment before its deadline gives the body
// its whole time from the 100: a client that answers the 100 late is still
// read whole and answered.
TEST_F(EndpointTest, ABodyGivenRoomJustBeforeItsDeadlineStillHasItsTimeToArrive) {
  start({.body_time = milliseconds(1000), .held_body_bytes = 100});
  LoopbackSocket a(endpoint->port());
  ASSERT_TRUE(a.send(post_bytes(std::string(60, 'a'))));
  std::this_thread::sleep_for(milliseconds(200));  // queued, holding 60 bytes

  LoopbackSocket b(endpoint->port());
  const auto b_head_sent = Clock::now();
  ASSERT_TRUE(b.send("POST /rpc HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 60\r\n\r\n"));
  // A's room goes to B 50 ms before B's deadline counted from its head.
  std::this_thread::sleep_until(b_head_sent + milliseconds(950));
  auto from_a = next();
  ASSERT_TRUE(from_a);
  // B answers the 100 some 200 ms late, as a busy client may.
  ASSERT_EQ(b.read_all(milliseconds(200)), "HTTP/1.1 100 Continue\r\n\r\n");
  b.send(std::string(60, 'b'));
  auto from_b = next();
  ASSERT_TRUE(from_b);
  EXPECT_EQ(from_b->request().body, std::string(60, 'b'));
  from_b->respond(reply(200));
  const std::string b_answer = b.read_all(milliseconds(2000));
  EXPECT_TRUE(b_answer.starts_with("HTTP/1.1 200 ")) << b_answer;
  from_a->respond(reply(200));
  EXPECT_EQ(raw_status(a.read_all(milliseconds(2000))), 200);
}

// Connections A (a whole request, waiting for its answer), B, C and D
// (nothing sent) fill a bound of 4. E's arrival closes B, the oldest
// without a head; A is kept and still answered.
TEST_F(EndpointTest, AtTheBoundTheOldestConnectionWithoutAHeadMakesRoom) {
  start({.max_connections = 4});
  LoopbackSocket a(endpoint->port());
  ASSERT_TRUE(a.send(post_bytes("{\"a\":1}")));
  auto from_a = next();
  ASSERT_TRUE(from_a);
  std::vector<LoopbackSocket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(endpoint->port());
    std::this_thread::sleep_for(milliseconds(50));  // accepted in this order
  }
  EXPECT_FALSE(idle[0].closed_by_peer(milliseconds(100)));

  LoopbackSocket e(endpoint->port());
  ASSERT_TRUE(e.send(post_bytes("{\"e\":1}")));
  EXPECT_TRUE(idle[0].closed_by_peer(milliseconds(2000))) << "B made room";
  auto from_e = next();
  ASSERT_TRUE(from_e);
  EXPECT_EQ(from_e->request().body, "{\"e\":1}");
  from_e->respond(reply(200));
  EXPECT_EQ(raw_status(e.read_all(milliseconds(2000))), 200);
  EXPECT_FALSE(idle[1].closed_by_peer(milliseconds(100)));
  EXPECT_FALSE(idle[2].closed_by_peer(milliseconds(100)));
  from_a->respond(reply(200));
  EXPECT_EQ(raw_status(a.read_all(milliseconds(2000))), 200);
}

// A (its head in, its body still coming) and B (nothing sent) fill a bound
// of 2. C's arrival closes B, the one without a head, though A is older;
// D's then closes A: a client that holds its body back frees its place as
// surely as one that holds back its head.
TEST_F(EndpointTest, AtTheBoundAConnectionStillSendingItsBodyMakesRoomNext) {
  start({.max_connections = 2});
  LoopbackSocket a(endpoint->port());
  ASSERT_TRUE(a.send("POST /rpc HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));
  std::this_thread::sleep_for(milliseconds(50));  // A's head is in
  LoopbackSocket b(endpoint->port());
  std::this_thread::sleep_for(milliseconds(50));
  LoopbackSocket c(endpoint->port());
  ASSERT_TRUE(c.send(post_bytes("\"c\"")));
  EXPECT_TRUE(b.closed_by_peer(milliseconds(2000))) << "B made room";
  auto from_c = next();
  ASSERT_TRUE(from_c);
  EXPECT_FALSE(a.closed_by_peer(milliseconds(100)));

  LoopbackSocket d(endpoint->port());
  ASSERT_TRUE(d.send(post_bytes("\"d\"")));
  EXPECT_TRUE(a.closed_by_peer(milliseconds(2000))) << "then A";
  auto from_d = next();
  ASSERT_TRUE(from_d);
  EXPECT_EQ(from_d->request().body, "\"d\"");
  from_c->respond(reply(200));
  from_d->respond(reply(200));
  EXPECT_EQ(raw_status(c.read_all(milliseconds(2000))), 200);
  EXPECT_EQ(raw_status(d.read_all(milliseconds(2000))), 200);
}

// When every open connection has sent its head, a newcomer waits in the
// listen backlog until one of them is done.
TEST_F(EndpointTest, AtTheBoundWithEveryHeadInANewcomerWaits) {
  start({.max_connections = 2});
  LoopbackSocket a(endpoint->port());
  LoopbackSocket b(endpoint->port());
  ASSERT_TRUE(a.send(post_bytes("\"a\"")));
  ASSERT_TRUE(b.send(post_bytes("\"b\"")));
  auto first = next();
  auto second = next();
  ASSERT_TRUE(first && second);

  LoopbackSocket c(endpoint->port());
  ASSERT_TRUE(c.connected()) << "the backlog takes it";
  ASSERT_TRUE(c.send(post_bytes("\"c\"")));
  auto received = endpoint->receive(milliseconds(300));
  ASSERT_TRUE(received);
  EXPECT_FALSE(*received) << "not read while the bound is reached";

  first->respond(reply(200));
  auto third = next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->request().body, "\"c\"");
  third->respond(reply(200));
  second->respond(reply(200));
  EXPECT_EQ(raw_status(c.read_all(milliseconds(2000))), 200);
}

}  // namespace
