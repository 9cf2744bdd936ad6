/*
 * Tests for handling Codeg's webhook posts and for the helpers that turn Codeg snapshots into
 * session state. A post first passes gates on source, event kind, connection id and the
 * integration switches. The handler then asks Codeg for the connection's session snapshot, which
 * names the conversation and any pending request. Events land in host.session_hub under the
 * conversation id, or under a "connection:<id>" placeholder that later moves to the conversation
 * once it is known. conversation_ids remembers each connection's conversation, a stream that has
 * applied newer events takes over showing requests, and cached credentials are dropped only when
 * Codeg refuses them with 401. The free helpers are checked case by case: pending items, request
 * ids, bounded values, conversation ids and event sequence numbers.
 */
#include "adapters/codeg_webhook.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/codeg.h"
#include "adapters/routing.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "support/codeg_fixture.h"
#include "support/names.h"

namespace {

using Strings = std::vector<std::string>;

// Status detail set when a post has been handled.
constexpr const char* kReceived = "已收到 Codeg Webhook；确认状态通过实时事件同步";

class CodegWebhookTest : public CodegFixture {
 public:
  // Folder 3 and conversation 7 give a snapshot for "7" its cwd, title, agent type and external
  // id. Conversation 8 has no title, so a prompt names it.
  CodegWebhookTest() {
    db.exec("INSERT INTO folder VALUES(3, '/projects/app')");
    db.add_conversation(7, {{"title", "'Fix the login'"}, {"folder_id", "3"},
                            {"agent_type", "'quillwright'"}, {"external_id", "'ext-7'"}});
    db.add_conversation(8, {});
  }

  // True when the post was taken as Codeg's; false posts are left for other handlers.
  bool handle(const json& post) { return handle_codeg_webhook(host, post); }
  // The ids of the session's pending items.
  json pending_ids(const std::string& conversation) const {
    json ids = json::array();
    const json record = session(conversation);
    for (const json& item : json_member(record, "pending")) ids.push_back(item["id"]);
    return ids;
  }
  // The session's roundId as text; tests compare it across posts to see whether a new round
  // started.
  std::string round(const std::string& conversation) const {
    return value_text(session(conversation)["roundId"]);
  }
};

TEST_F(CodegWebhookTest, GatesDecideWhetherThePostIsForCodeg) {
  struct Case {
    const char* name;
    json post;
    bool handled;
  };
  // The source must be exactly the text "codeg". The event must be one of the handled kinds. The
  // connection id, once trimmed, must be non-empty (the ideographic space counts as blank) and at
  // most 256 bytes long.
  const std::vector<Case> cases = {
      {"source with a blank", merge_objects(post("error", "c1"), {{"source", "codeg "}}), false},
      {"source no text", merge_objects(post("error", "c1"), {{"source", json::array({"codeg"})}}),
       false},
      {"other event", post("turn_started", "c1"), false},
      {"blank connection", post("error", " \t\u3000"), false},
      {"no connection", json{{"source", "codeg"}, {"event", "error"}}, false},
      {"257 bytes", post("error", std::string(257, 'c')), false},
      {"256 bytes", post("error", std::string(256, 'c')), true},
      {"surrounding blanks", post("error", " c1 "), true},
  };
  for (const Case& c : cases) EXPECT_EQ(handle(c.post), c.handled) << c.name;
  // A number is read as its text.
  EXPECT_TRUE(handle(merge_objects(post("error", "x"), {{"connection_id", 12}})));

  host.integration_choices["codeg"] = false;
  // An integration choice of false refuses the post before any session is made.
  EXPECT_FALSE(handle(post("user_prompt_sent", "c1")));
  host.integration_choices.erase("codeg");
  // With the choice erased, the source's enabled setting can still refuse.
  host.settings["sources"]["codeg"]["enabled"] = false;
  EXPECT_FALSE(handle(post("user_prompt_sent", "c1")));
  EXPECT_TRUE(host.session_hub.sessions.empty());
}

TEST_F(CodegWebhookTest, AConnectionIdIsUsedWithItsBlanks) {
  // The snapshot is stored under the untrimmed id, so it is found only if the handler keeps the
  // blanks.
  codeg.set_snapshot(" c1 ", snapshot("7"));
  ASSERT_TRUE(handle(post("user_prompt_sent", " c1 ", {{"body", "hi"}})));
  ASSERT_EQ(codeg.calls_of("acp_get_session_snapshot").size(), 1u);
  EXPECT_TRUE(json_equal(codeg.calls_of("acp_get_session_snapshot")[0].body,
                         json{{"connectionId", " c1 "}}));
  // The untrimmed id also keys the conversation map.
  EXPECT_EQ(host.codeg_state.conversation_ids.at(" c1 "), "7");
}

TEST_F(CodegWebhookTest, APromptStartsARoundWithTheConversationsDetails) {
  // The snapshot sets its own external_id and a null folder_id.
  codeg.set_snapshot("c1", snapshot("7", {{"external_id", "thr_live"}, {"folder_id", nullptr}}));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1", {{"body", "Please fix it"}})));
  const json s = session("7");
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["cwd"], "/projects/app");
  // The database title "Fix the login" is kept although the prompt body differs.
  EXPECT_EQ(s["title"], "Fix the login") << "the conversation's own title wins over the prompt";
  EXPECT_EQ(s["agentType"], "quillwright");
  EXPECT_EQ(s["externalId"], "thr_live") << "the snapshot's external id wins";
  EXPECT_TRUE(json_equal(s["folderId"], json(3))) << "a null snapshot member does not";
  // Round ids take the form "hook:…:n", with n counting prompts; the second prompt below ends in
  // ":2".
  const std::string first = round("7");
  EXPECT_TRUE(first.starts_with("hook:")) << first;
  EXPECT_TRUE(first.ends_with(":1")) << first;
  EXPECT_EQ(status_word(), "ok");
  EXPECT_EQ(status_detail(), kReceived);

  ASSERT_TRUE(handle(post("user_prompt_sent", "c1", {{"body", "again"}})));
  EXPECT_NE(round("7"), first);
  EXPECT_TRUE(round("7").ends_with(":2")) << round("7");

  // Without a title of its own, the prompt names the conversation.
  codeg.set_snapshot("c2", snapshot("8"));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c2", {{"body", "Write tests"}})));
  EXPECT_EQ(session("8")["title"], "Write tests");
}

TEST_F(CodegWebhookTest, APlaceholderSessionMovesToTheRealConversation) {
  // Codeg's web service is down: no snapshot, the conversation is unknown.
  codeg.override_answer("acp_get_session_snapshot", FakeReply{503, ""});
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1", {{"body", "first"}})));
  EXPECT_TRUE(has_session("connection:c1"));
  EXPECT_EQ(session("connection:c1")["title"], "first");

  codeg.restore("acp_get_session_snapshot");
  codeg.set_snapshot("c1", snapshot("7", {{"status", "connected"}}));
  // With a snapshot whose status is connected, turn_complete ends the turn. The placeholder's
  // session then moves under conversation 7.
  ASSERT_TRUE(handle(post("turn_complete", "c1")));
  EXPECT_FALSE(has_session("connection:c1"));
  EXPECT_EQ(session("7")["status"], "done");
  EXPECT_EQ(host.codeg_state.conversation_ids.at("c1"), "7");
  // Later posts find the conversation through the connection.
  codeg.override_answer("acp_get_session_snapshot", FakeReply{503, ""});
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  EXPECT_EQ(session("7")["status"], "running");
}

// An empty conversation id names no session, and neither does one longer
// than an id of Codeg's: the post stays with what the connection is known
// to run.
TEST_F(CodegWebhookTest, AnEmptyOrOverlongConversationIdIsNoConversation) {
  // SCOPED_TRACE shows the length, 0 or 257, because the 257-character id is too long to print
  // usefully.
  for (const std::string& id : {std::string(), std::string(257, 'v')}) {
    SCOPED_TRACE(id.size());
    host.session_hub.sessions.clear();
    host.codeg_state.conversation_ids.clear();
    codeg.set_snapshot("c1", snapshot(id));
    ASSERT_TRUE(handle(post("user_prompt_sent", "c1", {{"body", "hi"}})));
    EXPECT_TRUE(has_session("connection:c1"));
    // Only the placeholder exists: no session was made for the empty or overlong id.
    EXPECT_EQ(host.session_hub.sessions.size(), 1u);
    EXPECT_FALSE(host.codeg_state.conversation_ids.contains("c1"));
    // Once the map knows the connection, the next post goes to 7 and the placeholder session is
    // moved there.
    host.codeg_state.conversation_ids.emplace("c1", "7");
    ASSERT_TRUE(handle(post("user_prompt_sent", "c1", {{"body", "hi"}})));
    EXPECT_TRUE(has_session("7"));
    EXPECT_FALSE(has_session("connection:c1"));
  }
}

TEST_F(CodegWebhookTest, AnEndForAnUnknownConnectionChangesNothing) {
  codeg.override_answer("acp_get_session_snapshot", FakeReply{503, ""});
  // Ending events for a connection with no snapshot and no mapping are handled but create nothing.
  for (const char* event : {"error", "turn_complete"}) {
    ASSERT_TRUE(handle(post(event, "c9")));
    EXPECT_TRUE(host.session_hub.sessions.empty());
  }
  // The status is not set either, unlike a handled prompt.
  EXPECT_EQ(status_word(), "");
}

TEST_F(CodegWebhookTest, EndsOfATurn) {
  codeg.set_snapshot("c1", snapshot("7"));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  // Codeg still runs the turn: an early turn_complete is no end.
  ASSERT_TRUE(handle(post("turn_complete", "c1")));
  EXPECT_EQ(session("7")["status"], "running");

  codeg.set_snapshot("c1", snapshot("7", {{"status", "connected"}}));
  // An error with a connected snapshot marks the session as error and appends an error event.
  ASSERT_TRUE(handle(post("error", "c1")));
  EXPECT_EQ(session("7")["status"], "error");
  const json& events = host.session_hub.events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "error");
}

TEST_F(CodegWebhookTest, ARequestWithoutSnapshotUsesTheFieldsAndAFallbackId) {
  codeg.override_answer("acp_get_session_snapshot", FakeReply{503, ""});
  // Without a snapshot, the wait text joins the fields' values with a newline. The empty value and
  // the bare text element are skipped, and the number 3 becomes "3".
  ASSERT_TRUE(handle(post("permission_request", "c1",
                          {{"body", "Allow?"},
                           {"fields", json::array({json{{"value", "a"}}, json{{"value", ""}},
                                                   json{{"value", 3}}, json("loose")})}})));
  const json s = session("connection:c1");
  ASSERT_EQ(s["pending"].size(), 1u) << dump_compact(s);
  const json& wait = s["pending"][0];
  EXPECT_EQ(wait["text"], "a\n3");
  EXPECT_EQ(wait["tool"], "permission");
  EXPECT_TRUE(json_equal(wait["questions"], json::array()));
  // The request started the session's round; the wait's id ends in the
  // same n as the round.
  const std::string n = round("connection:c1").substr(round("connection:c1").rfind(':'));
  EXPECT_EQ(wait["id"], "codeg:c1" + n);

  ASSERT_TRUE(handle(post("question_request", "c1", {{"body", "Which one?"}})));
  // A question request without fields uses the post body as its text, with tool ask.
  EXPECT_EQ(session("connection:c1")["pending"][0]["text"], "Which one?");
  EXPECT_EQ(session("connection:c1")["pending"][0]["tool"], "ask");
}

TEST_F(CodegWebhookTest, ANewRequestReplacesTheOpenOnes) {
  codeg.set_snapshot("c1", snapshot("7"));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  const json base = {{"source", "codeg"}, {"sessionId", "7"}};
  // Two waits are added directly so the test can see that the snapshot's request replaces both.
  EXPECT_TRUE(
      apply_event_with(host.session_hub, base, json{{"type", "wait"}, {"callId", "old-1"}}));
  EXPECT_TRUE(
      apply_event_with(host.session_hub, base, json{{"type", "wait"}, {"callId", "old-2"}}));

  codeg.set_snapshot("c1", snapshot("7", {{"status", "waiting"},
                                          {"pending_question",
                                           {{"question_id", "q1"},
                                            {"questions", {{{"question", "Pick one"},
                                                            {"options", {"A", "B"}}}}}}}}));
  // When the snapshot has a request, the post body is not used.
  ASSERT_TRUE(handle(post("question_request", "c1", {{"body", "ignored"}})));
  EXPECT_TRUE(json_equal(pending_ids("7"), json{"q1"}));
  const json& wait = session("7")["pending"][0];
  EXPECT_EQ(wait["text"], "Pick one");
  EXPECT_EQ(wait["tool"], "ask");
  // Options given as plain text become label objects.
  EXPECT_EQ(wait["questions"][0]["options"][1]["label"], "B");
}

TEST_F(CodegWebhookTest, ARequestOnAnEndedSessionShowsNothing) {
  codeg.set_snapshot("c1", snapshot("7", {{"status", "connected"}}));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  ASSERT_TRUE(handle(post("turn_complete", "c1")));
  ASSERT_EQ(session("7")["status"], "done");
  // A request on a finished session adds no wait and does not reopen the session.
  ASSERT_TRUE(handle(post("permission_request", "c1")));
  EXPECT_TRUE(session("7")["pending"].empty());
  EXPECT_EQ(session("7")["status"], "done");
}

TEST_F(CodegWebhookTest, APromptWhileCodegWaitsShowsTheWait) {
  codeg.set_snapshot("c1", snapshot("7"));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  const json base = {{"source", "codeg"}, {"sessionId", "7"}};
  // The stale wait must give way to what the snapshot reports.
  EXPECT_TRUE(apply_event_with(host.session_hub, base, json{{"type", "wait"}, {"callId", "gone"}}));
  codeg.set_snapshot("c1", snapshot("7", {{"pending_permission",
                                           {{"request_id", "p1"},
                                            {"tool_call", {{"title", "Run rm"}}},
                                            {"options", {{{"name", "Allow"}, {"kind", "allow_once"}}}}}}}));
  // A prompt post while Codeg is mid-turn: the new round shows the
  // permission Codeg reports, not what the old round waited for.
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  // Only the permission p1 remains, its text taken from tool_call's title, and the session shows
  // as waiting.
  EXPECT_TRUE(json_equal(pending_ids("7"), json{"p1"}));
  EXPECT_EQ(session("7")["pending"][0]["text"], "Run rm");
  EXPECT_EQ(session("7")["status"], "wait");
}

TEST_F(CodegWebhookTest, AStreamThatAppliesEventsTakesOverTheRequests) {
  codeg.set_snapshot("c1", snapshot("7", {{"event_seq", 5}}));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  // A stream that has applied events up to 5; the returned cell holds that sequence.
  auto last = subscribe("c1", "7", 5);
  const json before = session("7");

  codeg.set_snapshot("c1", snapshot("7", {{"event_seq", 5},
                                          {"pending_question", {{"question_id", "q1"}}}}));
  // The snapshot is no newer than the stream (5 and 5), so the post changes nothing and the stream
  // shows the request.
  ASSERT_TRUE(handle(post("question_request", "c1")));
  EXPECT_TRUE(json_equal(session("7"), before)) << "the stream shows requests";

  // An older snapshot than the stream applied: nothing.
  codeg.set_snapshot("c1", snapshot("7", {{"event_seq", 4}, {"status", "connected"}}));
  // Sequence 4 is older than the stream's, so even an error with connected status is ignored.
  ASSERT_TRUE(handle(post("error", "c1")));
  EXPECT_TRUE(json_equal(session("7"), before));

  // A prompt post after the end of the turn is a late copy.
  codeg.set_snapshot("c1", snapshot("7", {{"event_seq", 9}, {"status", "connected"}}));
  // Sequence 9 is newer, so the end is applied and the stream's cell is raised to 9.
  ASSERT_TRUE(handle(post("turn_complete", "c1")));
  ASSERT_EQ(session("7")["status"], "done");
  const std::string ended_round = round("7");
  // The turn has ended by Codeg's own status, so a prompt post arriving now opens no new round.
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  EXPECT_EQ(round("7"), ended_round);
  EXPECT_EQ(last->load(), 9) << "the snapshot's sequence raised the stream's";

  // A new turn that Codeg reports as running opens a new round.
  codeg.set_snapshot("c1", snapshot("7", {{"event_seq", 10}}));
  // Sequence 10 with the default running status is a new turn, so a new round starts.
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  EXPECT_NE(round("7"), ended_round);
  EXPECT_EQ(session("7")["status"], "running");
}

TEST_F(CodegWebhookTest, ASubscriptionForAnotherConversationIsDropped) {
  // The stream belongs to conversation 6, but the snapshot says 7.
  subscribe("c1", "6", 3);
  codeg.set_snapshot("c1", snapshot("7", {{"event_seq", 1},
                                          {"pending_question", {{"question_id", "q1"}}}}));
  ASSERT_TRUE(handle(post("question_request", "c1")));
  // The mismatched subscription is removed, so the snapshot's question is applied here instead.
  EXPECT_FALSE(host.codeg_state.subscriptions.contains("c1"));
  EXPECT_TRUE(json_equal(pending_ids("7"), json{"q1"})) << "no stream applies them now";
}

TEST_F(CodegWebhookTest, ClosedSessionsIgnoreEndsAndReopenOnAPrompt) {
  codeg.set_snapshot("c1", snapshot("7", {{"status", "connected"}}));
  // A closed-session key is built as "codeg:" plus the conversation id.
  host.closed_session_keys.insert("codeg:7");
  // An ending event for a closed session creates nothing and leaves the key.
  ASSERT_TRUE(handle(post("turn_complete", "c1")));
  EXPECT_FALSE(has_session("7"));
  EXPECT_TRUE(host.closed_session_keys.contains("codeg:7"));
  // A prompt reopens the session and removes its closed key.
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  EXPECT_TRUE(has_session("7"));
  EXPECT_FALSE(host.closed_session_keys.contains("codeg:7"));
}

TEST_F(CodegWebhookTest, ConversationIdsStayWithinTheirBound) {
  // The map starts full at 512, so adding c1 must evict another entry.
  for (int i = 0; i < 512; ++i)
    host.codeg_state.conversation_ids.emplace(numbered("old", i), "v");
  codeg.set_snapshot("c1", snapshot("7"));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  EXPECT_EQ(host.codeg_state.conversation_ids.size(), 512u);
  EXPECT_EQ(host.codeg_state.conversation_ids.at("c1"), "7");
}

// Codeg restarted its web service on another port with another token: the
// first post fails on the cached pair and drops it, the next one reads the
// database again.
TEST_F(CodegWebhookTest, CredentialsAreReadAgainAfterCodegMoved) {
  codeg.set_snapshot("c1", snapshot("7"));
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  ASSERT_TRUE(host.codeg_state.web_service);

  // A second codeg on a new port with a new token, stored in the database as Codeg would after a
  // restart.
  FakeCodeg moved("new-token");
  moved.set_snapshot("c1", snapshot("7", {{"pending_question", {{"question_id", "q2"}}}}));
  db.set_web_service(moved.port(), moved.token());
  // The old address now refuses the cached token with 401.
  codeg.override_answer("acp_get_session_snapshot", FakeReply{401, ""});  // the old token

  // The post is still handled, but the 401 drops the cached credentials.
  ASSERT_TRUE(handle(post("question_request", "c1")));
  EXPECT_FALSE(host.codeg_state.web_service);
  // The next post reads the database again and reaches the moved codeg.
  ASSERT_TRUE(handle(post("question_request", "c1")));
  ASSERT_EQ(moved.calls_of("acp_get_session_snapshot").size(), 1u);
  EXPECT_EQ(moved.calls()[0].authorization, "Bearer new-token");
  EXPECT_EQ(host.codeg_state.web_service->port, moved.port());
  EXPECT_TRUE(json_equal(pending_ids("7"), json{"q2"}));
}

// Codeg answered with the cached pair, only not with a snapshot: the pair
// stays, and with it the connection's stream.
TEST_F(CodegWebhookTest, RepliesFromCodegKeepTheCredentials) {
  // A bad body, a server error, not found and too many requests all come from a Codeg that
  // accepted the token, so none of them drops it.
  for (const FakeReply& reply :
       {FakeReply{200, "<html>"}, FakeReply{500, ""}, FakeReply{404, ""}, FakeReply{429, ""}}) {
    SCOPED_TRACE(reply.status);
    codeg.override_answer("acp_get_session_snapshot", reply);
    ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
    EXPECT_TRUE(host.codeg_state.web_service);
    // Without a snapshot, each post lands on the placeholder session.
    EXPECT_TRUE(has_session("connection:c1"));
  }
}

// A token stored with a line break could add headers of its own: nothing
// is sent and the call counts as Codeg being unavailable.
TEST_F(CodegWebhookTest, ATokenWithALineBreakIsNeverSent) {
  // The SQL expression stores a token containing CR LF followed by a header-like text.
  db.set_web_service(sql_text(std::to_string(codeg.port())), "'tok' || char(13, 10) || 'X: 1'");
  ASSERT_TRUE(handle(post("user_prompt_sent", "c1")));
  EXPECT_TRUE(codeg.calls().empty());
  EXPECT_TRUE(has_session("connection:c1"));
  // sync_codeg_webhook without a time argument refuses the same token before any call is made.
  auto synced = sync_codeg_webhook(host);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), "Codeg Web Service 不可用");
  EXPECT_TRUE(codeg.calls().empty());
}

TEST_F(CodegWebhookTest, RoutedPostsCountAsCodegHooks) {
  codeg.set_snapshot("c1", snapshot("7"));
  // The third argument is the time stored in last_hook_at for a post that was handled.
  EXPECT_TRUE(route_hook(host, post("user_prompt_sent", "c1"), 1234));
  EXPECT_EQ(host.last_hook_at.at("codeg"), 1234u);
  // An unhandled post does not update last_hook_at.
  EXPECT_FALSE(route_hook(host, post("nothing", "c1"), 5678));
  EXPECT_EQ(host.last_hook_at.at("codeg"), 1234u);
}

TEST(CodegPendingItems, QuestionFormOfEachKind) {
  const json question = {{"question_id", "q"}, {"questions", {{{"question", "Q?"}}}}, {"x", 1}};
  // A question request is passed through unchanged, extra members included.
  EXPECT_TRUE(json_equal(build_codeg_pending_item("pending_question", question), question));
  // A plan approval becomes one question holding the plan text, with two fixed options.
  EXPECT_TRUE(json_equal(
      build_codeg_pending_item("pending_plan_approval",
                               {{"approval_id", "a1"}, {"plan_markdown", "# Plan"}}),
      json{{"approval_id", "a1"},
           {"questions",
            {{{"question", "# Plan"}, {"options", {{{"label", "批准"}}, {{"label", "拒绝"}}}}}}}}));
  struct Case {
    json tool_call;
    json question;
  };
  // The question text is the tool_call title when it is text, else its name when that is text,
  // else a default.
  for (const Case& c : std::vector<Case>{
           {{{"title", "T"}, {"name", "N"}}, "T"},
           {{{"title", 5}, {"name", "N"}}, "N"},
           {{{"name", nullptr}}, "需要你的许可"},
           {nullptr, "需要你的许可"},
       }) {
    // Option label: name if text, else label, else empty; description: kind, or null. So "Allow"
    // wins over "L", and both {"name":3} and the bare text get an empty label.
    const json item = build_codeg_pending_item(
        "pending_permission",
        {{"request_id", "r"},
         {"tool_call", c.tool_call},
         {"options", {{{"name", "Allow"}, {"label", "L"}, {"kind", "allow_once"}},
                      {{"label", "Deny"}},
                      {{"name", 3}},
                      "bare"}}});
    EXPECT_TRUE(json_equal(
        item, json{{"request_id", "r"},
                   {"questions",
                    {{{"question", c.question},
                      {"options",
                       {{{"label", "Allow"}, {"description", "allow_once"}},
                        {{"label", "Deny"}, {"description", nullptr}},
                        {{"label", ""}, {"description", nullptr}},
                        {{"label", ""}, {"description", nullptr}}}}}}}}))
        << dump_compact(item);
  }
  // Options that are not a list give an empty list, and a missing request_id becomes null.
  EXPECT_TRUE(json_equal(build_codeg_pending_item("pending_permission", {{"options", "x"}}),
                         json{{"request_id", nullptr},
                              {"questions", {{{"question", "需要你的许可"},
                                              {"options", json::array()}}}}}));
}

TEST(CodegPendingItems, WhichRequestASnapshotShows) {
  const json question = {{"question_id", "q"}};
  const json plan = {{"approval_id", "a"}};
  const json permission = {{"request_id", "p"}};
  struct Case {
    json snapshot;
    std::optional<std::string> id;
  };
  // A question or a plan approval is chosen before a permission, null members are skipped, and a
  // null snapshot gives a null request.
  for (const Case& c : std::vector<Case>{
           {{{"pending_question", question}, {"pending_permission", permission}}, "q"},
           {{{"pending_plan_approval", plan}, {"pending_permission", permission}}, "a"},
           {{{"pending_question", nullptr}, {"pending_permission", permission}}, "p"},
           {{{"pending_question", nullptr}, {"pending_plan_approval", nullptr}}, std::nullopt},
           {nullptr, std::nullopt},
       }) {
    const json request = codeg_snapshot_request(c.snapshot);
    EXPECT_EQ(codeg_request_id(request), c.id) << dump_compact(c.snapshot);
    EXPECT_EQ(request.is_null(), !c.id.has_value());
  }
}

TEST(CodegPendingItems, RequestIds) {
  // question_id is looked at first, but the number 1 is not text and is passed over, and
  // request_id is taken before approval_id.
  EXPECT_EQ(codeg_request_id(json{{"question_id", 1}, {"request_id", "r"}, {"approval_id", "a"}}),
            "r");
  // An empty id is still an id.
  EXPECT_EQ(codeg_request_id(json{{"approval_id", ""}}), "");
  EXPECT_EQ(codeg_request_id(json{{"question_id", nullptr}}), std::nullopt);
  EXPECT_EQ(codeg_request_id(json("q")), std::nullopt);
  // 256 characters is the longest id accepted.
  const std::string longest(256, 'r');
  EXPECT_EQ(codeg_request_id(json{{"request_id", longest}}), longest);
  // An overlong question_id gives no id at all rather than falling back to request_id.
  EXPECT_EQ(codeg_request_id(json{{"question_id", longest + "r"}, {"request_id", "r"}}),
            std::nullopt);
}

TEST(CodegValues, CutAsASessionKeepsThem) {
  // 2049 two-byte characters; the cut keeps 2048 of them, that is 4096 bytes, so the limit counts
  // characters and never splits one.
  std::string accents;
  for (int i = 0; i < 2049; ++i) accents += "\u00e9";
  const json long_array(std::vector<int>(1500, 0));
  struct Case {
    const char* name;
    json value;
    json expected;
  };
  const std::vector<Case> cases = {
      {"short text", "abc", "abc"},
      {"long text", std::string(5000, 'x'), std::string(2048, 'x')},
      {"two-byte characters", accents, accents.substr(0, 2 * 2048)},
      {"number", 12, 12},
      {"boolean", true, true},
      {"null", nullptr, nullptr},
      {"small object", {{"a", 1}}, {{"a", 1}}},
      {"long array", long_array, dump_compact(long_array).substr(0, 2048)},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(json_equal(bound_codeg_value(c.value), c.expected)) << c.name;
}

TEST(CodegValues, ConversationIds) {
  struct Case {
    json snapshot;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {{{"conversation_id", "7"}}, "7"},
           {{{"conversation_id", 12}}, "12"},
           {{{"conversation_id", nullptr}}, ""},
           {json::object(), ""},
           {nullptr, ""},
           {{{"conversation_id", std::string(256, 'v')}}, std::string(256, 'v')},
           {{{"conversation_id", std::string(257, 'v')}}, ""},
       }) {
    EXPECT_EQ(codeg_conversation_id(c.snapshot), c.expected) << dump_compact(c.snapshot).size();
  }
}

TEST(CodegValues, AWaitKeepsABoundedQuestionForm) {
  const std::string long_text(3000, 't');
  json questions = json::array();
  for (int q = 0; q < 10; ++q) {
    json options = json::array();
    for (int o = 0; o < 20; ++o)
      options.push_back({{"label", long_text}, {"description", long_text}});
    questions.push_back({{"question", long_text}, {"header", long_text}, {"options", options}});
  }
  // The ten questions of twenty options each are cut to eight questions of sixteen options. Each
  // text field is cut to 2048 characters, and "question" becomes "text".
  const json wait = codeg_wait_members("q1", "ask", json{{"questions", questions}});
  const json& kept = wait["questions"];
  ASSERT_EQ(kept.size(), 8u);
  const std::string cut(2048, 't');
  for (const json& question : kept) {
    EXPECT_TRUE(question["text"] == cut && question["header"] == cut);
    ASSERT_EQ(question["options"].size(), 16u);
    for (const json& option : question["options"])
      EXPECT_TRUE(option["label"] == cut && option["description"] == cut);
  }
}

TEST_F(CodegWebhookTest, TheBaseOfAnEventKeepsBoundedValues) {
  const json details = {{"cwd", std::string(3000, 'c')}, {"folderId", 4}, {"isSubagent", true}};
  // The cwd from the details and the snapshot's external_id are both cut to 2048 characters, while
  // folderId and isSubagent pass through.
  const json base = apply_codeg_session_meta(
      host, "7", json{{"external_id", std::string(3000, 'e')}}, details, 1000, 1, std::nullopt);
  EXPECT_EQ(base["cwd"], std::string(2048, 'c'));
  EXPECT_EQ(base["externalId"], std::string(2048, 'e'));
  EXPECT_TRUE(json_equal(base["folderId"], json(4)));
  EXPECT_TRUE(json_equal(base["isSubagent"], json(true)));
}

TEST_F(CodegWebhookTest, EventSequenceOnlyRises) {
  // With no subscription for c1 there is no cell to raise, and the call must do nothing.
  advance_codeg_event_seq(host, "c1", json{{"event_seq", 4}});  // no subscription: nothing
  auto last = subscribe("c1", "7");
  struct Step {
    json event_seq;
    int64_t expected;
  };
  // The cell is raised only by an integer of 0 or more that is above its value and fits a signed
  // 64-bit number; 2^63 is one past the largest.
  for (const Step& s : std::vector<Step>{
           {4, 4},
           {json(3.0), 4},     // not an integer
           {json("9"), 4},     // not a number
           {-1, 4},
           {2, 4},             // never lowered
           {4, 4},
           {7, 7},
           {json(9.0), 7},
           {json(uint64_t{1} << 63), 7},  // beyond the cell
       }) {
    advance_codeg_event_seq(host, "c1", json{{"event_seq", s.event_seq}});
    EXPECT_EQ(last->load(), s.expected) << dump_compact(s.event_seq);
  }
}

}  // namespace
