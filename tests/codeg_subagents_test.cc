/*
 * Tests how a Codeg subagent conversation appears as a session. A webhook for a pending request on
 * a connection reads Codeg's snapshot and shows the child conversation with its parent's title and
 * the request. A turn end removes that session and records the request id in a per-connection ring
 * of finished ids. The fixture seeds conversation 20 as a child of 10, drives handle_codeg_webhook
 * with posts, and reads the per-connection state the handler keeps. Title normalization is tested
 * on its own.
 */
#include "adapters/codeg_subagents.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/codeg.h"
#include "adapters/codeg_webhook.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "support/codeg_fixture.h"

namespace {

using Ids = std::deque<std::string>;

// Any run of Unicode white space, including ideographic space, line separator and NEL, becomes one
// space, and the ends are trimmed. The cut is 80 characters rather than bytes, so 100 copies of a
// three-byte UTF-8 character keep 80 whole characters.
TEST(NormalizeCodegTitle, CollapsesUnicodeWhiteSpaceAndCountsCharacters) {
  EXPECT_EQ(normalize_codeg_title("  Fix\nthe   login \u3000 page\t"), "Fix the login page");
  EXPECT_EQ(normalize_codeg_title("\u2003\u00a0"), "");
  EXPECT_EQ(normalize_codeg_title("a\u2028b\u0085c"), "a b c");
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "字";
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += "字";
  EXPECT_EQ(normalize_codeg_title(chinese), first80);
  // Cut after collapsing: blanks count once.
  EXPECT_EQ(normalize_codeg_title(std::string(79, 'a') + "     bc"), std::string(79, 'a') + " ");
}

// Conversation 20 runs as a subagent of conversation 10 in Codeg.
class CodegSubagentTest : public CodegFixture {
 public:
  CodegSubagentTest() {
    db.add_conversation(10, {{"title", "'Main work'"}});
    // The raw title carries padding, a newline and runs of spaces, so the shown title proves
    // normalization. The later thread check expects the hub to hold the id sub for external_id
    // thr_sub.
    db.add_conversation(20, {{"parent_id", "10"}, {"title", sql_text("  Review\n the   diff ")},
                             {"agent_type", "'Codex'"}, {"external_id", "'thr_sub'"}});
  }

  // Codeg reports the request `id` as pending on connection c1.
  void pending_permission(const std::string& id) {
    // The snapshot marks the conversation waiting with this request id, and the tool_call title
    // becomes the pending item's text, so r1 shows as Edit r1.
    codeg.set_snapshot("c1", snapshot("20", {{"status", "waiting"},
                                             {"pending_permission",
                                              {{"request_id", id},
                                               {"tool_call", {{"title", "Edit " + id}}}}}}));
  }
  // The posted body is not what the session shows; the text comes from the snapshot.
  bool request(const std::string& event = "permission_request") {
    return handle_codeg_webhook(host, post(event, "c1", {{"body", "A subagent asks"}}));
  }
  // at() throws until a post on c1 has created the subagent entry.
  const CodegSubagentState& entry() const {
    return host.codeg_state.subagent_connections.at("c1");
  }
  json pending_ids() const {
    json ids = json::array();
    for (const json& item : json_member(session("20"), "pending")) ids.push_back(item["id"]);
    return ids;
  }
};

TEST_F(CodegSubagentTest, ARequestShowsTheSubagentUntilItsTurnEnds) {
  pending_permission("r1");
  ASSERT_TRUE(request());
  const json& s = session("20");
  ASSERT_FALSE(s.is_null());
  EXPECT_TRUE(json_equal(s["subagent"], json(true)));
  EXPECT_EQ(s["title"], "Review the diff");
  EXPECT_EQ(s["parentTitle"], "Main work");
  EXPECT_EQ(s["status"], "wait");
  EXPECT_TRUE(json_equal(pending_ids(), json{"r1"}));
  EXPECT_EQ(s["pending"][0]["text"], "Edit r1");
  EXPECT_EQ(s["pending"][0]["tool"], "permission");
  EXPECT_EQ(entry().pending_request_id, "r1");
  EXPECT_GT(entry().pending_since, 0u);
  EXPECT_EQ(entry().conversation_id, "20");
  EXPECT_EQ(status_detail(), "已收到 Codeg Webhook；确认状态通过实时事件同步");
  // Its Codex thread is Codeg's: the Codex session is hidden.
  EXPECT_TRUE(host.session_hub.thread_ids.contains("sub"));

  // The same request posted again: one wait, nothing changes.
  const json before = session("20");
  // A repost of the pending id leaves the session exactly as it was, so it is shown once.
  ASSERT_TRUE(request());
  EXPECT_TRUE(json_equal(session("20"), before));

  // The turn ends: the subagent vanishes and its request is remembered.
  ASSERT_TRUE(handle_codeg_webhook(host, post("turn_complete", "c1")));
  EXPECT_FALSE(has_session("20"));
  // Finishing clears the pending id and resets pending_since to zero before r1 enters the ring.
  EXPECT_FALSE(entry().pending_request_id);
  EXPECT_EQ(entry().pending_since, 0u);
  EXPECT_EQ(entry().recent_request_ids, Ids{"r1"});
  // A late copy of the finished request is not shown again.
  ASSERT_TRUE(request());
  EXPECT_FALSE(has_session("20"));
}

TEST_F(CodegSubagentTest, ANewRequestReplacesThePendingOne) {
  pending_permission("r1");
  ASSERT_TRUE(request());
  const uint64_t first_since = entry().pending_since;
  // pending_since is backdated by 10000 so the later check shows that the replacing request sets
  // its own time instead of keeping the first one.
  host.codeg_state.subagent_connections["c1"].pending_since = first_since - 10'000;
  pending_permission("r2");
  // question_request maps to the tool ask, where permission_request gives permission, and r2
  // replaces r1 rather than joining it.
  ASSERT_TRUE(request("question_request"));
  EXPECT_TRUE(json_equal(pending_ids(), json{"r2"}));
  EXPECT_EQ(session("20")["pending"][0]["tool"], "ask");
  EXPECT_EQ(entry().pending_request_id, "r2");
  EXPECT_GE(entry().pending_since, first_since);
}

TEST_F(CodegSubagentTest, NothingIsShownWithoutAnIdentifiedRequest) {
  // Codeg answers the snapshot call with 503 while the conversation id is already cached, so no
  // request id can be read and no session appears.
  codeg.override_answer("acp_get_session_snapshot", FakeReply{503, ""});
  host.codeg_state.conversation_ids["c1"] = "20";  // known, but no snapshot now
  ASSERT_TRUE(request());
  EXPECT_TRUE(host.session_hub.sessions.empty());
  codeg.restore("acp_get_session_snapshot");
  // The pending_permission here has no request_id, so nothing is shown and nothing is marked
  // pending.
  codeg.set_snapshot("c1", snapshot("20", {{"pending_permission", {{"tool_call", nullptr}}}}));
  ASSERT_TRUE(request());
  EXPECT_TRUE(host.session_hub.sessions.empty());
  EXPECT_FALSE(entry().pending_request_id);
}

TEST_F(CodegSubagentTest, OtherPostsOfASubagentShowNothing) {
  codeg.set_snapshot("c1", snapshot("20"));
  subscribe("c1", "20");
  // The stale connection-level session and the subscription are both dropped because the
  // conversation belongs to a subagent, yet the entry still records conversation 20.
  host.session_hub.sessions["codeg:connection:c1"] = json{{"source", "codeg"}};
  ASSERT_TRUE(handle_codeg_webhook(host, post("user_prompt_sent", "c1", {{"body", "go"}})));
  EXPECT_TRUE(host.session_hub.sessions.empty());
  EXPECT_TRUE(host.codeg_state.subscriptions.empty());
  EXPECT_EQ(entry().conversation_id, "20");
  // Known now as a subagent connection: an end without a pending request
  // asks Codeg nothing.
  codeg.clear_calls();
  // error ends a turn like turn_complete does, and with nothing pending the handler makes no Codeg
  // call.
  ASSERT_TRUE(handle_codeg_webhook(host, post("error", "c1")));
  EXPECT_TRUE(codeg.calls().empty());
}

TEST_F(CodegSubagentTest, TheRingKeepsTheLastEightFinishedRequests) {
  // Nine requests, each finished by error, overflow the eight-slot ring, and the oldest id, r1,
  // drops out.
  for (int i = 1; i <= 9; ++i) {
    pending_permission("r" + std::to_string(i));
    ASSERT_TRUE(request());
    ASSERT_TRUE(has_session("20")) << i;
    ASSERT_TRUE(handle_codeg_webhook(host, post("error", "c1")));
  }
  EXPECT_EQ(entry().recent_request_ids,
            (Ids{"r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}));
  pending_permission("r1");  // left the ring: shown again
  ASSERT_TRUE(request());
  EXPECT_TRUE(json_equal(pending_ids(), json{"r1"}));
  // r5 is still in the ring, so this post is ignored and r1 stays pending.
  pending_permission("r5");
  ASSERT_TRUE(request());
  EXPECT_TRUE(json_equal(pending_ids(), json{"r1"}));
}

TEST_F(CodegSubagentTest, FinishingRemembersEachIdOnce) {
  pending_permission("r1");
  ASSERT_TRUE(request());
  subscribe("c1", "20");
  finish_codeg_subagent_turn(host, "c1", "r1");
  EXPECT_EQ(entry().recent_request_ids, Ids{"r1"});
  EXPECT_TRUE(host.codeg_state.subscriptions.empty());
  EXPECT_FALSE(has_session("20"));
  // The id given need not be the one that was pending; it is appended all the same.
  finish_codeg_subagent_turn(host, "c1", "other");
  EXPECT_EQ(entry().recent_request_ids, (Ids{"r1", "other"}));
  // An unknown connection gets no entry created for it.
  finish_codeg_subagent_turn(host, "unknown", "x");  // no entry: nothing
  EXPECT_FALSE(host.codeg_state.subagent_connections.contains("unknown"));
}

}  // namespace
