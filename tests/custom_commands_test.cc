/*
 * Exercises the host's handling of custom hook integrations: import, disable, enable and remove,
 * the hook entry that maps payloads into hub sessions, preview dry runs, diagnostics, activity
 * bookkeeping and the shell command line shown to users. CustomCommandsTest calls the command
 * handlers on a loaded host with explicit times, then reads host.session_hub, host.custom_engine,
 * host.custom_activity and host.custom_diagnostics to see what each call changed. Most tests call
 * import() first, because hooks for an id that is not registered are rejected. The end-to-end
 * fixture instead starts a real service and runs custom-hook processes that read the payload from
 * stdin, and it checks exit codes, stderr, the service's session listing and its diagnostics.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapters/custom.h"
#include "adapters/host.h"
#include "adapters/host_commands.h"
#include "adapters/routing.h"
#include "json_util.h"
#include "lib.h"
#include "support/host_fixture.h"
#include "support/json_is.h"
#include "support/process.h"
#include "support/names.h"
#include "support/running_service.h"

namespace {

// Default clock passed to the handlers; it surfaces as importedAt and checkedAt, and as the
// receive time of any hook sent without its own time.
constexpr uint64_t kNow = 1'000'000;
// Bytes in one MiB; the size-limit test builds a hook whose compact JSON is exactly this long.
constexpr size_t kMiB = 1048576;
// Exact message for an invalid events object; the set test expects it after the "/events" path
// prefix.
const std::string kEventsMessage = "events 必须为 1-64 个事件的对象（事件名 → 动作）";

// A valid template with three events: begin starts a round, ask waits with reason input, and end
// finishes with status done. Its pointers /e, /s and /t read the event name, session id and title
// from hook payloads. Passing another id lets a second integration exist beside the first.
json template_document(const std::string& id = "my-tool") {
  return {{"schemaVersion", 1},
          {"id", id},
          {"name", "My Tool"},
          {"transport", "hook"},
          {"mapping", {{"event", "/e"}, {"sessionId", "/s"}, {"title", "/t"}}},
          {"events",
           {{"begin", {{"action", "start"}}},
            {"ask", {{"action", "wait"}, {"reason", "input"}}},
            {"end", {{"action", "finish"}, {"status", "done"}}}}}};
}

// The envelope that custom_hook expects: the integration id plus the tool's raw payload.
json hook_payload(const std::string& id, json payload) {
  return {{"integration", id}, {"payload", std::move(payload)}};
}

// Full reply for a refusal made before any event mapping: action, event, session and round are
// null, the path is empty and there are no hub events. Tests compare whole replies, so a member
// that is added or missing also fails.
json rejected_reply(const std::string& reason, const std::string& detail) {
  return {{"outcome", "rejected"}, {"action", nullptr},  {"reason", reason},
          {"detail", detail},      {"path", ""},         {"event", nullptr},
          {"sessionId", nullptr},  {"roundId", nullptr}, {"events", json::array()}};
}

// Fixture over LoadedHostTest, which supplies host and home; helpers call the handlers directly
// with kNow unless a test passes its own time.
class CustomCommandsTest : public LoadedHostTest {
 protected:
  // Goes through the generic dispatcher by command name, the route the service takes.
  std::expected<json, std::string> run(const std::string& command, const json& payload) {
    return handle_host_command(host, command, payload);
  }
  // Records a test failure if the import is refused, but still returns a value (a null json) so
  // the caller does not crash.
  json import(const json& document = template_document()) {
    auto reply =
        handle_custom_integrations_set(host, {{"action", "import"}, {"template", document}}, kNow);
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(json());
  }
  // Dereferences the result unconditionally: the tests rely on handle_custom_hook returning a
  // reply even for refused or ignored payloads.
  json hook(const std::string& id, json payload, uint64_t now = kNow) {
    return *handle_custom_hook(host, hook_payload(id, std::move(payload)), now);
  }
  // Expects a refusal and returns its message; an unexpected success yields an empty string, so
  // the caller's comparison fails as well.
  std::string set_error(const json& payload) {
    auto reply = handle_custom_integrations_set(host, payload, kNow);
    EXPECT_FALSE(reply);
    return reply ? std::string() : reply.error();
  }
  json integrations_view() { return *handle_custom_integrations_get(host); }
  // at() throws when a source has no status, so tests that expect a source to be gone check
  // contains instead.
  const json& status_of(const std::string& source) { return host.session_hub.sources.at(source); }
};

TEST_F(CustomCommandsTest, HooksOfUnknownOrDisabledIntegrationsAreRejected) {
  import();
  struct Case {
    json payload;
    std::string diagnostic_source;
  };
  // Every case ends as unknown_integration: neither codeg nor other was imported, the id is
  // malformed, the integration member is missing, or the envelope is not an object. The diagnostic
  // keeps the id in its source only when the id is well formed; otherwise it records the bare
  // "custom:".
  const std::vector<Case> cases = {
      {hook_payload("codeg", json::object()), "custom:codeg"},
      {hook_payload("other", json::object()), "custom:other"},
      {hook_payload("Bad Id", json::object()), "custom:"},
      {{{"payload", json::object()}}, "custom:"},
      {json::array(), "custom:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_compact(c.payload));
    auto reply = run("custom_hook", c.payload);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(json_equal(*reply, rejected_reply("unknown_integration", "未注册的自定义来源")))
        << dump_compact(*reply);
    const json& diagnostic = host.custom_diagnostics.back();
    EXPECT_EQ(diagnostic["source"], c.diagnostic_source);
    EXPECT_TRUE(diagnostic["event"].is_null());
    EXPECT_EQ(diagnostic["outcome"], "rejected");
    EXPECT_EQ(diagnostic["reason"], "unknown_integration");
  }
  // Refused hooks never touch the per-integration activity record.
  EXPECT_TRUE(host.custom_activity.empty());

  // An unmapped event at time 5 still counts as received. After disable, the hook at time 9 is
  // refused and lastReceivedAt stays 5, so disabled hooks are not counted.
  hook("my-tool", {{"e", "x"}}, 5);
  ASSERT_TRUE(
      handle_custom_integrations_set(host, {{"action", "disable"}, {"id", "my-tool"}}, kNow));
  json disabled = hook("my-tool", {{"e", "begin"}, {"s", "a"}}, 9);
  EXPECT_TRUE(json_equal(disabled, rejected_reply("integration_disabled", "该自定义来源已停用")));
  EXPECT_TRUE(json_is(host.custom_activity.at("my-tool")["lastReceivedAt"], 5));
}

TEST_F(CustomCommandsTest, PayloadSizeLimitCountsTheCompactHookJson) {
  import();
  json payload = {{"e", "begin"}, {"s", "a"}, {"pad", ""}};
  // room is the pad length that makes the compact dump exactly 1 MiB: accepted at the limit,
  // refused one byte over.
  const size_t room = kMiB - dump_compact(payload).size();
  payload["pad"] = std::string(room, 'x');
  ASSERT_EQ(dump_compact(payload).size(), kMiB);
  EXPECT_EQ(hook("my-tool", payload)["outcome"], "accepted");
  payload["pad"] = std::string(room + 1, 'x');
  // A new session id, so the missing session custom:my-tool:b below shows the oversized payload
  // reached nothing.
  payload["s"] = "b";
  EXPECT_TRUE(json_equal(hook("my-tool", payload),
                         rejected_reply("payload_too_large", "载荷超过 1 MiB 上限")));
  EXPECT_FALSE(host.session_hub.sessions.contains("custom:my-tool:b"));
}

TEST_F(CustomCommandsTest, AnAcceptedHookReachesTheHubAndTheBookkeeping) {
  import();
  // An ask before any begin is ignored with no_active_round, yet it still stamps lastReceivedAt;
  // lastMappedAt stays absent until the engine accepts something.
  json ignored = hook("my-tool", {{"e", "ask"}, {"s", "a"}}, 100);
  EXPECT_EQ(ignored["reason"], "no_active_round");
  EXPECT_TRUE(json_equal(host.custom_activity.at("my-tool"), {{"lastReceivedAt", 100}}));

  json accepted = hook("my-tool", {{"e", "begin"}, {"s", "a"}, {"t", "Task"}}, 200);
  EXPECT_EQ(accepted["outcome"], "accepted");
  EXPECT_TRUE(json_equal(host.custom_activity.at("my-tool"),
                         {{"lastReceivedAt", 200}, {"lastMappedAt", 200}}));
  const json& session = host.session_hub.sessions.at("custom:my-tool:a");
  EXPECT_EQ(session["status"], "running");
  EXPECT_EQ(session["title"], "Task");
  EXPECT_EQ(session["sourceLabel"], "My Tool");
  // With no roundId mapping, the round id is "custom:" plus the hook's time, here 200.
  EXPECT_EQ(session["roundId"], "custom:200");

  hook("my-tool", {{"e", "ask"}, {"s", "a"}}, 300);
  EXPECT_EQ(host.session_hub.sessions.at("custom:my-tool:a")["status"], "wait");
  // The title member maps to a number, so the engine refuses the event; lastMappedAt stays at 300
  // and the refusal becomes the fourth diagnostic.
  hook("my-tool", {{"e", "ask"}, {"s", "a"}, {"t", 5}}, 400);  // rejected by the engine

  // One diagnostic per hook in arrival order: index 0 is the ignored ask, 1 the begin, 2 the
  // accepted ask, 3 the refusal.
  const json diagnostics = integrations_view()["diagnostics"];
  ASSERT_EQ(diagnostics.size(), 4u);
  EXPECT_TRUE(json_equal(diagnostics[1], {{"at", 200},
                                          {"source", "custom:my-tool"},
                                          {"event", "begin"},
                                          {"outcome", "accepted"},
                                          {"reason", "start"},
                                          {"detail", ""}}));
  EXPECT_TRUE(json_equal(diagnostics[3], {{"at", 400},
                                          {"source", "custom:my-tool"},
                                          {"event", "ask"},
                                          {"outcome", "rejected"},
                                          {"reason", "type_mismatch"},
                                          {"detail", "字段必须为字符串"}}));
  EXPECT_TRUE(json_is(host.custom_activity.at("my-tool")["lastMappedAt"], 300));
}

// The engine accepts what its own state allows, but the hub may still
// refuse it: an event older than the session's last one. The tool must
// hear that nothing showed, and the engine must not run ahead of the hub.
TEST_F(CustomCommandsTest, AnEventTheHubDropsIsIgnoredAndLeavesTheEngineAsItWas) {
  json document = template_document();
  // Rounds and event times now come from the payload, and the added done event resumes a wait, so
  // the engine's round and time checks can be driven directly.
  document["mapping"]["roundId"] = "/r";
  document["mapping"]["timestamp"] = "/ts";
  document["events"]["done"] = {{"action", "resume"}};
  import(document);
  // Every send shares session a and the receive time kNow, so only the payload's ts orders the
  // events.
  auto send = [&](const char* event, const char* round, int64_t ts) {
    return hook("my-tool", {{"e", event}, {"s", "a"}, {"r", round}, {"ts", ts}}, kNow);
  };
  ASSERT_EQ(send("begin", "r1", 2000)["outcome"], "accepted");
  const json& session = host.session_hub.sessions.at("custom:my-tool:a");
  // Copied before the stale event so the check below can show that the stale event did not move
  // it.
  const json mapped_at = host.custom_activity.at("my-tool")["lastMappedAt"];

  // A new round's start stamped before the session's last event.
  json stale = send("begin", "r2", 1000);
  // Ignored rather than rejected: the reply still names the start action and the payload's round
  // r2, but carries no hub events.
  EXPECT_TRUE(json_equal(stale, {{"outcome", "ignored"},
                                 {"action", "start"},
                                 {"reason", "stale_event"},
                                 {"detail", "事件时间早于会话的最新事件，已忽略"},
                                 {"path", ""},
                                 {"event", "begin"},
                                 {"sessionId", "a"},
                                 {"roundId", "r2"},
                                 {"events", json::array()}}))
      << dump_compact(stale);
  EXPECT_EQ(session["roundId"], "r1");
  const json& diagnostic = host.custom_diagnostics.back();
  EXPECT_EQ(diagnostic["outcome"], "ignored");
  EXPECT_EQ(diagnostic["reason"], "stale_event");
  EXPECT_EQ(diagnostic["detail"], "事件时间早于会话的最新事件，已忽略");
  EXPECT_TRUE(json_equal(host.custom_activity.at("my-tool")["lastMappedAt"], mapped_at));

  // The engine stayed in r1 with the hub: r1 goes on, r2 is a late round.
  EXPECT_EQ(send("ask", "r2", 3000)["reason"], "late_round");
  // ts 1500 is older than the accepted 2000, so the event is stale.
  EXPECT_EQ(send("ask", "r1", 1500)["reason"], "stale_event");
  EXPECT_EQ(send("done", "r1", 3000)["reason"], "no_pending_wait");  // the stale wait left none
  // ts 3000 is newer than 2000, so this wait is accepted and the hub session turns to wait.
  EXPECT_EQ(send("ask", "r1", 3000)["outcome"], "accepted");
  EXPECT_EQ(session["status"], "wait");
  // The round's end is never too old to end it.
  EXPECT_EQ(send("end", "r1", 2500)["outcome"], "accepted");
  EXPECT_EQ(session["status"], "done");
}

TEST_F(CustomCommandsTest, DiagnosticsKeepTheNewestFifty) {
  import();
  // Events x1 to x51 at times 1 to 51, each unmapped. The list keeps 50, so the entry at time 1 is
  // dropped and the oldest left is at time 2.
  for (uint64_t i = 1; i <= 51; ++i) hook("my-tool", {{"e", numbered("x", i)}}, i);
  const json diagnostics = integrations_view()["diagnostics"];
  ASSERT_EQ(diagnostics.size(), 50u);
  EXPECT_TRUE(json_is(diagnostics.front()["at"], 2));
  EXPECT_TRUE(json_is(diagnostics.back()["at"], 51));
  EXPECT_EQ(diagnostics.back()["detail"], "未映射的事件 x51");
}

TEST_F(CustomCommandsTest, PreviewIsADryRun) {
  import();
  const json hub_before = host.session_hub.sessions;

  // The previewed template has the imported id, but preview starts from no engine state, so an ask
  // finds no active round and the reply has ok set to false.
  auto wait = run("custom_preview",
                  {{"template", template_document()}, {"payload", {{"e", "ask"}, {"s", "a"}}}});
  ASSERT_TRUE(wait);
  EXPECT_EQ((*wait)["ok"], false);
  EXPECT_EQ((*wait)["reason"], "no_active_round");
  EXPECT_EQ((*wait)["error"], "没有活跃轮次，事件未创建会话");
  // Capabilities are each event's action, with its reason or status after a colon, listed in
  // sorted order.
  EXPECT_TRUE(json_equal((*wait)["capabilities"], {"finish:done", "start", "wait:input"}));

  // An id that was never imported can still be previewed; the start is accepted and produces one
  // hub event.
  auto start = run("custom_preview", {{"template", template_document("fresh")},
                                      {"payload", {{"e", "begin"}, {"s", "a"}}}});
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["ok"], true);
  EXPECT_EQ((*start)["outcome"], "accepted");
  EXPECT_FALSE(start->contains("error"));
  EXPECT_EQ((*start)["events"].size(), 1u);
  // Nothing reaches the hub, the engine state or the diagnostics, even for an accepted event.
  EXPECT_TRUE(json_equal(host.session_hub.sessions, hub_before));
  EXPECT_TRUE(host.custom_engine.states.empty());
  EXPECT_TRUE(host.custom_diagnostics.empty());

  // The detail is cut in the reply, the error is not.
  auto unknown = run("custom_preview", {{"template", template_document()},
                                        {"payload", {{"e", std::string(200, 'u')}}}});
  EXPECT_EQ((*unknown)["error"], "未映射的事件 " + std::string(200, 'u'));
  // The reply's detail is cut to 200 characters while the error keeps the full text.
  EXPECT_EQ((*unknown)["detail"], truncate_chars("未映射的事件 " + std::string(200, 'u'), 200));

  // With no template, the reply has ok, error and path members but no action, detail, event or
  // session members.
  auto invalid = run("custom_preview", {{"payload", json::object()}});
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(json_equal(*invalid, {{"ok", false},
                                    {"outcome", "rejected"},
                                    {"reason", "template_invalid"},
                                    {"path", ""},
                                    {"error", "模板必须是 JSON 对象"},
                                    {"events", json::array()}}));
}

TEST_F(CustomCommandsTest, SetRefusesWithExactMessagesAndChangesNothing) {
  import();
  // Uses the id other so that the refusal comes from the empty events and not from a clash with
  // the imported id.
  json empty_events = template_document("other");
  empty_events["events"] = json::object();
  // The action name is case-sensitive and must be a string; malformed, non-string, unknown and
  // missing ids all get the same message; template errors are prefixed with the JSON pointer of
  // the bad field; and an existing id cannot be imported again.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"action", "Import"}, {"template", template_document("x")}}, "未知的自定义接入操作"},
      {json::object(), "未知的自定义接入操作"},
      {{{"action", 1}}, "未知的自定义接入操作"},
      {{{"action", "enable"}, {"id", "7x"}}, "未知的自定义来源"},
      {{{"action", "disable"}, {"id", 5}}, "未知的自定义来源"},
      {{{"action", "enable"}, {"id", "nope"}}, "未知的自定义来源"},
      {{{"action", "remove"}, {"id", "nope"}}, "未知的自定义来源"},
      {{{"action", "remove"}}, "未知的自定义来源"},
      {{{"action", "import"}, {"template", empty_events}},
       "模板字段 /events 无效：" + kEventsMessage},
      {{{"action", "import"}}, "模板无效：模板必须是 JSON 对象"},
      {{{"action", "import"}, {"template", template_document()}},
       "已存在 ID 为 my-tool 的自定义来源，请先删除后再导入"},
  };
  // Each refusal must leave the stored file and the single stored entry untouched.
  const auto file_before = home.read("custom-integrations.json");
  for (const auto& [payload, message] : cases) EXPECT_EQ(set_error(payload), message) << payload;
  EXPECT_EQ(home.read("custom-integrations.json"), file_before);
  EXPECT_EQ(host.custom_store.entries.size(), 1u);
}

TEST_F(CustomCommandsTest, ImportShowsTheIntegrationInTheIntegrationsView) {
  json reply = import();
  // Importing registers a hub source right away with status ok and checkedAt set to the import
  // time, before any hook arrives.
  EXPECT_TRUE(
      json_equal(status_of("custom:my-tool"),
                 {{"status", "ok"}, {"detail", "等待自定义 Hook 事件"}, {"checkedAt", kNow}}));
  EXPECT_TRUE(json_is(reply["version"], 1));
  EXPECT_TRUE(json_equal(reply["storage"], {{"ok", true}, {"error", nullptr}}));
  EXPECT_EQ(reply["binaryInstalled"], false);
  ASSERT_EQ(reply["templates"].size(), 1u);
  // Events are listed by name, each with its action and qualifier joined by a colon; both activity
  // times stay null until a hook arrives, and the command comes from custom_hook_command_line for
  // this home.
  const json expected_view = {{"id", "my-tool"},
                              {"source", "custom:my-tool"},
                              {"name", "My Tool"},
                              {"enabled", true},
                              {"importedAt", kNow},
                              {"capabilities", {"finish:done", "start", "wait:input"}},
                              {"events",
                               {{{"event", "ask"}, {"action", "wait:input"}},
                                {{"event", "begin"}, {"action", "start"}},
                                {{"event", "end"}, {"action", "finish:done"}}}},
                              {"lastReceivedAt", nullptr},
                              {"lastMappedAt", nullptr},
                              {"command", custom_hook_command_line(home.path(), "my-tool")}};
  EXPECT_TRUE(json_equal(reply["templates"][0], expected_view)) << reply["templates"][0];

  // binaryInstalled only reflects whether the runtime file exists under the home's bin directory,
  // so writing a dummy file flips it.
  home.write("bin/quorvane-runtime-v1.exe", "binary");
  EXPECT_EQ(integrations_view()["binaryInstalled"], true);
}

TEST_F(CustomCommandsTest, HookCommandLineQuotesPathsButNotTheId) {
  // Paths are single-quoted for a POSIX shell and the id is passed bare.
  EXPECT_EQ(custom_hook_command_line("/home/u", "my-tool"),
            "'/home/u/.quorvane/bin/quorvane-runtime-v1.exe' custom-hook --home '/home/u' "
            "--integration my-tool");
  // An embedded single quote closes the quoting, adds an escaped quote and reopens it.
  EXPECT_EQ(custom_hook_command_line("/home/o'n", "a"),
            "'/home/o'\\''n/.quorvane/bin/quorvane-runtime-v1.exe' custom-hook --home "
            "'/home/o'\\''n' --integration a");
  // A byte that is not valid UTF-8 is replaced in the output rather than copied through.
  EXPECT_EQ(custom_hook_command_line("/home/\xff", "a"),
            "'/home/\xEF\xBF\xBD/.quorvane/bin/quorvane-runtime-v1.exe' custom-hook --home "
            "'/home/\xEF\xBF\xBD' --integration a");
}

TEST_F(CustomCommandsTest, DisableEnableAndRemoveEndTheLiveSessions) {
  import();
  import(template_document("keep"));
  hook("my-tool", {{"e", "begin"}, {"s", "a"}});
  hook("keep", {{"e", "begin"}, {"s", "a"}});
  ASSERT_TRUE(host.session_hub.sessions.contains("custom:my-tool:a"));

  ASSERT_TRUE(
      handle_custom_integrations_set(host, {{"action", "disable"}, {"id", "my-tool"}}, kNow));
  EXPECT_FALSE(host.session_hub.sessions.contains("custom:my-tool:a"));
  EXPECT_FALSE(host.custom_engine.states.contains("custom:my-tool:a"));
  EXPECT_TRUE(host.session_hub.sessions.contains("custom:keep:a"));
  EXPECT_TRUE(host.custom_engine.states.contains("custom:keep:a"));
  EXPECT_EQ(status_of("custom:my-tool")["status"], "disabled");
  EXPECT_EQ(status_of("custom:my-tool")["detail"], "已停用");
  // A regular poll must not overwrite the disabled status with a fresh check.
  poll_sources(host, kNow);
  EXPECT_EQ(status_of("custom:my-tool")["status"], "disabled");
  EXPECT_EQ(status_of("custom:my-tool")["detail"], "已停用");
  // Templates are listed by id, so keep comes first.
  EXPECT_EQ(integrations_view()["templates"][1]["enabled"], false);  // "keep" sorts first

  ASSERT_TRUE(
      handle_custom_integrations_set(host, {{"action", "enable"}, {"id", "my-tool"}}, kNow));
  EXPECT_EQ(status_of("custom:my-tool")["status"], "ok");
  EXPECT_EQ(status_of("custom:my-tool")["detail"], "等待自定义 Hook 事件");
  // Disable dropped the engine state and enable does not restore it, so the session must begin
  // again.
  EXPECT_EQ(hook("my-tool", {{"e", "ask"}, {"s", "a"}})["reason"], "no_active_round")
      << "enabling starts from no state";

  // A fresh session b, so remove can be shown to end live sessions as disable does.
  hook("my-tool", {{"e", "begin"}, {"s", "b"}});
  auto removed =
      handle_custom_integrations_set(host, {{"action", "remove"}, {"id", "my-tool"}}, kNow);
  ASSERT_TRUE(removed);
  ASSERT_EQ((*removed)["templates"].size(), 1u);
  EXPECT_EQ((*removed)["templates"][0]["id"], "keep");
  // Remove drops the activity record, the source status, hub sessions and engine state, but
  // earlier diagnostics for the source stay in the view.
  EXPECT_FALSE(host.custom_activity.contains("my-tool"));
  EXPECT_FALSE(host.session_hub.sources.contains("custom:my-tool"));
  EXPECT_FALSE(host.session_hub.sessions.contains("custom:my-tool:b"));
  EXPECT_FALSE(host.custom_engine.states.contains("custom:my-tool:b"));
  bool diagnostics_kept = false;
  for (const json& d : (*removed)["diagnostics"])
    diagnostics_kept |= d["source"] == "custom:my-tool";
  EXPECT_TRUE(diagnostics_kept);
  EXPECT_EQ(set_error({{"action", "remove"}, {"id", "my-tool"}}), "未知的自定义来源");
}

TEST_F(CustomCommandsTest, ClosingACustomSessionForgetsItsEngineState) {
  import();
  hook("my-tool", {{"e", "begin"}, {"s", "a"}}, 700);
  // The round id custom:700 comes from the hook's time 700; closing must name it to match the live
  // session.
  auto closed = run("session_monitor_close",
                    {{"source", "custom:my-tool"}, {"sessionId", "a"}, {"roundId", "custom:700"}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(json_equal(*closed, {{"closed", true}}));
  EXPECT_FALSE(host.session_hub.sessions.contains("custom:my-tool:a"));
  // Closing a custom session also drops its engine state and its place in the eviction order, so a
  // later ask finds no round.
  EXPECT_TRUE(host.custom_engine.states.empty());
  EXPECT_TRUE(host.custom_engine.key_order.empty());
  EXPECT_EQ(hook("my-tool", {{"e", "ask"}, {"s", "a"}})["reason"], "no_active_round");
}

TEST_F(CustomCommandsTest, AStoreThatFailedToLoadRefusesEverything) {
  // A malformed store file; the host is reloaded from it so that loading fails.
  home.write("custom-integrations.json", "{oops");
  host = load_test_host(home.path());
  ASSERT_TRUE(host.custom_store.load_error);
  const std::string error = *host.custom_store.load_error;
  const json view = integrations_view();
  // The view reports the load error; every set action is refused with that same text, hooks find
  // no integration, and the file is not rewritten.
  EXPECT_TRUE(json_equal(view["storage"], {{"ok", false}, {"error", error}}));
  EXPECT_EQ(set_error({{"action", "import"}, {"template", template_document()}}), error);
  EXPECT_EQ(set_error({{"action", "disable"}, {"id", "my-tool"}}), error);
  EXPECT_EQ(hook("my-tool", {{"e", "begin"}, {"s", "a"}})["reason"], "unknown_integration");
  EXPECT_EQ(home.read("custom-integrations.json"), "{oops");
}

// --- end to end: a real service and real custom-hook processes

class CustomHookEndToEndTest : public ::testing::Test {
 protected:
  // Runs the program's custom-hook subcommand for this home and integration, with the payload on
  // stdin.
  ProcessResult custom_hook(const std::string& id, const std::string& input) {
    ProcessOptions options;
    options.args = {"custom-hook", "--home", home.path().string(), "--integration", id};
    options.stdin_bytes = input;
    return run_process(options);
  }

  HomeFixture home;
};

TEST_F(CustomHookEndToEndTest, ASessionAppearsInThePollAndARejectionIsReported) {
  RunningService service(home.path());
  ASSERT_TRUE(service.ready()) << service.process().err();
  // Greets as client test, the same name later used to list sessions.
  ASSERT_TRUE(service.greet("test"));
  auto imported = service.rpc("custom_integrations_set",
                              {{"action", "import"}, {"template", template_document()}});
  // A successful rpc reply carries a value member.
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? dump_compact(*imported) : "");

  // An accepted hook exits 0 and prints nothing on stdout or stderr.
  ProcessResult accepted = custom_hook("my-tool", R"({"e":"begin","s":"run-1","t":"Build"})");
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "");
  EXPECT_EQ(accepted.err, "");

  const json session = service.session_once_listed("test", "custom:my-tool:run-1");
  ASSERT_FALSE(session.is_null()) << "no custom session in the snapshot";
  EXPECT_EQ(session["title"], "Build");
  EXPECT_EQ(session["status"], "running");

  // A refused hook exits 1 and writes one stderr line with the reason code and its detail.
  ProcessResult unknown = custom_hook("other", R"({"e":"begin","s":"x"})");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "事件未接收：unknown_integration（未注册的自定义来源）\n");

  // The payload has no s member, so no session id can be mapped.
  ProcessResult no_session = custom_hook("my-tool", R"({"e":"ask"})");
  EXPECT_EQ(no_session.exit_code, 1);
  EXPECT_EQ(no_session.err, "事件未接收：missing_session_id（载荷中缺少会话 ID）\n");

  ProcessResult ignored = custom_hook("my-tool", R"({"e":"ask","s":"never-started"})");
  // An ignored outcome still exits 0; only refusals count as failures.
  EXPECT_EQ(ignored.exit_code, 0) << "an ignored payload is no failure: " << ignored.err;

  auto view = service.rpc("custom_integrations_get", nullptr);
  ASSERT_TRUE(view);
  const json& diagnostics = json_member(json_member(*view, "value"), "diagnostics");
  // One diagnostic per hook in order: the accepted begin, the unknown other, the missing session
  // id and the ignored ask.
  ASSERT_EQ(diagnostics.size(), 4u) << dump_compact(*view);
  EXPECT_EQ(diagnostics[1]["source"], "custom:other");
  EXPECT_EQ(diagnostics[3]["reason"], "no_active_round");
}

}  // namespace
