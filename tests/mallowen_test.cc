/*
 * Tests the hook adapter, which turns hook payloads into hub sessions. handle_mallowen_hook takes
 * the host, a payload and a clock time, and returns whether it handled the payload. A handled
 * payload updates two records: the adapter's own per-session state (round id, cwd, agent type, a
 * calls map) and the hub session (status, steps, pending waits, title, times). The fixture builds
 * a fresh in-memory host for each case and usually opens round t1 with UserPromptSubmit first.
 * Refusals are checked by comparing a compact dump of host state before and after the hook.
 */
#include "adapters/mallowen.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/home_fixture.h"
#include "support/host_fixture.h"
#include "support/json_is.h"
#include "support/payloads.h"

#include "adapters/host.h"
#include "adapters/routing.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "settings.h"

namespace {

// Hooks run at kNow, and payload times sit 100'000 ms earlier at kT. Times derived from them, such
// as "turn:1699999900000", can then be told apart from the clock.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr int64_t kT = 1'699'999'900'000;  // payload times are kT + n

// Exact detail and wait texts the adapter produces; they are compared byte for byte.
constexpr const char* kConnected = "已连接 Mallowen Hook 与审批日志（不读取会话文件）";
constexpr const char* kWaiting = "等待新的 Mallowen Hook；不恢复历史会话";
constexpr const char* kConfirm = "需要你确认";
constexpr const char* kNoQuestion = "等待用户输入";

// Collects the ids of the hub session's pending waits in their stored order, so tests can compare
// both membership and order.
std::vector<std::string> pending_ids(const json& session) {
  std::vector<std::string> ids;
  for (const json& item : session["pending"]) ids.push_back(value_text(item["id"]));
  return ids;
}

class MallowenHookTest : public ::testing::Test {
 protected:
  // Every test and every reset() case starts from an empty host.
  MallowenHookTest() { reset(); }

  // Replaces the whole host, rooted at the fixture's home folder, with a time 600'000 ms before
  // kNow. Sessions, adapter states, closed keys and the log watch from earlier cases are therefore
  // gone.
  void reset() { host = in_memory_host(home.path(), kNow - 600'000); }

  // Without an explicit time the hook sees kNow; the result is the adapter's handled flag.
  bool hook(const json& p, uint64_t now = kNow) { return handle_mallowen_hook(*host, p, now); }
  // Hub sessions are keyed by "mallowen:" plus the payload's session id, while the adapter's
  // states use the bare id.
  const json& session(const std::string& sid = "s1") {
    return host->session_hub.sessions.at("mallowen:" + sid);
  }
  const json& state(const std::string& sid = "s1") { return host->mallowen_sessions.at(sid); }
  const json& calls(const std::string& sid = "s1") { return state(sid)["calls"]; }

  // Everything a refused hook must leave as it was.
  std::string host_state() const {
    // Every field is dumped into one compact string. Any change to sessions, states, events,
    // sources, closed keys, the hook counter or the log baseline flag makes the before and after
    // strings differ.
    return dump_compact(obj({{"sessions", json(host->session_hub.sessions)},
                             {"states", json(host->mallowen_sessions)},
                             {"events", json(host->session_hub.events)},
                             {"sources", json(host->session_hub.sources)},
                             {"closed", json(host->closed_session_keys)},
                             {"count", host->mallowen_hook_count},
                             {"scanned", host->mallowen_log_watch.baseline_taken}}));
  }

  // What the user's close does to a session (host command).
  void close_session(const std::string& sid = "s1") {
    // All three steps together stand for a close. The adapter's reopen rules look at
    // closed_session_keys, and the erased state is what later events must rebuild.
    host->mallowen_sessions.erase(sid);
    host->session_hub.sessions.erase("mallowen:" + sid);
    host->closed_session_keys.insert("mallowen:" + sid);
  }

  HomeFixture home;
  std::unique_ptr<AdapterHost> host;
};

// ---------------------------------------------------------------------------
// Refusals

TEST_F(MallowenHookTest, RefusedPayloadsChangeNothing) {
  // Each case pairs an optional change to the host's settings with a payload that must be refused.
  struct Case {
    const char* name;
    std::function<void(AdapterHost&)> setup;
    json payload;
  };
  auto none = [](AdapterHost&) {};
  // Absent, the text "true" and false all refuse, so only a JSON boolean true in settings enables
  // the source.
  auto set_enabled = [](json value) {
    return [value](AdapterHost& h) { h.settings["sources"]["mallowen"]["enabled"] = value; };
  };
  const json tool_call = obj({{"tool_use_id", "c9"}, {"tool_name", "Bash"}});
  // An empty session_id counts as given and does not fall back to sessionId. Event names are
  // case-sensitive and limited to a fixed set. A tool call or end that names turn t2 while round
  // t1 is open is refused.
  const std::vector<Case> cases = {
      {"enabled absent",
       [](AdapterHost& h) { h.settings["sources"]["mallowen"].erase("enabled"); },
       hook_payload("PreToolUse", tool_call)},
      {"enabled as a text", set_enabled("true"), hook_payload("PreToolUse", tool_call)},
      {"enabled false", set_enabled(false), hook_payload("PreToolUse", tool_call)},
      {"empty session_id wins over sessionId", none,
       obj({{"session_id", ""}, {"sessionId", "s1"}, {"hook_event_name", "Stop"}})},
      {"no session id at all", none, obj({{"session_id", 5}, {"hook_event_name", "Stop"}})},
      {"lower-case event", none, hook_payload("stop")},
      {"event outside the eleven", none, hook_payload("SubagentStop")},
      {"no event name", none, obj({{"session_id", "s1"}})},
      {"payload no object", none, json::array({"s1", "Stop"})},
      {"other round's tool call", none,
       hook_payload("PostToolUse", merge_objects(tool_call, {{"turn_id", "t2"}}))},
      {"other round's end", none, hook_payload("Stop", {{"turn_id", "t2"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Round t1 is opened before the setup runs, so a refusal is tested against a live session and
    // a settings change cannot block the opening hook itself.
    reset();
    ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"turn_id", "t1"}, {"timestamp", kT}})));
    c.setup(*host);
    const std::string before = host_state();
    // A clock five ms later ensures that any time the refused hook wrote would show up in the
    // dump.
    EXPECT_FALSE(hook(c.payload, kNow + 5));
    EXPECT_EQ(host_state(), before);
  }
}

// Each row gives whether a closed session accepts the event and whether the event removes the
// closed key. Ends are refused. PreToolUse, SessionStart, UserPromptSubmit and PermissionRequest
// reopen. Results, notifications and PreCompact are handled but leave the session closed.
TEST_F(MallowenHookTest, ClosedSessionsTakeOnlyReopeningAndLateEvents) {
  struct Case {
    const char* event;
    bool handled;
    bool reopened;
  };
  const std::vector<Case> cases = {
      {"Stop", false, false},           {"SessionEnd", false, false},
      {"Interrupt", false, false},      {"PreToolUse", true, true},
      {"SessionStart", true, true},     {"UserPromptSubmit", true, true},
      {"PermissionRequest", true, true}, {"PostToolUse", true, false},
      {"PostToolUseFailure", true, false}, {"Notification", true, false},
      {"PreCompact", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    reset();
    ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"turn_id", "t1"}, {"timestamp", kT}})));
    close_session();
    const std::string before = host_state();
    // The payload carries a tool call and round t1 whatever the event, so every event kind sees
    // the same input.
    EXPECT_EQ(hook(hook_payload(c.event, {{"turn_id", "t1"},
                                     {"timestamp", kT + 10},
                                     {"tool_use_id", "c1"},
                                     {"tool_name", "Bash"}})),
              c.handled);
    // A refused event must leave the host exactly as the close left it.
    if (!c.handled) {
      EXPECT_EQ(host_state(), before);
      continue;
    }
    // Only the reopening events take the key out of closed_session_keys.
    EXPECT_EQ(host->closed_session_keys.contains("mallowen:s1"), !c.reopened);
    // The close dropped the state: the event starts a fresh one.
    EXPECT_EQ(session()["roundId"], "t1");
    EXPECT_EQ(state()["roundId"], "t1");
  }
}

// A refused event must not clear the closed key as a side effect, even when a late result has
// already rebuilt the round's state.
TEST_F(MallowenHookTest, RefusedReopeningEventLeavesTheSessionClosed) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"turn_id", "t1"}, {"timestamp", kT}})));
  close_session();
  // A late result recreates the state of round t1 without reopening.
  ASSERT_TRUE(hook(hook_payload("PostToolUse", {{"turn_id", "t1"}, {"tool_use_id", "c1"}})));
  ASSERT_TRUE(host->closed_session_keys.contains("mallowen:s1"));
  const std::string before = host_state();
  // A tool call of another round is refused, and the close must hold.
  EXPECT_FALSE(hook(hook_payload("PreToolUse", {{"turn_id", "t2"}, {"tool_use_id", "c2"}})));
  EXPECT_EQ(host_state(), before);
}

// ---------------------------------------------------------------------------
// Rounds

TEST_F(MallowenHookTest, FirstEventOfUnknownSessionOpensItsRound) {
  // Without turn_id, the session's first event builds its round id from the payload time: "turn:"
  // plus kT.
  ASSERT_TRUE(hook(hook_payload("PostToolUse", {{"tool_use_id", "c1"},
                                           {"tool_name", "Bash"},
                                           {"timestamp", kT},
                                           {"cwd", "/w"}})));
  const std::string round = "turn:" + std::to_string(kT);
  EXPECT_EQ(session()["roundId"], round);
  EXPECT_EQ(session()["status"], "running");
  EXPECT_EQ(session()["cwd"], "/w");
  EXPECT_EQ(session()["agentType"], "mallowen");
  // The state holds exactly agentType, calls, cwd and roundId, with keys in sorted order. A
  // PostToolUse alone records the call as resolved, synchronous, with the payload time.
  EXPECT_EQ(dump_compact(state()),
            R"({"agentType":"mallowen","calls":{"c1":{"async":false,"resolved":true,)"
            R"("tool":"Bash","ts":)" + std::to_string(kT) + R"(}},"cwd":"/w","roundId":")" +
                round + R"("})");
}

TEST_F(MallowenHookTest, PromptWithoutTurnIdOpensANewRound) {
  // A prompt without turn_id opens round "turn:<timestamp>"; here that is kT + 100.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"timestamp", kT + 100}, {"prompt", "one"}})));
  ASSERT_TRUE(hook(hook_payload("PermissionRequest", {{"tool_use_id", "p1"}, {"timestamp", kT + 150}})));
  EXPECT_EQ(pending_ids(session()), std::vector<std::string>{"p1"});

  const json parts = json::array({obj({{"text", "two"}})});
  // A second such prompt at kT + 200 gives a different round id. The calls map and the pending
  // waits are cleared, and the title comes from the text part of the array prompt.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"timestamp", kT + 200}, {"prompt", parts}})));
  EXPECT_EQ(state()["roundId"], "turn:" + std::to_string(kT + 200));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(session()["roundId"], "turn:" + std::to_string(kT + 200));
  EXPECT_EQ(session()["status"], "running");
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["title"], "two");

  // A tool call without turn id follows the state's round.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"tool_use_id", "c1"}, {"timestamp", kT + 300}})));
  // The tool call joins round kT + 200 and becomes the session's single step.
  EXPECT_EQ(session()["steps"].size(), 1u);
}

TEST_F(MallowenHookTest, SameRoundPromptAnswersAsyncAndPermissionCalls) {
  const json turn = obj({{"turn_id", "t1"}});
  // Every event in this test names turn t1, so each one continues the same round.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", merge_objects(turn, {{"timestamp", kT}}))));
  ASSERT_TRUE(hook(hook_payload("PreToolUse",
                           merge_objects(turn, {{"tool_use_id", "q1"},
                                                {"tool_name", "mcp__ui__request_user_input_async"},
                                                {"timestamp", kT + 1}}))));
  // The result names a different tool. The call's async flag still comes from its PreToolUse
  // record, and its wait remains.
  ASSERT_TRUE(hook(hook_payload("PostToolUse",
                           merge_objects(turn, {{"tool_use_id", "q1"},
                                                {"tool_name", "other"},
                                                {"timestamp", kT + 2}}))));
  // The asynchronous question outlives its call.
  EXPECT_EQ(pending_ids(session()), std::vector<std::string>{"q1"});
  EXPECT_EQ(calls()["q1"]["async"], true);
  EXPECT_EQ(calls()["q1"]["resolved"], true);

  // The permission request waits next to the async question. The plain Bash call that follows
  // becomes a step, not a wait.
  ASSERT_TRUE(hook(hook_payload("PermissionRequest",
                           merge_objects(turn, {{"tool_use_id", "p1"}, {"timestamp", kT + 3}}))));
  ASSERT_TRUE(hook(hook_payload("PreToolUse", merge_objects(turn, {{"tool_use_id", "c1"},
                                                              {"tool_name", "Bash"},
                                                              {"timestamp", kT + 4}}))));
  // Waits keep their arrival order: q1, then p1.
  EXPECT_EQ(pending_ids(session()), (std::vector<std::string>{"q1", "p1"}));

  // A prompt in the current round answers every wait and sets status back to running. A blank
  // session_title is ignored, and the prompt becomes the title untrimmed.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit",
                           merge_objects(turn, {{"timestamp", kT + 5},
                                                {"prompt", "  go on "},
                                                {"session_title", "  "}}))));
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["status"], "running");
  EXPECT_EQ(session()["title"], "  go on ");  // the prompt as it is
  // Same round: the calls stay, unchanged.
  EXPECT_EQ(calls().size(), 3u);
  // The permission call keeps resolved false in the adapter state even though its hub wait is
  // gone.
  EXPECT_EQ(calls()["p1"]["resolved"], false);
}

// Prompts without turn_id at the same time derive the same id "turn:<kT>". The second prompt
// therefore counts as the current round and not a new one.
TEST_F(MallowenHookTest, RepeatedPromptTimeKeepsTheRoundAndReopensIt) {
  const json at = obj({{"timestamp", kT}});
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", at)));
  ASSERT_TRUE(hook(hook_payload("PermissionRequest", {{"tool_use_id", "p1"}, {"timestamp", kT}})));
  // Stop at the same time marks the round done without dropping its calls.
  ASSERT_TRUE(hook(hook_payload("Stop", at)));
  EXPECT_EQ(session()["status"], "done");

  // Reopening sets status back to running, keeps calls such as p1, and takes the trimmed
  // session_title "T".
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", merge_objects(at, {{"session_title", " T "}}))));
  EXPECT_EQ(state()["roundId"], "turn:" + std::to_string(kT));
  EXPECT_TRUE(calls().contains("p1"));
  EXPECT_EQ(session()["status"], "running");  // a start of the current round
  EXPECT_EQ(session()["title"], "T");
}

// ---------------------------------------------------------------------------
// Tool calls and waits

TEST_F(MallowenHookTest, ToolCallsBecomeStepsAndQuestionsWaits) {
  // One option is a bare string and the other an object, to check that both forms normalise to the
  // same shape.
  const json questions = *parse_json(
      R"({"questions":[{"question":"Which?","options":["a",{"label":"b"}]}]})");
  ASSERT_TRUE(hook(hook_payload("SessionStart", {{"turn_id", "t1"}, {"timestamp", kT}})));
  // The camelCase keys toolUseId and toolName are read as well.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"turn_id", "t1"},
                                          {"toolUseId", "c1"},
                                          {"toolName", "Bash"},
                                          {"timestamp", kT + 1}})));
  // toolInput is passed as JSON text; the wait below shows that it is parsed for the questions.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"turn_id", "t1"},
                                          {"tool_use_id", "c2"},
                                          {"tool_name", "AskUserQuestion"},
                                          {"toolInput", dump_compact(questions)},
                                          {"timestamp", kT + 2}})));
  // Bash becomes a step. AskUserQuestion becomes a pending wait and sets status to wait.
  ASSERT_EQ(session()["steps"].size(), 1u);
  EXPECT_EQ(session()["steps"][0]["id"], "c1");
  EXPECT_EQ(session()["steps"][0]["label"], "Bash");
  ASSERT_EQ(session()["pending"].size(), 1u);
  const json& wait = session()["pending"][0];
  EXPECT_EQ(wait["id"], "c2");
  EXPECT_EQ(wait["tool"], "AskUserQuestion");
  EXPECT_EQ(wait["text"], "Which?");
  // Missing header and description become empty strings, and a string option becomes the label. No
  // optional member is added.
  EXPECT_EQ(dump_compact(wait["questions"]),
            R"([{"header":"","options":[{"description":"","label":"a"},)"
            R"({"description":"","label":"b"}],"text":"Which?"}])");
  EXPECT_FALSE(wait.contains("optional"));
  EXPECT_EQ(session()["status"], "wait");
  // Only the wait produced a hub event. Its id is the JSON text of [session key, round, kind, call
  // id].
  ASSERT_EQ(host->session_hub.events.size(), 1u);
  EXPECT_EQ(host->session_hub.events[0]["id"], R"(["mallowen:s1","t1","wait","c2"])");

  // A failure resolves the question like a result does, and the session returns to running. With
  // no turn_id, the event follows the stored round.
  ASSERT_TRUE(hook(hook_payload("PostToolUseFailure", {{"tool_use_id", "c2"},
                                                  {"tool_name", "AskUserQuestion"},
                                                  {"timestamp", kT + 3}})));
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["status"], "running");

  // A call already resolved is not opened again; one without id is not kept.
  const json before = state();
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"tool_use_id", "c2"},
                                          {"tool_name", "AskUserQuestion"},
                                          {"timestamp", kT + 4}})));
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"tool_name", "Bash"}, {"timestamp", kT + 5}})));
  // Neither the repeated PreToolUse for c2 nor the id-less call changed the calls map.
  EXPECT_TRUE(json_equal(calls(), before["calls"]));
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["steps"].size(), 1u);

  // `tool_input` wins whenever it is present, even as null.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"tool_use_id", "c3"},
                                          {"tool_name", "AskUserQuestion"},
                                          {"tool_input", nullptr},
                                          {"toolInput", questions},
                                          {"timestamp", kT + 6}})));
  // A null tool_input holds no questions, so the wait falls back to the no-question text, even
  // though toolInput has some.
  EXPECT_EQ(session()["pending"][0]["text"], kNoQuestion);
}

// Both PermissionRequest forms, with and without a tool_use_id, become waits.
TEST_F(MallowenHookTest, PermissionRequestsWaitByToolUseIdOrTime) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"turn_id", "t1"}, {"timestamp", kT}})));
  // Without a tool_use_id, the wait id is "perm:" plus the payload time, here
  // "perm:1699999900007".
  ASSERT_TRUE(hook(hook_payload("PermissionRequest", {{"timestamp", kT + 7}})));
  ASSERT_TRUE(hook(hook_payload("PermissionRequest", {{"tool_use_id", "c1"},
                                                 {"tool_name", "Edit"},
                                                 {"message", "  Allow edit?"},
                                                 {"timestamp", kT + 8}})));
  // The id-less request falls back to tool "permission" and the confirm text. The message of the
  // other request is kept with its leading blanks.
  const std::string perm = "perm:" + std::to_string(kT + 7);
  ASSERT_EQ(pending_ids(session()), (std::vector<std::string>{perm, "c1"}));
  EXPECT_EQ(session()["pending"][0]["tool"], "permission");
  EXPECT_EQ(session()["pending"][0]["text"], kConfirm);
  EXPECT_EQ(session()["pending"][1]["tool"], "Edit");
  EXPECT_EQ(session()["pending"][1]["text"], "  Allow edit?");
  // A permission call record carries permission true and no async member.
  EXPECT_EQ(dump_compact(calls()[perm]),
            R"({"permission":true,"resolved":false,"tool":"permission","ts":)" +
                std::to_string(kT + 7) + "}");

  // The call's result replaces the wait with the tool-call shape.
  ASSERT_TRUE(hook(hook_payload("PostToolUse", {{"tool_use_id", "c1"},
                                           {"tool_name", "Edit"},
                                           {"timestamp", kT + 9}})));
  // The result removes c1's wait and rewrites its record in the tool-call shape: the permission
  // flag is gone, async is false, and ts moves to kT + 9.
  EXPECT_EQ(pending_ids(session()), std::vector<std::string>{perm});
  EXPECT_EQ(dump_compact(calls()["c1"]),
            R"({"async":false,"resolved":true,"tool":"Edit","ts":)" + std::to_string(kT + 9) +
                "}");
  // A request for a call that already returned waits for nothing.
  ASSERT_TRUE(hook(hook_payload("PermissionRequest", {{"tool_use_id", "c1"}, {"timestamp", kT + 10}})));
  // Neither the pending list nor c1's resolved flag changes.
  EXPECT_EQ(pending_ids(session()), std::vector<std::string>{perm});
  EXPECT_EQ(calls()["c1"]["resolved"], true);
}

TEST_F(MallowenHookTest, NotificationsWaitOnlyWhenTheyNeedTheUser) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"turn_id", "t1"}, {"timestamp", kT}})));
  // A notification that needs no attention adds no wait and no call. It still trims and takes
  // session_title and moves updatedAt.
  ASSERT_TRUE(hook(hook_payload("Notification", {{"message", "Build finished"},
                                            {"session_title", " Refactor "},
                                            {"timestamp", kT + 50}})));
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["title"], "Refactor");
  EXPECT_TRUE(json_is(session()["updatedAt"], kT + 50));  // the activity counts
  EXPECT_TRUE(calls().empty());

  // idle_prompt needs attention. The wait id is "notify:" plus the time, and its text is the
  // trimmed title because no message is given.
  ASSERT_TRUE(hook(hook_payload("Notification", {{"notification_type", "idle_prompt"},
                                            {"title", "  Still there?  "},
                                            {"timestamp", kT + 60}})));
  const std::string notify = "notify:" + std::to_string(kT + 60);
  ASSERT_EQ(pending_ids(session()), std::vector<std::string>{notify});
  EXPECT_EQ(session()["pending"][0]["tool"], "notification");
  EXPECT_EQ(session()["pending"][0]["text"], "Still there?");
  // Notification waits are stored as permission-like calls.
  EXPECT_EQ(calls()[notify]["permission"], true);

  // By tool-use id, and answered by the next prompt of the round.
  ASSERT_TRUE(hook(hook_payload("Notification", {{"notificationType", "permission_prompt"},
                                            {"tool_use_id", "c5"},
                                            {"timestamp", kT + 70}})));
  EXPECT_EQ(pending_ids(session()), (std::vector<std::string>{notify, "c5"}));
  // A prompt of the same round answers both notification waits.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"turn_id", "t1"}, {"timestamp", kT + 80}})));
  EXPECT_TRUE(session()["pending"].empty());
}

// Each row gives a payload and whether is_attention_notification flags it.
TEST(MallowenNotification, AttentionByTypeThenText) {
  struct Case {
    const char* payload;
    bool attention;
  };
  // An empty-string notification_type counts as given and does not fall back to notificationType,
  // while a non-string one does. Type strings match without regard to case. Text matches are
  // case-sensitive: "Allow Bash" counts, but "allow bash" and "Allowed" do not. Question marks and
  // the listed words count, and message parts in an array are read too.
  const std::vector<Case> cases = {
      {R"({"notification_type":"idle_prompt"})", true},
      {R"({"notification_type":"auth_success","message":"Allow it?"})", false},
      {R"({"notification_type":"PERMISSION_PROMPT"})", true},
      {R"({"notificationType":"needs_Approval"})", true},
      {R"({"notification_type":"confirmation"})", true},
      {R"({"notification_type":"credential_expired"})", true},
      {R"({"notification_type":5,"notificationType":"idle_prompt"})", true},
      {R"({"notification_type":"","notificationType":"idle_prompt"})", false},
      {R"({})", false},
      {R"({"message":"","title":"Continue?"})", true},
      {R"({"message":"Allow Bash"})", true},
      {R"({"message":"Allowed"})", false},
      {R"({"message":"allow bash"})", false},
      {R"({"message":"Deny it"})", true},
      {R"({"message":"done","title":"Deny"})", false},  // a blank ends the joined text
      {R"({"message":"继续吗？"})", true},
      {R"({"message":"请确认"})", true},
      {R"({"message":"允许运行"})", true},
      {R"({"message":"已拒绝"})", true},
      {R"({"message":"凭证已过期"})", true},
      {R"({"message":"Your CREDENTIALS expired"})", true},
      {R"({"message":[{"text":"step one"},{"text":"ok?"}]})", true},
      {R"({"message":"all good","title":7})", false},
      {R"({"notification_type":"info","message":"why?"})", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_attention_notification(*parse_json(c.payload)), c.attention) << c.payload;
}

// Each row gives a payload and the exact text notification_text returns.
TEST(MallowenNotification, WaitText) {
  struct Case {
    const char* payload;
    const char* text;
  };
  // A non-blank message is kept as it is. A blank message falls back to the trimmed title. Message
  // parts are joined with a newline. A missing or non-string text falls back to the confirm text.
  const std::vector<Case> cases = {
      {R"({"message":"  keep  the blanks ","title":"T"})", "  keep  the blanks "},
      {R"({"message":" \n ","title":"  Title  "})", "Title"},
      {R"({"message":[{"text":"a"},{"text":"b"}]})", "a\nb"},
      {R"({"message":5,"title":"  "})", kConfirm},
      {R"({"title":6})", kConfirm},
      {R"({})", kConfirm},
  };
  for (const Case& c : cases)
    EXPECT_EQ(notification_text(*parse_json(c.payload)), c.text) << c.payload;
}

// ---------------------------------------------------------------------------
// Ends, editions, times, the cap, the status

TEST_F(MallowenHookTest, EndsCloseTheRoundInTheHubOnly) {
  struct Case {
    const char* event;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"Stop", "done"}, {"SessionEnd", "done"}, {"Interrupt", "aborted"}};
  // Stop and SessionEnd give done, and Interrupt gives aborted. Each end clears the waits and sets
  // endedAt to the payload time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    reset();
    // With the hub ready, end events are logged, so the last event shows whether the end was
    // recorded.
    host->session_hub.ready = true;
    ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"turn_id", "t1"}, {"timestamp", kT}})));
    ASSERT_TRUE(hook(hook_payload("PermissionRequest", {{"tool_use_id", "p1"}, {"timestamp", kT + 1}})));
    ASSERT_TRUE(hook(hook_payload(c.event, {{"timestamp", kT + 2}})));
    EXPECT_EQ(session()["status"], c.status);
    EXPECT_TRUE(session()["pending"].empty());
    EXPECT_TRUE(json_is(session()["endedAt"], kT + 2));
    const json& last = host->session_hub.events.back();
    if (std::string(c.status) == "done") {
      // The done event's id ends with the round id in place of a call id.
      EXPECT_EQ(last["id"], R"(["mallowen:s1","t1","done","t1"])");
    } else {
      EXPECT_EQ(last["kind"], "wait");  // aborted is not logged
    }
    // The adapter keeps the round and its calls.
    EXPECT_EQ(state()["roundId"], "t1");
    EXPECT_TRUE(calls().contains("p1"));
    // A later tool call is still recorded in calls, but it does not move the ended session back to
    // running.
    EXPECT_TRUE(hook(hook_payload("PreToolUse", {{"tool_use_id", "c2"}, {"timestamp", kT + 3}})));
    EXPECT_TRUE(calls().contains("c2"));
    EXPECT_EQ(session()["status"], c.status);
  }
}

// Each step gives the edition members added to a payload and the agent type the adapter should
// store.
TEST_F(MallowenHookTest, EditionChoosesTheAgentType) {
  struct Step {
    json edition;  // members added to the payload
    const char* agent_type;
  };
  // Steps run in order on one session, because an unknown or empty edition keeps the stored agent
  // type. A non-string agent_edition falls back to agentEdition, while an empty string does not.
  // Matching is case-sensitive: "International" is unknown and keeps mallowen.
  const std::vector<Step> steps = {
      {json::object(), "mallowen"},
      {{{"agent_edition", "international"}}, "mallowen-ai"},
      {{{"agent_edition", "enterprise"}}, "mallowen-ai"},  // unknown: the stored one
      {json::object(), "mallowen-ai"},
      {{{"agent_edition", ""}, {"agentEdition", "domestic"}}, "mallowen-ai"},
      {{{"agent_edition", 1}, {"agentEdition", "domestic"}}, "mallowen"},
      {{{"agent_edition", "mallowen-ai"}}, "mallowen-ai"},
      {{{"agent_edition", "mallowen"}}, "mallowen"},
      {{{"agent_edition", "International"}}, "mallowen"},
  };
  // Each notification gets a distinct, increasing time.
  int64_t ts = kT;
  for (const Step& s : steps) {
    SCOPED_TRACE(dump_compact(s.edition));
    ASSERT_TRUE(hook(hook_payload("Notification", merge_objects({{"timestamp", ++ts}}, s.edition))));
    EXPECT_EQ(state()["agentType"], s.agent_type);
    EXPECT_EQ(session()["agentType"], s.agent_type);
  }
}

// Each row gives a JSON timestamp text and the time the adapter should use.
TEST_F(MallowenHookTest, UnusableTimestampsMeanNow) {
  struct Case {
    const char* timestamp;  // JSON text
    int64_t ts;
  };
  const int64_t now = static_cast<int64_t>(kNow);
  // Only integers from 1 to INT64_MAX are taken. Zero, negatives, floats (even 1700000000000.0),
  // strings, values past INT64_MAX and null all fall back to the hook's clock.
  const std::vector<Case> cases = {
      {"1", 1},
      {"1699999999999", 1'699'999'999'999},
      {"9223372036854775807", INT64_MAX},
      {"0", now},
      {"-5", now},
      {"1700000000000.0", now},
      {"17.5", now},
      {"\"1700\"", now},
      {"9223372036854775808", now},
      {"null", now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    reset();
    ASSERT_TRUE(hook(hook_payload("SessionStart", {{"timestamp", *parse_json(c.timestamp)}})));
    EXPECT_EQ(state()["roundId"], "turn:" + std::to_string(c.ts));
    // The hub takes a time far ahead of its clock as now.
    EXPECT_EQ(session()["startedAt"], c.ts == INT64_MAX ? now : c.ts);
  }
}

// The calls map is seeded with 256 resolved calls, and one new call must push out the oldest.
TEST_F(MallowenHookTest, CallCapDropsOnlyTheOldestResolved) {
  json many = json::object();
  // Seeds 256 resolved calls c000 to c255 with times 1000 + i, except c100 and c200 at time 5.
  for (int i = 0; i < 256; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "c%03d", i);
    // c100 and c200 share the oldest time: the first key goes.
    const int64_t ts = i == 100 || i == 200 ? 5 : 1000 + i;
    many[key] = obj({{"tool", "Bash"}, {"resolved", true}, {"async", false}, {"ts", ts}});
  }
  // The state is seeded directly with round t1, so the id-less result joins that round and meets a
  // full map.
  host->mallowen_sessions["s1"] = obj({{"roundId", "t1"}, {"cwd", ""}, {"calls", many}});
  ASSERT_TRUE(hook(hook_payload("PostToolUse", {{"tool_use_id", "new"}, {"timestamp", kT}})));
  // The new call makes 257 entries, and removing the oldest resolved one brings the map back to
  // 256. c100 goes because it sorts before c200.
  EXPECT_EQ(calls().size(), 256u);
  EXPECT_FALSE(calls().contains("c100"));
  EXPECT_TRUE(calls().contains("c200"));
  EXPECT_TRUE(calls().contains("new"));

  // Open calls are never dropped.
  for (json& call : many) call["resolved"] = false;
  // 256 unresolved calls plus 44 open ones make 300. With nothing resolved to remove, the new call
  // grows the map to 301.
  for (int i = 0; i < 44; ++i)
    many["open" + std::to_string(i)] = obj({{"resolved", false}, {"ts", 1}});
  host->mallowen_sessions["s1"] = obj({{"roundId", "t1"}, {"cwd", ""}, {"calls", many}});
  ASSERT_EQ(many.size(), 300u);
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"tool_use_id", "more"}, {"timestamp", kT + 1}})));
  EXPECT_EQ(calls().size(), 301u);
}

TEST_F(MallowenHookTest, HandledHookReportsTheConnectedStatus) {
  // Before any handled hook, the status detail is the waiting text.
  EXPECT_EQ(mallowen_status_detail(*host), kWaiting);
  ASSERT_TRUE(hook(hook_payload("SessionStart", {{"cwd", "/w"}})));
  EXPECT_EQ(host->mallowen_hook_count, 1u);
  EXPECT_EQ(mallowen_status_detail(*host), kConnected);
  const json& status = host->session_hub.sources.at("mallowen");
  // The hub's source entry holds the hook's clock as checkedAt, the connected detail and status
  // ok.
  EXPECT_EQ(dump_compact(status), R"({"checkedAt":)" + std::to_string(kNow) +
                                      R"(,"detail":")" + kConnected + R"(","status":"ok"})");

  // The last non-empty working folder stays.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"tool_use_id", "c1"}, {"cwd", ""}})));
  EXPECT_EQ(state()["cwd"], "/w");
  EXPECT_EQ(session()["cwd"], "/w");
}

TEST_F(MallowenHookTest, RoutedHooksReachTheAdapter) {
  // route_hook dispatches on agent_source and records the given time in last_hook_at for that
  // source.
  ASSERT_TRUE(route_hook(*host, hook_payload("SessionStart", {{"agent_source", "mallowen"}}), kNow));
  EXPECT_EQ(host->last_hook_at.at("mallowen"), kNow);
  EXPECT_TRUE(host->mallowen_sessions.contains("s1"));
}

// A handled hook also looks at the approval logs, with its own time.
TEST_F(MallowenHookTest, HandledHookScansTheApprovalLogs) {
  // "old line\n" is 9 bytes. The first scan takes a baseline at offset 9, so existing lines are
  // not read as approvals.
  const fs::path log = home.make_file(".mallowen/logs/main.log", "old line\n");
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", {{"turn_id", "t1"}, {"timestamp", kT}})));
  EXPECT_TRUE(host->mallowen_log_watch.baseline_taken);
  EXPECT_EQ(host->mallowen_log_watch.last_scan_at, kNow);
  EXPECT_EQ(host->mallowen_log_watch.read_offsets.at(log), 9u);

  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    // Appends one approval line for tool Bash, id a1, session s1 past the baseline offset.
    out << "[enqueueSandboxApproval] Enqueued sandbox approval: tool=Bash, id=a1, session=s1\n";
  }
  // The file was just written; the hook's clock is the real one here.
  const uint64_t later = now_ms() + 10'000;
  // The scan runs with a clock ten seconds after the real time of the write.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", {{"tool_use_id", "c1"}, {"timestamp", kT + 1}}), later));
  // The logged approval becomes a pending wait with id a1 in session s1, and pending_approvals
  // maps a1 to its session.
  EXPECT_EQ(pending_ids(session()), std::vector<std::string>{"a1"});
  EXPECT_EQ(host->mallowen_log_watch.pending_approvals.at("a1"), "s1");
}

}  // namespace
