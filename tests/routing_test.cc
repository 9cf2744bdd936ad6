/*
 * Tests how hook payloads are routed to source adapters. hook_source picks a source id from
 * agent_source, then source, and falls back to "codex". route_hook refuses switched-off sources,
 * hands the payload to that source's adapter, and stamps host.last_hook_at only when an adapter
 * takes it. poll_sources writes a status entry per built-in source, marks the hub ready, and
 * resets or restores the "codex" read and recovery state. RoutingTest reads the loaded host's
 * session hub directly, and codex_start builds the SessionStart payload most cases start from.
 */
#include "adapters/routing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/codex.h"
#include "adapters/host.h"
#include "json_util.h"
#include "lib.h"
#include "settings.h"
#include "support/host_fixture.h"

namespace {

// A fixed "now" in milliseconds, passed to route_hook and poll_sources, so that checkedAt and
// last_hook_at can be compared exactly.
constexpr uint64_t kNow = 1'700'000'000'000;

// The expected status details. The "connected" texts are reported once a source's hook counter is
// non-zero, and the "waiting" ones while it is zero, as
// FirstPollReportsEveryBuiltInSourceAndMarksReady shows.
constexpr const char* kCodexConnected = "已连接 Codex Hook（不读取会话文件）";
constexpr const char* kCodexWaiting = "等待新的 Codex Hook；仅恢复本应用已跟踪的会话";
constexpr const char* kMallowenConnected = "已连接 Mallowen Hook 与审批日志（不读取会话文件）";
constexpr const char* kMallowenWaiting = "等待新的 Mallowen Hook；不恢复历史会话";
constexpr const char* kDisabled = "已关闭监听";

// A Codex hook the Codex adapter takes, with `extra` members on top.
json codex_start(const std::string& sid, json extra = json::object()) {
  // The timestamp is one second before kNow, so the event is older than the dispatch time that
  // route_hook is given.
  json payload = {{"session_id", sid},
                  {"hook_event_name", "SessionStart"},
                  {"turn_id", "t1"},
                  {"cwd", "/work"},
                  {"timestamp", kNow - 1000}};
  // Members of `extra` take the place of same-named base members. The tests rely on this when they
  // swap hook_event_name or add agent_source.
  return merge_objects(std::move(payload), std::move(extra));
}

class RoutingTest : public LoadedHostTest {
 protected:
  bool has_codex_session(const std::string& sid) const {
    // Sessions from the "codex" adapter are keyed in the hub as "codex:" plus the payload's
    // session id.
    return host.session_hub.sessions.contains("codex:" + sid);
  }
  const json& status(const std::string& source) const {
    return host.session_hub.sources.at(source);
  }
  // On failure, ASSERT_TRUE returns from this helper before status() calls at() on a missing
  // source. checkedAt must equal the kNow that the poll was given.
  void expect_status(const std::string& source, const char* word, const char* detail) const {
    ASSERT_TRUE(host.session_hub.sources.contains(source)) << source;
    EXPECT_EQ(value_text(status(source)["status"]), word) << source;
    EXPECT_EQ(value_text(status(source)["detail"]), detail) << source;
    EXPECT_TRUE(json_equal(status(source)["checkedAt"], json(kNow))) << source;
  }
  // Writes the per-source enabled flag that poll_sources reads from host.settings.
  void set_enabled(const std::string& source, bool on) {
    host.settings["sources"][source]["enabled"] = on;
  }
};

// A text agent_source that is a built-in id wins outright. A non-text agent_source falls through
// to `source`. An unknown text ("Codeg", or "zephrin-ide " with its trailing blank) gives "codex"
// without looking at `source`. So do non-object payloads and a non-text `source`.
TEST(HookSource, AgentSourceThenSourceThenCodex) {
  struct Case {
    const char* payload;
    const char* source;
  };
  const std::vector<Case> cases = {
      {R"({"agent_source":"zephrin-ide","source":"codex"})", "zephrin-ide"},
      {R"({"agent_source":7,"source":"mallowen"})", "mallowen"},
      {R"({"agent_source":null,"source":"codeg"})", "codeg"},
      {R"({"source":"codeg"})", "codeg"},
      {R"({"agent_source":"codex","source":"codeg"})", "codex"},
      // A text that is no built-in id does not fall through to `source`.
      {R"({"agent_source":"Codeg","source":"mallowen"})", "codex"},
      {R"({"agent_source":"zephrin-ide "})", "codex"},
      {R"({"agent_source":"custom:tool"})", "codex"},
      {R"({"source":["mallowen"]})", "codex"},
      {R"({})", "codex"},
      {R"("mallowen")", "codex"},
      {R"(null)", "codex"},
  };
  for (const Case& c : cases) EXPECT_EQ(hook_source(*parse_json(c.payload)), c.source) << c.payload;
}

// taken_by is null where route_hook must return false.
TEST_F(RoutingTest, DispatchReachesTheCodexAdapterOnlyForCodexPayloads) {
  struct Case {
    const char* name;
    json tags;
    const char* taken_by;  // the source whose adapter took the payload, if any
  };
  const std::vector<Case> cases = {
      {"untagged", json::object(), "codex"},
      {"tagged codex", {{"agent_source", "codex"}}, "codex"},
      {"unknown tag", {{"agent_source", "Codeg"}}, "codex"},
      {"ide tag wins over source", {{"agent_source", "zephrin-ide"}, {"source", "codex"}}, nullptr},
      {"source when tag is no text", {{"agent_source", 7}, {"source", "mallowen"}}, "mallowen"},
      {"codeg post", {{"source", "codeg"}}, nullptr},
  };
  // Each case gets its own session id ("s0", "s1", …), so a session made by an earlier case cannot
  // satisfy has_codex_session.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "s" + std::to_string(n++);
    // Cleared so that each case's expected map holds exactly its own stamp or nothing.
    host.last_hook_at.clear();
    // Only the "codex" adapter makes a "codex:" session. A payload the "mallowen" adapter takes is
    // counted as taken but leaves no such session.
    const bool codex = c.taken_by && std::string_view(c.taken_by) == "codex";
    // Payloads routed to "zephrin-ide" or "codeg" in this shape are not taken, so route_hook
    // returns false for them.
    EXPECT_EQ(route_hook(host, codex_start(sid, c.tags), kNow), c.taken_by != nullptr);
    EXPECT_EQ(has_codex_session(sid), codex);
    if (c.taken_by) {
      EXPECT_EQ(host.last_hook_at, (std::map<std::string, uint64_t>{{c.taken_by, kNow}}));
    } else {
      EXPECT_TRUE(host.last_hook_at.empty());
    }
  }
  // Three cases reach the "codex" adapter: untagged, tagged "codex", and the unknown tag.
  EXPECT_EQ(host.codex_hook_count, 3u);
}

TEST_F(RoutingTest, SwitchedOffSourceIsRefusedBeforeItsAdapter) {
  // "codex" and "mallowen" are switched off, so neither payload below reaches an adapter. The
  // first payload is untagged, and the second is tagged "mallowen".
  host.integration_choices = {{"codex", false}, {"mallowen", false}, {"codeg", true}};
  host.last_hook_at = {{"mallowen", 5}, {"codex", 6}};

  EXPECT_FALSE(route_hook(host, codex_start("a"), kNow));
  EXPECT_FALSE(route_hook(host, codex_start("b", {{"agent_source", "mallowen"}}), kNow));
  EXPECT_FALSE(has_codex_session("a"));
  EXPECT_EQ(host.codex_hook_count, 0u);
  // Refusals leave earlier stamps untouched, and they do not bump codex_hook_count.
  EXPECT_EQ(host.last_hook_at, (std::map<std::string, uint64_t>{{"codex", 6}, {"mallowen", 5}}));

  // Only JSON false switches off.
  host.integration_choices = {{"codex", true}};
  EXPECT_TRUE(route_hook(host, codex_start("a"), kNow));
  EXPECT_EQ(host.last_hook_at["codex"], kNow);
}

// A payload with no session_id and one with an unknown event are both rejected. A rejected hook
// writes no time.
TEST_F(RoutingTest, UnhandledHookLeavesLastHookTimeAlone) {
  host.last_hook_at["codex"] = 6;
  EXPECT_FALSE(route_hook(host, {{"hook_event_name", "SessionStart"}}, kNow));
  EXPECT_FALSE(route_hook(host, codex_start("a", {{"hook_event_name", "NoSuchEvent"}}), kNow));
  EXPECT_EQ(host.last_hook_at["codex"], 6u);

  // A later hook replaces the time.
  EXPECT_TRUE(route_hook(host, codex_start("a"), kNow));
  // Dispatched at kNow + 5 while its own timestamp is kNow. The stored time is route_hook's
  // argument, not the payload's timestamp.
  EXPECT_TRUE(route_hook(host, codex_start("a", {{"hook_event_name", "PreToolUse"},
                                                 {"tool_name", "Bash"},
                                                 {"timestamp", kNow}}),
                         kNow + 5));
  EXPECT_EQ(host.last_hook_at["codex"], kNow + 5);
}

// With both hook counters at zero, the first poll reports the "waiting" texts. "zephrin-ide" is
// checked by its status word alone.
TEST_F(RoutingTest, FirstPollReportsEveryBuiltInSourceAndMarksReady) {
  EXPECT_FALSE(host.session_hub.ready);
  poll_sources(host, kNow);
  EXPECT_TRUE(host.session_hub.ready);
  expect_status("codex", "ok", kCodexWaiting);
  expect_status("mallowen", "ok", kMallowenWaiting);
  ASSERT_TRUE(host.session_hub.sources.contains("zephrin-ide"));
  EXPECT_EQ(value_text(status("zephrin-ide")["status"]), "ok");

  // Setting the counters by hand, without routing any hook, is enough to turn the details into the
  // "connected" texts.
  host.codex_hook_count = 1;
  host.mallowen_hook_count = 2;
  poll_sources(host, kNow);
  expect_status("codex", "ok", kCodexConnected);
  expect_status("mallowen", "ok", kMallowenConnected);
}

// Every built-in source is switched off. The poll reports each one as disabled and clears the
// "codex" read state (next_check_at back to 0, viewed_rounds emptied), even though
// codex_hook_count is non-zero.
TEST_F(RoutingTest, PollOfDisabledSourcesReportsThemOffAndForgetsReadState) {
  for (const auto& id : kBuiltinSources) set_enabled(std::string(id), false);
  host.codex_hook_count = 3;
  host.codex_read_state.next_check_at = 99;
  host.codex_read_state.viewed_rounds[{"s", "r"}] = "r";

  poll_sources(host, kNow);
  for (const auto& id : kBuiltinSources) expect_status(std::string(id), "disabled", kDisabled);
  EXPECT_TRUE(host.session_hub.ready);
  EXPECT_EQ(host.codex_read_state.next_check_at, 0);
  EXPECT_TRUE(host.codex_read_state.viewed_rounds.empty());
}

// With "codex" still on, switching off "mallowen" must not touch the "codex" read state.
TEST_F(RoutingTest, PollKeepsReadStateWhileCodexIsOn) {
  set_enabled("mallowen", false);
  // A round seen unread, of a session that ended just now; the watch is not
  // due, so the poll keeps what it learned.
  host.session_hub.sessions["codex:s"] = {{"id", "codex:s"},          {"source", "codex"},
                                          {"sessionId", "s"},         {"roundId", "r"},
                                          {"status", "done"},         {"endedAt", kNow},
                                          {"updatedAt", kNow}};
  // One millisecond after kNow, so the watch is not yet due at this poll.
  host.codex_read_state.next_check_at = static_cast<int64_t>(kNow) + 1;
  host.codex_read_state.viewed_rounds[{"s", "r"}] = "r";
  poll_sources(host, kNow);
  expect_status("mallowen", "disabled", kDisabled);
  expect_status("codex", "ok", kCodexWaiting);
  EXPECT_EQ(host.codex_read_state.viewed_rounds.size(), 1u);
}

// sync_codex_recovery records "kept" for recovery. Clearing both in-memory maps leaves only that
// record, and the poll rebuilds the hub session and the codex_sessions entry from it.
TEST_F(RoutingTest, PollRestoresTrackedCodexSessions) {
  ASSERT_TRUE(route_hook(host, codex_start("kept"), kNow));
  sync_codex_recovery(host, "kept", kNow);
  host.session_hub.sessions.clear();
  host.codex_sessions.clear();

  poll_sources(host, kNow);
  EXPECT_TRUE(has_codex_session("kept"));
  EXPECT_TRUE(host.codex_sessions.contains("kept"));
}

}  // namespace
