/*
 * Unit tests for the custom event engine: process_custom_event turns one hook payload into an
 * outcome (accepted, ignored or rejected, with reason, detail and JSON path) plus hub events,
 * keeping per-session state in a CustomEngine under keys like custom:my-tool:s. The test template
 * maps every optional field and uses every action kind, and the fixture builds payloads from an
 * event name, a session id and extra members. Tests cover the order and limits of validation,
 * round and wait bookkeeping, the window of seen event ids, the bound on stored states with its
 * eviction order, the reply JSON shape, and dropping state by source or session.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "custom/engine.h"
#include "custom/template.h"
#include "json_util.h"
#include "lib.h"
#include "support/json_is.h"
#include "support/names.h"

namespace {

// Default receive time; it becomes the event ts and the derived round id custom:5000 when the
// payload has no ts.
constexpr uint64_t kNow = 5000;

// Used with multi-byte characters: the title case accepts 4096 three-byte characters, so length
// limits count characters, not bytes.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

IntegrationTemplate test_template() {
  // Maps every field, covers start, wait with two reasons, resume, finish with two statuses and
  // close, and ignores any payload that has /skip present.
  auto parsed = parse_template(*parse_json(R"({
    "schemaVersion": 1, "id": "my-tool", "name": "My Tool", "transport": "hook",
    "mapping": {"event": "/hook", "sessionId": "/sid", "roundId": "/round", "eventId": "/eid",
                "requestId": "/req", "cwd": "/cwd", "title": "/title", "timestamp": "/ts"},
    "events": {"begin": {"action": "start"},
               "ask": {"action": "wait", "reason": "input"},
               "perm": {"action": "wait", "reason": "permission"},
               "go": {"action": "resume"},
               "done": {"action": "finish", "status": "done"},
               "fail": {"action": "finish", "status": "error"},
               "quit": {"action": "close"}},
    "ignoreIfPresent": ["/skip"]
  })"));
  // A parse failure is reported here; the dereference below would then be invalid, so such a
  // failure ends the run.
  EXPECT_TRUE(parsed);
  return *parsed;
}

class CustomEngineTest : public ::testing::Test {
 protected:
  EngineOutcome run(json payload, uint64_t now = kNow) {
    return process_custom_event(engine, tmpl, payload, now);
  }
  // An event of session `sid`, with extra members.
  EngineOutcome send(const std::string& hook, const std::string& sid, json extra = json::object()) {
    json payload = {{"hook", hook}, {"sid", sid}};
    // update lets extra members override hook and sid as well as add fields.
    payload.update(extra);
    return run(payload);
  }

  IntegrationTemplate tmpl = test_template();
  CustomEngine engine;
};

void expect_outcome(const EngineOutcome& out, OutcomeKind kind, const std::string& reason,
                    const std::optional<std::string>& round_id = std::nullopt) {
  // Compares kind names so that a failure prints readable names; the round id is checked only when
  // a case gives one.
  EXPECT_EQ(outcome_kind_name(out.outcome), outcome_kind_name(kind)) << reason << " " << out.reason;
  EXPECT_EQ(out.reason, reason);
  if (round_id) {
    EXPECT_EQ(out.round_id, round_id) << reason;
  }
}

// Expected members of outcome_to_json's reply for one refused or ignored payload.
struct RefusedCase {
  json payload;
  std::string outcome;
  std::string reason;
  std::string detail;
  std::string path;
  json event;       // expected `event` member of the reply
  json session_id;  // expected `sessionId` member of the reply
};

TEST_F(CustomEngineTest, RefusesBadPayloadsWithExactCodesAndContext) {
  const json null = nullptr;
  const std::string kType = "type_mismatch";
  // Ordered by validation stage: payload type, event name, the ignore list, session id, then the
  // optional fields. Values 0 and false count as present for ignoreIfPresent, and a timestamp must
  // be a positive integer, so 0, 1.5, -4 and "9" all fail. Each case lists the event and sessionId
  // members the reply carries at that stage.
  const std::vector<RefusedCase> cases = {
      {json::array(), "rejected", "invalid_payload", "载荷必须是 JSON 对象", "", null, null},
      {{{"sid", "s"}},
       "rejected",
       "missing_event",
       "载荷中缺少事件名",
       "/mapping/event",
       null,
       null},
      {{{"hook", nullptr}},
       "rejected",
       "missing_event",
       "载荷中缺少事件名",
       "/mapping/event",
       null,
       null},
      {{{"hook", 5}}, "rejected", kType, "事件名必须为非空字符串", "/mapping/event", null, null},
      {{{"hook", ""}}, "rejected", kType, "事件名必须为非空字符串", "/mapping/event", null, null},
      {{{"hook", repeat("事", 201)}},
       "rejected",
       "too_long",
       "字段超出长度上限",
       "/mapping/event",
       null,
       null},
      {{{"hook", "nope"}}, "ignored", "unknown_event", "未映射的事件 nope", "", "nope", ""},
      {{{"hook", "ask"}, {"sid", "s"}, {"skip", 0}},
       "ignored",
       "ignored_field_present",
       "命中 ignoreIfPresent，已忽略",
       "",
       "ask",
       ""},
      {{{"hook", "ask"}, {"sid", "s"}, {"skip", false}},
       "ignored",
       "ignored_field_present",
       "命中 ignoreIfPresent，已忽略",
       "",
       "ask",
       ""},
      {{{"hook", "ask"}},
       "rejected",
       "missing_session_id",
       "载荷中缺少会话 ID",
       "/mapping/sessionId",
       null,
       null},
      {{{"hook", "ask"}, {"sid", 7}},
       "rejected",
       kType,
       "载荷中缺少会话 ID",
       "/mapping/sessionId",
       "ask",
       null},
      {{{"hook", "ask"}, {"sid", ""}},
       "rejected",
       kType,
       "载荷中缺少会话 ID",
       "/mapping/sessionId",
       "ask",
       null},
      {{{"hook", "ask"}, {"sid", repeat("会", 257)}},
       "rejected",
       "too_long",
       "字段超出长度上限",
       "/mapping/sessionId",
       "ask",
       null},
      {{{"hook", "ask"}, {"sid", "s"}, {"round", 3}},
       "rejected",
       kType,
       "字段类型无效",
       "/mapping/roundId",
       "ask",
       "s"},
      {{{"hook", "ask"}, {"sid", "s"}, {"eid", repeat("e", 201)}},
       "rejected",
       "too_long",
       "字段超出长度上限",
       "/mapping/eventId",
       "ask",
       "s"},
      {{{"hook", "ask"}, {"sid", "s"}, {"req", json::object()}},
       "rejected",
       kType,
       "字段类型无效",
       "/mapping/requestId",
       "ask",
       "s"},
      {{{"hook", "ask"}, {"sid", "s"}, {"cwd", 1}},
       "rejected",
       kType,
       "字段必须为字符串",
       "/mapping/cwd",
       "ask",
       "s"},
      {{{"hook", "ask"}, {"sid", "s"}, {"title", repeat("题", 4097)}},
       "rejected",
       "too_long",
       "字段超出长度上限",
       "/mapping/title",
       "ask",
       "s"},
      {{{"hook", "ask"}, {"sid", "s"}, {"ts", 0}},
       "rejected",
       kType,
       "timestamp 必须为整数 Unix 毫秒",
       "/mapping/timestamp",
       "ask",
       "s"},
      {{{"hook", "ask"}, {"sid", "s"}, {"ts", 1.5}},
       "rejected",
       kType,
       "timestamp 必须为整数 Unix 毫秒",
       "/mapping/timestamp",
       "ask",
       "s"},
      {{{"hook", "ask"}, {"sid", "s"}, {"ts", -4}},
       "rejected",
       kType,
       "timestamp 必须为整数 Unix 毫秒",
       "/mapping/timestamp",
       "ask",
       "s"},
      {{{"hook", "ask"}, {"sid", "s"}, {"ts", "9"}},
       "rejected",
       kType,
       "timestamp 必须为整数 Unix 毫秒",
       "/mapping/timestamp",
       "ask",
       "s"},
  };
  for (const RefusedCase& c : cases) {
    const json reply = outcome_to_json(run(c.payload));
    SCOPED_TRACE(dump_compact(c.payload));
    EXPECT_EQ(reply["outcome"], c.outcome);
    EXPECT_EQ(reply["reason"], c.reason);
    EXPECT_EQ(reply["detail"], c.detail);
    EXPECT_EQ(reply["path"], c.path);
    EXPECT_TRUE(json_equal(reply["event"], c.event)) << reply["event"];
    EXPECT_TRUE(json_equal(reply["sessionId"], c.session_id)) << reply["sessionId"];
    // No refusal reports a round or produces hub events.
    EXPECT_TRUE(reply["roundId"].is_null());
    EXPECT_TRUE(reply["events"].empty());
    // Unknown events still carry "start"; refusals before the rule none.
    if (c.reason == "unknown_event") {
      EXPECT_EQ(reply["action"], "start");
    }
  }
  // The fixture engine ran every case, yet none stored state.
  EXPECT_TRUE(engine.states.empty()) << "nothing refused is stored";
}

TEST_F(CustomEngineTest, IgnoreListSkipsNullAndEmptyText) {
  // A null or empty /skip does not count as present. Each value gets a fresh engine, so the second
  // begin is not a duplicate start.
  for (const json& value : {json(nullptr), json("")}) {
    CustomEngine fresh;
    auto out =
        process_custom_event(fresh, tmpl, {{"hook", "begin"}, {"sid", "s"}, {"skip", value}}, kNow);
    expect_outcome(out, OutcomeKind::kAccepted, "start");
  }
}

TEST_F(CustomEngineTest, StartBuildsTheHubEvent) {
  // ts 1700 becomes both the hub event's ts and the derived round id custom:1700; cwd is copied
  // while the empty title is left out of the hub event.
  auto out = send("begin", "s", {{"ts", 1700}, {"cwd", "/w"}, {"title", ""}});
  expect_outcome(out, OutcomeKind::kAccepted, "start", "custom:1700");
  EXPECT_EQ(out.action, "start");
  EXPECT_EQ(out.detail, "");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(json_equal(out.events[0], {{"source", "custom:my-tool"},
                                         {"sessionId", "s"},
                                         {"roundId", "custom:1700"},
                                         {"ts", 1700},
                                         {"sourceLabel", "My Tool"},
                                         {"cwd", "/w"},
                                         {"type", "start"}}))
      << dump_compact(out.events[0]);

  // No ts, so kNow supplies both the time and the round id; 4096 characters is exactly the title
  // limit.
  auto titled = send("begin", "t", {{"title", repeat("题", 4096)}});
  expect_outcome(titled, OutcomeKind::kAccepted, "start", "custom:5000");
  EXPECT_EQ(titled.events[0]["title"], repeat("题", 4096));
  EXPECT_TRUE(json_is(titled.events[0]["ts"], 5000));
}

TEST_F(CustomEngineTest, RoundsDecideWhatIsNew) {
  // Without a started round every event except start is ignored with no round id, but the reply
  // still names the mapped action.
  for (const std::string hook : {"ask", "go", "done", "quit"}) {
    auto out = send(hook, "s");
    expect_outcome(out, OutcomeKind::kIgnored, "no_active_round");
    EXPECT_EQ(out.detail, "没有活跃轮次，事件未创建会话");
    EXPECT_EQ(out.session_id, "s");
    EXPECT_FALSE(out.round_id);
  }
  EXPECT_EQ(send("ask", "s").action, "wait");
  EXPECT_EQ(send("quit", "s").action, "close");

  // r1 is now current; an ask for r2 is a late round and the reply reports the current round r1.
  expect_outcome(send("begin", "s", {{"round", "r1"}}), OutcomeKind::kAccepted, "start", "r1");
  auto late = send("ask", "s", {{"round", "r2"}});
  expect_outcome(late, OutcomeKind::kIgnored, "late_round", "r1");
  EXPECT_EQ(late.detail, "事件轮次与当前轮次不一致，已忽略");

  // An ask without a round joins the current one; with no requestId the call id defaults to
  // custom-wait, and the text follows the input reason.
  auto wait = send("ask", "s");
  expect_outcome(wait, OutcomeKind::kAccepted, "wait", "r1");
  EXPECT_TRUE(json_equal(wait.events[0], {{"source", "custom:my-tool"},
                                          {"sessionId", "s"},
                                          {"roundId", "r1"},
                                          {"ts", 5000},
                                          {"sourceLabel", "My Tool"},
                                          {"type", "wait"},
                                          {"callId", "custom-wait"},
                                          {"tool", "custom"},
                                          {"text", "等待用户输入"}}));
  // A requestId becomes the call id, and the permission reason changes the text.
  auto perm = send("perm", "s", {{"req", "q1"}, {"round", "r1"}});
  expect_outcome(perm, OutcomeKind::kAccepted, "wait", "r1");
  EXPECT_EQ(perm.events[0]["text"], "等待权限确认");
  EXPECT_EQ(perm.events[0]["callId"], "q1");

  // finish becomes a hub end event and clears the session's pending waits.
  auto done = send("done", "s");
  expect_outcome(done, OutcomeKind::kAccepted, "finish", "r1");
  EXPECT_EQ(done.events[0]["type"], "end");
  EXPECT_EQ(done.events[0]["status"], "done");
  EXPECT_TRUE(engine.states.at("custom:my-tool:s").pending_waits.empty());

  // After the end, events of the same round are ignored as round_ended, and starting r1 again is a
  // duplicate start; only a new round id starts again.
  auto ended = send("ask", "s");
  expect_outcome(ended, OutcomeKind::kIgnored, "round_ended", "r1");
  EXPECT_EQ(ended.detail, "轮次已结束，事件已忽略");
  auto again = send("begin", "s", {{"round", "r1"}});
  expect_outcome(again, OutcomeKind::kIgnored, "duplicate_start", "r1");
  EXPECT_EQ(again.detail, "同轮次的重复 start 已忽略");

  expect_outcome(send("begin", "s", {{"round", "r2"}}), OutcomeKind::kAccepted, "start", "r2");
  auto fail = send("fail", "s");
  EXPECT_EQ(fail.events[0]["status"], "error");
  expect_outcome(send("begin", "s", {{"round", "r3"}}), OutcomeKind::kAccepted, "start", "r3");
  // close ends the round with status aborted and names the event that ended it.
  auto quit = send("quit", "s");
  expect_outcome(quit, OutcomeKind::kAccepted, "close", "r3");
  EXPECT_EQ(quit.events[0]["status"], "aborted");
  EXPECT_EQ(quit.events[0]["endedBy"], "quit");
}

TEST_F(CustomEngineTest, WaitsAndResumes) {
  send("begin", "s");
  send("ask", "s");
  send("ask", "s");
  // Two asks with the same default call id leave one pending wait, not two.
  EXPECT_EQ(engine.states.at("custom:my-tool:s").pending_waits.size(), 1u);
  auto resumed = send("go", "s");
  expect_outcome(resumed, OutcomeKind::kAccepted, "resume");
  EXPECT_EQ(resumed.events[0]["type"], "resolve");
  EXPECT_EQ(resumed.events[0]["callId"], "custom-wait");
  // The only wait was resolved, so a second resume has nothing to match.
  auto unmatched = send("go", "s");
  expect_outcome(unmatched, OutcomeKind::kIgnored, "no_pending_wait");
  EXPECT_EQ(unmatched.detail, "没有匹配的等待项，resume 已忽略");
  EXPECT_EQ(unmatched.action, "resume");

  // Adds waits q0 to q16, one more than the 16 kept, so q0 is dropped: resuming q0 is ignored
  // while q1 still resolves.
  for (int i = 0; i < 17; ++i) send("ask", "s", {{"req", numbered("q", i)}});
  EXPECT_EQ(engine.states.at("custom:my-tool:s").pending_waits.size(), 16u);
  expect_outcome(send("go", "s", {{"req", "q0"}}), OutcomeKind::kIgnored, "no_pending_wait");
  expect_outcome(send("go", "s", {{"req", "q1"}}), OutcomeKind::kAccepted, "resume");
}

TEST_F(CustomEngineTest, DuplicateEventIdsWithinTheSeenWindow) {
  expect_outcome(send("begin", "s", {{"round", "r1"}, {"eid", "e0"}}), OutcomeKind::kAccepted,
                 "start");
  // The start's own id counts as seen: a repeat is a duplicate event, which
  // is checked before the duplicate start.
  expect_outcome(send("begin", "s", {{"round", "r1"}, {"eid", "e0"}}), OutcomeKind::kIgnored,
                 "duplicate_event", "r1");
  expect_outcome(send("ask", "s", {{"eid", "e1"}}), OutcomeKind::kAccepted, "wait");
  auto duplicate = send("ask", "s", {{"eid", "e1"}});
  expect_outcome(duplicate, OutcomeKind::kIgnored, "duplicate_event", "r1");
  EXPECT_EQ(duplicate.detail, "重复事件已忽略");
  // Adds e2 to e65 after e0 and e1, 66 ids in all; the window keeps 64, so e0 and e1 fall out and
  // e1 is accepted again below.
  for (int i = 2; i < 66; ++i)
    expect_outcome(send("ask", "s", {{"eid", numbered("e", i)}}), OutcomeKind::kAccepted,
                   "wait");
  EXPECT_EQ(engine.states.at("custom:my-tool:s").seen_events.order.size(), 64u);
  expect_outcome(send("ask", "s", {{"eid", "e1"}}), OutcomeKind::kAccepted, "wait");
  // An ignored event is not marked seen.
  expect_outcome(send("go", "s", {{"eid", "x"}, {"req", "none"}}), OutcomeKind::kIgnored,
                 "no_pending_wait");
  expect_outcome(send("ask", "s", {{"eid", "x"}}), OutcomeKind::kAccepted, "wait");
}

TEST_F(CustomEngineTest, TheStateStoredFirstMakesRoomPastTheBound) {
  // Fills the 256-state bound with sessions s0 to s255, all in round r.
  for (int i = 0; i < 256; ++i) send("begin", numbered("s", i), {{"round", "r"}});
  // Replacing a state keeps its place in the order.
  expect_outcome(send("begin", "s0", {{"round", "r-new"}}), OutcomeKind::kAccepted, "start");
  // Replacing s0's state keeps the count and leaves s0 first in the order, so adding s256 evicts
  // s0 rather than s1.
  EXPECT_EQ(engine.states.size(), 256u);
  send("begin", "s256", {{"round", "r"}});
  EXPECT_EQ(engine.states.size(), 256u);
  EXPECT_EQ(engine.key_order.size(), 256u);
  EXPECT_FALSE(engine.states.contains("custom:my-tool:s0"));
  expect_outcome(send("ask", "s0"), OutcomeKind::kIgnored, "no_active_round");
  expect_outcome(send("ask", "s1"), OutcomeKind::kAccepted, "wait");
}

TEST_F(CustomEngineTest, ReplyCutsTheDetailButTheOutcomeKeepsIt) {
  const std::string name = repeat("名", 200);
  auto out = run({{"hook", name}});
  EXPECT_EQ(out.detail, "未映射的事件 " + name);
  const json reply = outcome_to_json(out);
  EXPECT_EQ(reply["detail"], truncate_chars("未映射的事件 " + name, 200));
  // The reply always has the same nine members, whatever the outcome.
  EXPECT_EQ(reply.size(), 9u);

  auto accepted = outcome_to_json(send("begin", "s", {{"round", "r1"}}));
  EXPECT_TRUE(json_equal(accepted, {{"outcome", "accepted"},
                                    {"action", "start"},
                                    {"reason", "start"},
                                    {"detail", ""},
                                    {"path", ""},
                                    {"event", "begin"},
                                    {"sessionId", "s"},
                                    {"roundId", "r1"},
                                    {"events", accepted["events"]}}));
  EXPECT_EQ(accepted["events"].size(), 1u);
}

TEST_F(CustomEngineTest, DroppingSourcesAndSessions) {
  // Three states, two under source custom:a and one under custom:ab, which shares that prefix
  // without the separator.
  store_session_state(engine, "custom:a:1", new_session_state("r"));
  store_session_state(engine, "custom:a:2", new_session_state("r"));
  store_session_state(engine, "custom:ab:1", new_session_state("r"));
  // Dropping a source removes only keys under that source followed by a colon, returns how many
  // were removed, and keeps the order list in step.
  EXPECT_EQ(drop_engine_source(engine, "custom:a"), 2u);
  EXPECT_EQ(engine.key_order, (std::deque<std::string>{"custom:ab:1"}));
  // Dropping a session reports whether a state was removed, so a second drop returns false.
  EXPECT_TRUE(drop_engine_session(engine, "custom:ab:1"));
  EXPECT_FALSE(drop_engine_session(engine, "custom:ab:1"));
  EXPECT_TRUE(engine.states.empty());
  EXPECT_TRUE(engine.key_order.empty());
}

}  // namespace
