// The Codeg adapter through a real `serve`: a fake Codeg on loopback with
// its database in the temporary home, the webhook learned from what the
// service registered, posts to it without the token, and the effects seen
// the way a desktop client sees them, in `poll` and `integrations_get`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json_util.h"
#include "files.h"
#include "lib.h"
#include "platform.h"
#include "adapters/codeg_stream.h"
#include "support/codeg_fixture.h"
#include "support/codeg_service_fixture.h"
#include "support/fake_codeg.h"
#include "support/fake_codeg_stream.h"
#include "support/home_fixture.h"
#include "support/names.h"
#include "support/process.h"
#include "support/running_service.h"
#include "support/sanitizers.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Connections = std::vector<FakeCodegStream::Connection>;

// The threads these tests drive run under ThreadSanitizer in the stream and
// collector tests.
constexpr const char* kFiguresOfTheDesign =
    "time and memory bounds of the design, which ThreadSanitizer slows several times over";

class CodegServiceTest : public ::testing::Test, public CodegServiceFixture {
 public:
  json rpc(const std::string& command, const json& payload) {
    std::optional<json> reply = service->rpc(command, payload);
    return reply ? *reply : json("<no reply>");
  }
  json codeg_source() {
    const json snapshot = poll();
    return json_member(json_member(snapshot, "sources"), "codeg");
  }
  json sessions() {
    const json snapshot = poll();
    return json_member(snapshot, "sessions");
  }
  std::pair<std::string, std::string> integration_status() {
    const json reply = rpc("integrations_get", json::object());
    const json statuses = json_member(json_member(reply, "value"), "sources");
    for (const json& s : statuses)
      if (s["source"] == "codeg") return {value_text(s["status"]), value_text(s["message"])};
    return {"<none>", dump_compact(reply)};
  }
  json settings() { return json_member(rpc("settings_get", json::object()), "value"); }

  bool stream_ended(size_t index) {
    return stream().wait_until(
        [&](const auto& c) { return c.size() > index && c[index].ended; }, milliseconds(kWaitMs));
  }

  // The slowest of the `poll`s sent every `pause` until `done` holds or
  // `limit` passes; false from `done` when it never held.
  struct PollTimes {
    Clock::duration slowest{};
    bool done = false;
  };
  PollTimes time_polls(const std::function<bool()>& done, milliseconds pause, seconds limit) {
    PollTimes times;
    const auto deadline = Clock::now() + limit;
    while (!times.done && Clock::now() < deadline) {
      // Read whole but not parsed: the reply may be megabytes of JSON.
      const auto sent = Clock::now();
      const HttpOutcome reply =
          service->post("/rpc", R"({"command":"poll","payload":{"client":"desk"}})");
      EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
      times.slowest = std::max(times.slowest, Clock::now() - sent);
      times.done = done();
      std::this_thread::sleep_for(pause);
    }
    return times;
  }

};

TEST_F(CodegServiceTest, RegistersAndFollowsPostedEventsIntoTheSnapshot) {
  make_database();
  start();
  const std::string path = registered_path();
  const json list = codeg->webhooks();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(json_equal(list[0], foreign_entry())) << "a foreign entry stays whole";
  EXPECT_TRUE(json_equal(list[1], json{{"enabled", true}, {"url", registered_url()}}));
  EXPECT_EQ(codeg->filter().size(), 5u);
  EXPECT_TRUE(json_equal(*read_webhook_record(home), json{{"owned", {registered_url()}}}));
  EXPECT_TRUE(eventually([&] { return codeg_source()["status"] == "ok"; }));
  EXPECT_EQ(codeg_source()["detail"], "Webhook 已注册，等待 Codeg 事件（不扫描会话）");
  EXPECT_EQ(integration_status(), (std::pair<std::string, std::string>("installed", "Webhook 已注册")));

  codeg->set_snapshot("c1", CodegFixture::snapshot("7"));
  EXPECT_EQ(post(path, "user_prompt_sent", "c1", {{"body", "Please fix it"}}), 204);
  ASSERT_TRUE(eventually([&] { return !codeg_session("7").is_null(); }));
  json s = codeg_session("7");
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["title"], "Fix the login");
  EXPECT_EQ(s["project"], "app");
  EXPECT_EQ(codeg_source()["detail"], "已收到 Codeg Webhook；确认状态通过实时事件同步");

  codeg->set_snapshot(
      "c1",
      CodegFixture::snapshot(
          "7", {{"status", "waiting"},
                {"pending_question",
                 {{"question_id", "q1"}, {"questions", {{{"question", "Which branch?"}}}}}}}));
  EXPECT_EQ(post(path, "question_request", "c1"), 204);
  ASSERT_TRUE(eventually([&] { return codeg_session("7")["status"] == "wait"; }));
  s = codeg_session("7");
  EXPECT_EQ(s["pending"][0]["id"], "q1");
  EXPECT_EQ(s["pending"][0]["text"], "Which branch?");
  bool wait_logged = false;
  const json snapshot_now = poll();
  for (const json& e : snapshot_now["events"])
    if (e["sessionId"] == "codeg:7" && e["kind"] == "wait") wait_logged = true;
  EXPECT_TRUE(wait_logged);

  codeg->set_snapshot("c1", CodegFixture::snapshot("7", {{"status", "connected"}}));
  EXPECT_EQ(post(path, "turn_complete", "c1"), 204);
  ASSERT_TRUE(eventually([&] { return codeg_session("7")["status"] == "done"; }));
  EXPECT_TRUE(codeg_session("7")["pending"].empty());

  // A post that is no Codeg chat event is refused at the route.
  EXPECT_EQ(post(path, "turn_started", "c1"), 400);
  EXPECT_EQ(post(path + "x", "turn_complete", "c1"), 403);
}

// However the post is framed, in chunks too, its body is taken up to
// 64 KiB; a 204 says nothing of a length; a post while monitoring is off
// is refused on its head, before its body comes.
TEST_F(CodegServiceTest, WebhookPostsAreTakenInChunksWithinTheLimit) {
  const std::string path = start_registered();
  auto post_of_size = [](size_t size) {  // a prompt of exactly `size` bytes
    std::string text = dump_compact(CodegFixture::post("user_prompt_sent", "c1", {{"pad", ""}}));
    const size_t pad = text.find("\"pad\":\"") + 7;
    return text.insert(pad, std::string(size - text.size(), 'x'));
  };
  auto chunked = [&](const std::string& body) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return raw_exchange(service->port(), "POST " + path +
                                             " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                             size + body + "\r\n0\r\n\r\n");
  };
  codeg->set_snapshot("c1", CodegFixture::snapshot("7"));
  const std::string taken = chunked(post_of_size(65'536));
  EXPECT_TRUE(taken.starts_with("HTTP/1.1 204 ")) << taken;
  EXPECT_EQ(taken.find("Content-Length"), std::string::npos) << taken;
  EXPECT_TRUE(eventually([&] { return !codeg_session("7").is_null(); })) << "the event is not lost";
  EXPECT_EQ(raw_status(chunked(post_of_size(65'537))), 413);
  EXPECT_EQ(http_request(service->port(), "POST", path, {}, post_of_size(65'537)).status, 413);

  ASSERT_TRUE(
      rpc("integrations_set", {{"source", "codeg"}, {"action", "uninstall"}}).contains("value"));
  LoopbackSocket gone(service->port());
  const auto sent = Clock::now();
  ASSERT_TRUE(gone.send("POST " + path + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n"));
  EXPECT_EQ(raw_status(gone.read_all(milliseconds(5000))), 410);
  EXPECT_LT(Clock::now() - sent, milliseconds(2000)) << "not held for the body";
}

// Webhook posts do not wait for the collector. While it is held (here on
// the Codex recovery lock, by a Codex hook) they queue for it up to a
// bound, and beyond it Codeg hears 503 rather than the queue growing with
// what it sends; once the collector is free, the queue is worked off and
// posts are taken again.
TEST_F(CodegServiceTest, PostsWaitingForABusyCollectorAreBounded) {
  const std::string path = start_registered();
  codeg->set_snapshot("c1", CodegFixture::snapshot("7"));
  auto lock = open_lock_file(home.path() / ".quorvane" / "codex-recovery-v1.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock_file_exclusive(*lock));
  const json codex_hook = {{"agent_source", "codex"},
                           {"session_id", "held"},
                           {"hook_event_name", "UserPromptSubmit"},
                           {"turn_id", "t1"}};
  std::jthread codex([&] { (void)service->rpc("hook", codex_hook); });  // held 2 s
  std::this_thread::sleep_for(milliseconds(300));

  const std::string large = std::string(60'000, 'x');
  std::vector<int> statuses;
  for (int i = 0; i < 80; ++i)
    statuses.push_back(post(path, "user_prompt_sent", "c1", {{"body", large}}));
  const auto first_refused = std::ranges::find(statuses, 503);
  ASSERT_NE(first_refused, statuses.end()) << "80 posts of 60 KB all queued";
  EXPECT_GE(first_refused - statuses.begin(), 20) << "a backlog of a few MiB is taken";
  EXPECT_TRUE(std::all_of(statuses.begin(), first_refused, [](int s) { return s == 204; }));
  EXPECT_TRUE(std::all_of(first_refused, statuses.end(), [](int s) { return s == 503; }));

  lock->close();
  codex.join();
  EXPECT_TRUE(eventually([&] { return post(path, "user_prompt_sent", "c1") == 204; }));
  EXPECT_TRUE(eventually([&] { return !codeg_session("7").is_null(); }));
}

TEST_F(CodegServiceTest, SwitchingCodegOffAndOnKeepsTheWebhookUrl) {
  make_database();
  start();
  const std::string path = registered_path();
  const std::string url = registered_url();

  json reply = rpc("integrations_set", {{"source", "codeg"}, {"action", "uninstall"}});
  ASSERT_TRUE(reply.contains("value")) << dump_compact(reply);
  EXPECT_FALSE(listed(url));
  EXPECT_TRUE(listed(foreign_entry()["url"]));
  EXPECT_TRUE(json_equal(*read_webhook_record(home), json{{"owned", json::array()}}));
  EXPECT_EQ(home.read("integrations.json"), R"({"codeg":false})");
  EXPECT_EQ(post(path, "user_prompt_sent", "c1"), 410);

  reply = rpc("integrations_set", {{"source", "codeg"}, {"action", "install"}});
  ASSERT_TRUE(reply.contains("value")) << dump_compact(reply);
  EXPECT_TRUE(listed(url)) << "registered again at once, under the same URL";
  EXPECT_EQ(post(path, "error", "c1"), 204);

  json off = settings();
  off["sources"]["codeg"]["enabled"] = false;
  ASSERT_TRUE(rpc("settings_set", off).contains("value"));
  EXPECT_FALSE(listed(url));
  EXPECT_EQ(post(path, "user_prompt_sent", "c1"), 410);
  EXPECT_TRUE(eventually([&] { return codeg_source()["status"] == "disabled"; }));
  EXPECT_EQ(codeg_source()["detail"], "已关闭监听");

  json on = off;
  on["sources"]["codeg"]["enabled"] = true;
  ASSERT_TRUE(rpc("settings_set", on).contains("value"));
  EXPECT_TRUE(eventually([&] { return listed(url); })) << "the poll after settings_set registers";
  codeg->set_snapshot("c1", CodegFixture::snapshot("7"));
  EXPECT_EQ(post(path, "user_prompt_sent", "c1"), 204);
  EXPECT_TRUE(eventually([&] { return !codeg_session("7").is_null(); }));
}

TEST_F(CodegServiceTest, EveryStatusOfTheIntegration) {
  using Status = std::pair<std::string, std::string>;
  codeg->set_webhooks(json::array());  // an empty Codeg
  start();                             // without its database yet
  EXPECT_EQ(integration_status(), Status("unavailable", "数据库不可读"));
  EXPECT_TRUE(eventually([&] { return codeg_source()["status"] == "error"; }));
  EXPECT_EQ(codeg_source()["detail"], "数据库不可读");

  make_database();
  // Registering on demand does not wait for the throttled poll.
  json reply = rpc("integrations_set", {{"source", "codeg"}, {"action", "install"}});
  ASSERT_TRUE(reply.contains("value")) << dump_compact(reply);
  EXPECT_TRUE(json_equal(codeg->webhooks(),
                         json::array({json{{"enabled", true}, {"url", registered_url()}}})));
  EXPECT_EQ(integration_status(), Status("installed", "Webhook 已注册"));

  codeg->set_filter(nullptr);
  EXPECT_EQ(integration_status(), Status("partial", "Webhook 已注册，但事件开关不完整，请修复"));
  codeg->set_webhooks(json::array({foreign_entry()}));
  EXPECT_EQ(integration_status(), Status("not_installed", "Webhook 未注册；注册需要开启监听"));

  codeg->override_answer("get_chat_event_webhooks", FakeReply{500, ""});
  EXPECT_EQ(integration_status(), Status("unavailable", "Codeg Web Service 不可用"));
  // Withdrawing while Codeg is down is no error: it stays to be done.
  reply = rpc("integrations_set", {{"source", "codeg"}, {"action", "uninstall"}});
  ASSERT_TRUE(reply.contains("value")) << dump_compact(reply);
  EXPECT_EQ(integration_status(),
            Status("pending", "待注销；Codeg Web Service 不可用，请启动 Codeg 后重试"));
  codeg->restore("get_chat_event_webhooks");
  EXPECT_EQ(integration_status(), Status("pending", "接入已暂停；待重试注销"));

  home.write("codeg-webhook-native.json", "{");
  EXPECT_EQ(integration_status(), Status("error", "Codeg 注册记录无效"));
  // Installing needs Codeg monitoring on in the settings.
  json off = settings();
  off["sources"]["codeg"]["enabled"] = false;
  ASSERT_TRUE(rpc("settings_set", off).contains("value"));
  EXPECT_TRUE(json_equal(rpc("integrations_set", {{"source", "codeg"}, {"action", "install"}}),
                         json({{"error", "请先开启 Codeg 监听，再注册 Webhook"}})));
}

// Codeg restarted its web service with a new port and token: the first post
// finds the old pair dead, the next one reads the database again.
TEST_F(CodegServiceTest, FollowsCodegToANewPortAndToken) {
  make_database();
  start();
  const std::string path = registered_path();
  codeg->set_snapshot("c1", CodegFixture::snapshot("7"));
  ASSERT_EQ(post(path, "user_prompt_sent", "c1"), 204);
  ASSERT_TRUE(eventually([&] { return !codeg_session("7").is_null(); }));

  const json kept = codeg->webhooks();
  codeg.reset();
  auto moved = std::make_unique<FakeCodeg>("token-2");
  moved->set_webhooks(kept);
  moved->set_snapshot(
      "c1",
      CodegFixture::snapshot("7", {{"status", "waiting"},
                                   {"pending_permission",
                                    {{"request_id", "p1"}, {"tool_call", {{"name", "Bash"}}}}}}));
  db->set_web_service(moved->port(), moved->token());

  ASSERT_EQ(post(path, "permission_request", "c1", {{"body", "May I?"}}), 204);
  ASSERT_EQ(post(path, "permission_request", "c1", {{"body", "May I?"}}), 204);
  ASSERT_TRUE(eventually([&] {
    const json s = codeg_session("7");
    return !s.is_null() && s["pending"].size() == 1 && s["pending"][0]["id"] == "p1";
  })) << dump_compact(codeg_session("7"));
  ASSERT_FALSE(moved->calls_of("acp_get_session_snapshot").empty());
  EXPECT_EQ(moved->calls_of("acp_get_session_snapshot")[0].authorization, "Bearer token-2");
  EXPECT_EQ(codeg_session("7")["pending"][0]["text"], "Bash");
}

// A post whose snapshot Codeg refuses with an error of its own: the
// credentials reached Codeg and stay, so the connection's stream starts.
TEST_F(CodegServiceTest, ASnapshotCodegRefusesStillStartsTheStream) {
  const std::string path = start_registered();
  codeg->override_answer("acp_get_session_snapshot", FakeReply{500, ""});
  ASSERT_EQ(post(path, "user_prompt_sent", "c1", {{"body", "Go"}}), 204);
  EXPECT_EQ(attach_of(0)["connection_id"], "c1");
  EXPECT_TRUE(eventually([&] { return !codeg_session("connection:c1").is_null(); }));
}

// A foreign entry holding a number this system could keep only rounded:
// Codeg's list is neither rewritten on registration nor on withdrawal.
TEST_F(CodegServiceTest, AWebhookListThatWouldComeBackChangedIsNotWritten) {
  constexpr const char* kRefused = "Codeg Webhook 配置无效，未覆盖";
  constexpr const char* kForeign =
      R"({"enabled":false,"retries":123456789012345678901234567890,"url":"http://127.0.0.1:1/f"})";
  make_database();
  codeg->override_answer("get_chat_event_webhooks", FakeReply{200, std::string("[") + kForeign + "]"});
  start();
  ASSERT_TRUE(eventually([&] { return codeg_source()["detail"] == kRefused; }))
      << dump_compact(codeg_source());
  EXPECT_EQ(codeg_source()["status"], "error");
  EXPECT_TRUE(codeg->calls_of("set_chat_event_webhooks").empty());
  EXPECT_FALSE(home.read("codeg-webhook-native.json"));

  // Registered while the list was fine; withdrawn once it is not.
  codeg->restore("get_chat_event_webhooks");
  json reply = rpc("integrations_set", {{"source", "codeg"}, {"action", "install"}});
  ASSERT_TRUE(reply.contains("value")) << dump_compact(reply);
  const std::string url = registered_url();
  ASSERT_TRUE(listed(url));
  const size_t writes = codeg->calls_of("set_chat_event_webhooks").size();
  codeg->override_answer(
      "get_chat_event_webhooks",
      FakeReply{200, std::string("[") + kForeign + R"(,{"enabled":true,"url":")" + url + "\"}]"});
  reply = rpc("integrations_set", {{"source", "codeg"}, {"action", "uninstall"}});
  ASSERT_TRUE(reply.contains("value")) << dump_compact(reply);
  EXPECT_EQ(codeg->calls_of("set_chat_event_webhooks").size(), writes);
  EXPECT_TRUE(json_equal(*read_webhook_record(home), json{{"owned", {url}}})) << "still to withdraw";
}

// Codeg, or whatever answers on its port, may send values of any size.
// What a session keeps of them stays small: in the service, in every poll
// and in the stored notification ids, which hold the session key and the
// call id.
TEST_F(CodegServiceTest, ValuesOfAnySizeStaySmall) {
  // Far beyond every bound (a text is kept to 2,048 characters), and still
  // quick to send, read and look up under ThreadSanitizer on a busy machine,
  // where a call to Codeg has 1.5 s all the same: values of a megabyte made
  // some calls miss it there.
  const std::string large(256u << 10, 'x');
  const json cut(std::string(2048, 'x'));
  // A text of `mib` MiB of 'x' in Codeg's database; 17 MiB is beyond what
  // the service reads of a value.
  const auto sql_xs = [](size_t mib) {
    return "replace(hex(zeroblob(" + std::to_string(mib << 19) + ")), '0', 'x')";
  };
  make_database();
  db->exec("ALTER TABLE conversation ADD COLUMN content");
  db->add_conversation(8, {{"cwd", sql_xs(1)}});
  db->add_conversation(9, {{"title", "'Big content'"}, {"content", sql_xs(17)}});
  start();
  const std::string path = registered_path();

  struct Case {
    std::string connection;
    std::string event;
    json snapshot;  // what Codeg answers for the connection
    std::string session;
    std::string pointer;  // into the published session
    json expected;
  };
  const json ask = {{"question", "Go?"}};
  const std::vector<Case> cases = {
      {"long-id", "question_request",
       CodegFixture::snapshot(large, {{"pending_question",
                                      {{"question_id", "hq"}, {"questions", {ask}}}}}),
       "connection:long-id", "/pending/0/id", "hq"},
      {"plan", "permission_request",
       CodegFixture::snapshot("p", {{"pending_plan_approval",
                                     {{"approval_id", "a1"}, {"plan_markdown", large}}}}),
       "p", "/pending/0/questions/0/text", cut},
      {"question", "question_request",
       CodegFixture::snapshot(
           "q", {{"pending_question",
                  {{"question_id", "q1"},
                   {"questions", {{{"question", large}, {"options", {large}}}}}}}}),
       "q", "/pending/0/questions/0/options/0/label", cut},
      {"request-id", "question_request",
       CodegFixture::snapshot("r", {{"status", "waiting"},
                                    {"pending_question",
                                     {{"question_id", large}, {"questions", {ask}}}}}),
       "r", "/pending/0/text", "Go?"},
      {"ids", "user_prompt_sent", CodegFixture::snapshot("e", {{"external_id", large}}), "e",
       "/externalId", cut},
      {"db-cwd", "user_prompt_sent", CodegFixture::snapshot("8"), "8", "/cwd", cut},
      {"db-content", "user_prompt_sent", CodegFixture::snapshot("9"), "9", "/title",
       "Big content"},
  };
  for (const Case& c : cases) {
    codeg->set_snapshot(c.connection, c.snapshot);
    ASSERT_EQ(post(path, c.event, c.connection), 204) << c.connection;
  }
  // The posts are handled in order: once the last one shows, all did. Each
  // brings a long reply to read and fold, which takes the service a while
  // under ThreadSanitizer on a busy machine.
  json snapshot;
  ASSERT_TRUE(eventually(
      [&] {
        snapshot = poll();
        return !find_session(snapshot, "codeg:" + cases.back().session).is_null();
      },
      6 * kWaitMs));
  for (const Case& c : cases) {
    const json session = find_session(snapshot, "codeg:" + c.session);
    const json* value = json_pointer_get(session, c.pointer);
    EXPECT_TRUE(value && json_equal(*value, c.expected))
        << c.connection << ": " << dump_compact(session).substr(0, 300);
  }

  const HttpOutcome reply = service->post(
      "/rpc", dump_compact(json{{"command", "poll"}, {"payload", {{"client", kClient}}}}));
  ASSERT_EQ(reply.status, 200);
  EXPECT_LT(reply.body.size(), 64u << 10);
  ASSERT_TRUE(eventually([&] { return home.read("desktop-notifications.json").has_value(); }));
  EXPECT_LT(home.read("desktop-notifications.json")->size(), 16u << 10);
}

TEST_F(CodegServiceTest, CodexThreadsThatCodegDrivesAreHidden) {
  make_database();
  db->add_conversation(8, {{"parent_id", "7"}, {"agent_type", "'codex'"},
                           {"external_id", "'thr_driven'"}});
  start();
  for (const char* sid : {"thr_driven", "own"}) {
    ProcessOptions options;
    options.args = {"hook", "--home", home.path().string(), "--source", "codex"};
    options.stdin_bytes = dump_compact(json{{"session_id", sid},
                                            {"hook_event_name", "SessionStart"},
                                            {"turn_id", "t1"},
                                            {"cwd", "/work"}});
    ProcessResult result = run_process(options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  ASSERT_TRUE(eventually([&] {
    for (const json& s : sessions())
      if (s["id"] == "codex:own") return true;
    return false;
  }));
  for (const json& s : sessions()) EXPECT_NE(s["id"], "codex:thr_driven");
  // Its recovery bookkeeping is Codeg's, not the Codex recovery file's.
  auto recovery = home.read("codex-recovery-v1.json");
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->find("thr_driven"), std::string::npos) << *recovery;
}

// A post about a top-level conversation starts its stream on Codeg's port;
// what the stream says then moves the session, each event once, in order.
TEST_F(CodegServiceTest, APostStartsTheStreamWhoseMessagesApplyInOrder) {
  const std::string path = start_registered();
  prompt(path);  // no event applied yet: the snapshot has no `event_seq`

  const json attach = attach_of(0);
  const FakeCodegStream::Connection first = stream().connections().at(0);
  EXPECT_EQ(first.target, "/ws/events");
  EXPECT_EQ(first.protocols, "codeg-events, codeg-token.dG9rZW4tMQ");  // "token-1"
  EXPECT_EQ(first.texts.at(0), dump_compact(attach)) << "compact, keys sorted";
  ASSERT_EQ(attach.size(), 4u) << dump_compact(attach);
  EXPECT_EQ(attach["action"], "attach");
  EXPECT_EQ(attach["connection_id"], "c1");
  EXPECT_TRUE(attach.contains("since_seq") && attach["since_seq"].is_null());
  EXPECT_TRUE(value_text(attach["subscription_id"]).starts_with("companion-"));
  ASSERT_TRUE(eventually([&] { return session_is("7", "running", {}); }));

  const json question = {{"question_id", "q1"}, {"questions", {{{"question", "Which branch?"}}}}};
  send(0, {{"type", "event"}, {"envelope", event(1, "question_request", question)}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"q1"}); }));
  EXPECT_EQ(codeg_session("7")["pending"][0]["text"], "Which branch?");

  send(0, {{"type", "event"}, {"envelope", event(2, "question_resolved", {{"question_id", "q1"}})}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "running", {}); }));

  // A batch: what was applied already is skipped, the rest goes in order,
  // and the high-water mark counts as applied.
  send(0, {{"type", "reply"},
           {"events", {event(2, "question_request", {{"question_id", "stale"}}),
                       event(3, "permission_request",
                             {{"request_id", "p1"}, {"tool_call", {{"name", "Bash"}}}})}},
           {"high_water_seq", 6}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"p1"}); }));
  EXPECT_EQ(codeg_session("7")["pending"][0]["text"], "Bash");
  send(0, {{"type", "event"}, {"envelope", event(5, "turn_complete")}});  // below the mark

  // A snapshot as new as the last event is applied: Codeg no longer
  // reports p1, and asks q2.
  const json q2 = {{"question_id", "q2"}, {"questions", {{{"question", "Merge now?"}}}}};
  send(0, {{"type", "snapshot"},
           {"event_seq", 6},
           {"snapshot", CodegFixture::snapshot("7", {{"event_seq", 6}, {"pending_question", q2}})}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"q2"}); }))
      << dump_compact(codeg_session("7"));

  // An older snapshot (idle: it would end the round) changes nothing.
  send(0, {{"type", "snapshot"},
           {"event_seq", 4},
           {"snapshot", CodegFixture::snapshot("7", {{"status", "connected"}, {"event_seq", 4}})}});
  send(0, {{"type", "event"}, {"envelope", event(7, "question_resolved", {{"question_id", "q2"}})}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "running", {}); }))
      << dump_compact(codeg_session("7"));

  send(0, {{"type", "event"}, {"envelope", event(8, "turn_complete")}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "done", {}); }));
  EXPECT_EQ(stream().connections().size(), 1u) << "one stream all along";
}

TEST_F(CodegServiceTest, ALaggedStreamAttachesAgainFromItsLastEventAnotherDetachStopsIt) {
  const std::string path = start_registered();
  prompt(path);
  const json attach = attach_of(0);
  send(0, {{"type", "event"},
           {"envelope", event(3, "question_request", {{"question_id", "q1"}})}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"q1"}); }));

  send(0, {{"type", "detached"}, {"reason", "lagged"}});
  const json again = attach_of(1);
  EXPECT_TRUE(stream().connections().at(0).ended);
  EXPECT_EQ(again["subscription_id"], attach["subscription_id"]);
  EXPECT_EQ(again["since_seq"], 3);
  send(1, {{"type", "event"}, {"envelope", event(4, "question_resolved", {{"question_id", "q1"}})}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "running", {}); }));

  // Any other reason reaches the service, which drops the subscription.
  send(1, {{"type", "detached"}, {"reason", "replaced"}});
  ASSERT_TRUE(stream_ended(1));
  // A thread that had only failed would be back after a pause of 1 s.
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(stream().connections().size(), 2u);
  // With the subscription gone, the next post starts a fresh one.
  ASSERT_EQ(post(path, "user_prompt_sent", "c1"), 204);
  const json fresh = attach_of(2);
  EXPECT_NE(fresh["subscription_id"], attach["subscription_id"]);
  EXPECT_TRUE(fresh["since_seq"].is_null());
}

// Codeg's answer to an attach after a drop brings the backlog since the
// last event applied, which may be more than one stream message may hold.
// The service catches up on the connection from Codeg's web service
// instead, shows what Codeg shows now, and follows the stream from there.
TEST_F(CodegServiceTest, AReplyBeyondTheMessageBoundRealignsOnWhatCodegShowsNow) {
  const std::string path = start_registered();
  prompt(path);
  send(0, {{"type", "event"},
           {"envelope", event(1, "question_request", {{"question_id", "q1"}})}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"q1"}); }));
  send(0, {{"type", "detached"}, {"reason", "lagged"}});
  ASSERT_EQ(attach_of(1)["since_seq"], 1);

  // q1 answered, the agent's long output, and a new question.
  json backlog = json::array({event(2, "question_resolved", {{"question_id", "q1"}})});
  uint64_t seq = 2;
  while (backlog.size() < 5000)
    backlog.push_back(event(++seq, "agent_message_chunk", {{"text", std::string(1000, 'x')}}));
  const json q2 = {{"question_id", "q2"}, {"questions", {{{"question", "Deploy?"}}}}};
  backlog.push_back(event(++seq, "question_request", q2));
  codeg->set_snapshot("c1", CodegFixture::snapshot("7", {{"event_seq", seq}, {"pending_question", q2}}));
  send(1, {{"type", "reply"}, {"events", std::move(backlog)}, {"high_water_seq", seq}});

  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"q2"}); }))
      << dump_compact(codeg_session("7"));
  EXPECT_EQ(attach_of(2)["since_seq"], seq);
  send(2, {{"type", "event"}, {"envelope", event(seq + 1, "turn_complete")}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "done", {}); }));
}

// Codeg restarted its web service on a new port with a new token while
// its connections lived on. The stream of a connection it already applied
// events from takes that connection's requests over from the webhook, so
// it must follow Codeg to the new port, attaching from its last event.
TEST_F(CodegServiceTest, AStreamFollowsCodegToANewPortAndToken) {
  const std::string path = start_registered();
  prompt(path);
  send(0, {{"type", "event"},
           {"envelope", event(1, "question_request", {{"question_id", "q1"}})}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"q1"}); }));

  const json kept = codeg->webhooks();
  codeg.reset();
  codeg = std::make_unique<FakeCodeg>("token-2");
  codeg->set_webhooks(kept);
  const json q2 = {{"question_id", "q2"}, {"questions", {{{"question", "Deploy?"}}}}};
  codeg->set_snapshot("c1", CodegFixture::snapshot("7", {{"event_seq", 3}, {"pending_question", q2}}));
  db->set_web_service(codeg->port(), codeg->token());
  // The first post finds the old port dead, the second reads the new one.
  ASSERT_EQ(post(path, "question_request", "c1"), 204);
  ASSERT_EQ(post(path, "question_request", "c1"), 204);

  const json attach = attach_of(0);
  EXPECT_EQ(attach["connection_id"], "c1");
  EXPECT_EQ(attach["since_seq"], 1) << dump_compact(attach);
  EXPECT_EQ(stream().connections().at(0).protocols, "codeg-events, codeg-token.dG9rZW4tMg");
  // What Codeg replays from there reaches the session.
  send(0, {{"type", "reply"},
           {"events", {event(2, "question_resolved", {{"question_id", "q1"}}),
                       event(3, "question_request", q2)}},
           {"high_water_seq", 3}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"q2"}); }))
      << dump_compact(codeg_session("7"));
}

// Codeg streaming as fast as it can: each stream is slowed to the pace at
// which the service applies its messages, through TCP, instead of queuing
// them in the service's memory; polls are answered meanwhile, and what was
// sent last is applied in the end.
TEST_F(CodegServiceTest, FloodingStreamsAreSlowedWhilePollsStayQuick) {
  if (kThreadSanitizer) GTEST_SKIP() << kFiguresOfTheDesign;
  service_env = memory_measuring_env();
  const std::string path = start_registered();
  constexpr size_t kStreams = 2;
  constexpr auto kFlood = seconds(3);
  ASSERT_TRUE(prompt_streams(path, kStreams));
  const uint64_t before = service->process().peak_resident_bytes().value_or(0);

  // The questions are long enough that what TCP holds when the flood ends
  // is not many messages.
  for (size_t i = 0; i < kStreams; ++i) flood_questions(i, 2000, kFlood);
  const PollTimes during = time_polls(
      [&] {
        const auto c = stream().connections();
        return std::all_of(c.begin(), c.end(), [](const auto& s) { return s.flood_over; });
      },
      milliseconds(100), seconds(30));
  ASSERT_TRUE(during.done) << "the floods did not end";
  const uint64_t peak = service->process().peak_resident_bytes().value_or(0);
  for (size_t i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(eventually([&] { return session_is(std::to_string(7 + i), "done", {}); }))
        << "the message after the flood of stream " << i << " was not applied";
    EXPECT_GT(stream().connections()[i].flooded, 1000u) << i;
  }
  EXPECT_LT(during.slowest, milliseconds(1000));
  EXPECT_LT(peak - before, uint64_t{100} << 20) << before << " -> " << peak;
  EXPECT_TRUE(service->process().running());
}

// A "reply" of stream connection `index` holding small events of
// `connection` from seq 1 on, as long as fits in `size` bytes.
std::string reply_of_small_events(const std::string& subscription, const std::string& connection,
                                  size_t size) {
  const std::string tail = "]}";
  std::string text = R"({"subscription_id":)" + dump_compact(subscription) +
                     R"(,"type":"reply","events":[)";
  const std::string rest = R"(,"type":"agent_message_chunk","connection_id":")" + connection + "\"}";
  for (uint64_t seq = 1;; ++seq) {
    std::string one = (seq == 1 ? R"({"seq":)" : R"(,{"seq":)") + std::to_string(seq) + rest;
    if (text.size() + one.size() + tail.size() > size) break;
    text += one;
  }
  return text + tail;
}

// Many streams are each handed one message just under the bound, a reply
// of small events, while the collector is held (a Codex hook waits on the
// recovery lock). What the streams read and hand on waits for the
// collector as text within the streams' shared ceiling, the rest in their
// sockets: the service grows by a fraction of what the messages would cost
// parsed, then or once the collector parses them one after the other. And
// once the collector is free, every stream's next event shows.
TEST_F(CodegServiceTest, SlowStreamsHandedMessagesNearTheBoundWhileTheCollectorIsHeld) {
  if (kThreadSanitizer) GTEST_SKIP() << kFiguresOfTheDesign;
  service_env = memory_measuring_env();
  constexpr size_t kStreams = 64;
  constexpr uint64_t kMostGrowth = uint64_t{500} << 20;
  const std::string path = start_registered();
  std::vector<std::string> replies;
  for (size_t i = 0; i < kStreams; ++i) {
    prompt(path, numbered("c", i), numbered("", 100 + i));
    ASSERT_EQ(attach_of(i)["connection_id"], numbered("c", i));
    replies.push_back(reply_of_small_events(attach_of(i)["subscription_id"], numbered("c", i),
                                            kCodegStreamMessageBytes - 1));
  }
  ASSERT_TRUE(eventually([&] {
    return codeg_session(numbered("", 100 + kStreams - 1))["status"] == "running";
  }));
  auto resident = [&] { return service->process().resident_bytes().value_or(0); };
  const uint64_t idle = resident();
  const uint64_t before = service->process().peak_resident_bytes().value_or(0);

  auto lock = open_lock_file(quorvane_dir(home.path()) / "codex-recovery-v1.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock_file_exclusive(*lock));
  std::jthread held([&] {
    (void)service->rpc("hook", {{"agent_source", "codex"},
                                {"session_id", "held"},
                                {"hook_event_name", "UserPromptSubmit"},
                                {"turn_id", "t1"}});
  });
  std::this_thread::sleep_for(milliseconds(300));
  for (size_t i = 0; i < kStreams; ++i) stream().send_text(i, std::move(replies[i]));
  // The streams read what they may meanwhile; the polls keep the lease.
  (void)time_polls([] { return false; }, milliseconds(500), seconds(3));
  const uint64_t held_peak = service->process().peak_resident_bytes().value_or(0);
  EXPECT_LT(held_peak - before, kMostGrowth) << before << " -> " << held_peak;

  lock->close();
  held.join();
  for (size_t i = 0; i < kStreams; ++i)
    send(i, {{"type", "event"},
             {"envelope", event(uint64_t{1} << 40, "turn_complete", json::object(),
                                numbered("c", i))}});
  EXPECT_TRUE(eventually(
      [&] {
        const json all = sessions();
        return std::ranges::count_if(all, [](const json& one) {
                 return one["source"] == "codeg" && one["status"] == "done";
               }) == kStreams;
      },
      120'000))
      << "not every stream's next event was applied";
  const uint64_t peak = service->process().peak_resident_bytes().value_or(0);
  EXPECT_LT(peak - before, kMostGrowth) << before << " -> " << peak;

  // What the flood took goes back to the system, not only to the allocator.
  constexpr uint64_t kMostKept = uint64_t{100} << 20;
  const PollTimes back =
      time_polls([&] { return resident() < idle + kMostKept; }, milliseconds(500), seconds(30));
  EXPECT_TRUE(back.done) << "before " << idle << ", peak " << peak << ", after " << resident()
                         << " bytes";
  EXPECT_TRUE(service->process().running());
}

// Codeg connections whose streams stop partway through a long reply, and
// again each time they attach anew, beside a few whose agents ask one
// question after another. A stall must cost only its own stream: a peer
// that stops mid-message (a Codeg busy or broken) would otherwise leave the
// user looking at questions that the other agents asked seconds ago.
TEST_F(CodegServiceTest, SlowStreamsStalledMidMessageDoNotDelayTheQuestionsOfOthers) {
  if (kThreadSanitizer) GTEST_SKIP() << kFiguresOfTheDesign;
  constexpr size_t kStalled = 16;
  constexpr size_t kHealthy = 4;
  constexpr size_t kStalledReplyBytes = 3u << 20;
  constexpr size_t kStalledReplySent = 4u << 10;
  // Long enough for the stalled streams to give up and attach again, more
  // than once (a message begun has 5 s to end).
  constexpr auto kAsking = seconds(12);
  constexpr auto kBetweenQuestions = milliseconds(200);
  // With no stream stalled a question shows in a tenth of this, under
  // AddressSanitizer too.
  constexpr auto kShownWithin = milliseconds(1000);
  const std::string path = start_registered();
  for (size_t i = 0; i < kStalled; ++i) prompt(path, numbered("s", i), numbered("", 100 + i));
  for (size_t i = 0; i < kHealthy; ++i) prompt(path, numbered("h", i), numbered("", 200 + i));
  ASSERT_TRUE(stream().wait_until(
      [&](const Connections& c) {
        return c.size() == kStalled + kHealthy &&
               std::ranges::all_of(c, [](const auto& one) { return !one.texts.empty(); });
      },
      milliseconds(kWaitMs)));

  struct Asker {
    std::string connection;
    std::string conversation;
    size_t index = 0;  // of its stream connection
    uint64_t asked = 0;
    bool waiting = false;
    Clock::time_point sent_at{};
    Clock::time_point next_at{};
  };
  std::vector<Asker> askers;
  for (size_t i = 0; i < kStalled + kHealthy; ++i) {
    const std::string connection = value_text(attach_of(i)["connection_id"]);
    if (connection.starts_with("h"))
      askers.push_back({connection, numbered("", 200 + std::stoul(connection.substr(1))), i});
  }
  ASSERT_EQ(askers.size(), kHealthy);
  for (const Asker& a : askers)
    ASSERT_TRUE(eventually([&] { return session_is(a.conversation, "running", {}); }));

  // Every attach of a stalled stream, the first and each after it gave up,
  // gets the head and the first few KiB of a reply that never comes whole.
  std::jthread staller([&](std::stop_token stop) {
    std::vector<bool> handled;
    auto unhandled = [&](size_t i, const Connections& c) {
      return (i >= handled.size() || !handled[i]) && !c[i].texts.empty();
    };
    while (!stop.stop_requested()) {
      const bool attached = stream().wait_until(
          [&](const Connections& c) {
            for (size_t i = 0; i < c.size(); ++i)
              if (unhandled(i, c)) return true;
            return false;
          },
          milliseconds(100));
      if (!attached) continue;
      const Connections c = stream().connections();
      handled.resize(c.size());
      for (size_t i = 0; i < c.size(); ++i) {
        if (!unhandled(i, c)) continue;
        handled[i] = true;
        const json attach = parse_json(c[i].texts[0]).value_or(json::object());
        const std::string connection = member_text(attach, "connection_id");
        if (!connection.starts_with("s")) continue;
        const std::string reply = reply_of_small_events(member_text(attach, "subscription_id"),
                                                        connection, kStalledReplyBytes);
        const std::string head = server_frame_head(0x81, reply.size());
        stream().send_raw(i, head + reply.substr(0, kStalledReplySent));
      }
    }
  });

  auto ask = [&](Asker& a) {
    ++a.asked;
    send(a.index, {{"type", "event"},
                   {"envelope", event(a.asked, "question_request",
                                      {{"question_id", numbered("q", a.asked)},
                                       {"questions", {{{"question", "Run the tests?"}}}}},
                                      a.connection)}});
    a.sent_at = Clock::now();
    a.waiting = true;
  };
  std::vector<Clock::duration> shown_after;
  const auto asking_until = Clock::now() + kAsking;
  // A question not shown by then is counted as never shown.
  const auto given_up_at = asking_until + seconds(10);
  while (Clock::now() < given_up_at) {
    for (Asker& a : askers)
      if (!a.waiting && Clock::now() >= a.next_at && Clock::now() < asking_until) ask(a);
    const json snapshot = poll();
    const auto polled_at = Clock::now();
    for (Asker& a : askers) {
      if (!a.waiting) continue;
      const json session = find_session(snapshot, "codeg:" + a.conversation);
      const std::string question = numbered("q", a.asked);
      if (std::ranges::none_of(json_member(session, "pending"),
                               [&](const json& p) { return p["id"] == question; }))
        continue;
      shown_after.push_back(polled_at - a.sent_at);
      a.waiting = false;
      a.next_at = polled_at + kBetweenQuestions;
    }
    if (Clock::now() >= asking_until && std::ranges::none_of(askers, &Asker::waiting)) break;
    std::this_thread::sleep_for(milliseconds(20));
  }

  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
  };
  std::ranges::sort(shown_after);
  ASSERT_FALSE(shown_after.empty()) << "no question showed";
  const std::string figures = std::to_string(shown_after.size()) + " questions shown, median " +
                              std::to_string(ms(shown_after[shown_after.size() / 2])) +
                              " ms, slowest " + std::to_string(ms(shown_after.back())) + " ms";
  for (const Asker& a : askers)
    EXPECT_FALSE(a.waiting) << a.connection << "'s question " << a.asked << " never showed; "
                            << figures;
  EXPECT_LT(shown_after.back(), kShownWithin) << figures;
  EXPECT_TRUE(service->process().running());
}

// One reply of Codeg that opens thousands of waits on one session, then a
// snapshot of the session that resolves them all: a client polling all the
// while gets its answers at once and keeps its lease.
TEST_F(CodegServiceTest, ThousandsOfWaitsOnOneSessionKeepPollsQuick) {
  if (kThreadSanitizer) GTEST_SKIP() << kFiguresOfTheDesign;
  const std::string path = start_registered();
  prompt(path);
  attach_of(0);
  ASSERT_TRUE(eventually([&] { return session_is("7", "running", {}); }));
  constexpr uint64_t kWaits = 8000;
  json events = json::array();
  for (uint64_t i = 1; i <= kWaits; ++i) {
    events.push_back(event(i, "question_request",
                           {{"question_id", numbered("q", i)},
                            {"questions", {{{"question", numbered("Which branch? ", i)}}}}}));
  }
  send(0, {{"type", "reply"}, {"events", std::move(events)}, {"high_water_seq", kWaits}});
  const PollTimes opening = time_polls(
      [&] { return json_member(codeg_session("7"), "pending").size() == kWaits; },
      milliseconds(250), seconds(30));
  ASSERT_TRUE(opening.done) << "the waits did not show";

  const json last = {{"question_id", "last"}, {"questions", {{{"question", "Ship it?"}}}}};
  send(0, {{"type", "snapshot"},
           {"event_seq", kWaits + 1},
           {"snapshot", CodegFixture::snapshot("7", {{"pending_question", last}})}});
  const PollTimes resolving = time_polls([&] { return session_is("7", "wait", {"last"}); },
                                         milliseconds(250), seconds(30));
  EXPECT_TRUE(resolving.done) << "the waits were not resolved";
  EXPECT_LT(opening.slowest, milliseconds(1000));
  EXPECT_LT(resolving.slowest, milliseconds(1000));
  EXPECT_TRUE(service->process().running());
}

// Delegate conversations (marked by `kind`, or by a parent) show only
// while a request of theirs waits.
TEST_F(CodegServiceTest, ASubagentShowsWhileItsRequestWaits) {
  make_database();
  db->add_conversation(9, {{"title", "'  Review\n the   diff '"}, {"kind", "'delegate'"}});
  db->add_conversation(10, {{"title", "'Write tests'"}, {"parent_id", "7"}});
  start();
  const std::string path = registered_path();
  const json asked = CodegFixture::snapshot("7", {{"conversation_id", "9"},
                               {"pending_question",
                                {{"question_id", "sq1"}, {"questions", {{{"question", "Run it?"}}}}}}});
  codeg->set_snapshot("s9", asked);
  ASSERT_EQ(post(path, "question_request", "s9"), 204);
  ASSERT_TRUE(eventually([&] { return session_is("9", "wait", {"sq1"}); }));
  json shown = codeg_session("9");
  EXPECT_EQ(shown["subagent"], true);
  EXPECT_EQ(shown["title"], "Review the diff");

  // Answered: the stream says so, and the session goes with its stream.
  send(0, {{"type", "event"},
           {"envelope", event(1, "question_resolved", {{"question_id", "sq1"}}, "s9")}});
  ASSERT_TRUE(eventually([&] { return codeg_session("9").is_null(); }));
  EXPECT_TRUE(stream_ended(0));

  // A late post of the answered request shows nothing; a request of the
  // other subagent does, until its turn ends.
  ASSERT_EQ(post(path, "question_request", "s9"), 204);
  codeg->set_snapshot("s10", CodegFixture::snapshot("7", {{"conversation_id", "10"},
                                       {"pending_permission",
                                        {{"request_id", "p10"}, {"tool_call", {{"title", "Edit"}}}}}}));
  ASSERT_EQ(post(path, "permission_request", "s10"), 204);
  ASSERT_TRUE(eventually([&] { return session_is("10", "wait", {"p10"}); }));
  EXPECT_TRUE(codeg_session("9").is_null());
  EXPECT_EQ(codeg_session("10")["parentTitle"], "Fix the login");
  const json attach = attach_of(1);
  EXPECT_EQ(attach["connection_id"], "s10");
  send(1, {{"type", "event"}, {"envelope", event(1, "turn_complete", json::object(), "s10")}});
  ASSERT_TRUE(eventually([&] { return codeg_session("10").is_null(); }));
  EXPECT_TRUE(stream_ended(1));
}

// Work that began before the service started shows at once.
TEST_F(CodegServiceTest, StartUpAlignmentShowsAMidTurnConnectionAndSkipsAnIdleOne) {
  make_database();
  db->add_conversation(8, {{"title", "'Idle one'"}});
  codeg->set_connections(json::array({{{"id", "busy"}}, {{"id", " "}}, {{"id", "idle"}}}));
  codeg->set_snapshot("busy", CodegFixture::snapshot("7", {{"pending_question",
                                         {{"question_id", "q0"},
                                          {"questions", {{{"question", "Go on?"}}}}}}}));
  codeg->set_snapshot("idle", CodegFixture::snapshot("7", {{"conversation_id", "8"}, {"status", "connected"}}));
  start();
  ASSERT_TRUE(eventually([&] { return session_is("7", "wait", {"q0"}); }));
  EXPECT_EQ(codeg_session("7")["title"], "Fix the login");
  EXPECT_TRUE(codeg_session("8").is_null());
  std::vector<std::string> asked;
  for (const CodegCall& call : codeg->calls_of("acp_get_session_snapshot"))
    asked.push_back(value_text(call.body["connectionId"]));
  EXPECT_EQ(asked, (std::vector<std::string>{"busy", "idle"}));
  EXPECT_EQ(codeg_source()["status"], "ok");
  EXPECT_EQ(codeg_source()["detail"], "Webhook 已注册，等待 Codeg 事件（不扫描会话）");

  // The shown connection is followed on the stream from then on.
  EXPECT_EQ(attach_of(0)["connection_id"], "busy");
  EXPECT_EQ(stream().connections().size(), 1u);
  send(0, {{"type", "event"},
           {"envelope", event(1, "turn_complete", json::object(), "busy")}});
  ASSERT_TRUE(eventually([&] { return session_is("7", "done", {}); }));
}

struct AlignmentCase {
  std::string name;
  std::function<void(FakeCodeg&)> arrange;
  std::string status;
  std::string detail;
};

void PrintTo(const AlignmentCase& c, std::ostream* os) { *os << c.name; }

// `count` live connections; only those in `readable` have a snapshot.
void live_connections(FakeCodeg& codeg, size_t count, size_t readable) {
  json list = json::array();
  for (size_t i = 0; i < count; ++i) {
    const std::string id = "conn-" + std::to_string(i);
    list.push_back({{"id", id}});
    if (i < readable) codeg.set_snapshot(id, {{"conversation_id", "7"}, {"status", "connected"}});
  }
  codeg.set_connections(std::move(list));
}

class CodegAlignmentStatusTest : public CodegServiceTest,
                                 public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(CodegAlignmentStatusTest, TheSourceStatusTellsWhatTheAlignmentMissed) {
  make_database();
  GetParam().arrange(*codeg);
  start();
  ASSERT_TRUE(eventually([&] { return codeg_source()["status"] == GetParam().status; }))
      << dump_compact(codeg_source());
  EXPECT_EQ(codeg_source()["detail"], GetParam().detail);
  EXPECT_LE(codeg->calls_of("acp_get_session_snapshot").size(), 64u);
  // The registration itself stands.
  EXPECT_EQ(integration_status(),
            (std::pair<std::string, std::string>("installed", "Webhook 已注册")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodegAlignmentStatusTest,
    ::testing::Values(
        AlignmentCase{"NoSnapshotRead", [](FakeCodeg& c) { live_connections(c, 3, 0); }, "partial",
                      "启动对齐未能读取会话快照"},
        AlignmentCase{"OverTheLimit", [](FakeCodeg& c) { live_connections(c, 65, 1); }, "partial",
                      "Codeg 连接数超出上限，仅对齐前 64 条"},
        AlignmentCase{"Both", [](FakeCodeg& c) { live_connections(c, 70, 0); }, "partial",
                      "启动对齐未能读取会话快照；Codeg 连接数超出上限，仅对齐前 64 条"},
        AlignmentCase{"ListRefused",
                      [](FakeCodeg& c) {
                        c.override_answer("acp_list_connections", FakeReply{500, ""});
                      },
                      "error", "Codeg Web Service 不可用"},
        AlignmentCase{"ListNoArray",
                      [](FakeCodeg& c) {
                        c.override_answer("acp_list_connections", FakeReply{200, "{}"});
                      },
                      "error", "Codeg 连接列表无效"}),
    [](const ::testing::TestParamInfo<AlignmentCase>& param_info) { return param_info.param.name; });

TEST_F(CodegServiceTest, SwitchingCodegOffDropsTheStreams) {
  const std::string path = start_registered();
  prompt(path, "c1", "7");
  prompt(path, "c2", "8");
  attach_of(0);
  attach_of(1);

  json reply = rpc("integrations_set", {{"source", "codeg"}, {"action", "uninstall"}});
  ASSERT_TRUE(reply.contains("value")) << dump_compact(reply);
  EXPECT_TRUE(stream_ended(0));
  EXPECT_TRUE(stream_ended(1));
  std::this_thread::sleep_for(milliseconds(1500));  // a failed thread retries after 0.5 s
  EXPECT_EQ(stream().connections().size(), 2u);
}

// Every Codeg connection gets a stream, and every stream a socket. Under a
// low limit on open descriptors the streams take only their share of it:
// the rest wait, and polls and webhook posts go on being answered.
TEST_F(CodegServiceTest, SlowManyStreamsUnderALowDescriptorLimitLeaveRequestsAnswered) {
  make_database();
  start(512);
  const std::string path = registered_path();

  constexpr size_t kConnections = 200;
  for (size_t i = 0; i < kConnections; ++i) {
    const std::string connection = numbered("c", i);
    codeg->set_snapshot(connection,
                        CodegFixture::snapshot("7", {{"conversation_id", numbered("", 100 + i)}}));
    ASSERT_EQ(post(path, "user_prompt_sent", connection), 204) << i;
  }
  auto attached = [](const Connections& c) {
    return std::ranges::count_if(c, [](const auto& one) { return !one.texts.empty(); });
  };
  // Time for the streams to attach, as many as may.
  stream().wait_until([&](const Connections& c) { return attached(c) >= 100; }, seconds(10));

  const auto until = Clock::now() + seconds(3);
  for (size_t i = 0; Clock::now() < until; ++i) {
    const auto polled = service->call("poll", {{"client", kClient}});
    ASSERT_TRUE(polled.has_value()) << i << ": " << polled.error();
    ASSERT_EQ(post(path, "turn_complete", numbered("c", i % kConnections)), 204) << i;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(sessions().size(), kConnections);
  EXPECT_TRUE(service->process().running());
}

// A hard limit of 256 open descriptors is shared out too: the connections
// leave the streams places of their own, so the streams of a few Codeg
// connections attach and follow their sessions, and polls and webhook posts
// are answered meanwhile.
TEST_F(CodegServiceTest, StreamsAttachUnderAHardLimitOf256Descriptors) {
  make_database();
  start(256);
  const std::string path = registered_path();

  constexpr size_t kConnections = 3;
  for (size_t i = 0; i < kConnections; ++i)
    prompt(path, numbered("c", i), std::to_string(7 + i));
  // The threads connect in any order.
  for (size_t i = 0; i < kConnections; ++i) {
    const std::string connection = value_text(attach_of(i)["connection_id"]);
    ASSERT_TRUE(connection.starts_with("c")) << i;
    const std::string conversation = std::to_string(7 + std::stoul(connection.substr(1)));
    ASSERT_TRUE(eventually([&] { return session_is(conversation, "running", {}); }));
    send(i, {{"type", "event"},
             {"envelope", event(1, "question_request", {{"question_id", "q1"}}, connection)}});
    EXPECT_TRUE(eventually([&] { return session_is(conversation, "wait", {"q1"}); }))
        << connection << " was not followed on its stream";
  }
  for (size_t i = 0; i < kConnections; ++i) {
    EXPECT_EQ(post(path, "turn_complete", numbered("c", i)), 204) << i;
    EXPECT_TRUE(service->call("poll", {{"client", kClient}}).has_value()) << i;
  }
  EXPECT_EQ(stream().connections().size(), kConnections);
  EXPECT_TRUE(service->process().running());
}

// The service stops after its last lease while streams are attached and
// Codeg keeps talking on them: it withdraws its webhook, stops every
// stream, and exits cleanly (the sanitizers would report what the exit
// left half-done).
TEST_F(CodegServiceTest, SlowStopsCleanlyWhileStreamsReadAndWithdrawsTheWebhook) {
  const std::string path = start_registered();
  const std::string url = registered_url();
  constexpr size_t kStreams = 3;
  for (size_t i = 0; i < kStreams; ++i) {
    const std::string connection = numbered("c", i);
    prompt(path, connection, std::to_string(7 + i));
    ASSERT_EQ(attach_of(i)["connection_id"], connection);
  }

  std::atomic<bool> talking = true;
  std::thread codeg_talks([&] {
    for (uint64_t seq = 1; talking; ++seq) {
      for (size_t i = 0; i < kStreams; ++i) {
        send(i, {{"type", "event"},
                 {"envelope", event(seq, "agent_message_chunk", json::object(),
                                    numbered("c", i))}});
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  ASSERT_TRUE(rpc("leave", {{"client", kClient}}).contains("value"));
  auto ended = service->process().wait_for(seconds(40));
  talking = false;
  codeg_talks.join();
  ASSERT_TRUE(ended) << "the service did not stop";
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_EQ(ended->err.find("Sanitizer"), std::string::npos) << ended->err;
  EXPECT_EQ(ended->err.find("runtime error"), std::string::npos) << ended->err;
  for (size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(stream_ended(i)) << i;
  EXPECT_EQ(stream().connections().size(), kStreams) << "no stream came back";

  EXPECT_FALSE(listed(url));
  EXPECT_TRUE(json_equal(codeg->webhooks(), json::array({foreign_entry()})));
  EXPECT_TRUE(json_equal(*read_webhook_record(home), json{{"owned", json::array()}}));
}

}  // namespace
