/*
 * Exercises the Codeg stream adapter against the fake Codeg web service provided by CodegFixture.
 * Stream messages and posted text go through handle_codeg_stream_message and
 * handle_codeg_stream_post. The tests then read back the hub session for conversation v1, its
 * pending waits and the subscription's shared sequence counter. The stream fixture subscribes
 * connection c1 and starts a round first, so every stream test begins on a running top-level
 * session; the subagent fixture also registers c1 as a subagent connection with one shown request.
 * A separate fixture drives align_codeg_connections and sync_codeg_webhook, checking the sessions
 * created, the snapshot calls made and the reported status word and detail.
 */
#include "adapters/codeg_stream_events.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/codeg.h"
#include "adapters/codeg_subagents.h"
#include "adapters/codeg_webhook.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "support/codeg_fixture.h"
#include "support/names.h"

namespace {

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// Connection c1 streams conversation v1, whose session runs a round.
class CodegStreamTest : public CodegFixture {
 public:
  // The subscription must exist before the round starts, so later messages on sub-1 of c1 are
  // accepted. last is that subscription's shared counter, which the tests expect to read -1 until
  // an event is applied.
  CodegStreamTest() {
    last = subscribe("c1", "v1");
    start_round();
  }

  // Each call builds a fresh round id from the incremented counter. The first call gives hook:1:1
  // and the second hook:1:2, so repeated calls in one test start distinct rounds.
  void start_round() {
    EXPECT_TRUE(
        apply_event(host.session_hub, json{{"source", "codeg"},
                                           {"sessionId", "v1"},
                                           {"type", "start"},
                                           {"roundId", "hook:1:" + std::to_string(++rounds)}}));
  }
  // Adds a pending wait with the given id on v1 through the ordinary Codeg event path, so snapshot
  // tests can check which existing waits are kept or resolved.
  void wait_on(const std::string& id) {
    emit_codeg_event(host, "v1", json{{"type", "wait"}, {"callId", id}});
  }
  // Addresses the fields to subscription sub-1 on connection c1 by default. Because extra is
  // merged last, a test can override the subscription id, for example with a non-string. Returns
  // the handler's verdict.
  bool message(json extra, const std::string& subscription = "sub-1") {
    return handle_codeg_stream_message(
        host, merge_objects(json{{"subscription_id", subscription}, {"connection_id", "c1"}},
                            std::move(extra)));
  }
  // seq is taken as json so tests can pass values such as 10.0, "11" or -12, which the handler
  // must refuse as sequences.
  static json event(const std::string& type, json seq, json extra = json::object()) {
    return merge_objects(json{{"type", type}, {"seq", std::move(seq)}, {"connection_id", "c1"}},
                         std::move(extra));
  }
  bool stream_event(json envelope) { return message(json{{"type", "event"}, {"envelope", envelope}}); }
  bool stream_snapshot(json seq, json snapshot_value) {
    return message(json{{"type", "snapshot"}, {"event_seq", std::move(seq)},
                        {"snapshot", std::move(snapshot_value)}});
  }
  // Keeps only each pending wait's id, in order, so comparisons check membership and order and
  // ignore the rest of each entry.
  json pending_ids() const {
    json ids = json::array();
    for (const json& item : json_member(session("v1"), "pending")) ids.push_back(item["id"]);
    return ids;
  }
  std::string status() const { return value_text(json_member(session("v1"), "status")); }

  // Highest stream sequence accepted so far for c1's subscription, shared with the adapter; -1
  // before any.
  std::shared_ptr<std::atomic<int64_t>> last;
  // Counts started rounds so that each call to start_round gets a distinct round id.
  int rounds = 0;
};

// Each refusal here leaves the sequence at -1 and adds no wait. The causes are a stale
// subscription id, another connection, a non-string subscription id, and the codeg integration
// choice set to false.
TEST_F(CodegStreamTest, MessagesOfOtherStreamsAreDropped) {
  const json question = event("question_request", 1, {{"question_id", "q1"}});
  EXPECT_FALSE(message(json{{"type", "event"}, {"envelope", question}}, "sub-old"));
  EXPECT_FALSE(handle_codeg_stream_message(
      host, json{{"subscription_id", "sub-1"}, {"connection_id", "c2"}, {"type", "event"},
                 {"envelope", question}}));
  EXPECT_FALSE(message(json{{"type", "event"}, {"envelope", question}, {"subscription_id", 1}}));
  host.integration_choices["codeg"] = false;
  EXPECT_FALSE(stream_event(question));
  EXPECT_EQ(last->load(), -1);
  EXPECT_TRUE(json_equal(pending_ids(), json::array()));
  // Erasing the choice restores the default, after which the very same event is accepted.
  host.integration_choices.erase("codeg");
  EXPECT_TRUE(stream_event(question));
  EXPECT_TRUE(json_equal(pending_ids(), json{"q1"}));
}

// The steps share state, so the expected last_seq and pending list are cumulative. changed is true
// only when at least one event of a known kind was newly applied. A sequence advance alone, from
// an unknown kind or a reply's high_water_seq, returns false.
TEST_F(CodegStreamTest, EachEventCountsOnce) {
  struct Step {
    const char* name;
    json message;
    bool changed;
    int64_t last_seq;
    json pending;
  };
  // In the reply step the mark starts at 3: seq 3 repeats, 4 is new and raises the mark, and 2 is
  // stale, so only q4 is added. The mark then moves to 9 but never back to 5. Sequences of 10.0,
  // "11", -12 and a 30.0 mark are all ignored.
  const std::vector<Step> steps = {
      {"first event", {{"type", "event"}, {"envelope", event("permission_request", 3, {{"request_id", "p3"}})}},
       true, 3, {"p3"}},
      {"the same again", {{"type", "event"}, {"envelope", event("question_request", 3, {{"question_id", "x"}})}},
       false, 3, {"p3"}},
      {"3, 4 and 2 after 3: only 4",
       {{"type", "reply"},
        {"events", {event("question_request", 3, {{"question_id", "a"}}),
                    event("question_request", 4, {{"question_id", "q4"}}),
                    event("question_request", 2, {{"question_id", "b"}})}},
        {"high_water_seq", 4}},
       true, 4, {"p3", "q4"}},
      {"a higher mark raises it", {{"type", "reply"}, {"events", json::array()}, {"high_water_seq", 9}},
       false, 9, {"p3", "q4"}},
      {"a lower mark never lowers it", {{"type", "reply"}, {"high_water_seq", 5}}, false, 9, {"p3", "q4"}},
      {"no integer sequence",
       {{"type", "reply"},
        {"events", {event("question_resolved", 10.0, {{"question_id", "q4"}}),
                    event("question_resolved", "11", {{"question_id", "q4"}}),
                    event("question_resolved", -12, {{"question_id", "q4"}})}},
        {"high_water_seq", 30.0}},
       false, 9, {"p3", "q4"}},
      {"another connection's event",
       {{"type", "event"}, {"envelope", merge_objects(event("question_resolved", 10, {{"question_id", "q4"}}),
                                                      {{"connection_id", "c2"}})}},
       false, 9, {"p3", "q4"}},
      {"an unknown kind moves the sequence only", {{"type", "event"}, {"envelope", event("tool_call", 10)}},
       false, 10, {"p3", "q4"}},
      {"a resolution", {{"type", "event"}, {"envelope", event("question_resolved", 11, {{"question_id", "q4"}})}},
       true, 11, {"p3"}},
      {"no envelope", {{"type", "event"}}, false, 11, {"p3"}},
      {"an unknown message", {{"type", "hello"}, {"envelope", event("turn_complete", 12)}}, false, 11, {"p3"}},
  };
  // Each step's name is streamed with a failure so a broken step is identified within the shared
  // sequence.
  for (const Step& s : steps) {
    EXPECT_EQ(message(s.message), s.changed) << s.name;
    EXPECT_EQ(last->load(), s.last_seq) << s.name;
    EXPECT_TRUE(json_equal(pending_ids(), s.pending)) << s.name << ": " << dump_compact(pending_ids());
  }
}

// A plan approval request becomes a permission wait whose text is the plan markdown. The session
// moves to wait, and the matching resolution moves it back to running.
TEST_F(CodegStreamTest, EventKindsOnALiveSession) {
  ASSERT_TRUE(stream_event(event("plan_approval_request", 1,
                                 {{"approval_id", "a1"}, {"plan_markdown", "Do X"}})));
  ASSERT_EQ(session("v1")["pending"].size(), 1u);
  const json wait = session("v1")["pending"][0];
  EXPECT_EQ(wait["id"], "a1");
  EXPECT_EQ(wait["tool"], "permission");
  EXPECT_EQ(wait["text"], "Do X");
  // The first option of the generated question carries a fixed approval label.
  EXPECT_EQ(wait["questions"][0]["options"][0]["label"], "批准");
  EXPECT_EQ(status(), "wait");

  ASSERT_TRUE(stream_event(event("plan_approval_resolved", 2, {{"approval_id", "a1"}})));
  EXPECT_EQ(status(), "running");
  // A request without any id shows nothing; a resolution without one on a
  // top-level session changes nothing.
  ASSERT_TRUE(stream_event(event("question_request", 3, {{"questions", json::array()}})));
  ASSERT_TRUE(stream_event(event("question_resolved", 4)));
  EXPECT_EQ(status(), "running");
  EXPECT_TRUE(json_equal(pending_ids(), json::array()));

  // turn_complete ends the round, marking the top-level session done.
  ASSERT_TRUE(stream_event(event("turn_complete", 5)));
  EXPECT_EQ(status(), "done");
  // On an ended top-level session nothing more happens.
  ASSERT_TRUE(stream_event(event("question_request", 6, {{"question_id", "late"}})));
  EXPECT_EQ(status(), "done");
  EXPECT_TRUE(json_equal(pending_ids(), json::array()));
}

// A snapshot is applied when its event_seq is at least the current mark. Applying it lifts the
// mark to that value, so a stream event with the same sequence afterwards counts as already seen.
TEST_F(CodegStreamTest, SnapshotsAreAppliedUnlessOlder) {
  const json waiting = snapshot("v1", {{"pending_question", {{"question_id", "q1"}}}});
  EXPECT_TRUE(stream_snapshot(5, waiting));
  EXPECT_TRUE(json_equal(pending_ids(), json{"q1"}));
  // An equal sequence is the same state again: applied.
  emit_codeg_event(host, "v1", json{{"type", "resolve"}, {"callId", "q1"}});
  EXPECT_TRUE(stream_snapshot(5, waiting));
  EXPECT_TRUE(json_equal(pending_ids(), json{"q1"}));
  // An older one is dropped.
  EXPECT_FALSE(stream_snapshot(4, snapshot("v1", {{"status", "connected"}})));
  EXPECT_EQ(status(), "wait");
  // A string, a float, a negative number and null are each refused as event_seq, so the mark stays
  // 5.
  for (const json& bad : {json("6"), json(6.0), json(-1), json(nullptr)})
    EXPECT_FALSE(stream_snapshot(bad, snapshot("v1", {{"status", "connected"}}))) << bad.dump();
  EXPECT_EQ(last->load(), 5);
  // Events already folded into the snapshot are not applied again.
  EXPECT_FALSE(stream_event(event("question_request", 5, {{"question_id", "dup"}})));
}

// A snapshot with status connected counts as idle and ends the round as done. It does so whether
// its pending members are missing or explicitly null. A pending permission instead leaves the
// session waiting, and the helper's default snapshot counts as still prompting.
TEST_F(CodegStreamTest, AnIdleSnapshotEndsTheRoundEvenWithExplicitNulls) {
  struct Case {
    const char* name;
    json snapshot;
    std::string status;
    json pending;
  };
  const std::vector<Case> cases = {
      {"members absent", json{{"status", "connected"}}, "done", json::array()},
      {"members null", snapshot("v1", {{"status", "connected"}}), "done", json::array()},
      {"a pending permission", snapshot("v1", {{"status", "connected"},
                                               {"pending_permission", {{"request_id", "p1"}}}}),
       "wait", json{"p1"}},
      {"still prompting", snapshot("v1"), "running", json::array()},
  };
  int64_t seq = 0;
  for (const Case& c : cases) {
    // Each case starts a new round so the previous case's done status does not carry over. seq
    // rises each time so every snapshot is newer than the mark.
    start_round();
    ASSERT_TRUE(stream_snapshot(++seq, c.snapshot)) << c.name;
    EXPECT_EQ(status(), c.status) << c.name;
    EXPECT_TRUE(json_equal(pending_ids(), c.pending)) << c.name;
  }
}

// While Codeg is still prompting, a snapshot is taken as the full set of waits. old-1 is resolved
// because it is not reported, q-kept keeps its place, and q-new is appended with its question
// text.
TEST_F(CodegStreamTest, APromptingSnapshotResolvesWhatCodegNoLongerReports) {
  wait_on("old-1");
  wait_on("q-kept");
  const json fresh = snapshot(
      "v1", {{"pending_question", {{"question_id", "q-new"}, {"questions", {{{"question", "New?"}}}}}},
             {"pending_permission", {{"request_id", "q-kept"}}},
             {"pending_plan_approval", {{"approval_id", ""}}}});
  // The plan approval with an empty id yields no wait, as in CodegPendingEntry below.
  ASSERT_TRUE(stream_snapshot(1, fresh));
  // The kept wait stays first; the new one follows; an empty id is none.
  EXPECT_TRUE(json_equal(pending_ids(), json{"q-kept", "q-new"})) << dump_compact(pending_ids());
  EXPECT_EQ(session("v1")["pending"][1]["text"], "New?");

  // Not prompting: waits are added, none resolved.
  wait_on("other");
  // With status waiting, the snapshot only adds: other survives although unreported, and p9 goes
  // at the end.
  ASSERT_TRUE(stream_snapshot(2, snapshot("v1", {{"status", "waiting"},
                                                 {"pending_permission", {{"request_id", "p9"}}}})));
  EXPECT_TRUE(json_equal(pending_ids(), json{"q-kept", "q-new", "other", "p9"}));
}

// A stream thread posts each message as the text Codeg sent: parsed here,
// on the connection of the stream it came on, whatever the text says.
TEST_F(CodegStreamTest, PostedTextIsParsedOnItsStreamsConnection) {
  // The stream identity is passed separately from the raw text. The connection comes from the
  // identity, while the subscription id inside the text must still match.
  auto handle_text = [&](std::string_view text) {
    return handle_codeg_stream_post(host, {{"connection_id", "c1"}, {"subscription_id", "sub-1"}},
                                    text);
  };
  const std::string question = dump_compact(json{
      {"subscription_id", "sub-1"},
      {"type", "event"},
      {"envelope", event("question_request", 1, {{"question_id", "q1"}})}});
  // Refused text covers non-JSON, a JSON array, truncated text, empty text, and an object nested
  // 600 levels deep. None of them moves the sequence.
  for (const std::string& refused :
       {std::string("not json"), std::string("[1]"), question.substr(1), std::string(),
        "{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}"}) {
    EXPECT_FALSE(handle_text(refused)) << refused;
  }
  json replaced = json::parse(question);
  replaced["subscription_id"] = "sub-old";
  EXPECT_FALSE(handle_text(dump_compact(replaced)))
      << "the message's own subscription counts";
  EXPECT_EQ(last->load(), -1);

  // A connection id written in the text is ignored, so the event still applies to c1 and raises
  // the mark to 1.
  json elsewhere = json::parse(question);
  elsewhere["connection_id"] = "c2";
  EXPECT_TRUE(handle_text(dump_compact(elsewhere)));
  EXPECT_TRUE(json_equal(pending_ids(), json{"q1"}));
  EXPECT_EQ(last->load(), 1);
}

// After a message too large to read, Codeg's web service tells the
// connection's state, taken like a stream snapshot at its `event_seq`: the
// next attach then starts after it.
TEST_F(CodegStreamTest, ARealignTakesCodegsSnapshotAsTheStreamsOwn) {
  // A realign post carries no text. The handler fetches c1's snapshot with
  // acp_get_session_snapshot and applies it at the snapshot's own event_seq.
  auto realign = [&](const std::string& subscription = "sub-1") {
    return handle_codeg_stream_post(
        host, json{{"connection_id", "c1"}, {"subscription_id", subscription}, {"realign", true}},
        "");
  };
  wait_on("q-answered");
  // The mark is set to 3 so that 900 is clearly newer. The prompting snapshot resolves q-answered
  // and shows q2 instead.
  last->store(3);
  const json asked = {{"question_id", "q2"}, {"questions", {{{"question", "Deploy?"}}}}};
  codeg.set_snapshot("c1", snapshot("v1", {{"event_seq", 900}, {"pending_question", asked}}));
  EXPECT_TRUE(realign());
  EXPECT_EQ(last->load(), 900);
  EXPECT_TRUE(json_equal(pending_ids(), json{"q2"})) << dump_compact(pending_ids());
  EXPECT_EQ(codeg.calls_of("acp_get_session_snapshot").size(), 1u);

  // A replaced stream asks nothing.
  codeg.clear_calls();
  // A stale subscription is refused before any request reaches Codeg.
  EXPECT_FALSE(realign("sub-old"));
  EXPECT_TRUE(codeg.calls().empty());
  // An older state, one without a sequence number, or none: nothing moves.
  const json idle = snapshot("v1", {{"status", "connected"}});
  // 899 is below the mark of 900, the idle state lacks event_seq, and a 500 reply gives no
  // snapshot. Each is refused, so the mark and the waiting session are unchanged.
  codeg.set_snapshot("c1", merge_objects(idle, {{"event_seq", 899}}));
  EXPECT_FALSE(realign());
  codeg.set_snapshot("c1", idle);
  EXPECT_FALSE(realign());
  codeg.override_answer("acp_get_session_snapshot", FakeReply{500, ""});
  EXPECT_FALSE(realign());
  EXPECT_EQ(last->load(), 900);
  EXPECT_EQ(status(), "wait");
}

// A question maps to tool ask; permissions and plan approvals map to tool permission, with the
// plan markdown as the question text. An empty id, a null member or a null snapshot gives no
// entry.
TEST(CodegPendingEntry, KeysToolsAndIds) {
  const json snap = {{"pending_question", {{"question_id", "q"}}},
                     {"pending_permission", {{"request_id", ""}}},
                     {"pending_plan_approval", {{"approval_id", "a"}, {"plan_markdown", "P"}}}};
  auto question = codeg_pending_entry("pending_question", snap);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->id, "q");
  EXPECT_EQ(question->tool, "ask");
  EXPECT_FALSE(codeg_pending_entry("pending_permission", snap)) << "an empty id";
  auto plan = codeg_pending_entry("pending_plan_approval", snap);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->tool, "permission");
  EXPECT_EQ(plan->request["questions"][0]["question"], "P");
  EXPECT_FALSE(codeg_pending_entry("pending_question", json{{"pending_question", nullptr}}));
  EXPECT_FALSE(codeg_pending_entry("pending_question", json(nullptr)));
}

// A detached message returns false yet removes c1's subscription. A later turn_complete is
// therefore refused and the round stays running.
TEST_F(CodegStreamTest, DetachedDropsTheSubscription) {
  EXPECT_FALSE(message(json{{"type", "detached"}, {"reason", "closed"}}));
  EXPECT_FALSE(host.codeg_state.subscriptions.contains("c1"));
  EXPECT_FALSE(stream_event(event("turn_complete", 1)));
  EXPECT_EQ(status(), "running");
}

// Connection c1 runs subagent conversation v1 with request r1 shown.
class CodegSubagentStreamTest : public CodegStreamTest {
 public:
  // Runs after the base constructor, which already subscribed c1 and started a round. It records
  // v1 and request r1 with the current time as its start, then shows r1 as a wait.
  CodegSubagentStreamTest() {
    CodegSubagentState& entry = host.codeg_state.subagent_connections["c1"];
    entry.conversation_id = "v1";
    entry.pending_request_id = "r1";
    entry.pending_since = now_ms();
    wait_on("r1");
  }
  const CodegSubagentState& entry() const { return host.codeg_state.subagent_connections.at("c1"); }
};

// Resolving the shown request ends the subagent turn. The session is removed, the stream is
// dropped, r1 moves to recent_request_ids and the mark still advances to 1.
TEST_F(CodegSubagentStreamTest, AnAnsweredRequestEndsTheSubagentsTurn) {
  ASSERT_TRUE(stream_event(event("permission_resolved", 1, {{"request_id", "r1"}})));
  EXPECT_FALSE(has_session("v1"));
  EXPECT_FALSE(host.codeg_state.subscriptions.contains("c1")) << "its stream stops";
  EXPECT_EQ(entry().recent_request_ids, std::deque<std::string>{"r1"});
  EXPECT_EQ(last->load(), 1);
}

// A resolution without an id on a subagent ends the round, unlike on a top-level session.
TEST_F(CodegSubagentStreamTest, AResolutionWithoutIdEndsTheRound) {
  ASSERT_TRUE(stream_event(event("question_resolved", 1)));
  EXPECT_FALSE(has_session("v1"));
  EXPECT_EQ(entry().recent_request_ids, std::deque<std::string>{"r1"});
  // The round ended with "done" before the session went.
  ASSERT_FALSE(host.session_hub.events.empty());
  EXPECT_EQ(host.session_hub.events.back()["kind"], "done");
}

// turn_complete still finishes the subagent after its round has already ended as aborted.
TEST_F(CodegSubagentStreamTest, TurnCompleteFinishesEvenAnEndedSubagent) {
  emit_codeg_event(host, "v1", json{{"type", "end"}, {"status", "aborted"}});
  ASSERT_TRUE(stream_event(event("turn_complete", 1)));
  EXPECT_FALSE(has_session("v1"));
  EXPECT_EQ(entry().recent_request_ids, std::deque<std::string>{"r1"});
}

// Only an idle snapshot of the subagent's own conversation clears the pending request and removes
// the session.
TEST_F(CodegSubagentStreamTest, AnIdleSnapshotFinishesTheTurn) {
  // Another conversation's snapshot does not.
  ASSERT_TRUE(stream_snapshot(1, snapshot("other", {{"status", "connected"}})));
  EXPECT_TRUE(entry().pending_request_id);
  ASSERT_TRUE(stream_snapshot(2, snapshot("v1", {{"status", "connected"}})));
  EXPECT_FALSE(entry().pending_request_id);
  EXPECT_FALSE(has_session("v1"));
}

class CodegAlignmentTest : public CodegFixture {
 public:
  CodegAlignmentTest() {
    // Points the adapter at the fake service's port and token so alignment reaches it without
    // reading credentials. The titles are written as SQL literals; conversation 5 is a child of 1.
    host.codeg_state.web_service = CodegWebService{static_cast<uint16_t>(codeg.port()), codeg.token()};
    db.add_conversation(1, {{"title", "'Busy'"}});
    db.add_conversation(3, {{"title", "'Asks'"}});
    db.add_conversation(5, {{"parent_id", "1"}, {"agent_type", "'CODEX'"}});
  }
  static json connection(const std::string& id) { return json{{"id", id}}; }
  std::expected<void, std::string> align() { return align_codeg_connections(host); }
};

// The ids " ", a 257-character id and a bare string are never queried. The six remaining
// connections are each asked for a snapshot, and nosnapshot failing adds no warning.
TEST_F(CodegAlignmentTest, ShowsConnectionsInATurnOrWaiting) {
  codeg.set_connections(json::array({connection("busy"), connection("asks"), connection("idle"),
                                     connection("known"), connection("sub"), connection(" "),
                                     connection(std::string(257, 'x')), json("bare"),
                                     connection("nosnapshot")}));
  codeg.set_snapshot("busy", snapshot("1", {{"event_seq", 4}}));
  codeg.set_snapshot("asks", snapshot("3", {{"status", "connected"},
                                            {"pending_question", {{"question_id", "q"}}}}));
  codeg.set_snapshot("idle", snapshot("4", {{"status", "connected"}}));  // explicit nulls
  codeg.set_snapshot("known", snapshot("6"));
  codeg.set_snapshot("sub", snapshot("5", {{"external_id", "thr_subthread"}}));
  // A session already in the hub is left unchanged even though its snapshot says otherwise.
  host.session_hub.sessions["codeg:6"] = json{{"source", "codeg"}, {"status", "done"}};

  ASSERT_TRUE(align());
  EXPECT_EQ(session("1")["status"], "running");
  EXPECT_EQ(session("1")["title"], "Busy");
  EXPECT_EQ(session("3")["status"], "wait");
  EXPECT_EQ(session("3")["pending"][0]["id"], "q");
  EXPECT_FALSE(has_session("4")) << "idle, nothing pending";
  EXPECT_EQ(session("6")["status"], "done") << "already known: left to webhook and stream";
  EXPECT_FALSE(has_session("5")) << "a subagent shows only with a request";
  // The subagent gets no session, but its external id registers the thread id without the thr_
  // prefix.
  EXPECT_TRUE(host.session_hub.thread_ids.contains("subthread"));
  EXPECT_EQ(host.codeg_state.conversation_ids.at("busy"), "1");
  EXPECT_EQ(host.codeg_state.conversation_ids.at("asks"), "3");
  EXPECT_FALSE(host.codeg_state.conversation_ids.contains("idle"));
  // Snapshots were asked only for valid ids; one failing is no warning.
  EXPECT_EQ(codeg.calls_of("acp_get_session_snapshot").size(), 6u);
  EXPECT_EQ(status_word(), "");
}

TEST_F(CodegAlignmentTest, WarningsAndFailures) {
  // Seventy connections exceed the cap, so only the first 64 are queried. None of them has a
  // snapshot, so the detail combines the read-failure and cap notices.
  json many = json::array();
  for (int i = 0; i < 70; ++i) many.push_back(connection(numbered("c", i)));
  codeg.set_connections(many);
  ASSERT_TRUE(align());
  EXPECT_EQ(codeg.calls_of("acp_get_session_snapshot").size(), 64u);
  EXPECT_EQ(status_word(), "partial");
  EXPECT_EQ(status_detail(),
            "启动对齐未能读取会话快照；Codeg 连接数超出上限，仅对齐前 64 条");

  codeg.set_connections(json::array({connection("a")}));
  ASSERT_TRUE(align());
  EXPECT_EQ(status_detail(), "启动对齐未能读取会话快照");

  // An object instead of an array fails as an invalid list. That error and a 500 both keep the
  // stored credentials.
  codeg.set_connections(json{{"id", "a"}});
  EXPECT_EQ(align().error(), "Codeg 连接列表无效");
  EXPECT_TRUE(host.codeg_state.web_service) << "Codeg answered: its credentials hold";
  codeg.override_answer("acp_list_connections", FakeReply{500, ""});
  EXPECT_EQ(align().error(), "Codeg Web Service 不可用");
  EXPECT_TRUE(host.codeg_state.web_service) << "a failure of Codeg's own: its credentials hold";
  // Only a 401 clears web_service. The next alignment then fails without a stored service.
  codeg.override_answer("acp_list_connections", FakeReply{401, ""});
  EXPECT_EQ(align().error(), "Codeg Web Service 不可用");
  // Codeg may have moved its web service: the next post reads the
  // credentials from its database again.
  EXPECT_FALSE(host.codeg_state.web_service);
  EXPECT_EQ(align().error(), "Codeg Web Service 不可用");
}

// The first sync after registration runs alignment once. A failure still marks it aligned, so a
// resync makes no second list call and reports ok. A new webhook URL clears that and aligns again.
TEST_F(CodegAlignmentTest, RunsOnceAfterTheFirstRegistration) {
  host.codeg_state.web_service.reset();
  codeg.override_answer("acp_list_connections", FakeReply{200, "{}"});
  ASSERT_TRUE(sync_codeg_webhook(host));
  EXPECT_EQ(status_word(), "error");
  EXPECT_EQ(status_detail(), "Codeg 连接列表无效");
  EXPECT_TRUE(host.codeg_state.aligned);
  host.codeg_state.webhook_synced = false;
  host.codeg_state.next_sync_at.reset();
  ASSERT_TRUE(sync_codeg_webhook(host));
  EXPECT_EQ(codeg.calls_of("acp_list_connections").size(), 1u);
  EXPECT_EQ(status_word(), "ok");
  // A new webhook URL starts a new period.
  set_codeg_webhook_url(host, kUrl);
  ASSERT_TRUE(sync_codeg_webhook(host));
  EXPECT_EQ(codeg.calls_of("acp_list_connections").size(), 2u);
}

// Every call is bounded, so connections that hang delay the alignment but
// never stop it.
TEST_F(CodegAlignmentTest, SlowHungConnectionsCostTheirLimitEach) {
  // Snapshot requests never answer until the busy connection is asked. The callback then restores
  // normal answers, so only hung1 and hung2 wait out their bound.
  codeg.set_connections(json::array({connection("hung1"), connection("hung2"), connection("busy")}));
  codeg.set_snapshot("busy", snapshot("1"));
  FakeReply never;
  never.never = true;
  codeg.on_call([&](const CodegCall& call) {
    if (json_equal(json_member(call.body, "connectionId"), json("busy")))
      codeg.restore("acp_get_session_snapshot");
  });
  codeg.override_answer("acp_get_session_snapshot", never);
  const auto start = Clock::now();
  ASSERT_TRUE(align());
  const auto took = Clock::now() - start;
  // The window expects two bounded waits in sequence and no more. busy's session is still created
  // afterwards.
  EXPECT_GE(took, std::chrono::milliseconds(2800));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_TRUE(has_session("1"));
}

}  // namespace
