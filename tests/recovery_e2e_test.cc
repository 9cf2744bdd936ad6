// A Codex session across a restart of the real service: `serve` on a
// throw-away home over loopback, Codex payloads fed to real `hook`
// processes, the service killed like a crash, and a new `serve` on the same
// home that must bring the sessions back from the recovery file, including
// the ends that `hook` processes stored there while no service ran.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "json_util.h"
#include "lib.h"
#include "support/home_fixture.h"
#include "support/process.h"
#include "support/running_service.h"

namespace {

using std::chrono::seconds;

constexpr const char* kClient = "e2e-desk";
constexpr const char* kTurn = "turn-1";

// The published session under `codex:<sid>`, or null.
json codex_session(const json& snapshot, const std::string& sid) {
  return find_session(snapshot, "codex:" + sid);
}

bool is_ready(const json& snapshot) { return is_json_true(json_member(snapshot, "ready")); }

int64_t wall_now() { return static_cast<int64_t>(now_ms()); }

class RecoveryE2ETest : public ::testing::Test {
 protected:
  // One Codex payload of the test's round, stamped `ts`.
  static json codex_event(const std::string& sid, const std::string& event, int64_t ts,
                          json extra = json::object()) {
    json payload = {{"session_id", sid}, {"hook_event_name", event}, {"turn_id", kTurn},
                    {"cwd", "/work/app"}, {"timestamp", ts}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return payload;
  }
  static json prompt(const std::string& sid, int64_t ts) {
    return codex_event(sid, "UserPromptSubmit", ts, {{"prompt", "tidy the parser " + sid}});
  }
  static json tool_call(const std::string& sid, int64_t ts) {
    return codex_event(sid, "PreToolUse", ts,
                       {{"tool_name", "Bash"},
                        {"tool_use_id", "call-1"},
                        {"tool_input", {{"command", "make test"}}}});
  }

  ProcessOptions hook_options(const json& payload) const {
    ProcessOptions options;
    options.args = {"hook", "--home", home.path().string(), "--source", "codex"};
    options.stdin_bytes = dump_compact(payload);
    options.timeout = seconds(60);
    return options;
  }
  ProcessResult hook(const json& payload) const {
    ProcessResult result = run_process(hook_options(payload));
    EXPECT_FALSE(result.timed_out);
    return result;
  }
  // Every payload in its own `hook` process, all started before any is
  // waited for.
  std::vector<ProcessResult> hooks_at_once(const std::vector<json>& payloads) const {
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const json& payload : payloads)
      children.push_back(std::make_unique<ChildProcess>(hook_options(payload)));
    std::vector<ProcessResult> results;
    for (auto& child : children) {
      auto result = child->wait_for(seconds(60));
      if (!result) {
        child->kill(SIGKILL);
        ADD_FAILURE() << "a hook process did not end";
        result = child->wait_for(seconds(10)).value_or(ProcessResult{});
      }
      results.push_back(std::move(*result));
    }
    return results;
  }

  // A non-end Codex hook delivered to a running service: quiet, exit 0.
  void deliver(const json& payload) const {
    ProcessResult result = hook(payload);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  // A Codex end event: answered "{}" and exit 0, delivered or stored.
  void end(const json& payload) const {
    ProcessResult result = hook(payload);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "{}\n");
    EXPECT_EQ(result.err, "");
  }

  // A service on the test's home, greeted by the test's desktop client.
  std::unique_ptr<RunningService> start_service() const {
    auto service = std::make_unique<RunningService>(home.path());
    EXPECT_TRUE(service->greet(kClient)) << "serve stderr: " << service->process().err();
    return service;
  }
  // A prompt and a tool call of round `turn-1` through the running
  // `service`, waited for in its snapshot.
  void start_round(RunningService& service, const std::string& sid, int64_t base) {
    deliver(prompt(sid, base));
    deliver(tool_call(sid, base + 1000));
    json snapshot = service.snapshot_until(kClient, [&](const json& s) {
      const json session = codex_session(s, sid);
      return json_equal(json_member(session, "updatedAt"), json(base + 1000));
    });
    json session = codex_session(snapshot, sid);
    ASSERT_FALSE(session.is_null()) << dump_compact(snapshot);
    EXPECT_EQ(member_text(session, "status"), "running") << session;
    EXPECT_EQ(member_text(session, "roundId"), kTurn);
    EXPECT_EQ(member_text(session, "title"), "tidy the parser " + sid);
    EXPECT_EQ(json_member(session, "steps").size(), 1u) << session;
    EXPECT_FALSE(is_json_true(json_member(session, "recovered"))) << session;
  }

  // Round `turn-1` of `sid` started on a service that then crashed.
  void start_round_and_crash(const std::string& sid, int64_t base) {
    auto service = start_service();
    ASSERT_TRUE(service->ready());
    start_round(*service, sid, base);
    crash(*service);
  }
  void crash(RunningService& service) {
    service.crash();
    // A crash leaves the dead service's address behind for hooks to try.
    EXPECT_TRUE(home.exists("runtime-v1.json"));
  }

  // The session of `sid` in the first ready snapshot of a restarted
  // service, which must have brought it back from the recovery file.
  json recovered_session(RunningService& restarted, const std::string& sid) {
    json snapshot = restarted.snapshot_until(kClient, is_ready);
    json session = codex_session(snapshot, sid);
    EXPECT_FALSE(session.is_null()) << dump_compact(snapshot);
    EXPECT_TRUE(is_json_true(json_member(session, "recovered"))) << session;
    return session;
  }

  // The recovery file's entry of `sid` (null when none).
  json stored_entry(const std::string& sid) const {
    json document = parse_json(home.read("codex-recovery-v1.json").value_or("")).value_or(json());
    return json_member(json_member(document, "sessions"), sid);
  }
  json stored_session(const std::string& sid) const {
    return json_member(stored_entry(sid), "session");
  }
  bool stored_ended(const std::string& sid) const {
    return is_json_true(json_member(json_member(stored_entry(sid), "live"), "ended"));
  }

  HomeFixture home;
};

TEST_F(RecoveryE2ETest, ARunningRoundComesBackAfterACrashAndTakesItsEnd) {
  const std::string sid = "sess-crash";
  const int64_t base = wall_now() - 10'000;
  ASSERT_NO_FATAL_FAILURE(start_round_and_crash(sid, base));

  auto restarted = start_service();
  ASSERT_TRUE(restarted->ready());
  json session = recovered_session(*restarted, sid);
  EXPECT_EQ(member_text(session, "roundId"), kTurn);
  EXPECT_EQ(member_text(session, "status"), "running");
  EXPECT_EQ(member_text(session, "title"), "tidy the parser " + sid);
  EXPECT_EQ(member_text(session, "cwd"), "/work/app");
  EXPECT_TRUE(json_equal(json_member(session, "updatedAt"), json(base + 1000))) << session;

  // The round's tracking state came back too: the new service takes the
  // round's end (without it a Stop would find no round and change nothing).
  end(codex_event(sid, "Stop", base + 2000));
  json snapshot = restarted->snapshot_until(kClient, [&](const json& s) {
    return member_text(codex_session(s, sid), "status") == "done";
  });
  session = codex_session(snapshot, sid);
  EXPECT_EQ(member_text(session, "status"), "done") << session;
  EXPECT_TRUE(json_equal(json_member(session, "endedAt"), json(base + 2000))) << session;
  restarted->crash();
}

TEST_F(RecoveryE2ETest, AnEndStoredByAHookWhileTheServiceIsDownShowsAtTheNextStart) {
  const std::string sid = "sess-offline";
  const int64_t base = wall_now() - 10'000;
  ASSERT_NO_FATAL_FAILURE(start_round_and_crash(sid, base));

  // The runtime file names a port nobody listens on any more: the hook
  // keeps the end in the recovery file itself and still answers.
  end(codex_event(sid, "Stop", base + 2000));
  json stored = stored_session(sid);
  EXPECT_EQ(member_text(stored, "status"), "done") << stored;
  EXPECT_TRUE(json_equal(json_member(stored, "endedAt"), json(base + 2000))) << stored;
  EXPECT_TRUE(stored_ended(sid));

  auto restarted = start_service();
  ASSERT_TRUE(restarted->ready());
  // The first snapshot after the first source poll already knows the end.
  json session = recovered_session(*restarted, sid);
  EXPECT_EQ(member_text(session, "status"), "done") << session;
  EXPECT_EQ(member_text(session, "roundId"), kTurn);
  EXPECT_TRUE(json_equal(json_member(session, "endedAt"), json(base + 2000))) << session;
  restarted->crash();
}

TEST_F(RecoveryE2ETest, AnEndDeliveredToTheRunningServiceIsConfirmedAndSurvivesARestart) {
  const std::string sid = "sess-live-end";
  const int64_t base = wall_now() - 10'000;
  json ended_at;
  {
    auto service = start_service();
    ASSERT_TRUE(service->ready());
    start_round(*service, sid, base);

    // Without a time of its own the end is stamped by the service, once:
    // a second, later stamp in the recovery file would make the next
    // restore replace the live session with its reduced stored copy.
    json stop = codex_event(sid, "Stop", 0);
    stop.erase("timestamp");
    end(stop);
    json snapshot = service->snapshot_until(kClient, [&](const json& s) {
      return member_text(codex_session(s, sid), "status") == "done";
    });
    json session = codex_session(snapshot, sid);
    ASSERT_EQ(member_text(session, "status"), "done") << dump_compact(snapshot);
    ended_at = json_member(session, "endedAt");
    EXPECT_GE(json_i64(ended_at).value_or(0), base + 1000) << session;
    // Confirmed means kept: the end is in the recovery file before "{}".
    json stored = stored_session(sid);
    EXPECT_EQ(member_text(stored, "status"), "done") << stored;
    EXPECT_TRUE(json_equal(json_member(stored, "updatedAt"), ended_at)) << stored;
    EXPECT_TRUE(stored_ended(sid));

    // Every Codex hook first restores from the file; the live session,
    // steps and all, must come out of that unchanged.
    deliver(prompt("sess-other", base + 5000));
    snapshot = service->snapshot_until(
        kClient, [&](const json& s) { return !codex_session(s, "sess-other").is_null(); });
    session = codex_session(snapshot, sid);
    EXPECT_EQ(json_member(session, "steps").size(), 1u) << session;
    EXPECT_FALSE(is_json_true(json_member(session, "recovered"))) << session;
    EXPECT_TRUE(json_equal(json_member(session, "endedAt"), ended_at)) << session;
    crash(*service);
  }

  auto restarted = start_service();
  ASSERT_TRUE(restarted->ready());
  json session = recovered_session(*restarted, sid);
  EXPECT_EQ(member_text(session, "status"), "done") << session;
  EXPECT_TRUE(json_equal(json_member(session, "endedAt"), ended_at)) << session;

  // An ended round takes no more events, across the restart as before it.
  end(codex_event(sid, "Stop", wall_now()));
  json snapshot = restarted->snapshot_until(kClient, is_ready);
  EXPECT_TRUE(json_equal(json_member(codex_session(snapshot, sid), "endedAt"), ended_at))
      << dump_compact(snapshot);
  restarted->crash();
}

TEST_F(RecoveryE2ETest, ManyHooksStoringEndsAtOnceWhileTheServiceIsDownLoseNothing) {
  constexpr size_t kSessions = 40;
  const int64_t base = wall_now() - 10'000;
  // Session i prompts at base + i and stops a second later.
  auto prompted_at = [&](size_t i) { return base + static_cast<int64_t>(i); };
  std::vector<std::string> sids;
  for (size_t i = 0; i < kSessions; ++i) sids.push_back("sess-many-" + std::to_string(i));

  auto count_with_status = [&](const json& snapshot, const std::string& status) {
    size_t n = 0;
    for (const std::string& sid : sids)
      if (member_text(codex_session(snapshot, sid), "status") == status) ++n;
    return n;
  };

  {
    auto service = start_service();
    ASSERT_TRUE(service->ready());
    std::vector<json> prompts;
    for (size_t i = 0; i < kSessions; ++i) prompts.push_back(prompt(sids[i], prompted_at(i)));
    for (const ProcessResult& result : hooks_at_once(prompts)) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, "");
    }
    json snapshot = service->snapshot_until(
        kClient, [&](const json& s) { return count_with_status(s, "running") == kSessions; });
    ASSERT_EQ(count_with_status(snapshot, "running"), kSessions) << dump_compact(snapshot);
    crash(*service);
  }

  std::vector<json> stops;
  for (size_t i = 0; i < kSessions; ++i)
    stops.push_back(codex_event(sids[i], "Stop", prompted_at(i) + 1000));
  std::vector<ProcessResult> results = hooks_at_once(stops);
  for (size_t i = 0; i < kSessions; ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << sids[i] << ": " << results[i].err;
    EXPECT_EQ(results[i].out, "{}\n") << sids[i];
    EXPECT_EQ(results[i].err, "") << sids[i];
  }
  for (const std::string& sid : sids) {
    EXPECT_EQ(member_text(stored_session(sid), "status"), "done") << sid;
    EXPECT_TRUE(stored_ended(sid)) << sid;
  }

  auto restarted = start_service();
  ASSERT_TRUE(restarted->ready());
  json snapshot = restarted->snapshot_until(kClient, is_ready);
  EXPECT_EQ(count_with_status(snapshot, "done"), kSessions) << dump_compact(snapshot);
  for (size_t i = 0; i < kSessions; ++i) {
    json session = codex_session(snapshot, sids[i]);
    EXPECT_TRUE(is_json_true(json_member(session, "recovered"))) << sids[i];
    EXPECT_TRUE(json_equal(json_member(session, "endedAt"), json(prompted_at(i) + 1000)))
        << session;
  }
  restarted->crash();
}

}  // namespace
