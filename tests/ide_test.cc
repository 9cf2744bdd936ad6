/*
 * Tests the adapter that turns IDE hook payloads into hub sessions. handle_ide_hook first decides
 * whether to take a payload, checking the client, the source setting, the session id, the event
 * name, the time and the generation. A taken hook updates per-session state in host->ide_sessions
 * and, once a round exists, a published session keyed "zephrin-ide:<sid>" in session_hub. The
 * fixture calls every hook with the fixed clock kNow and reads back sessions, steps, pending
 * questions and logged event kinds. Later tests cover snapshot output, the source status text
 * driven by ide_hook_count, and routing by the agent_source tag.
 */
#include "adapters/ide.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/host.h"
#include "adapters/routing.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "settings.h"
#include "snapshot.h"
#include "support/home_fixture.h"
#include "support/host_fixture.h"
#include "support/names.h"

namespace {

// Clock handed to every hook and status report.
constexpr uint64_t kNow = 1'700'000'000'000;
// Same value as kNow but signed, so a payload at kT + 0 carries exactly the clock time; tests
// order hooks of one session by increasing dt.
constexpr int64_t kT = 1'700'000'000'000;  // payload times are kT + n

// Expected source detail once at least one hook has been taken; kWaiting is the detail before any,
// as StatusTextFollowsTheHookCounter checks.
constexpr const char* kConnected = "已连接 Zephrin Hook（不读取会话文件）";
constexpr const char* kWaiting = "等待新的 Zephrin Hook；不恢复历史会话";

// Parses a test literal; the result is dereferenced without a check, so every literal passed here
// must be valid JSON.
json j(const char* text) { return *parse_json(text); }

// A hook of session s1 from the assistant's own IDE, at kT + `dt`.
json hook_payload(const char* event, int64_t dt, json extra = json::object()) {
  // merge_objects applies `extra` over these defaults, which is how tests replace session_id,
  // client or timestamp, as ClientsChooseTheHostKind relies on.
  json p = {{"session_id", "s1"},
            {"hook_event_name", event},
            {"client", "zephrin"},
            {"timestamp", kT + dt}};
  return merge_objects(std::move(p), std::move(extra));
}

// One question with two options, in the tool_input shape that question tools carry.
json ask_input(const char* question) {
  return {{"questions", json::array({{{"question", question}, {"options", {"yes", "no"}}}})}};
}

// Everything a refused hook must leave as it was.
json host_state(const AdapterHost& host) {
  // Covers sessions, IDE state, logged events, source statuses and the hook counter, so a refused
  // hook that bumped the counter or logged anything would fail the comparison.
  return {{"sessions", json(host.session_hub.sessions)},
          {"ide", json(host.ide_sessions)},
          {"events", json(host.session_hub.events)},
          {"sources", json(host.session_hub.sources)},
          {"count", host.ide_hook_count}};
}

class IdeHookTest : public ::testing::Test {
 protected:
  // The hub is marked ready before any hook runs.
  IdeHookTest() : host(in_memory_host(home.path(), kNow - 60'000)) {
    host->session_hub.ready = true;
  }

  // Only the payload timestamp varies between calls; the clock stays kNow.
  bool hook(const json& p) { return handle_ide_hook(*host, p, kNow); }
  // at() throws when the session was never published, so call this only after a hook that opened a
  // round.
  const json& session(const std::string& sid = "s1") {
    return host->session_hub.sessions.at("zephrin-ide:" + sid);
  }
  // Internal state is keyed by the bare session id, not by the "zephrin-ide:" key.
  const json& state(const std::string& sid = "s1") { return host->ide_sessions.at(sid); }
  // Event kinds in the order they were logged, e.g. {"wait", "done"}.
  std::vector<std::string> logged_kinds() {
    std::vector<std::string> kinds;
    for (const json& e : host->session_hub.events) kinds.push_back(value_text(e["kind"]));
    return kinds;
  }
  // Step ids of the published round, e.g. "ide:1".
  std::vector<std::string> step_ids() {
    std::vector<std::string> ids;
    for (const json& s : session()["steps"]) ids.push_back(value_text(s["id"]));
    return ids;
  }
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const json& p : session()["pending"]) ids.push_back(value_text(p["id"]));
    return ids;
  }

  HomeFixture home;
  std::unique_ptr<AdapterHost> host;
};

// ---------------------------------------------------------------------------
// Small operations

TEST(IdeAgentType, DomesticEditionsOnly) {
  // Only the exact lowercase spellings map to the domestic type; every other text in the loop,
  // including empty and differently cased ones, falls back to "zephrin".
  EXPECT_EQ(ide_agent_type("zephrincn"), "zephrincn");
  EXPECT_EQ(ide_agent_type("domestic"), "zephrincn");
  for (const char* other : {"international", "", "Domestic", "zephrinCN", "zephrin"})
    EXPECT_EQ(ide_agent_type(other), "zephrin") << other;
}

TEST(IdeQuestionResult, UnansweredOnlyWhenEveryAnswerIsEmpty) {
  struct Case {
    json response;
    bool unanswered;
  };
  // An answers object counts as unanswered only when every value is null, "" or []; false, 0 and
  // {} are answers. A question result whose answers are missing, null or an array is unanswered.
  // Strings holding JSON are parsed and `result` wrappers are unwrapped before the check. Text
  // that does not parse, other objects, arrays, numbers and null all count as answered.
  const std::vector<Case> cases = {
      {j(R"({"type":"multi_question_result","answers":{"q1":""}})"), true},
      {j(R"({"type":"multi_question_result","answers":{"q1":"yes"}})"), false},
      {j(R"({"answers":{"a":null,"b":"","c":[]}})"), true},
      {j(R"({"answers":{}})"), true},
      {j(R"({"answers":{"a":null,"b":["x"]}})"), false},
      {j(R"({"answers":{"a":false}})"), false},
      {j(R"({"answers":{"a":0}})"), false},
      {j(R"({"answers":{"a":{}}})"), false},
      // The result itself without an answers object counts as unanswered.
      {j(R"({"type":"multi_question_result"})"), true},
      {j(R"({"answers":null})"), true},
      {j(R"({"answers":["yes"]})"), true},
      // JSON inside texts and `result` wrappers, at any depth.
      {json(R"({"type":"multi_question_result","answers":{"q1":""}})"), true},
      {json(R"({"type":"multi_question_result","answers":{"q1":"yes"}})"), false},
      {j(R"({"result":{"result":"{\"answers\":{\"q\":\"\"}}"}})"), true},
      {j(R"({"result":"{\"result\":{\"answers\":{\"q\":\"ok\"}}}"})"), false},
      {json(R"("{\"answers\":{}}")"), true},
      // Anything else is no question result: the question was answered.
      {json("not json"), false},
      {json("{\"answers\":"), false},
      {j(R"({"output":"done"})"), false},
      {j(R"({"result":null})"), false},
      {j(R"({"type":"other"})"), false},
      {j("[1]"), false},
      {j("7"), false},
      {nullptr, false},
  };
  // The compact dump names the failing case.
  for (const Case& c : cases)
    EXPECT_EQ(is_unanswered_question_result(c.response), c.unanswered)
        << dump_compact(c.response);
}

// ---------------------------------------------------------------------------
// Gate, identity and refusals

TEST_F(IdeHookTest, ClientsChooseTheHostKind) {
  struct Case {
    json client;
    const char* host_kind;  // nullptr: refused
  };
  // Both "VSCode" and "vscode" give vscode; "zephrin", "ZephrinIDE" and "zephrinide" give
  // zephrin-ide. A missing, empty, padded or numeric client is refused, and so is the literal
  // "zephrin-ide".
  const std::vector<Case> cases = {
      {"VSCode", "vscode"},
      {"vscode", "vscode"},
      {"zephrin", "zephrin-ide"},
      {"ZephrinIDE", "zephrin-ide"},
      {"zephrinide", "zephrin-ide"},
      {nullptr, nullptr},
      {"", nullptr},
      {"zephrin-ide", nullptr},
      {" vscode", nullptr},
      {7, nullptr},
  };
  // Each case uses its own session id, so a refused case is checked against a session that no
  // earlier case created.
  int n = 0;
  for (const Case& c : cases) {
    const std::string sid = numbered("c", n++);
    json p = hook_payload("UserPromptSubmit", 0, {{"session_id", sid}, {"prompt", "hi"}});
    // A null client in the table means the key is removed, not sent as null.
    if (c.client.is_null()) p.erase("client");
    else p["client"] = c.client;
    SCOPED_TRACE(dump_compact(c.client));
    EXPECT_EQ(hook(p), c.host_kind != nullptr);
    if (c.host_kind) {
      EXPECT_EQ(value_text(session(sid)["hostKind"]), c.host_kind);
      // The source stays "zephrin-ide" whichever host kind the client chose.
      EXPECT_EQ(value_text(session(sid)["source"]), "zephrin-ide");
    } else {
      EXPECT_FALSE(host->ide_sessions.contains(sid));
      EXPECT_FALSE(host->session_hub.sessions.contains("zephrin-ide:" + sid));
    }
  }
}

TEST_F(IdeHookTest, RefusedHooksLeaveEverythingAsItWas) {
  // A session in round g1 with an open question and a handled hook at kT + 100.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 0,
                                {{"generation_id", "g1"}, {"prompt", "do it"}})));
  // This handled hook at kT + 100 sets the time that later payloads are compared against.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", 100,
                                {{"tool_name", "ask_followup_question"},
                                 {"tool_use_id", "q1"},
                                 {"tool_input", ask_input("Proceed?")}})));
  // State after setup; every refused case must leave exactly this.
  const json before = host_state(*host);

  struct Case {
    const char* name;
    json payload;
    std::function<void(AdapterHost&)> setup;
  };
  // Refusals come from: a disabled or non-boolean enabled flag, an unknown client, an empty id,
  // camelCase keys alone, an unknown or wrongly cased event name, a time before the last handled
  // one (99 < 100), a generation other than the current g1, and a generation that is not text.
  const std::vector<Case> cases = {
      {"source off", hook_payload("Stop", 200),
       [](AdapterHost& h) { h.settings["sources"]["zephrin-ide"]["enabled"] = false; }},
      {"enabled not a boolean", hook_payload("Stop", 200),
       [](AdapterHost& h) { h.settings["sources"]["zephrin-ide"]["enabled"] = "true"; }},
      {"unknown client", hook_payload("Stop", 200, {{"client", "fernpad"}}), nullptr},
      {"empty session id", hook_payload("Stop", 200, {{"session_id", ""}}), nullptr},
      {"camel-case session id only",
       [] {
         json p = hook_payload("Stop", 200, {{"sessionId", "s1"}});
         p.erase("session_id");
         return p;
       }(),
       nullptr},
      {"camel-case event name only",
       [] {
         json p = hook_payload("Stop", 200, {{"hookEventName", "Stop"}});
         p.erase("hook_event_name");
         return p;
       }(),
       nullptr},
      {"unknown event", hook_payload("Notification", 200), nullptr},
      {"event name in other case", hook_payload("stop", 200), nullptr},
      {"overlong event name", hook_payload("UserPromptSubmitX", 200), nullptr},
      {"older than the last hook", hook_payload("Stop", 99), nullptr},
      {"another generation", hook_payload("PostToolUse", 200, {{"generation_id", "g2"},
                                                               {"tool_name", "ask_followup_question"},
                                                               {"tool_use_id", "q1"}}),
       nullptr},
      {"generation as a number", hook_payload("Stop", 200, {{"generation_id", 1}}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are copied and restored around each case, so a setup lambda affects only its
    // own case.
    json settings = host->settings;
    if (c.setup) c.setup(*host);
    EXPECT_FALSE(hook(c.payload));
    host->settings = settings;
    EXPECT_TRUE(json_equal(host_state(*host), before));
  }
}

TEST_F(IdeHookTest, UnusableTimestampsMeanNowAndAnEqualTimeIsTaken) {
  // Zero, negative, float and text times are not times: the clock is used.
  for (json bad : {json(0), json(-5), json(1.7e12), json("1700000000000")}) {
    json p = hook_payload("SessionStart", 0);
    p["timestamp"] = bad;
    EXPECT_TRUE(hook(p)) << dump_compact(bad);
    EXPECT_TRUE(json_equal(state()["ts"], json(static_cast<int64_t>(kNow))));
  }
  // After the four hooks the last time is kNow; kT + 0 equals it and is taken, while kT - 1 is
  // older and refused. The count of 5 is these four plus the kT hook.
  EXPECT_TRUE(hook(hook_payload("SessionStart", 0)));  // kT equals the clock
  EXPECT_FALSE(hook(hook_payload("SessionStart", -1)));
  EXPECT_EQ(host->ide_hook_count, 5u);
  // A session start opens no round and sends no event.
  EXPECT_TRUE(json_equal(state()["roundId"], json("")));
  EXPECT_FALSE(host->session_hub.sessions.contains("zephrin-ide:s1"));
}

// ---------------------------------------------------------------------------
// Rounds, steps, questions and ends

TEST_F(IdeHookTest, FirstToolHookWithoutGenerationOpensATimedRound) {
  // A tool hook arrives with no earlier prompt and no generation_id.
  json p = hook_payload("PreToolUse", 0, {{"tool_name", "read_file"}, {"cwd", "/work/app"}});
  // With no generation the round id is "turn:" plus the payload time, here "turn:5000", and
  // startedAt takes the same 5000.
  p["timestamp"] = 5000;
  ASSERT_TRUE(hook(p));

  const json& s = session();
  EXPECT_EQ(value_text(s["roundId"]), "turn:5000");
  EXPECT_TRUE(json_equal(s["startedAt"], json(5000)));
  EXPECT_EQ(value_text(s["status"]), "running");
  // seq starts at 1 for the first tool call, giving step "ide:1"; the label is the tool name.
  EXPECT_EQ(step_ids(), (std::vector<std::string>{"ide:1"}));
  EXPECT_EQ(value_text(s["steps"][0]["label"]), "read_file");
  EXPECT_EQ(value_text(s["cwd"]), "/work/app");
  EXPECT_EQ(value_text(s["agentType"]), "zephrin");
  EXPECT_EQ(value_text(s["hostKind"]), "zephrin-ide");

  // calls stays empty because read_file is not a question tool;
  // QuestionsWaitUntilAnsweredAndHoldTheStop shows calls filling up for a question.
  const json expected_state = j(R"({"agentType":"zephrin","calls":{},"cwd":"/work/app",
      "ended":false,"roundId":"turn:5000","seq":1,"ts":5000})");
  EXPECT_TRUE(json_equal(state(), expected_state)) << dump_compact(state());
}

TEST_F(IdeHookTest, GenerationsFollowRoundsAndPromptsTitleThem) {
  struct Step {
    const char* event;
    int64_t dt;
    json extra;
    bool handled;
  };
  // The g1 prompt opens round g1. The g2 tool hook is refused because it is not a prompt and g2 is
  // not the current round. The tool hook without a generation joins g1 as step ide:2. PreCompact
  // of g1 is taken but adds no step.
  const std::vector<Step> steps = {
      {"UserPromptSubmit", 0, {{"generation_id", "g1"}, {"prompt", "  fix the build  "}}, true},
      {"PreToolUse", 10, {{"generation_id", "g1"}, {"tool_name", "run"}}, true},
      {"PreToolUse", 20, {{"generation_id", "g2"}, {"tool_name", "edit"}}, false},
      {"PreToolUse", 30, {{"tool_name", "grep"}}, true},  // no generation: current round
      {"PreCompact", 40, {{"generation_id", "g1"}}, true},
  };
  for (const Step& s : steps)
    EXPECT_EQ(hook(hook_payload(s.event, s.dt, s.extra)), s.handled) << s.event << " " << s.dt;

  EXPECT_EQ(value_text(session()["roundId"]), "g1");
  // The title keeps the prompt verbatim, surrounding spaces included.
  EXPECT_EQ(value_text(session()["title"]), "  fix the build  ");
  EXPECT_EQ(step_ids(), (std::vector<std::string>{"ide:1", "ide:2"}));
  EXPECT_TRUE(json_equal(session()["updatedAt"], json(kT + 40)));  // the activity

  // A prompt of a new generation opens it; a prompt of white space sets no title.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 50,
                                {{"generation_id", "g2"}, {"prompt", " \t\u3000"}})));
  EXPECT_EQ(value_text(session()["roundId"]), "g2");
  EXPECT_EQ(value_text(session()["title"]), "  fix the build  ");
  // A new round starts with no steps.
  EXPECT_TRUE(session()["steps"].empty());
  ASSERT_TRUE(hook(hook_payload("PreToolUse", 60, {{"tool_name", "run"}})));
  EXPECT_EQ(step_ids(), (std::vector<std::string>{"ide:3"}));  // seq never resets

  // A prompt without a generation opens a timed round; parts of a prompt array count.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 70,
                                {{"prompt", j(R"([{"text":"part one"},{"text":"two"}])")}})));
  EXPECT_EQ(value_text(session()["roundId"]), "turn:" + std::to_string(kT + 70));
  EXPECT_EQ(value_text(session()["title"]), "part one\ntwo");
}

TEST_F(IdeHookTest, QuestionsWaitUntilAnsweredAndHoldTheStop) {
  const json input = ask_input("Deploy now?");
  // Every call builds a question hook for q1 in round g1; `extra` adds the tool_response for
  // answers.
  auto tool = [&](const char* event, int64_t dt, json extra = json::object()) {
    return hook_payload(event, dt,
                        merge_objects(json{{"generation_id", "g1"},
                                           {"tool_name", "ask_followup_question"},
                                           {"tool_use_id", "q1"},
                                           {"tool_input", input}},
                                      std::move(extra)));
  };
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 0, {{"generation_id", "g1"}})));
  // A question tool puts the session in wait, adds a pending item named by tool_use_id with the
  // first question's text, stores the input in calls, and logs one "wait" event.
  ASSERT_TRUE(hook(tool("PreToolUse", 10)));
  EXPECT_EQ(value_text(session()["status"]), "wait");
  ASSERT_EQ(pending_ids(), (std::vector<std::string>{"q1"}));
  const json& item = session()["pending"][0];
  EXPECT_EQ(value_text(item["text"]), "Deploy now?");
  EXPECT_EQ(value_text(item["tool"]), "ask_followup_question");
  EXPECT_EQ(item["questions"].size(), 1u);
  EXPECT_TRUE(json_equal(state()["calls"],
                         json{{"q1", {{"input", input}, {"tool", "ask_followup_question"}}}}));
  EXPECT_EQ(logged_kinds(), (std::vector<std::string>{"wait"}));

  // The assistant stops while asking: nothing ends.
  ASSERT_TRUE(hook(hook_payload("Stop", 20)));
  EXPECT_EQ(value_text(session()["status"]), "wait");
  EXPECT_FALSE(json_equal(state()["ended"], json(true)));

  // An empty answer keeps the question open; a real one resolves it.
  ASSERT_TRUE(hook(tool("PostToolUse", 30,
                        {{"tool_response",
                          R"({"type":"multi_question_result","answers":{"q1":""}})"}})));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"q1"}));
  ASSERT_TRUE(hook(tool("PostToolUse", 40,
                        {{"tool_response",
                          R"({"type":"multi_question_result","answers":{"q1":"yes"}})"}})));
  // A real answer removes the pending item, clears calls and returns to running.
  EXPECT_TRUE(pending_ids().empty());
  EXPECT_EQ(value_text(session()["status"]), "running");
  EXPECT_TRUE(state()["calls"].empty());

  // With nothing pending, Stop ends the round as done at the payload time and logs "done".
  ASSERT_TRUE(hook(hook_payload("Stop", 50)));
  EXPECT_EQ(value_text(session()["status"]), "done");
  EXPECT_TRUE(json_equal(session()["endedAt"], json(kT + 50)));
  EXPECT_EQ(logged_kinds(), (std::vector<std::string>{"wait", "done"}));

  // The snapshot shows the ended round with no synthetic wait.
  const json snap = build_snapshot(host->session_hub, kNow);
  ASSERT_EQ(snap["sessions"].size(), 1u);
  EXPECT_EQ(value_text(snap["sessions"][0]["status"]), "done");
  // The two events are the logged wait and done.
  EXPECT_EQ(snap["events"].size(), 2u);
}

TEST_F(IdeHookTest, AnswersFindTheirQuestionOnlyWhenUnambiguous) {
  const json input = ask_input("Which one?");
  // The mcp__ui__ tool name is treated as a question tool, as the pending items show.
  auto ask = [&](int64_t dt, json extra) {
    return hook_payload("PreToolUse", dt,
                        merge_objects(json{{"tool_name", "mcp__ui__AskUserQuestion"},
                                           {"tool_input", input}},
                                      std::move(extra)));
  };
  auto answer = [&](int64_t dt, json extra) {
    return hook_payload("PostToolUse", dt,
                        merge_objects(json{{"tool_name", "mcp__ui__AskUserQuestion"},
                                           {"tool_input", input},
                                           {"tool_response", {{"answers", {{"a", "x"}}}}}},
                                      std::move(extra)));
  };
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 0, json::object())));
  // Without a tool_use_id the pending id is the step id from seq, so the two asks become ide:1 and
  // ide:2; an empty id is treated like a missing one.
  ASSERT_TRUE(hook(ask(10, json::object())));          // ide:1
  ASSERT_TRUE(hook(ask(20, {{"tool_use_id", ""}})));    // ide:2, same tool and input
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"ide:1", "ide:2"}));

  // Two candidates by tool and input: neither is resolved.
  ASSERT_TRUE(hook(answer(30, json::object())));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"ide:1", "ide:2"}));
  // An input that differs (1 is not 1.0) matches nothing.
  json other = input;
  // The extra key makes this input differ from the pending ones under json_equal.
  other["n"] = 1.0;
  ASSERT_TRUE(hook(answer(40, {{"tool_input", other}})));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"ide:1", "ide:2"}));
  // By tool-use id the answer is unambiguous.
  ASSERT_TRUE(hook(answer(50, {{"tool_use_id", "ide:2"}})));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"ide:1"}));
  // Now one candidate is left by tool and input.
  ASSERT_TRUE(hook(answer(60, json::object())));
  EXPECT_TRUE(pending_ids().empty());

  // A tool that is no question never resolves anything.
  ASSERT_TRUE(hook(ask(70, {{"tool_use_id", "q9"}})));
  ASSERT_TRUE(hook(answer(80, {{"tool_use_id", "q9"}, {"tool_name", "read_file"}})));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"q9"}));
}

TEST_F(IdeHookTest, SessionEndAbortsAndOnlyAPromptOpensTheNextRound) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 0, {{"generation_id", "g1"}})));
  // request_user_input is treated as a question tool; it logs the "wait" seen below.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", 10, {{"tool_name", "request_user_input"},
                                                   {"tool_use_id", "q1"}})));
  // SessionEnd aborts the round, clears pending and calls, and marks the state ended.
  ASSERT_TRUE(hook(hook_payload("SessionEnd", 20)));
  EXPECT_EQ(value_text(session()["status"]), "aborted");
  EXPECT_TRUE(pending_ids().empty());
  EXPECT_TRUE(state()["calls"].empty());
  EXPECT_TRUE(json_equal(state()["ended"], json(true)));
  EXPECT_TRUE(logged_kinds() == std::vector<std::string>{"wait"});  // aborted is not logged

  // After the end, hooks are taken (time and folder move) but send nothing.
  const json hub_before = json(host->session_hub.sessions);
  for (const char* event : {"PreToolUse", "PostToolUse", "PreCompact", "Stop", "SessionEnd"}) {
    EXPECT_TRUE(hook(hook_payload(event, 30, {{"tool_name", "request_user_input"},
                                              {"cwd", "/elsewhere"}})))
        << event;
  }
  EXPECT_TRUE(json_equal(json(host->session_hub.sessions), hub_before));
  EXPECT_TRUE(json_equal(state()["seq"], json(1)));  // ended rounds count no tool calls
  EXPECT_EQ(value_text(state()["cwd"]), "/elsewhere");
  // 8 = the three hooks before the end plus these five.
  EXPECT_EQ(host->ide_hook_count, 8u);

  // Only a prompt reopens; the new round carries the cwd recorded while ended.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 40, {{"generation_id", "g2"}})));
  EXPECT_EQ(value_text(session()["status"]), "running");
  EXPECT_EQ(value_text(session()["roundId"]), "g2");
  EXPECT_EQ(value_text(session()["cwd"]), "/elsewhere");
  ASSERT_TRUE(hook(hook_payload("Stop", 50)));
  EXPECT_EQ(value_text(session()["status"]), "done");
}

TEST_F(IdeHookTest, StopAndSessionEndWithoutARoundSendNothing) {
  // Stop and SessionEnd with no open round are taken and counted, publish nothing and leave ended
  // false.
  ASSERT_TRUE(hook(hook_payload("Stop", 0)));
  ASSERT_TRUE(hook(hook_payload("SessionEnd", 1)));
  EXPECT_FALSE(host->session_hub.sessions.contains("zephrin-ide:s1"));
  EXPECT_TRUE(json_equal(state()["ended"], json(false)));
  EXPECT_EQ(host->ide_hook_count, 2u);
}

TEST_F(IdeHookTest, EditionsAndFoldersCarryOverFromEarlierHooks) {
  struct Step {
    json extra;
    const char* agent_type;
    json cwd;
  };
  // The rows show these rules. With neither key the type is "zephrin". An agent_edition of ""
  // keeps the previous type and hides agentEdition, while a non-string agent_edition falls back to
  // agentEdition. An empty or null cwd keeps the old one, and a non-string cwd such as 42 is
  // stored as sent.
  const std::vector<Step> steps = {
      {json::object(), "zephrin", ""},
      {{{"agent_edition", "domestic"}, {"cwd", "/a"}}, "zephrincn", "/a"},
      {json::object(), "zephrincn", "/a"},                                // absent keeps
      {{{"agent_edition", ""}, {"agentEdition", "international"}}, "zephrincn", "/a"},
      {{{"agent_edition", 5}, {"agentEdition", "international"}, {"cwd", ""}}, "zephrin", "/a"},
      {{{"agentEdition", "zephrincn"}, {"cwd", 42}}, "zephrincn", 42},  // kept as sent
      {{{"agent_edition", "international"}, {"cwd", nullptr}}, "zephrin", 42},
  };
  // dt rises by one per row so each hook is newer than the last.
  int64_t dt = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(dump_compact(s.extra));
    ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", dt++, s.extra)));
    EXPECT_EQ(value_text(state()["agentType"]), s.agent_type);
    EXPECT_EQ(value_text(session()["agentType"]), s.agent_type);
    EXPECT_TRUE(json_equal(state()["cwd"], s.cwd));
  }
}

TEST_F(IdeHookTest, VsCodeHooksOfBothEditionsShowInTheSnapshot) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 0,
                                {{"client", "VSCode"}, {"agent_edition", "domestic"},
                                 {"cwd", "/repo/shop"}, {"prompt", "add tests"}})));
  // The question puts s1 in wait, with the tool_use_id "ask-1" as the pending id.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", 10,
                                {{"client", "VSCode"}, {"tool_name", "AskUserQuestion"},
                                 {"tool_use_id", "ask-1"}, {"tool_input", ask_input("Which?")}})));
  // s2 at kT + 0 is taken after s1's hook at kT + 10, so the older-than-last check is per session.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", 0,
                                {{"session_id", "s2"}, {"agent_edition", "international"}})));

  const json snap = build_snapshot(host->session_hub, kNow);
  ASSERT_EQ(snap["sessions"].size(), 2u);
  // s1 was last updated at kT + 10 and s2 at kT + 0, so s1 sorts first; its project is the last
  // folder of /repo/shop.
  const json& vs = snap["sessions"][0];  // newer first
  EXPECT_EQ(value_text(vs["id"]), "zephrin-ide:s1");
  EXPECT_EQ(value_text(vs["hostKind"]), "vscode");
  EXPECT_EQ(value_text(vs["agentType"]), "zephrincn");
  EXPECT_EQ(value_text(vs["project"]), "shop");
  EXPECT_EQ(value_text(vs["title"]), "add tests");
  EXPECT_EQ(value_text(vs["status"]), "wait");
  const json& ide = snap["sessions"][1];
  EXPECT_EQ(value_text(ide["hostKind"]), "zephrin-ide");
  EXPECT_EQ(value_text(ide["agentType"]), "zephrin");

  ASSERT_EQ(snap["events"].size(), 1u);
  const json& wait = snap["events"][0];
  EXPECT_EQ(value_text(wait["kind"]), "wait");
  // The event id is the compact JSON array of session key, round id, kind and tool-use id.
  EXPECT_EQ(value_text(wait["id"]),
            dump_compact(json::array({"zephrin-ide:s1", vs["roundId"], "wait", "ask-1"})));
  EXPECT_TRUE(json_equal(wait["historical"], json(false)));
}

// ---------------------------------------------------------------------------
// Status and routing

TEST_F(IdeHookTest, StatusTextFollowsTheHookCounter) {
  // Before any hook the status is ok with the waiting detail and checkedAt set to the clock.
  report_ide_status(*host, kNow);
  json expected = {{"status", "ok"}, {"detail", kWaiting}, {"checkedAt", kNow}};
  EXPECT_TRUE(json_equal(host->session_hub.sources.at("zephrin-ide"), expected));

  // A refused hook changes neither the status nor the counter.
  EXPECT_FALSE(hook(hook_payload("Stop", 0, {{"client", "other"}})));
  EXPECT_TRUE(json_equal(host->session_hub.sources.at("zephrin-ide"), expected));

  // The first taken hook raises ide_hook_count to 1, which switches the detail to kConnected.
  ASSERT_TRUE(hook(hook_payload("SessionStart", 0)));
  expected["detail"] = kConnected;
  EXPECT_TRUE(json_equal(host->session_hub.sources.at("zephrin-ide"), expected));
  EXPECT_EQ(host->ide_hook_count, 1u);
}

TEST(IdeRouting, TaggedHooksReachTheAdapterAndStampTheSource) {
  HomeFixture home;
  AdapterHost host = load_test_host(home.path());

  // agent_source tags the hook for the zephrin-ide adapter.
  json p = hook_payload("UserPromptSubmit", 0, {{"agent_source", "zephrin-ide"}});
  EXPECT_TRUE(route_hook(host, p, kNow));
  // A routed hook records the clock as the source's last hook time.
  EXPECT_EQ(host.last_hook_at, (std::map<std::string, uint64_t>{{"zephrin-ide", kNow}}));
  EXPECT_TRUE(host.session_hub.sessions.contains("zephrin-ide:s1"));

  // Switched off in integrations.json: the adapter never sees it.
  host.integration_choices = {{"zephrin-ide", false}};
  p["session_id"] = "s2";
  EXPECT_FALSE(route_hook(host, p, kNow));
  EXPECT_FALSE(host.ide_sessions.contains("s2"));
}

}  // namespace
