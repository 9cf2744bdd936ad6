/*
 * Tests handle_rpc_command, which parses a body of command and payload and answers hello, poll,
 * leave and settings_get from the serve loop's state. Other known commands are forwarded to the
 * collector as CollectorCommand values over a Channel, waiting on a reply for some. The fixture
 * owns that state (leases, notification owner, pending alerts, cached settings, snapshot, warning)
 * plus both channel ends. serve_one runs a fake collector thread for one command, and call turns
 * each reply into the text the serve loop would send and parses it back.
 */
#include "dispatcher.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector_command.h"
#include "hub.h"
#include "json_util.h"
#include "settings.h"
#include "snapshot_publisher.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Error texts compared exactly; each stands for a distinct failure the tests provoke.
constexpr std::string_view kBadRequest = "请求格式无效";
constexpr std::string_view kUnsupported = "不支持的命令";
constexpr std::string_view kBadClient = "客户端无效";
constexpr std::string_view kLeaseLost = "客户端租约失效";
constexpr std::string_view kCollectorGone = "采集器已退出";
constexpr std::string_view kEndNotConfirmed = "结束事件未被采集器确认";
constexpr std::string_view kCollectorBusy = "采集器忙，请重试";

std::string body(const std::string& command, const json& payload) {
  return dump_compact(json{{"command", command}, {"payload", payload}});
}

// An alert as the owner's poll returns it; the sessionId matches the one session in the fixture's
// snapshot.
json alert(const std::string& id, const std::string& kind) {
  return json{{"id", id}, {"kind", kind}, {"sessionId", "codex:s"}, {"roundId", "r"},
              {"ts", 1}, {"historical", false}, {"title", "t"}};
}

// The serve loop's state as the dispatcher sees it, with the collector's end
// of the command channel held by the test.
class DispatcherTest : public ::testing::Test {
 protected:
  // The sender goes into each context as commands, and the receiver stays with the test as
  // collector. Desktop notifications and the chime sound are on, so the owner's poll stamps that
  // sound on each alert. A ready hub with one started session is published into snapshot.snapshot,
  // and snapshot.text stays unset until a poll fills it.
  DispatcherTest() {
    auto [sender, receiver] = Channel<CollectorCommand>::make();
    commands = std::move(sender);
    collector = std::move(receiver);
    settings = default_settings();
    settings["notifications"]["desktop"] = true;
    settings["notifications"]["sound"] = "chime";
    SessionHub hub = create_session_hub(0);
    hub.ready = true;
    (void)apply_event(hub, {{"source", "codex"}, {"sessionId", "s"}, {"type", "start"}}, 5);
    SnapshotPublisher publisher;
    snapshot.snapshot = publish_snapshot(publisher, hub, 10);
  }
  // Joins a fake collector still running, since destroying a joinable std::thread calls
  // std::terminate.
  ~DispatcherTest() override {
    if (fake.joinable()) fake.join();
  }

  // The reply's value, read back from the text the serve loop sends.
  std::expected<json, std::string> call(const std::string& request_body,
                                        MonotonicTime at = MonotonicTime{} + seconds(100)) {
    // at is the handler's current time; hello and poll store it as the client's lease time.
    RpcContext ctx{request_body, leases,   owner,    alerts,
                   settings,     snapshot, warning,  commands,
                   at};
    // Handler errors pass through as their text. A value is serialized with append_rpc_value and
    // parsed back, so a reply that is not JSON surfaces as an error carrying that text.
    auto value = handle_rpc_command(ctx);
    if (!value) return std::unexpected(value.error());
    std::string text;
    append_rpc_value(text, *value);
    std::optional<json> parsed = parse_json(text);
    if (!parsed) return std::unexpected("not JSON: " + text);
    return *parsed;
  }
  std::expected<json, std::string> call(const std::string& command, const json& payload) {
    return call(body(command, payload));
  }

  // A collector thread that takes one command, hands it to `answer` (which
  // may reply through it, wait, or drop it) and keeps it for inspection.
  void serve_one(std::function<void(CollectorCommand&)> answer) {
    // The thread waits up to 30 s. On timeout or a closed channel it returns without calling
    // answer, leaving received empty. The command is kept after answer, so tests read it once they
    // join.
    fake = std::thread([this, answer = std::move(answer)] {
      CollectorCommand command;
      if (collector.recv_for(seconds(30), command) != Channel<CollectorCommand>::Status::kValue)
        return;
      answer(command);
      received = std::move(command);
    });
  }

  // Client id to last hello or poll time.
  ClientLeaseTable leases;
  // The client that receives alerts on poll.
  std::string owner;
  // Alerts waiting for the owner's next poll.
  std::vector<json> alerts;
  json settings;
  CurrentSnapshot snapshot;
  // Sent in every poll reply, and null once reset.
  std::optional<std::string> warning;
  CommandSender commands;
  CommandReceiver collector;
  std::thread fake;
  std::optional<CollectorCommand> received;
};

// Empty, truncated, non-UTF-8 and 100000-deep input fail as bad requests. Well-formed JSON without
// a known lower-case string command, including a missing payload on a known name, is unsupported.
// No case sends anything to the collector.
TEST_F(DispatcherTest, RefusesBodiesAndCommandsItDoesNotKnow) {
  std::string deep(100'000, '[');
  deep += std::string(100'000, ']');
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", kBadRequest},
      {"{\"command\":\"hello\"", kBadRequest},
      {"\xff\xfe", kBadRequest},
      {deep, kBadRequest},
      {R"({"payload":{}})", kUnsupported},
      {R"({"command":"shutdown"})", kUnsupported},
      {R"({"command":"codeg_stream","payload":{}})", kUnsupported},
      {R"({"command":"Hello","payload":{"client":"a"}})", kUnsupported},
      {R"({"command":5})", kUnsupported},
      {R"(["hello"])", kUnsupported},
      {R"("hello")", kUnsupported},
  };
  for (const auto& [request, message] : cases) {
    auto result = call(request);
    ASSERT_FALSE(result) << request.substr(0, 60);
    EXPECT_EQ(result.error(), message) << request.substr(0, 60);
  }
  EXPECT_FALSE(collector.try_recv()) << "nothing reaches the collector";
}

TEST_F(DispatcherTest, HelloNeedsAClientIdOfOneTo99Bytes) {
  // Client ids are measured in bytes: 33 three-byte characters are 99 bytes and pass, 34 are 102
  // and fail, as do 100 ASCII bytes.
  std::string han33;
  for (int i = 0; i < 33; ++i) han33 += "字";  // 3 bytes each
  const std::vector<std::pair<json, bool>> cases = {
      {json{{"client", std::string(99, 'a')}}, true},
      {json{{"client", han33}}, true},
      {json{{"client", "a"}}, true},
      {json{{"client", std::string(100, 'a')}}, false},
      {json{{"client", han33 + "字"}}, false},
      {json{{"client", ""}}, false},
      {json{{"client", 7}}, false},
      {json::object(), false},
      {json(nullptr), false},
  };
  for (const auto& [payload, accepted] : cases) {
    auto result = call("hello", payload);
    if (accepted) {
      ASSERT_TRUE(result) << payload;
      EXPECT_TRUE(json_equal(*result, json{{"protocol", 1}}));
      EXPECT_TRUE(leases.contains(payload["client"].get<std::string>()));
    } else {
      ASSERT_FALSE(result) << payload;
      EXPECT_EQ(result.error(), kBadClient);
    }
  }
  // The three accepted ids are distinct, giving three leases; a hello without any payload fails.
  EXPECT_EQ(leases.size(), 3u);
  EXPECT_FALSE(call(R"({"command":"hello"})")) << "no payload at all";
}

// The first hello becomes owner. Another client's poll still gets the snapshot, settings and
// warning, but no alerts. The owner's poll empties alerts, drops those the current settings turn
// off and adds the configured sound, so a later poll gets none.
TEST_F(DispatcherTest, FirstClientOwnsNotificationsAndItsPollTakesThem) {
  ASSERT_TRUE(call("hello", {{"client", "a"}}));
  ASSERT_TRUE(call("hello", {{"client", "b"}}));
  EXPECT_EQ(owner, "a");
  warning = "修复失败";
  alerts = {alert("1", "wait"), alert("2", "done")};

  auto other = call("poll", {{"client", "b"}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE((*other)["owner"].get<bool>());
  EXPECT_TRUE((*other)["notifications"].empty());
  EXPECT_EQ(alerts.size(), 2u) << "another client's poll leaves the alerts";
  ASSERT_TRUE(snapshot.text) << "written for the first poll, kept for the next";
  EXPECT_TRUE(json_equal((*other)["snapshot"], parse_json(snapshot_text(*snapshot.snapshot)).value()));
  EXPECT_EQ((*other)["snapshot"]["sessions"][0]["id"], "codex:s");
  EXPECT_TRUE(json_equal((*other)["settings"], settings));
  EXPECT_EQ((*other)["warning"], "修复失败");

  settings["notifications"]["done"] = false;
  auto mine = call("poll", {{"client", "a"}});
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE((*mine)["owner"].get<bool>());
  ASSERT_EQ((*mine)["notifications"].size(), 1u) << "the filter dropped the done alert";
  EXPECT_EQ((*mine)["notifications"][0]["id"], "1");
  EXPECT_EQ((*mine)["notifications"][0]["sound"], "chime");
  EXPECT_TRUE(alerts.empty());

  auto again = call("poll", {{"client", "a"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)["notifications"].empty());
  warning.reset();
  EXPECT_TRUE(call("poll", {{"client", "a"}}).value()["warning"].is_null());
}

// An unknown client loses its lease and a non-string id is a bad client. A poll sets the lease to
// the poll's time, here t0 plus 10 s.
TEST_F(DispatcherTest, PollNeedsALeaseAndRefreshesIt) {
  auto never = call("poll", {{"client", "a"}});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), kLeaseLost);
  auto not_text = call("poll", {{"client", 1}});
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), kBadClient);

  const MonotonicTime t0 = MonotonicTime{} + seconds(100);
  ASSERT_TRUE(call(body("hello", {{"client", "a"}}), t0));
  ASSERT_TRUE(call(body("poll", {{"client", "a"}}), t0 + seconds(10)));
  EXPECT_EQ(leases.at("a"), t0 + seconds(10));
}

// Leaving with an unknown client still answers true. Leave removes only the lease, and a later
// poll by that client is lease lost.
TEST_F(DispatcherTest, LeaveRemovesTheLeaseButNotTheOwner) {
  ASSERT_TRUE(call("hello", {{"client", "a"}}));
  auto unknown = call("leave", {{"client", "nobody"}});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(json_equal(*unknown, json(true)));
  ASSERT_TRUE(call("leave", {{"client", "a"}}));
  EXPECT_TRUE(leases.empty());
  EXPECT_EQ(owner, "a") << "the serve loop picks the next owner";
  EXPECT_EQ(call("poll", {{"client", "a"}}).error(), kLeaseLost);

  // A number is looked up by its JSON text.
  ASSERT_TRUE(call("hello", {{"client", "7"}}));
  ASSERT_TRUE(call("leave", {{"client", 7}}));
  EXPECT_TRUE(leases.empty());
}

// A lease expires once 15 s have passed since it was seen. 14.999 s stays, exactly 15 s goes, and
// a time in the future is kept.
TEST(PruneClientLeases, ExpiresAfter15WholeSeconds) {
  const MonotonicTime now = MonotonicTime{} + seconds(1000);
  ClientLeaseTable leases = {{"fresh", now},
                             {"almost", now - milliseconds(14'999)},
                             {"expired", now - seconds(15)},
                             {"old", now - seconds(600)},
                             {"future", now + seconds(3)}};
  prune_client_leases(leases, now);
  EXPECT_EQ(leases.size(), 3u);
  EXPECT_TRUE(leases.contains("fresh"));
  EXPECT_TRUE(leases.contains("almost"));
  EXPECT_TRUE(leases.contains("future"));
}

// With the receiver closed, settings_get still answers from the cached settings.
TEST_F(DispatcherTest, SettingsGetAnswersFromTheCacheWithoutTheCollector) {
  collector.close();
  auto result = call("settings_get", nullptr);
  ASSERT_TRUE(result);
  EXPECT_TRUE(json_equal(*result, settings));
}

// For this agent_source the call waits for the collector. An error reply comes back as the same
// text and a false value as false; the collector got the command name and the payload unchanged.
TEST_F(DispatcherTest, CodexHookWaitsForTheCollectorsAnswer) {
  const json payload = {{"agent_source", "codex"}, {"session_id", "s"}};
  serve_one([](CollectorCommand& c) { c.reply->send(std::unexpected("Codex 会话状态缺失")); });
  auto refused = call("hook", payload);
  fake.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Codex 会话状态缺失");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->command, "hook");
  EXPECT_TRUE(json_equal(received->payload, payload));

  serve_one([](CollectorCommand& c) { c.reply->send(json(false)); });
  auto answered = call("hook", payload);
  fake.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(json_equal(*answered, json(false)));
}

// Other sources, including an upper-case variant of the waited-for one and a null payload, are
// queued with no reply and answered true at once. The source match is case-sensitive.
TEST_F(DispatcherTest, OtherHooksAreAnsweredTrueOnceQueued) {
  for (const json& payload : {json{{"agent_source", "mallowen"}}, json{{"source", "codeg"}},
                              json{{"agent_source", "CODEX"}}, json(nullptr)}) {
    auto result = call("hook", payload);
    ASSERT_TRUE(result) << payload;
    EXPECT_TRUE(json_equal(*result, json(true)));
    auto queued = collector.try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->command, "hook");
    EXPECT_FALSE(queued->reply) << "nobody waits for it";
    EXPECT_TRUE(json_equal(queued->payload, payload));
  }
}

// A closed receiver makes every forwarded command fail as collector gone, whether or not it would
// wait.
TEST_F(DispatcherTest, AGoneCollectorIsReportedForEveryForwardedCommand) {
  collector.close();
  for (const auto& [command, payload] :
       std::vector<std::pair<std::string, json>>{{"hook", {{"agent_source", "codex"}}},
                                                 {"hook", {{"agent_source", "mallowen"}}},
                                                 {"settings_set", json::object()},
                                                 {"custom_integrations_get", nullptr}}) {
    auto result = call(command, payload);
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error(), kCollectorGone) << command;
  }
}

// Dropping the reply unsent ends the wait at once. A waited hook reports the end as unconfirmed
// and other commands report the collector busy, both together in well under a second.
TEST_F(DispatcherTest, AReplyDroppedUnansweredEndsTheWaitAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  serve_one([](CollectorCommand& c) { c.reply.reset(); });
  EXPECT_EQ(call("hook", {{"agent_source", "codex"}}).error(), kEndNotConfirmed);
  fake.join();
  serve_one([](CollectorCommand& c) { c.reply.reset(); });
  EXPECT_EQ(call("integrations_get", nullptr).error(), kCollectorBusy);
  fake.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(1));
}

// Each command is forwarded with its payload and the reply returned as is. A refused settings_set
// keeps the cache. An accepted one stores the collector's reply, not the payload, which
// settings_get then returns.
TEST_F(DispatcherTest, ForwardsEveryCollectorCommandAndCachesStoredSettings) {
  for (std::string command :
       {"custom_hook", "settings_check", "custom_preview", "integrations_get",
        "integrations_set", "session_monitor_close", "custom_integrations_get",
        "custom_integrations_set"}) {
    serve_one([](CollectorCommand& c) { c.reply->send(json{{"echo", c.command}}); });
    auto result = call(command, {{"x", 1}});
    fake.join();
    ASSERT_TRUE(result) << command;
    EXPECT_EQ((*result)["echo"], command);
    EXPECT_TRUE(json_equal(received->payload, json{{"x", 1}}));
  }
  const json before = settings;
  serve_one([](CollectorCommand& c) { c.reply->send(std::unexpected("配置无效")); });
  EXPECT_EQ(call("settings_set", json::object()).error(), "配置无效");
  fake.join();
  EXPECT_TRUE(json_equal(settings, before)) << "a refused settings_set keeps the cache";

  json stored = before;
  stored["general"]["mode"] = "stored";
  serve_one([stored](CollectorCommand& c) { c.reply->send(stored); });
  auto saved = call("settings_set", json::object());
  fake.join();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(json_equal(settings, stored));
  EXPECT_TRUE(json_equal(call("settings_get", nullptr).value(), stored));
}

// Waits in real time: the dispatcher's limits are fixed.

TEST_F(DispatcherTest, SlowCodexHookUnansweredFor2Seconds) {
  // The collector answers after 2.6 s, but the call gives up near 2 s, within 1950 to 2500 ms,
  // with the end unconfirmed. The late send then returns false, and the hook was still delivered.
  serve_one([](CollectorCommand& c) {
    std::this_thread::sleep_for(milliseconds(2600));
    EXPECT_FALSE(c.reply->send(json(true))) << "nobody reads the late answer";
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = call("hook", {{"agent_source", "codex"}});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kEndNotConfirmed);
  EXPECT_GE(waited, milliseconds(1950));
  EXPECT_LT(waited, milliseconds(2500));
  fake.join();
  ASSERT_TRUE(received) << "the collector still got the hook";
}

// settings_set waits about 10 s, within 9950 to 10450 ms, before reporting the collector busy. The
// answer at 10.5 s is lost, so the cache keeps its old settings.
TEST_F(DispatcherTest, SlowSettingsSetUnansweredFor10Seconds) {
  const json before = settings;
  json stored = before;
  stored["general"]["mode"] = "late";
  serve_one([stored](CollectorCommand& c) {
    std::this_thread::sleep_for(milliseconds(10'500));
    c.reply->send(stored);
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = call("settings_set", stored);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCollectorBusy);
  EXPECT_GE(waited, milliseconds(9950));
  EXPECT_LT(waited, milliseconds(10'450));
  fake.join();
  EXPECT_TRUE(json_equal(settings, before)) << "a late answer never reaches the cache";
}

}  // namespace
