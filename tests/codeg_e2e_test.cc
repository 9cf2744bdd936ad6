// The Codeg adapter through a real `serve`: a fake Codeg on loopback with
// its database in the temporary home, the webhook learned from what the
// service registered, posts to it without the token, and the effects seen
// the way a desktop client sees them, in `poll` and `integrations_get`.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json_util.h"
#include "lib.h"
#include "support/codeg_fixture.h"
#include "support/fake_codeg.h"
#include "support/home_fixture.h"
#include "support/process.h"
#include "support/running_service.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kClient = "desk";
constexpr int kWaitMs = 10'000;

bool eventually(const std::function<bool()>& condition, int timeout_ms = kWaitMs) {
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return condition();
}

json foreign_entry() {
  return json{{"url", "http://127.0.0.1:1/foreign"}, {"enabled", false}, {"secret", "kept"}};
}

class CodegServiceTest : public ::testing::Test {
 public:
  CodegServiceTest() : codeg(std::make_unique<FakeCodeg>("token-1")) {
    codeg->set_webhooks(json::array({foreign_entry()}));
  }

  void make_database() {
    db = std::make_unique<CodegDatabase>(CodegDatabase::linux_path(home.path()));
    db->set_web_service(codeg->port(), codeg->token());
    db->add_conversation(7, {{"title", "'Fix the login'"}, {"cwd", "'/projects/app'"}});
  }

  void start() {
    service = std::make_unique<RunningService>(home.path());
    ASSERT_TRUE(service->ready()) << service->process().err();
    ASSERT_TRUE(service->greet(kClient)) << service->process().err();
  }

  json rpc(const std::string& command, const json& payload) {
    std::optional<json> reply = service->rpc(command, payload);
    return reply ? *reply : json("<no reply>");
  }
  json poll() { return json_member(service->poll(kClient), "snapshot"); }
  json codeg_source() {
    const json snapshot = poll();
    return json_member(json_member(snapshot, "sources"), "codeg");
  }
  json sessions() {
    const json snapshot = poll();
    return json_member(snapshot, "sessions");
  }
  json codeg_session(const std::string& conversation) {
    return find_session(poll(), "codeg:" + conversation);
  }
  std::pair<std::string, std::string> integration_status() {
    const json reply = rpc("integrations_get", json::object());
    const json statuses = json_member(json_member(reply, "value"), "sources");
    for (const json& s : statuses)
      if (s["source"] == "codeg") return {value_text(s["status"]), value_text(s["message"])};
    return {"<none>", dump_compact(reply)};
  }

  // The URL the service put last into Codeg's list.
  std::string registered_url() {
    auto sets = codeg->calls_of("set_chat_event_webhooks");
    if (sets.empty()) return "";
    const json& list = json_member(sets.back().body, "webhooks");
    return list.empty() ? "" : value_text(list.back()["url"]);
  }
  bool listed(const std::string& url) {
    for (const json& entry : codeg->webhooks())
      if (entry["url"] == url) return true;
    return false;
  }
  // Waits for the registration and returns the webhook path.
  std::string registered_path() {
    EXPECT_TRUE(eventually([&] { return !registered_url().empty() && listed(registered_url()); }));
    const std::string url = registered_url();
    const std::string prefix = "http://127.0.0.1:" + std::to_string(service->port());
    EXPECT_TRUE(url.starts_with(prefix + "/api/codeg-webhook/")) << url;
    return url.substr(prefix.size());
  }
  int post(const std::string& path, const std::string& event, const std::string& connection,
           json extra = json::object()) {
    return http_request(service->port(), "POST", path, {},
                        dump_compact(CodegFixture::post(event, connection, std::move(extra))))
        .status;
  }
  json settings() { return json_member(rpc("settings_get", json::object()), "value"); }

  HomeFixture home;
  std::unique_ptr<FakeCodeg> codeg;
  std::unique_ptr<CodegDatabase> db;
  std::unique_ptr<RunningService> service;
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

TEST_F(CodegServiceTest, SlowWithdrawsTheWebhookWhenTheServiceStops) {
  make_database();
  start();
  const std::string url = (registered_path(), registered_url());
  ASSERT_TRUE(rpc("leave", {{"client", kClient}}).contains("value"));
  auto ended = service->process().wait_for(seconds(40));
  ASSERT_TRUE(ended) << "the service did not stop";
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_FALSE(listed(url));
  EXPECT_TRUE(json_equal(codeg->webhooks(), json::array({foreign_entry()})));
  EXPECT_TRUE(json_equal(*read_webhook_record(home), json{{"owned", json::array()}}));
}

}  // namespace
