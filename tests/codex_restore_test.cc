// The Codex adapter against a real recovery file in a temporary home.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/home_fixture.h"
#include "support/host_fixture.h"
#include "support/payloads.h"

#include "adapters/codex.h"
#include "adapters/host.h"
#include "codex_recovery.h"
#include "files.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "platform.h"
#include "settings.h"

namespace {

// kNow is the fixed clock passed to every adapter call. The host itself is built with a start time
// one minute earlier (kNow - 60'000), so stored times such as kT fall after the host started.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr int64_t kT = 1'699'999'990'000;  // ten seconds before kNow

// A stored entry as the recovery file holds it.
json entry(const std::string& sid, const std::string& round, const std::string& status,
           int64_t updated_at) {
  // entry returns a {session, live} pair: the hub record and the adapter's tracking state for one
  // id. is_terminal_status(status) drives both endedAt and live.ended. So "done" at kT gives
  // endedAt kT and ended true, while "running" gives a null endedAt and ended false. The session
  // id is "codex:" + sid, which is the form restore checks before taking an entry.
  return obj({{"session", obj({{"id", "codex:" + sid},
                               {"source", "codex"},
                               {"sessionId", sid},
                               {"cwd", "/stored"},
                               {"title", "stored"},
                               {"roundId", round},
                               {"startedAt", updated_at - 5},
                               {"updatedAt", updated_at},
                               {"endedAt", is_terminal_status(status) ? json(updated_at) : json()},
                               {"status", status},
                               {"steps", json::array()},
                               {"pending", json::array()},
                               {"tokens", nullptr}})},
              {"live", obj({{"roundId", round},
                            {"cwd", "/stored"},
                            {"calls", json::object()},
                            {"permissions", json::array()},
                            {"ended", is_terminal_status(status)}})}});
}

// Tests write and read this file directly, bypassing the adapter, to set up what a previous run
// left behind and to see what the adapter stored.
fs::path recovery_path(const fs::path& home) {
  return quorvane_dir(home) / "codex-recovery-v1.json";
}

// The top level holds version 1, an empty path and the sessions object keyed by bare session id.
// ASSERT_TRUE in a void helper returns only from the helper, so a failed write is reported but the
// calling test keeps running.
void write_recovery(const fs::path& home, const json& sessions) {
  ASSERT_TRUE(write_json_atomic(recovery_path(home),
                                obj({{"version", 1}, {"path", ""}, {"sessions", sessions}})));
}

// The stored sessions, or null when there is no file.
json read_recovery_sessions(const fs::path& home) {
  // There are three outcomes. Null means no file or nothing read, the "sessions" member means the
  // file parsed, and the string "unreadable" means a parse failure. This keeps a corrupt file from
  // looking like either an empty object or an absent file.
  auto text = read_file_if_exists(recovery_path(home));
  if (!text || !*text) return nullptr;
  std::optional<json> doc = parse_json(**text);
  return doc ? json_member(*doc, "sessions") : json("unreadable");
}

// Takes a snapshot of hub sessions, codex tracking states, the hub event log and the hook counter.
// Tests compare two snapshots with json_equal to prove that a call changed nothing.
json host_state(const AdapterHost& host) {
  return obj({{"sessions", json(host.session_hub.sessions)},
              {"codex", json(host.codex_sessions)},
              {"events", json(host.session_hub.events)},
              {"count", host.codex_hook_count}});
}

class CodexRestoreTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, and home is declared before host. That keeps
  // home.path() valid here, and each test gets its own temporary home.
  CodexRestoreTest() : host(in_memory_host(home.path(), kNow - 60'000)) {}

  // The hook, restore and sync helpers all pass the fixed kNow, so no outcome depends on the wall
  // clock.
  bool hook(const json& p) { return handle_codex_hook(*host, p, kNow); }
  void restore() { restore_recovered_codex_sessions(*host, kNow); }
  void sync(const std::string& sid) { sync_codex_recovery(*host, sid, kNow); }
  // A live hub session and tracking state, marked so a replacement shows.
  void put_live(const std::string& sid, json round, json updated_at, json status) {
    // The live copy is titled "live" with cwd "/live", while entry() writes "stored" and
    // "/stored". A json_equal against either copy therefore shows which one survived.
    host->session_hub.sessions["codex:" + sid] =
        obj({{"id", "codex:" + sid}, {"source", "codex"}, {"sessionId", sid},
             {"roundId", round}, {"updatedAt", updated_at}, {"status", status},
             {"title", "live"}, {"steps", json::array()}, {"pending", json::array()}});
    host->codex_sessions[sid] = obj({{"calls", json::object()}, {"cwd", "/live"},
                                     {"ended", is_terminal_status(value_text(status))},
                                     {"permissions", json::array()}, {"roundId", round}});
  }

  HomeFixture home;
  std::unique_ptr<AdapterHost> host;
};

// Both a running and a done entry land in an empty hub. The running one must equal the stored
// session plus recovered:true, and its tracking state must equal the stored live part verbatim.
TEST_F(CodexRestoreTest, RestoresStoredSessionsIntoAnEmptyHub) {
  json stored = entry("s1", "t1", "running", kT);
  write_recovery(home.path(), obj({{"s1", stored},
                                   {"s2", entry("s2", "t9", "done", kT + 1)}}));
  restore();
  json expected = stored["session"];
  expected["recovered"] = true;
  EXPECT_TRUE(json_equal(host->session_hub.sessions["codex:s1"], expected));
  EXPECT_TRUE(json_equal(host->codex_sessions["s1"], stored["live"]));
  EXPECT_EQ(host->session_hub.sessions["codex:s2"]["status"], "done");

  // Idempotent: every poll runs it again.
  const json once = host_state(*host);
  // The second restore runs against the already-restored hub and must leave the full snapshot
  // untouched.
  restore();
  EXPECT_TRUE(json_equal(host_state(*host), once));
}

// The table pins when a stored copy replaces the hub copy of the same session. In the same round,
// a newer stored updatedAt wins. At equal times the stored copy wins only when it has ended and
// the hub has not; "wait" and a null status count as not ended. An older stored copy never wins,
// even an ended one. A hub time that is a string or a float loses. A different or absent hub round
// keeps the hub copy even against a newer ended entry.
TEST_F(CodexRestoreTest, SameRoundAndTieRules) {
  struct Case {
    const char* name;
    json hub_round, hub_updated, hub_status;
    const char* stored_round;
    int64_t stored_updated;
    const char* stored_status;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"equal times, stored ended", "t1", kT, "running", "t1", kT, "done", true},
      {"equal times, both ended", "t1", kT, "done", "t1", kT, "done", false},
      {"equal times, hub ended", "t1", kT, "aborted", "t1", kT, "running", false},
      {"equal times, neither ended", "t1", kT, "running", "t1", kT, "running", false},
      {"equal times, hub waits", "t1", kT, "wait", "t1", kT, "error", true},
      {"equal times, hub status null", "t1", kT, nullptr, "t1", kT, "aborted", true},
      {"stored older and ended", "t1", kT, "running", "t1", kT - 1, "done", false},
      {"stored newer", "t1", kT, "running", "t1", kT + 1, "running", true},
      {"hub time no integer", "t1", "x", "running", "t1", kT, "running", true},
      {"hub time a float", "t1", static_cast<double>(kT), "running", "t1", kT, "running", true},
      {"other round, stored newer and ended", "t2", kT, "running", "t1", kT + 500, "done", false},
      {"hub round absent", nullptr, kT, "running", "t1", kT + 500, "done", false},
  };
  // Each case clears both maps and rewrites the file so nothing leaks between cases. The live
  // copies captured before restore are the expected result whenever restored is false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->session_hub.sessions.clear();
    host->codex_sessions.clear();
    json stored = entry("s1", c.stored_round, c.stored_status, c.stored_updated);
    write_recovery(home.path(), obj({{"s1", stored}}));
    put_live("s1", c.hub_round, c.hub_updated, c.hub_status);
    const json live_record = host->session_hub.sessions["codex:s1"];
    const json live_state = host->codex_sessions["s1"];

    restore();
    json expected_record = stored["session"];
    expected_record["recovered"] = true;
    EXPECT_TRUE(json_equal(host->session_hub.sessions["codex:s1"],
                           c.restored ? expected_record : live_record));
    EXPECT_TRUE(json_equal(host->codex_sessions["s1"],
                           c.restored ? stored["live"] : live_state));
    // Restore must be idempotent in every case, including those where nothing was replaced.
    const json once = host_state(*host);
    restore();
    EXPECT_TRUE(json_equal(host_state(*host), once));
  }
}

// One entry names another session and one names none. Neither may be restored, and neither map may
// gain anything.
TEST_F(CodexRestoreTest, EntriesThatDoNotNameTheirOwnSessionAreNotRestored) {
  json wrong_id = entry("s1", "t1", "running", kT);
  wrong_id["session"]["id"] = "codex:other";
  json no_id = entry("s2", "t1", "running", kT);
  no_id["session"].erase("id");
  write_recovery(home.path(), obj({{"s1", wrong_id}, {"s2", no_id}}));
  restore();
  EXPECT_TRUE(host->session_hub.sessions.empty());
  EXPECT_TRUE(host->codex_sessions.empty());
}

TEST_F(CodexRestoreTest, BackgroundPromptSessionsStayHidden) {
  // The entry outlived a forget that failed: the session stays hidden and
  // keeps its marker.
  write_recovery(home.path(), obj({{"s1", entry("s1", "t1", "running", kT)}}));
  // A tracking state of only {internal: true} marks s1 as a hidden background session. Restore
  // must not give it a hub record even though the file holds a running entry for it.
  host->codex_sessions["s1"] = obj({{"internal", true}});
  restore();
  EXPECT_FALSE(host->session_hub.sessions.contains("codex:s1"));
  // A PreToolUse for the hidden session is refused. It creates no hub record and leaves the marker
  // exactly as it was.
  EXPECT_FALSE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "c1"}, {"tool_name", "Bash"}}))));
  EXPECT_FALSE(host->session_hub.sessions.contains("codex:s1"));
  EXPECT_TRUE(json_equal(host->codex_sessions["s1"], obj({{"internal", true}})));
  // The refused hook forgot the entry again.
  EXPECT_TRUE(json_equal(read_recovery_sessions(home.path()), json::object()));
}

// Unlike the fixture in the hook tests, this one leaves the codex integration choice unset.
// Accepted hooks therefore write the recovery file, and that file is what this test inspects.
TEST_F(CodexRestoreTest, BackgroundPromptForgetsTheRecoveryEntry) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit",
                           obj({{"turn_id", "t1"}, {"prompt", "hi"}, {"timestamp", kT}}))));
  ASSERT_TRUE(hook(hook_payload("SessionStart", obj({{"timestamp", kT}}), "s2")));
  ASSERT_TRUE(read_recovery_sessions(home.path()).contains("s1"));
  // The prompt matches the memory-writing background text once its white space is collapsed. The
  // hook is refused, only s1's entry leaves the file, s2's stays, and s1 gets no hub record.
  EXPECT_FALSE(hook(hook_payload(
      "UserPromptSubmit",
      obj({{"prompt", "## Memory Writing Agent: Phase 2 (Consolidation)\n\nYou are a Memory "
                      "Writing Agent."},
           {"timestamp", kT + 1}}))));
  json stored = read_recovery_sessions(home.path());
  EXPECT_FALSE(stored.contains("s1"));
  EXPECT_TRUE(stored.contains("s2"));
  EXPECT_FALSE(host->session_hub.sessions.contains("codex:s1"));
}

TEST_F(CodexRestoreTest, SyncWritesTheSessionUnlessMissingOrDrivenByCodeg) {
  // Once "thr_abc" is remembered, syncing "abc", "thr_abc" or "thr_thr_abc" writes nothing.
  // "thr_abd", which differs by one letter, is written.
  remember_thread_id(host->session_hub, "thr_abc");
  for (const char* sid : {"abc", "thr_abc", "thr_thr_abc", "thr_abd", "s1"})
    put_live(sid, "t1", kT, "running");
  // s1 keeps a hub record without tracking state, and s2 keeps tracking state without a record.
  // Sync must write neither half-present session.
  host->codex_sessions.erase("s1");  // a record without tracking state
  put_live("s2", "t1", kT, "running");
  host->session_hub.sessions.erase("codex:s2");  // tracking state without record

  for (const char* sid : {"abc", "thr_abc", "thr_thr_abc", "s1", "s2"}) sync(sid);
  // After these five syncs the file must not exist at all, not merely hold an empty sessions
  // object.
  EXPECT_TRUE(read_recovery_sessions(home.path()).is_null());

  sync("thr_abd");
  json stored = read_recovery_sessions(home.path());
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored["thr_abd"]["session"]["title"], "live");
  EXPECT_EQ(stored["thr_abd"]["live"]["cwd"], "/live");
  // Sync copies the hub's own record to the file and does not mark that record as recovered.
  EXPECT_FALSE(host->session_hub.sessions["codex:thr_abd"].contains("recovered"));
}

// A stored "done" entry meets a live "running" copy of the same round at kT. The outcome follows
// the tie rule: a stored end at kT+50 or at kT replaces the live copy, and one at kT-1 loses. When
// it loses, the running copy overwrites the file.
TEST_F(CodexRestoreTest, SyncTakesAnEndTheFileAlreadyKnew) {
  struct Case {
    const char* name;
    int64_t stored_updated;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"stored end newer", kT + 50, true},
      {"stored end equally new", kT, true},
      {"stored end older", kT - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->session_hub.sessions.clear();
    host->codex_sessions.clear();
    // The file is rewritten on every pass because sync overwrites it with the winning copy.
    write_recovery(home.path(), obj({{"s1", entry("s1", "t1", "done", c.stored_updated)}}));
    put_live("s1", "t1", kT, "running");
    sync("s1");
    const json& record = host->session_hub.sessions["codex:s1"];
    EXPECT_EQ(record["status"], c.restored ? "done" : "running");
    EXPECT_EQ(record.contains("recovered"), c.restored);
    EXPECT_TRUE(json_equal(host->codex_sessions["s1"]["ended"], c.restored));
    // Either way the file now holds the better copy.
    EXPECT_EQ(read_recovery_sessions(home.path())["s1"]["session"]["status"],
              c.restored ? "done" : "running");
  }
}

// The cycle of an end kept by a `hook` process while the service could not
// take it: the next poll shows it, and the ended round takes nothing more.
TEST_F(CodexRestoreTest, EndStoredByAHookProcessReachesTheHub) {
  // After a prompt and a tool call, the stored copy says running and still has an empty steps
  // array, although the call was accepted.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit",
                           obj({{"turn_id", "t1"}, {"prompt", "go"}, {"timestamp", kT}}))));
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "c1"},
                                              {"tool_name", "Bash"},
                                              {"timestamp", kT + 1}}))));
  json stored = read_recovery_sessions(home.path());
  EXPECT_EQ(stored["s1"]["session"]["status"], "running");
  EXPECT_TRUE(stored["s1"]["session"]["steps"].empty());

  const json stop = hook_payload("Stop", obj({{"turn_id", "t1"}, {"timestamp", kT + 5}}));
  // persist_codex_end_event takes only the home path, not the host. The Stop goes straight into
  // the file, the way a separate hook process stores an end.
  ASSERT_EQ(persist_codex_end_event(home.path(), stop, static_cast<int64_t>(kNow)), true);

  // The status report reads the stored end into the hub. The record becomes done and recovered,
  // and the tracking state becomes ended.
  report_codex_status(*host, kNow);  // what every poll runs
  EXPECT_EQ(host->session_hub.sessions["codex:s1"]["status"], "done");
  EXPECT_TRUE(json_equal(host->session_hub.sessions["codex:s1"]["recovered"], true));
  EXPECT_TRUE(json_equal(host->codex_sessions["s1"]["ended"], true));

  // Codex's own Stop arriving late is refused and changes nothing.
  const json before = host_state(*host);
  // Both the same Stop and a later PostToolUse of the ended round are refused, and the full
  // snapshot stays equal.
  EXPECT_FALSE(hook(stop));
  EXPECT_FALSE(hook(hook_payload("PostToolUse", obj({{"tool_use_id", "c1"}, {"timestamp", kT + 6}}))));
  EXPECT_TRUE(json_equal(host_state(*host), before));

  // The next turn opens a new round and drops the recovered mark.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit",
                           obj({{"turn_id", "t2"}, {"prompt", "more"}, {"timestamp", kT + 7}}))));
  EXPECT_EQ(host->session_hub.sessions["codex:s1"]["status"], "running");
  EXPECT_FALSE(host->session_hub.sessions["codex:s1"].contains("recovered"));
  EXPECT_EQ(read_recovery_sessions(home.path())["s1"]["session"]["roundId"], "t2");
}

}  // namespace
