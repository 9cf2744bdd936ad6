#include "adapters/codeg_stream.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_codeg_stream.h"
#include "support/fake_http_server.h"
#include "support/hostile_replies.h"
#include "support/names.h"

#if defined(__SANITIZE_THREAD__)
// The exit test leaks its fake servers on purpose, so that they keep serving
// the streams while the process exits; their connection threads are then
// never joined, and ThreadSanitizer would fail the test for that alone. The
// streams' own threads are detached by design, so no report of a leaked
// thread could concern them.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Connections = std::vector<FakeCodegStream::Connection>;

constexpr char kConnection[] = "conn-1";
constexpr char kSubscription[] = "companion-1700000000000-1";
constexpr milliseconds kWait{5000};
// Messages of megabytes go through the sanitizers' checks byte by byte, on
// a machine busy with other tests.
constexpr milliseconds kLargeMessagesWait{60000};
// Pauses of 5, 10, 20 ... of these: short enough to watch many attempts.
constexpr milliseconds kShortStep{2};
// What a message begun has, from the room made for it, to come whole.
constexpr milliseconds kRestOfMessageLimit{5000};

std::string attach_text(const std::string& since_seq) {
  return R"({"action":"attach","connection_id":"conn-1","since_seq":)" + since_seq +
         R"(,"subscription_id":"companion-1700000000000-1"})";
}

// A message of our subscription, as Codeg would send it.
std::string ours(const std::string& members) {
  return R"({"subscription_id":"companion-1700000000000-1",)" + members + "}";
}

// What the sink received, in order: each message as the collector reads
// it (its text parsed, the stream's connection set), and each other post as
// it is. Like a collector that does not take them, it keeps the posts'
// tickets while `hold_tickets` is set.
struct Posted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> messages;
  bool hold_tickets = false;
  std::vector<CodegStreamTicketRef> tickets;

  std::vector<json> all() {
    std::lock_guard lock(mu);
    return messages;
  }
  bool wait_for(size_t count, milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return messages.size() >= count; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
  // Lets go of the oldest `count` tickets held, and holds the next ones
  // or not.
  void release(size_t count, bool hold_next) {
    std::vector<CodegStreamTicketRef> released;
    {
      std::lock_guard lock(mu);
      count = std::min(count, tickets.size());
      released.assign(tickets.begin(), tickets.begin() + static_cast<std::ptrdiff_t>(count));
      tickets.erase(tickets.begin(), tickets.begin() + static_cast<std::ptrdiff_t>(count));
      hold_tickets = hold_next;
    }
  }
};

// Starts stream threads against a fake Codeg. Every thread holds a share of
// the one sink, so the sink's use count tells how many threads still run.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest()
      : posted_(std::make_shared<Posted>()),
        sink_(std::make_shared<const std::function<void(json, CodegStreamTicketRef)>>(
            [posted = posted_](json post, CodegStreamTicketRef ticket) {
              json m = post;
              if (!post.contains("realign")) {
                m = json::parse(ticket->text());
                m["connection_id"] = post["connection_id"];
              }
              {
                std::lock_guard lock(posted->mu);
                posted->messages.push_back(std::move(m));
                if (posted->hold_tickets) posted->tickets.push_back(std::move(ticket));
              }
              posted->cv.notify_all();
            })) {}

  ~StreamTest() override {
    subscriptions_.clear();
    EXPECT_TRUE(wait_threads_ended(milliseconds(3000)));
  }

  CodegSubscription& start(uint16_t port, milliseconds pause_step = kShortStep,
                           const std::string& token = "token",
                           const std::string& connection = kConnection,
                           const std::string& subscription = kSubscription) {
    CodegStreamTask task =
        new_codeg_stream_task(connection, subscription, CodegWebService{port, token}, sink_);
    task.pause_step = pause_step;
    task.on_pause = [pauses = pauses_](int steps) {
      {
        std::lock_guard lock(pauses->mu);
        pauses->steps.push_back(steps);
      }
      pauses->cv.notify_all();
    };
    auto started = launch_codeg_stream(std::move(task), "conv-1");
    EXPECT_TRUE(started.has_value());
    subscriptions_.push_back(std::make_unique<CodegSubscription>(std::move(*started)));
    return *subscriptions_.back();
  }

  // Starts `count` streams of subscriptions "companion-1-<i>" and waits
  // until each has attached; returns the index of stream i's connection.
  std::vector<size_t> start_attached(FakeCodegStream& codeg, size_t count) {
    for (size_t i = 0; i < count; ++i)
      start(codeg.port(), kShortStep, "token", kConnection, numbered("companion-1-", i));
    EXPECT_TRUE(codeg.wait_until(
        [&](const Connections& c) {
          return c.size() == count &&
                 std::ranges::all_of(c, [](const auto& one) { return !one.texts.empty(); });
        },
        kWait));
    std::vector<size_t> index(count);
    const Connections connections = codeg.connections();
    for (size_t k = 0; k < connections.size(); ++k) {
      const std::string id = json::parse(connections[k].texts.at(0))["subscription_id"];
      for (size_t i = 0; i < count; ++i)
        if (id == numbered("companion-1-", i)) index[i] = k;
    }
    return index;
  }

  bool wait_threads_ended(milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (sink_.use_count() > 1) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // Drops every subscription and returns how long their threads took to end.
  milliseconds stop_all() {
    const auto stopped_at = Clock::now();
    subscriptions_.clear();
    EXPECT_TRUE(wait_threads_ended(milliseconds(3000)));
    return std::chrono::duration_cast<milliseconds>(Clock::now() - stopped_at);
  }

  // The length of each pause, in steps, in the order they began.
  std::vector<int> wait_for_pauses(size_t count, milliseconds timeout) {
    std::unique_lock lock(pauses_->mu);
    pauses_->cv.wait_for(lock, timeout, [&] { return pauses_->steps.size() >= count; });
    return pauses_->steps;
  }

  struct Pauses {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> steps;
  };

  std::shared_ptr<Posted> posted_;
  std::shared_ptr<Pauses> pauses_ = std::make_shared<Pauses>();
  CodegEventSink sink_;
  std::vector<std::unique_ptr<CodegSubscription>> subscriptions_;
};

TEST(Base64UrlTest, RfcVectorsAndTheUrlSafeAlphabet) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xff", "____"},
      {"?>?", "Pz4_"},
      {std::string("\0\0\0\0", 4), "AAAAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url(c.bytes), c.encoded) << c.bytes;
}

TEST(PauseStepsTest, DoublesFromHalfASecondToThirtySecondsAndStays) {
  const std::vector<int> expected = {5, 10, 20, 40, 80, 160, 300, 300, 300};
  for (uint32_t k = 0; k < expected.size(); ++k)
    EXPECT_EQ(codeg_stream_pause_steps(k), expected[k]) << k;
  EXPECT_EQ(codeg_stream_pause_steps(1000), 300);
  EXPECT_EQ(codeg_stream_pause_steps(std::numeric_limits<uint32_t>::max()), 300);
}

TEST_F(StreamTest, HandshakeOffersBothProtocolsWithTheTrimmedTokenThenAttaches) {
  FakeCodegStream codeg;
  start(codeg.port(), kShortStep, " tok?>~\n");
  ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
  const auto connection = codeg.connections().at(0);
  EXPECT_EQ(connection.target, "/ws/events");
  EXPECT_EQ(connection.protocols, "codeg-events, codeg-token.dG9rPz5-");
  EXPECT_EQ(connection.texts.at(0), attach_text("null"));
}

TEST(StreamHandshakeTest, TheReplyMustSelectExactlyOneOfferedProtocol) {
  struct Case {
    std::vector<std::string> reply;
    bool attaches;
  };
  const std::vector<Case> cases = {
      {{"codeg-events"}, true},
      {{"codeg-token.dG9rZW4"}, true},  // base64url("token")
      {{}, false},
      {{"codeg-eventz"}, false},
      {{"CODEG-EVENTS"}, false},
      {{"codeg-token"}, false},
      {{"codeg-token.dG9rZW4="}, false},
      {{"codeg-events, codeg-token.dG9rZW4"}, false},
      {{"codeg-events", "codeg-events"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    FakeCodegStream codeg;
    codeg.set_protocol_reply(c.reply);
    CodegStreamTask task = new_codeg_stream_task(
        kConnection, kSubscription, CodegWebService{codeg.port(), "token"},
        std::make_shared<const std::function<void(json, CodegStreamTicketRef)>>());
    task.pause_step = kShortStep;
    auto subscription = launch_codeg_stream(std::move(task), "conv-1");
    ASSERT_TRUE(subscription.has_value());
    if (c.attaches) {
      EXPECT_TRUE(codeg.wait_for_texts(0, 1, kWait));
    } else {
      // The failed attempt sends nothing and is followed by another.
      ASSERT_TRUE(codeg.wait_for_connections(2, kWait));
      const auto first = codeg.connections().at(0);
      EXPECT_TRUE(first.upgraded);
      EXPECT_TRUE(first.texts.empty());
    }
  }
}

TEST_F(StreamTest, PostsOnlyTextMessagesOfItsSubscriptionAndConnection) {
  FakeCodegStream codeg;
  start(codeg.port());
  ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));

  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::string> dropped = {
      R"({"subscription_id":"companion-other","type":"event"})",
      R"({"type":"event"})",
      R"({"subscription_id":1,"type":"event"})",
      R"({"subscription_id":null,"type":"event"})",
      ours(R"("connection_id":"conn-2","type":"event")"),
      ours(R"("connection_id":1,"type":"event")"),
      ours(R"("connection_id":["conn-1"],"type":"event")"),
      "not json",
      ours(R"("type":"event")").substr(1),
      "[\"companion-1700000000000-1\"]",
      "\"companion-1700000000000-1\"",
      "{\"subscription_id\":\"companion-1700000000000-1\",\"deep\":" + deep + "}",
      "",
  };
  for (const std::string& text : dropped) codeg.send_text(0, text);
  codeg.send_binary(0, ours(R"("type":"binary")"));
  codeg.send_ping(0);

  const std::vector<std::string> sent = {
      ours(R"("type":"event","envelope":{"seq":3,"type":"turn_complete"})"),
      ours(R"("connection_id":"conn-1","type":"reply","events":[],"high_water_seq":9)"),
      ours(R"("connection_id":null,"type":"snapshot","event_seq":4)"),
      ours(R"("type":"detached","reason":"replaced")"),
      ours(R"("type":"detached")"),
      ours(R"("type":"unknown","extra":{"b":1,"a":[true]})"),
  };
  for (const std::string& text : sent) codeg.send_text(0, text);
  ASSERT_TRUE(posted_->wait_for(sent.size(), kWait));

  std::vector<json> expected;
  for (const std::string& text : sent) {
    json message = json::parse(text);
    message["connection_id"] = kConnection;
    expected.push_back(message);
  }
  const std::vector<json> got = posted_->all();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(json_equal(got[i], expected[i])) << dump_compact(got[i]);
  // None of these ended the connection.
  EXPECT_EQ(codeg.connections().size(), 1u);
  EXPECT_FALSE(codeg.connections().at(0).ended);
}

// The sink keeps the tickets of the messages, as the collector's commands
// do until it has handled them: the thread reads no further while too many
// of its messages, a large one, or too many bytes of small ones are still
// on their way, and reads on once the collector has taken them.
TEST_F(StreamTest, ReadsOnOnlyOnceTheCollectorTookWhatItPosted) {
  FakeCodegStream codeg;
  posted_->release(0, true);
  start(codeg.port());
  ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
  auto message = [](uint64_t seq, const std::string& padding = "") {
    return ours(R"("type":"event","padding":")" + padding + R"(","envelope":{"seq":)" +
                std::to_string(seq) + "}");
  };

  // One large message is enough to wait for.
  codeg.send_text(0, message(1, std::string(1u << 20, 'x')));
  for (uint64_t seq = 2; seq <= 4; ++seq) codeg.send_text(0, message(seq));
  ASSERT_TRUE(posted_->wait_for(1, kWait));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(posted_->count(), 1u);
  posted_->release(1, true);
  ASSERT_TRUE(posted_->wait_for(4, kWait));

  // Two small ones that the stream's own bytes do not hold together.
  posted_->release(3, true);
  const std::string small(kCodegStreamOwnBytes * 2 / 3, 'x');
  codeg.send_text(0, message(5, small));
  codeg.send_text(0, message(6, small));
  ASSERT_TRUE(posted_->wait_for(5, kWait));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(posted_->count(), 5u);
  posted_->release(1, true);
  ASSERT_TRUE(posted_->wait_for(6, kWait));
  posted_->release(1, true);

  // Many small ones, as fast as Codeg can send them.
  codeg.flood(0, [message](uint64_t n) { return message(7 + n); }, std::chrono::seconds(30));
  ASSERT_TRUE(posted_->wait_for(7, kWait));
  std::this_thread::sleep_for(milliseconds(300));
  const size_t held = posted_->count();
  EXPECT_LT(held, 20u) << "read on while nothing was taken";
  posted_->release(held, true);
  ASSERT_TRUE(posted_->wait_for(held + 1, kWait)) << "all taken, none more read";
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_LE(posted_->count(), 2 * held) << "read on without end";

  posted_->release(held, false);
  EXPECT_TRUE(posted_->wait_for(held + 1000, kWait)) << "all taken: the stream flows";
  const std::vector<json> got = posted_->all();
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i]["envelope"]["seq"], i + 1) << "in order, none lost";
}

TEST_F(StreamTest, AttachesAgainFromTheLastAppliedSequence) {
  FakeCodegStream codeg;
  CodegSubscription& subscription = start(codeg.port());
  ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
  EXPECT_EQ(codeg.connections().at(0).texts.at(0), attach_text("null"));

  subscription.last_seq->store(42);  // the collector applied event 42
  codeg.send_text(0, ours(R"("type":"detached","reason":"lagged")"));
  ASSERT_TRUE(codeg.wait_for_texts(1, 1, kWait));
  EXPECT_EQ(codeg.connections().at(1).texts.at(0), attach_text("42"));

  subscription.last_seq->store(43);
  codeg.send_text(1, ours(R"("type":"detached","reason":"server_shutdown")"));
  ASSERT_TRUE(codeg.wait_for_texts(2, 1, kWait));
  EXPECT_EQ(codeg.connections().at(2).texts.at(0), attach_text("43"));
  EXPECT_TRUE(posted_->all().empty());
}

// A text message in frames of the given sizes; the last frame takes the
// rest.
std::string text_in_frames(const std::string& text, const std::vector<size_t>& sizes) {
  std::string frames;
  size_t at = 0;
  for (size_t k = 0; k <= sizes.size(); ++k) {
    const bool last = k == sizes.size();
    const size_t size = last ? text.size() - at : sizes[k];
    const unsigned char opcode = k == 0 ? 0x1 : 0x0;
    frames += server_frame(static_cast<unsigned char>((last ? 0x80 : 0x00) | opcode),
                           text.substr(at, size));
    at += size;
  }
  return frames;
}

// Pings from a peer that never reads the pongs: far more of them than the
// buffers between the two ends hold.
std::string unread_pings() {
  std::string pings;
  for (int i = 0; i < 100'000; ++i) pings += server_frame(0x89, std::string(125, 'p'));
  return pings;
}

// Stream threads beyond `places` wait while it lives.
class StreamPlacesFor {
 public:
  explicit StreamPlacesFor(size_t places) { set_codeg_stream_places(places); }
  StreamPlacesFor(const StreamPlacesFor&) = delete;
  StreamPlacesFor& operator=(const StreamPlacesFor&) = delete;
  ~StreamPlacesFor() { set_codeg_stream_places(std::numeric_limits<size_t>::max()); }
};

// Peers that end the conversation, break the protocol or stop reading, and
// then keep their TCP connection open without a word: the stream gives up on
// them within its time limits, pauses and attaches again.
TEST_F(StreamTest, AttachesAgainAfterAPeerThatEndsOrBreaksTheStreamAndHoldsOn) {
  struct Case {
    std::string name;
    std::string bytes;
    milliseconds limit;  // of the time it may take to give up
  };
  constexpr milliseconds kAtOnce{0};
  // The write limit, after the pongs have filled the buffers.
  constexpr milliseconds kWriteLimit{1500 + 4000};
  const std::vector<Case> cases = {
      {"close frame", server_frame(0x88, "\x03\xe8"), kAtOnce},
      {"invalid UTF-8", server_frame(0x81, "\xff\xfe"), kAtOnce},
      {"reserved bit", server_frame(0xc1, "a"), kAtOnce},
      {"masked frame", std::string("\x81\x81", 2) + "abcd" + "x", kAtOnce},
      {"unknown opcode", server_frame(0x83, ""), kAtOnce},
      {"control frame over 125 bytes", server_frame(0x89, std::string(126, 'p')), kAtOnce},
      {"pings whose pongs it never reads", unread_pings(), kWriteLimit},
  };
  const milliseconds pause = kCodegStreamPauseStep * codeg_stream_pause_steps(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCodegStream codeg;
    start(codeg.port(), kCodegStreamPauseStep);
    ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
    const auto sent_at = Clock::now();
    codeg.send_raw(0, c.bytes);
    const bool attached_again = codeg.wait_for_texts(1, 1, milliseconds(10000));
    EXPECT_TRUE(attached_again);
    if (!attached_again) {
      stop_all();
      continue;
    }
    const Connections connections = codeg.connections();
    EXPECT_EQ(connections.at(1).texts.at(0), attach_text("null"));
    const auto took = connections.at(1).accepted_at - sent_at;
    EXPECT_GE(took, pause);
    // Slack for a machine busy with other tests.
    EXPECT_LT(took, c.limit + pause + milliseconds(1000));
    stop_all();
  }
  EXPECT_TRUE(posted_->all().empty());
}

// A message of the subscription exactly `size` bytes long.
std::string message_of_size(size_t size, uint64_t seq,
                            const std::string& subscription = kSubscription) {
  const std::string head = R"({"subscription_id":")" + subscription +
                           R"(","type":"event","envelope":{"seq":)" + std::to_string(seq) +
                           R"(},"padding":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Codeg's answer to an attach may carry a backlog beyond what one message
// may hold. The message is not read; the collector is asked to catch up on
// the connection from Codeg's web service, and only once it has (its ticket
// gone, `last_seq` moved past the backlog) does the thread attach again,
// from there. A message of exactly the bound is read whole.
TEST_F(StreamTest, AMessageBeyondTheBoundAsksForARealignBeforeTheNextAttach) {
  FakeCodegStream codeg;
  CodegSubscription& subscription = start(codeg.port(), kCodegStreamPauseStep);
  ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
  codeg.send_text(0, message_of_size(kCodegStreamMessageBytes, 1));
  ASSERT_TRUE(posted_->wait_for(1, kLargeMessagesWait));
  EXPECT_EQ(posted_->all().at(0)["envelope"]["seq"], 1);

  posted_->release(0, true);
  codeg.send_text(0, message_of_size(kCodegStreamMessageBytes + 1, 2));
  ASSERT_TRUE(posted_->wait_for(2, kLargeMessagesWait));
  EXPECT_TRUE(json_equal(posted_->all().at(1), json{{"realign", true},
                                                    {"connection_id", kConnection},
                                                    {"subscription_id", kSubscription}}))
      << dump_compact(posted_->all().at(1));
  ASSERT_TRUE(codeg.wait_until([](const Connections& c) { return c[0].ended; }, kWait));
  // Far beyond the first pause: no attach while the collector catches up.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(codeg.connections().size(), 1u);

  subscription.last_seq->store(5000);
  posted_->release(1, false);
  ASSERT_TRUE(codeg.wait_for_texts(1, 1, kWait));
  EXPECT_EQ(codeg.connections().at(1).texts.at(0), attach_text("5000"));
}

// A message in frames, however many and whatever each declares, arrives
// whole: one that stays small, and one whose frames take it past what a
// stream holds of its own before the last one tells its length.
TEST_F(StreamTest, MessagesArriveWholeWhateverTheirFrames) {
  struct Case {
    std::string name;
    size_t size;
    std::vector<size_t> frames;  // sizes of all frames but the last
    bool ping_between = false;
  };
  constexpr size_t kOwn = kCodegStreamOwnBytes;
  const std::vector<Case> cases = {
      {"one frame past the stream's own bytes", 300'000, {}},
      {"three small frames", 300, {100, 100}},
      {"a ping between two frames", 300, {100}, true},
      {"up to the stream's own bytes in two frames", kOwn, {30'000}},
      {"small frames past the stream's own bytes", 200'000, std::vector<size_t>(12, 16'384)},
      {"a small frame, then a last one past them", 300'000, {1000}},
      {"the bound in frames of a megabyte", kCodegStreamMessageBytes, {1u << 20, 1u << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCodegStream codeg;
    start(codeg.port());
    ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
    const std::string text = message_of_size(c.size, 1);
    std::string frames = text_in_frames(text, c.frames);
    if (c.ping_between) {
      const size_t second = server_frame_head(0x01, c.frames[0]).size() + c.frames[0];
      frames.insert(second, server_frame(0x89, "p"));
    }
    const size_t before = posted_->count();
    codeg.send_raw(0, std::move(frames));
    ASSERT_TRUE(posted_->wait_for(before + 1, kLargeMessagesWait));
    json expected = json::parse(text);
    expected["connection_id"] = kConnection;
    EXPECT_TRUE(json_equal(posted_->all().back(), expected));
    stop_all();
  }
}

// Streams that are each handed a message close to the bound while the
// collector takes nothing: together they read no more than their shared
// ceiling, the rest of their messages waiting in their sockets, and every
// message arrives once the collector takes what it was handed. Each message
// comes in frames of a megabyte, so that it holds the whole bound until its
// last frame tells its length. (The fake's own frames of 4 KiB would cost
// its one thread a thousand writes a message: on a busy machine under
// ThreadSanitizer, more than a message's limit, and the messages cut there
// would never come again.)
TEST_F(StreamTest, StreamsTogetherHoldNoMoreThanTheirCeiling) {
  FakeCodegStream codeg;
  constexpr size_t kStreams = 24;
  constexpr size_t kSize = kCodegStreamMessageBytes - 1000;
  posted_->release(0, true);
  const std::vector<size_t> index = start_attached(codeg, kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    const std::string text = message_of_size(kSize, i, numbered("companion-1-", i));
    codeg.send_raw(index[i], text_in_frames(text, {1u << 20, 1u << 20}));
  }
  ASSERT_TRUE(posted_->wait_for(1, kLargeMessagesWait));
  std::this_thread::sleep_for(milliseconds(1000));
  const size_t read = posted_->count();
  EXPECT_LE(read * kSize, kCodegStreamsHeldBytes) << read;
  EXPECT_LT(read, kStreams);

  posted_->release(kStreams, false);
  EXPECT_TRUE(posted_->wait_for(kStreams, kLargeMessagesWait)) << posted_->count();
}

// Large messages take their room in the ceiling in the order their streams
// asked: one that does not fit yet is not overtaken by a smaller one that
// would, so a large message waits only behind those that came before it.
// Each message is one frame, whose length says what it needs.
TEST_F(StreamTest, LargeMessagesTakeTheCeilingInTheOrderTheyAsked) {
  FakeCodegStream codeg;
  constexpr size_t kFill = 3u << 20;
  constexpr size_t kFillers = kCodegStreamsHeldBytes / kFill;  // 63 of the 64 MiB
  constexpr size_t kFirst = kFillers;
  constexpr size_t kSecond = kFillers + 1;
  posted_->release(0, true);
  const std::vector<size_t> index = start_attached(codeg, kFillers + 2);
  auto send = [&](size_t i, size_t size) {
    codeg.send_raw(index[i],
                   server_frame(0x81, message_of_size(size, i, numbered("companion-1-", i))));
  };
  for (size_t i = 0; i < kFillers; ++i) send(i, kFill);
  ASSERT_TRUE(posted_->wait_for(kFillers, kLargeMessagesWait));

  send(kFirst, 3'500'000);  // fits once one filler is taken
  std::this_thread::sleep_for(milliseconds(300));
  send(kSecond, 1u << 20);  // would fit now, but asked second
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(posted_->count(), kFillers);

  posted_->release(1, true);
  ASSERT_TRUE(posted_->wait_for(kFillers + 1, kLargeMessagesWait));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(posted_->count(), kFillers + 1) << "the second fits only after one more is taken";
  EXPECT_EQ(posted_->all().back()["envelope"]["seq"], kFirst);

  posted_->release(1, false);
  ASSERT_TRUE(posted_->wait_for(kFillers + 2, kLargeMessagesWait));
  EXPECT_EQ(posted_->all().back()["envelope"]["seq"], kSecond);
  posted_->release(kFillers + 2, false);
}

// Peers that stop partway through large messages, enough of them to take
// the whole ceiling, hold their room only for a while, and never the small
// messages of other streams: those are read at once. A large message of
// another stream waits behind them for at most their time limit, which is
// measured from where it starts, as the stalled messages begin: once the
// first of them is cut, the large one finds room, while the last of them,
// which found room only then, holds it for another limit.
TEST_F(StreamTest, SlowAStalledMessageHoldsUpOnlyTheLargeOnesAfterIt) {
  FakeCodegStream codeg;
  constexpr size_t kAnnounced = 3u << 20;
  constexpr size_t kStalled = kCodegStreamsHeldBytes / kAnnounced + 1;
  constexpr size_t kSmall = kStalled;
  constexpr size_t kLarge = kStalled + 1;
  const std::vector<size_t> index = start_attached(codeg, kStalled + 2);
  std::vector<std::string> beginnings;
  for (size_t i = 0; i < kStalled; ++i) {
    const std::string text = message_of_size(kAnnounced, i, numbered("companion-1-", i));
    beginnings.push_back(server_frame_head(0x81, kAnnounced) + text.substr(0, 4096));
  }
  // In one frame, which the fake writes at once: its own frames of 4 KiB
  // would make the fake's writing, not the wait, what a busy machine times.
  const std::string large =
      server_frame(0x81, message_of_size(1u << 20, kLarge, numbered("companion-1-", kLarge)));
  const auto stalled_at = Clock::now();
  for (size_t i = 0; i < kStalled; ++i) codeg.send_raw(index[i], beginnings[i]);
  std::this_thread::sleep_for(milliseconds(200));

  const auto sent_at = Clock::now();
  codeg.send_text(index[kSmall], message_of_size(2000, kSmall, numbered("companion-1-", kSmall)));
  ASSERT_TRUE(posted_->wait_for(1, kWait));
  EXPECT_LT(Clock::now() - sent_at, milliseconds(1000));
  EXPECT_EQ(posted_->all().back()["envelope"]["seq"], kSmall);

  codeg.send_raw(index[kLarge], large);
  ASSERT_TRUE(posted_->wait_for(2, 2 * kRestOfMessageLimit + milliseconds(5000)));
  EXPECT_LT(Clock::now() - stalled_at, kRestOfMessageLimit + milliseconds(3000));
  EXPECT_EQ(posted_->all().back()["envelope"]["seq"], kLarge);
  // Each stalled stream gave up and came back.
  EXPECT_TRUE(codeg.wait_until(
      [&](const Connections& c) { return c.size() >= 2 * kStalled + 2; }, milliseconds(10000)));
}

// Peers that begin a message past the stream's own bytes without telling
// its length, so that it takes its share of the ceiling, and then keep the
// line busy without bringing it any further: each is cut by the message's
// limit as if it had gone silent, and its attempt ends there. (What a cut
// message gives back is the same whichever way it was cut.)
TEST_F(StreamTest, SlowABusyPeerGetsNoMoreTimeForAMessageThanASilentOne) {
  const std::string empty = server_frame(0x00, "");
  struct Case {
    std::string name;
    std::string line;  // written over and over, many frames at a time
  };
  const std::vector<Case> cases = {
      {"empty frames", repeated(empty, 16384)},
      {"pings between empty frames", repeated(repeated(empty, 1000) + server_frame(0x89, ""), 16)},
  };
  FakeCodegStream codeg;
  const std::vector<size_t> index = start_attached(codeg, cases.size());
  const auto begun = Clock::now();
  for (size_t i = 0; i < cases.size(); ++i) {
    codeg.send_raw(index[i], server_frame(0x01, std::string(kCodegStreamOwnBytes + 1, ' ')));
    codeg.flood_raw(index[i], cases[i].line, std::chrono::seconds(60));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(codeg.wait_until([&](const Connections& c) { return c[index[i]].ended; },
                                 milliseconds(20000)))
        << "still reading";
    const auto took = Clock::now() - begun;
    EXPECT_GE(took, kRestOfMessageLimit - milliseconds(500)) << "cut by its limit, not before";
    EXPECT_LT(took, kRestOfMessageLimit + milliseconds(2500));
  }
  EXPECT_EQ(posted_->count(), 0u);
}

// An answer to the upgrade that is no upgrade and never ends: the handshake
// fails within its limit however the bytes come, holding few of them.
TEST_F(StreamTest, AnEndlessAnswerToTheUpgradeFailsByTheHandshakesLimit) {
  constexpr milliseconds kHandshakeLimit{1500};
  FakeReply small_chunks;
  small_chunks.verbatim = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  small_chunks.flood = repeated("1\r\nx\r\n", 8192);
  std::vector<HostileReply> cases = {{"small chunks without end", small_chunks}};
  for (HostileReply& hostile : hostile_replies()) cases.push_back(std::move(hostile));
  const milliseconds pause = kShortStep * codeg_stream_pause_steps(0);
  for (const HostileReply& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer codeg([&](const RecordedRequest&) { return c.reply; });
    const size_t peak_before = own_peak_rss_bytes();
    start(static_cast<uint16_t>(codeg.port()));
    ASSERT_TRUE(codeg.wait_for_requests(2, 10000));
    const std::vector<RecordedRequest> attempts = codeg.requests();
    const auto took = attempts[1].connected_at - attempts[0].connected_at - pause;
    EXPECT_LT(took, kHandshakeLimit + milliseconds(500));
    stop_all();
    EXPECT_LT(own_peak_rss_bytes() - peak_before, kHostileReplyGrowthBound);
  }
}

TEST_F(StreamTest, PausesDoubleAfterEachFailure) {
  FakeCodegStream codeg;
  codeg.set_protocol_reply({});
  start(codeg.port(), milliseconds(1));
  const std::vector<int> pauses = wait_for_pauses(9, milliseconds(20000));
  EXPECT_EQ(pauses, (std::vector<int>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_GE(codeg.connections().size(), 9u);  // one attempt before each
}

TEST_F(StreamTest, AWorkingConnectionDoesNotResetThePause) {
  FakeCodegStream codeg;
  codeg.set_protocol_reply({});
  const milliseconds step(20);  // pauses of 100 and 200 ms, then 400 ms
  start(codeg.port(), step);
  ASSERT_TRUE(codeg.wait_until(
      [](const Connections& c) { return c.size() >= 2 && c[1].upgraded; }, kWait));
  codeg.set_protocol_reply({"codeg-events"});
  ASSERT_TRUE(codeg.wait_for_texts(2, 1, kWait));
  codeg.send_text(2, ours(R"("type":"event")"));
  ASSERT_TRUE(posted_->wait_for(1, kWait));
  const auto closed_at = Clock::now();
  codeg.send_close(2);
  ASSERT_TRUE(codeg.wait_for_connections(4, kWait));
  EXPECT_EQ(wait_for_pauses(3, kWait), (std::vector<int>{5, 10, 20}));
  EXPECT_GE(codeg.connections().at(3).accepted_at - closed_at, step * 20);
}

TEST_F(StreamTest, SlowFirstPausesInRealTime) {
  FakeCodegStream codeg;
  codeg.set_protocol_reply({"codeg-eventz"});
  start(codeg.port(), kCodegStreamPauseStep);
  ASSERT_TRUE(codeg.wait_for_connections(4, milliseconds(8000)));
  const Connections connections = codeg.connections();
  const std::vector<milliseconds> pauses = {milliseconds(500), milliseconds(1000),
                                            milliseconds(2000)};
  for (size_t k = 0; k < pauses.size(); ++k) {
    const auto gap = connections[k + 1].accepted_at - connections[k].accepted_at;
    EXPECT_GE(gap, pauses[k]) << k;
    EXPECT_LT(gap, pauses[k] * 3 / 2) << k;  // not yet the next doubling
  }
}

TEST_F(StreamTest, SlowASilentStreamIsNoFailure) {
  FakeCodegStream codeg;
  start(codeg.port());
  ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
  std::this_thread::sleep_for(milliseconds(3300));  // two read timeouts
  codeg.send_text(0, ours(R"("type":"event")"));
  ASSERT_TRUE(posted_->wait_for(1, kWait));
  EXPECT_EQ(codeg.connections().size(), 1u);
}

// A listener whose queue of pending connections is full: a connect to it
// waits for an answer that does not come.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(StreamTest, EndsWithin100MsOfItsStopInEveryState) {
  const std::vector<std::string> states = {"reading",
                                           "waiting for the collector",
                                           "handshaking",
                                           "connecting",
                                           "pausing after a refused connect",
                                           "pausing after a failed handshake",
                                           "answering pings of a peer that reads nothing",
                                           "waiting for a place"};
  const std::string pings = unread_pings();
  for (const std::string& state : states) {
    SCOPED_TRACE(state);
    // The best of three: a machine busy with other tests can delay any
    // thread by more than the bound, but a thread that waits out a time
    // limit instead of waking misses it every time.
    milliseconds best = milliseconds::max();
    for (int attempt = 0; attempt < 3 && best >= milliseconds(100); ++attempt) {
      FakeCodegStream codeg;
      FullListener full;
      posted_->release(posted_->count(), state == "waiting for the collector");
      if (state == "reading") {
        start(codeg.port(), kCodegStreamPauseStep);
        ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
        std::this_thread::sleep_for(milliseconds(200));
      } else if (state == "waiting for the collector") {
        const size_t before = posted_->count();
        start(codeg.port(), kCodegStreamPauseStep);
        ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
        for (int i = 0; i < 20; ++i) codeg.send_text(0, ours(R"("type":"event")"));
        ASSERT_TRUE(posted_->wait_for(before + 1, kWait));
        std::this_thread::sleep_for(milliseconds(200));
      } else if (state == "handshaking") {
        codeg.set_silent(true);
        start(codeg.port(), kCodegStreamPauseStep);
        ASSERT_TRUE(codeg.wait_for_connections(1, kWait));
        std::this_thread::sleep_for(milliseconds(200));
      } else if (state == "connecting") {
        start(full.port(), kCodegStreamPauseStep);
        std::this_thread::sleep_for(milliseconds(300));
      } else if (state == "answering pings of a peer that reads nothing") {
        start(codeg.port(), kCodegStreamPauseStep);
        ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
        codeg.send_raw(0, pings);
        std::this_thread::sleep_for(milliseconds(300));
      } else if (state == "waiting for a place") {
        const StreamPlacesFor none(0);
        start(codeg.port(), kCodegStreamPauseStep);
        std::this_thread::sleep_for(milliseconds(200));
        best = std::min(best, stop_all());
        continue;
      } else if (state == "pausing after a refused connect") {
        start(static_cast<uint16_t>(unused_loopback_port()), kCodegStreamPauseStep);
        ASSERT_EQ(wait_for_pauses(1, kWait).size(), 1u);
        std::this_thread::sleep_for(milliseconds(200));
      } else {
        codeg.set_protocol_reply({});
        start(codeg.port(), kCodegStreamPauseStep);
        ASSERT_EQ(wait_for_pauses(1, kWait).size(), 1u);
        std::this_thread::sleep_for(milliseconds(200));
      }
      best = std::min(best, stop_all());
      std::lock_guard lock(pauses_->mu);
      pauses_->steps.clear();
    }
    EXPECT_LT(best, milliseconds(100));
  }
}

TEST_F(StreamTest, StreamsBeyondTheirPlacesWaitForOneToBeFreed) {
  const StreamPlacesFor two(2);
  FakeCodegStream codeg;
  auto attached = [](const Connections& c) {
    return std::ranges::count_if(c, [](const auto& one) { return !one.texts.empty(); });
  };
  start(codeg.port(), kShortStep, "token", "conn-1", "companion-1-1");
  ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
  start(codeg.port(), kShortStep, "token", "conn-2", "companion-1-2");
  ASSERT_TRUE(codeg.wait_until([&](const Connections& c) { return attached(c) == 2; }, kWait));
  start(codeg.port(), kShortStep, "token", "conn-3", "companion-1-3");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(codeg.connections().size(), 2u);

  subscriptions_.erase(subscriptions_.begin());  // conn-1's place is freed
  ASSERT_TRUE(codeg.wait_for_texts(2, 1, kWait));
  EXPECT_EQ(json::parse(codeg.connections().at(2).texts.at(0))["connection_id"], "conn-3");
  EXPECT_TRUE(codeg.wait_until([](const Connections& c) { return c[0].ended; }, kWait));
}

size_t open_descriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The places `serve` gives the streams are counted in these descriptors.
TEST_F(StreamTest, AnAttachedStreamHoldsNoDescriptorButItsSocket) {
  FakeCodegStream codeg;
  auto attached = [](const Connections& c) {
    return static_cast<size_t>(
        std::ranges::count_if(c, [](const auto& one) { return !one.texts.empty(); }));
  };
  // What the streams share comes with the first.
  start(codeg.port(), kShortStep, "token", "conn-0", "companion-1-0");
  ASSERT_TRUE(codeg.wait_for_texts(0, 1, kWait));
  const size_t before = open_descriptors();
  constexpr size_t kStreams = 50;
  for (size_t i = 1; i <= kStreams; ++i) {
    start(codeg.port(), kShortStep, "token", numbered("conn-", i), numbered("companion-1-", i));
  }
  ASSERT_TRUE(
      codeg.wait_until([&](const Connections& c) { return attached(c) == kStreams + 1; }, kWait));
  // The fake's end of each connection is in this process too.
  EXPECT_LE(open_descriptors() - before, kStreams * (kCodegStreamDescriptors + 1));
}

TEST_F(StreamTest, ManyStreamsStartAndStopTogether) {
  FakeCodegStream codeg;
  constexpr int kStreams = 512;
  for (int i = 0; i < kStreams; ++i) {
    const std::string n = std::to_string(i);
    start(codeg.port(), kCodegStreamPauseStep, "token", "conn-" + n, "companion-1-" + n);
  }
  // Under load a handshake may overrun its limit and be tried again; every
  // thread ends up attached once.
  auto attached = [](const FakeCodegStream::Connection& c) { return !c.texts.empty() && !c.ended; };
  ASSERT_TRUE(codeg.wait_until(
      [&](const Connections& c) { return std::ranges::count_if(c, attached) == kStreams; },
      milliseconds(30000)));
  const Connections connections = codeg.connections();
  for (size_t i = 0; i < connections.size(); ++i) {
    if (!attached(connections[i])) continue;
    json attach = json::parse(connections[i].texts.at(0));
    codeg.send_text(i, dump_compact(json{{"subscription_id", attach["subscription_id"]},
                                         {"type", "event"}}));
  }
  ASSERT_TRUE(posted_->wait_for(kStreams, milliseconds(30000)));
  for (const json& message : posted_->all()) {
    // Each message went to the thread of its own subscription.
    EXPECT_EQ(message["connection_id"].get<std::string>().substr(5),
              message["subscription_id"].get<std::string>().substr(12));
  }
  EXPECT_LT(stop_all(), milliseconds(1000));
  EXPECT_TRUE(codeg.wait_until(
      [](const Connections& c) {
        for (const auto& connection : c)
          if (!connection.ended) return false;
        return true;
      },
      kWait));
}

// The service exits while its stream threads still run: they may touch
// nothing that exit destroys. The child's exit lingers in a handler that
// runs after the static objects the threads could have touched are gone,
// while its threads connect, shake hands, read, post and pause. Under the
// sanitizers any use of such an object, and any leak report, fails it.
TEST(StreamExitTest, TheProcessExitsCleanlyWhileStreamsRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the first stream runs, so it runs after the
        // destructors of everything the streams set up.
        std::atexit([] { std::this_thread::sleep_for(milliseconds(300)); });
        auto* codeg = new FakeCodegStream();
        auto* refusing = new FakeCodegStream();
        refusing->set_protocol_reply({});
        auto count = std::make_shared<std::atomic<int>>(0);
        auto sink = std::make_shared<const std::function<void(json, CodegStreamTicketRef)>>(
            [count](json, CodegStreamTicketRef) { count->fetch_add(1); });
        auto* subscriptions = new std::vector<CodegSubscription>();
        auto add = [&](uint16_t port, const std::string& n) {
          CodegStreamTask task = new_codeg_stream_task(
              "conn-" + n, "companion-1-" + n, CodegWebService{port, "token"}, sink);
          task.pause_step = milliseconds(1);
          subscriptions->push_back(*launch_codeg_stream(std::move(task), "conv"));
        };
        for (int i = 0; i < 24; ++i) add(codeg->port(), std::to_string(i));
        codeg->wait_until(
            [](const Connections& c) {
              size_t attached = 0;
              for (const auto& connection : c) if (!connection.texts.empty()) ++attached;
              return attached >= 24;
            },
            kWait);
        const Connections connections = codeg->connections();
        for (size_t i = 0; i < connections.size(); ++i) {
          if (connections[i].texts.empty()) continue;
          json attach = json::parse(connections[i].texts[0]);
          const std::string event = dump_compact(
              json{{"subscription_id", attach["subscription_id"]}, {"type", "event"}});
          for (int m = 0; m < 200; ++m) codeg->send_text(i, event);
          if (i % 4 == 0) codeg->send_close(i);  // these come back
        }
        // These shake hands, fail and pause all through the exit.
        const uint16_t unused = static_cast<uint16_t>(unused_loopback_port());
        for (int i = 24; i < 64; ++i) add(i % 2 ? refusing->port() : unused, std::to_string(i));
        for (int i = 64; i < 96; ++i) add(codeg->port(), std::to_string(i));
        subscriptions->erase(subscriptions->begin(), subscriptions->begin() + 8);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
