/*
 * Tests handle_host_command on a loaded host, where the command name picks settings_set,
 * settings_check or session_monitor_close and anything else is refused. settings_set normalises
 * and stores the settings, then resets the runtime state of just the sources whose entry changed.
 * settings_check reports which data paths exist and stores nothing. session_monitor_close removes
 * one round of a session together with its events and adapter state. The helpers build hub records
 * and logged events under the source:sessionId keys the handlers look up.
 */
#include "adapters/host_commands.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adapters/codex.h"
#include "adapters/host.h"
#include "adapters/routing.h"
#include "codex_recovery.h"
#include "custom/engine.h"
#include "json_util.h"
#include "lib.h"
#include "settings.h"
#include "support/host_fixture.h"

namespace {

// Fixed clock value handed to poll_sources.
constexpr uint64_t kNow = 1'700'000'000'000;

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  // A success becomes <success>, so no successful result can match an expected error message.
  return result ? "<success>" : result.error();
}

json record(const std::string& source, const std::string& sid, const std::string& round) {
  return {{"id", source + ":" + sid},
          {"source", source},
          {"sessionId", sid},
          {"roundId", round},
          {"status", "running"}};
}

json logged(const std::string& key, const std::string& round, const std::string& kind) {
  // The id is the compact dump of [key, round, kind, round], so calls with equal arguments give
  // equal events. This lets json_equal compare an event left in the hub with a freshly built one.
  return {{"id", dump_compact(json::array({key, round, kind, round}))},
          {"sessionId", key},
          {"roundId", round},
          {"kind", kind}};
}

class HostCommandsTest : public LoadedHostTest {
 protected:
  std::expected<json, std::string> run(const std::string& command, const json& payload) {
    return handle_host_command(host, command, payload);
  }

  void add_session(const std::string& source, const std::string& sid,
                   const std::string& round = "r1") {
    // Sessions are keyed source:sid, the same text record() writes into id.
    host.session_hub.sessions[source + ":" + sid] = record(source, sid, round);
  }

  std::set<std::string> session_keys() const {
    std::set<std::string> keys;
    for (const auto& [key, value] : host.session_hub.sessions) keys.insert(key);
    return keys;
  }
};

TEST_F(HostCommandsTest, UnknownCommandsAreRefused) {
  // Matching is exact and case-sensitive: Settings_set is refused, and names such as hook and poll
  // are not commands here.
  for (const char* command : {"", "shutdown", "codeg_stream", "hook", "Settings_set", "poll"})
    EXPECT_EQ(error_of(run(command, json::object())), "不支持的命令") << command;
}

// ---------------------------------------------------------------------------
// settings_set

class SettingsSetTest : public HostCommandsTest {
 protected:
  void SetUp() override {
    // Seeds one session per builtin source plus a second codex session and a custom one, six in
    // all. It also seeds adapter maps, hook counts, the codex read state, a full codeg state and a
    // recovery file, so each test can see exactly which parts a reset clears.
    for (const auto& id : kBuiltinSources) add_session(std::string(id), "one");
    add_session("codex", "two");
    add_session("custom:tool", "c");
    host.session_hub.events.push_back(logged("codex:one", "r1", "done"));
    host.codex_sessions["one"] = json::object();
    host.ide_sessions["one"] = json::object();
    host.mallowen_sessions["one"] = json::object();
    host.codex_hook_count = 3;
    host.ide_hook_count = 4;
    host.mallowen_hook_count = 5;
    host.codex_read_state.next_check_at = 77;
    host.codeg_state.webhook_url = "http://127.0.0.1:9/api/codeg-webhook/x";
    host.codeg_state.event_sink =
        std::make_shared<const std::function<void(json, CodegStreamTicketRef)>>(
            [](json, CodegStreamTicketRef) {});
    host.codeg_state.sequence = 12;
    host.codeg_state.webhook_synced = true;
    host.session_hub.thread_ids.insert("thread");
    home.write("codex-recovery-v1.json", "{}");
  }
};

// A source id paired with the edit that changes its entry in the settings document.
struct SourceChange {
  const char* source;
  void (*change)(json& settings);
};

class SettingsSetResetTest : public SettingsSetTest,
                             public ::testing::WithParamInterface<SourceChange> {};

TEST_P(SettingsSetResetTest, ChangedSourceEntryResetsOnlyThatSource) {
  const CodegEventSink sink = host.codeg_state.event_sink;
  json wanted = default_settings();
  GetParam().change(wanted);

  auto reply = run("settings_set", wanted);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(json_equal(*reply, wanted));
  EXPECT_TRUE(json_equal(host.settings, wanted));
  EXPECT_EQ(home.read("settings.json"), dump_compact(wanted));

  const std::string source = GetParam().source;
  std::set<std::string> expected = {"codex:one", "codex:two", "mallowen:one",
                                    "zephrin-ide:one", "codeg:one", "custom:tool:c"};
  // The prefix includes the colon, so removing the codex sessions never touches custom:tool:c.
  std::erase_if(expected, [&](const std::string& key) { return key.starts_with(source + ":"); });
  EXPECT_EQ(session_keys(), expected);
  EXPECT_EQ(host.session_hub.events.size(), 1u);

  const bool codex = source == "codex", mallowen = source == "mallowen",
             ide = source == "zephrin-ide", codeg = source == "codeg";
  EXPECT_EQ(host.codex_sessions.empty(), codex);
  // For codex the reset clears its sessions, zeroes next_check_at and deletes the recovery file,
  // but keeps the hook count. Mallowen and zephrin-ide lose both their sessions and their hook
  // counts.
  EXPECT_EQ(host.codex_read_state.next_check_at, codex ? 0 : 77);
  EXPECT_EQ(home.exists("codex-recovery-v1.json"), !codex);
  EXPECT_EQ(host.codex_hook_count, 3u);  // the hooks stay connected
  EXPECT_EQ(host.mallowen_sessions.empty(), mallowen);
  EXPECT_EQ(host.mallowen_hook_count, mallowen ? 0u : 5u);
  EXPECT_EQ(host.ide_sessions.empty(), ide);
  EXPECT_EQ(host.ide_hook_count, ide ? 0u : 4u);

  // A fresh Codeg state keeps the webhook route and the collector's sink.
  EXPECT_EQ(host.codeg_state.sequence, codeg ? 0u : 12u);
  EXPECT_EQ(host.codeg_state.webhook_synced, !codeg);
  EXPECT_EQ(host.session_hub.thread_ids.empty(), codeg);
  EXPECT_EQ(host.codeg_state.webhook_url, "http://127.0.0.1:9/api/codeg-webhook/x");
  EXPECT_EQ(host.codeg_state.event_sink, sink);
}

INSTANTIATE_TEST_SUITE_P(
    EachSource, SettingsSetResetTest,
    ::testing::Values(
        SourceChange{"codex", [](json& s) { s["sources"]["codex"]["path"] = "~/elsewhere"; }},
        SourceChange{"mallowen", [](json& s) { s["sources"]["mallowen"]["logWatch"] = false; }},
        SourceChange{"zephrin-ide",
                     [](json& s) { s["sources"]["zephrin-ide"]["enabled"] = false; }},
        SourceChange{"codeg", [](json& s) { s["sources"]["codeg"]["enabled"] = false; }}),
    [](const ::testing::TestParamInfo<SourceChange>& param_info) {
      // gtest parameter names may hold only letters, digits and underscores, so the dash goes:
      // zephrin-ide becomes zephrinide.
      std::string name = param_info.param.source;
      std::erase(name, '-');
      return name;
    });

TEST_F(SettingsSetTest, UnchangedSourcesResetNothing) {
  // These three documents leave every source entry as it is: the current one, one changing only
  // monitor and scene, and one that normalises back to the current settings.
  json same = default_settings();
  json monitor_only = default_settings();
  monitor_only["monitor"]["assignment"] = "fixed";
  monitor_only["scene"]["speed"] = 4;
  json renormalised = default_settings();  // normalises to the current document
  renormalised["unknown"] = true;
  renormalised["sources"]["codex"]["path"] = " ";

  for (const json& payload : {same, monitor_only, renormalised}) {
    SCOPED_TRACE(dump_compact(payload));
    auto reply = run("settings_set", payload);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The reply is the normalised document. The blank path and the unknown member reset nothing,
    // so changes are judged after normalisation.
    EXPECT_TRUE(json_equal(*reply, *normalize_settings(payload)));
    EXPECT_EQ(home.read("settings.json"), dump_compact(*reply));
    // Six sessions, three adapter sessions, hook counts of 4 plus 5 and sequence 12 are the SetUp
    // values, which shows nothing was reset.
    EXPECT_EQ(session_keys().size(), 6u);
    EXPECT_EQ(host.codex_sessions.size() + host.ide_sessions.size() +
                  host.mallowen_sessions.size(), 3u);
    EXPECT_EQ(host.ide_hook_count + host.mallowen_hook_count, 9u);
    EXPECT_EQ(host.codeg_state.sequence, 12u);
    EXPECT_TRUE(home.exists("codex-recovery-v1.json"));
  }
}

TEST_F(SettingsSetTest, ResetStatusShowsOnTheNextPoll) {
  // Three sources change at once, and the details set by their reset appear only after
  // poll_sources runs.
  json wanted = default_settings();
  wanted["sources"]["mallowen"]["logWatch"] = false;
  wanted["sources"]["codex"]["path"] = "~/elsewhere";
  wanted["sources"]["codeg"]["enabled"] = false;
  ASSERT_TRUE(run("settings_set", wanted).has_value());
  poll_sources(host, kNow);
  EXPECT_EQ(value_text(host.session_hub.sources["mallowen"]["detail"]),
            "等待新的 Mallowen Hook；不恢复历史会话");
  EXPECT_EQ(value_text(host.session_hub.sources["codex"]["detail"]),
            "已连接 Codex Hook（不读取会话文件）");
  EXPECT_EQ(value_text(host.session_hub.sources["codeg"]["status"]), "disabled");
  EXPECT_EQ(value_text(host.session_hub.sources["codeg"]["detail"]), "已关闭监听");
}

TEST_F(SettingsSetTest, RefusedDocumentChangesNothing) {
  // The stored file holds something settings_set would never write, so any write to it would show.
  const std::string stored = R"({"stored":"by hand"})";
  home.write("settings.json", stored);
  json bad_version = default_settings();
  bad_version["version"] = 1.0;
  json bad_path = default_settings();
  bad_path["sources"]["codex"]["path"] = "relative/path";
  json bad_path_and_changed = bad_path;
  bad_path_and_changed["sources"]["codeg"]["enabled"] = false;

  // Each payload fails normalisation, including one that also changes codeg, and the error is the
  // normaliser's own. Neither the file, host.settings nor any session state changes, so validation
  // comes before both the write and the reset.
  for (const json& payload : {bad_version, bad_path, bad_path_and_changed, json("text")}) {
    SCOPED_TRACE(dump_compact(payload));
    auto reply = run("settings_set", payload);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), normalize_settings(payload).error());
    EXPECT_EQ(home.read("settings.json"), stored);
    EXPECT_TRUE(json_equal(host.settings, default_settings()));
    EXPECT_EQ(session_keys().size(), 6u);
    EXPECT_EQ(host.codeg_state.sequence, 12u);
  }
}

TEST_F(SettingsSetTest, FailedWriteChangesNothing) {
  // A folder where the settings file goes makes the write fail. host.settings and the sessions
  // stay as they were, so the new settings take effect only after the write succeeds.
  home.make_dir(".quorvane/settings.json");
  json wanted = default_settings();
  wanted["sources"]["codeg"]["enabled"] = false;
  auto reply = run("settings_set", wanted);
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().empty());
  EXPECT_TRUE(json_equal(host.settings, default_settings()));
  EXPECT_EQ(session_keys().size(), 6u);
  EXPECT_EQ(host.codeg_state.sequence, 12u);
}

// ---------------------------------------------------------------------------
// settings_check

TEST_F(HostCommandsTest, SettingsCheckListsOpenableRoots) {
  const fs::path data = home.make_dir("agent-data");
  const fs::path file = home.make_file("agent-file", "x");
  const fs::path db = home.make_file("codeg.db", "db");
  const fs::path mallowen_default = home.make_dir(".mallowen");
  const fs::path codeg_default = home.make_file(".local/share/codeg/codeg.db", "db");
  const std::string found = "路径可读取；会话状态以监听结果为准";
  const std::string missing = "未找到可读取的数据路径";

  struct Case {
    const char* name;
    json payload;
    std::vector<fs::path> paths;
  };
  // The path is trimmed and ~ is expanded. Folder sources need a directory and codeg needs a
  // regular file. An empty path falls back to the default locations, here .mallowen and
  // .local/share/codeg/codeg.db.
  const std::vector<Case> cases = {
      {"folder", {{"source", "codex"}, {"path", data.string()}}, {data}},
      {"home relative", {{"source", "zephrin-ide"}, {"path", "~/agent-data"}}, {data}},
      {"trimmed", {{"source", "codex"}, {"path", " " + data.string() + " "}}, {data}},
      {"missing folder", {{"source", "codex"}, {"path", "~/nothing"}}, {}},
      {"file is no folder", {{"source", "mallowen"}, {"path", file.string()}}, {}},
      {"default folders", {{"source", "mallowen"}, {"path", ""}}, {mallowen_default}},
      {"database file", {{"source", "codeg"}, {"path", db.string()}}, {db}},
      {"folder is no database", {{"source", "codeg"}, {"path", data.string()}}, {}},
      {"default database", {{"source", "codeg"}, {"path", ""}}, {codeg_default}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run("settings_check", c.payload);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    json paths = json::array();
    for (const fs::path& p : c.paths) paths.push_back(p.string());
    // ok is true exactly when at least one path was found, and the detail text follows ok.
    json expected = {{"detail", c.paths.empty() ? missing : found},
                     {"ok", !c.paths.empty()},
                     {"paths", paths}};
    EXPECT_TRUE(json_equal(*reply, expected)) << dump_compact(*reply);
  }
  // Nothing is stored.
  EXPECT_TRUE(json_equal(host.settings, default_settings()));
  EXPECT_FALSE(home.exists("settings.json"));
}

TEST_F(HostCommandsTest, SettingsCheckRefusals) {
  // What the settings check says about the document with that path.
  auto path_message = [](const char* source, const json& path) {
    json candidate = default_settings();
    candidate["sources"][source]["path"] = path;
    // The message comes from normalize_settings itself, so this check and settings_set refuse a
    // path with the same words.
    return normalize_settings(candidate).error();
  };
  struct Case {
    json payload;
    std::string error;
  };
  // The source must be one of the builtin ids, written exactly. Custom sources, a non-text source,
  // a missing source and a payload that is no object all give the unknown-source message. A
  // missing path is checked as null.
  const std::vector<Case> cases = {
      {{{"source", "Codex"}, {"path", ""}}, "未知 Agent 来源"},
      {{{"source", "custom:tool"}, {"path", ""}}, "未知 Agent 来源"},
      {{{"source", 1}}, "未知 Agent 来源"},
      {json::object(), "未知 Agent 来源"},
      {json("codex"), "未知 Agent 来源"},
      {{{"source", "codex"}}, path_message("codex", nullptr)},
      {{{"source", "codex"}, {"path", 3}}, path_message("codex", 3)},
      {{{"source", "codeg"}, {"path", "relative"}}, path_message("codeg", "relative")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(run("settings_check", c.payload)), c.error) << dump_compact(c.payload);
}

TEST(ExistingDataPaths, KeepsRootOrder) {
  HomeFixture home;
  const fs::path a = home.make_dir("a"), b = home.make_dir("b");
  // Missing roots are dropped and the rest keep the order given, b before a.
  EXPECT_EQ(existing_data_paths({b, home.path() / "none", a}, "codex"),
            (std::vector<fs::path>{b, a}));
  EXPECT_TRUE(existing_data_paths({}, "codeg").empty());
  // Codeg's is a database file: a folder is none, and a pipe is refused
  // without waiting for a writer.
  const fs::path file = home.make_file("codeg.db", "");
  const fs::path pipe = home.path() / "pipe.db";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(existing_data_paths({a, pipe, file}, "codeg"), (std::vector<fs::path>{file}));
}

// ---------------------------------------------------------------------------
// session_monitor_close

json close_payload(const std::string& source, const std::string& sid, const std::string& round) {
  return {{"source", source}, {"sessionId", sid}, {"roundId", round}};
}

TEST_F(HostCommandsTest, CloseRefusesBadRequests) {
  add_session("codeg", "s");
  struct Case {
    json payload;
    const char* error;
  };
  // Checks run in the order source, session ID, round ID, so a payload with a good source but no
  // round reports the round. A custom source needs a name after custom:, and custom:Tool is
  // refused as well.
  const std::vector<Case> cases = {
      {close_payload("unknown", "s", "r1"), "无效 Agent 来源"},
      {close_payload("Codeg", "s", "r1"), "无效 Agent 来源"},
      {close_payload("custom:Tool", "s", "r1"), "无效 Agent 来源"},
      {close_payload("custom:", "s", "r1"), "无效 Agent 来源"},
      {{{"sessionId", "s"}, {"roundId", "r1"}}, "无效 Agent 来源"},
      {close_payload("codeg", "", "r1"), "无效会话 ID"},
      {{{"source", "codeg"}, {"sessionId", 5}, {"roundId", "r1"}}, "无效会话 ID"},
      {close_payload("codeg", "s", ""), "无效轮次 ID"},
      {{{"source", "codeg"}, {"sessionId", "s"}, {"roundId", 1}}, "无效轮次 ID"},
      {{{"source", "codeg"}, {"sessionId", "s"}}, "无效轮次 ID"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(run("session_monitor_close", c.payload)), c.error)
        << dump_compact(c.payload);
  // None of the refusals touched the session or the closed keys.
  EXPECT_EQ(session_keys(), (std::set<std::string>{"codeg:s"}));
  EXPECT_TRUE(host.closed_session_keys.empty());
}

TEST_F(HostCommandsTest, CloseOfAnotherRoundClosesNothing) {
  add_session("mallowen", "s", "r2");
  host.mallowen_sessions["s"] = json::object();
  // codeg:odd holds a record whose own source is mallowen, so a close for codeg matches nothing
  // even though key and round agree.
  host.session_hub.sessions["codeg:odd"] = record("mallowen", "odd", "r1");
  // A round mismatch, an unknown session and a mismatched record all answer closed false rather
  // than an error.
  for (const json& payload : {close_payload("mallowen", "s", "r1"),
                              close_payload("mallowen", "none", "r1"),
                              close_payload("codeg", "odd", "r1")}) {
    auto reply = run("session_monitor_close", payload);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(json_equal(*reply, {{"closed", false}}));
  }
  EXPECT_EQ(session_keys(), (std::set<std::string>{"codeg:odd", "mallowen:s"}));
  EXPECT_EQ(host.mallowen_sessions.size(), 1u);
  EXPECT_TRUE(host.closed_session_keys.empty());
}

TEST_F(HostCommandsTest, CloseDropsTheSessionItsRoundEventsAndAdapterState) {
  struct Case {
    std::string source;
    bool remembered;  // the key enters closed_session_keys
  };
  const std::vector<Case> cases = {
      {"codeg", true}, {"mallowen", true}, {"zephrin-ide", false}, {"custom:tool", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string key = c.source + ":s";
    // Two sessions of one source share round r2, so the test can check that only the named one is
    // removed.
    add_session(c.source, "s", "r2");
    add_session(c.source, "other", "r2");
    host.mallowen_sessions["s"] = json::object();
    host.ide_sessions["s"] = json::object();
    // Every case gets custom engine state under its key and mallowen and ide state under s. This
    // shows that only the adapter of the closed source is cleared.
    store_session_state(host.custom_engine, key, new_session_state("r2"));
    host.session_hub.events = {logged(key, "r1", "done"), logged(key, "r2", "wait"),
                               logged(c.source + ":other", "r2", "done")};
    host.closed_session_keys.clear();

    auto reply = run("session_monitor_close", close_payload(c.source, "s", "r2"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(json_equal(*reply, {{"closed", true}}));
    EXPECT_FALSE(host.session_hub.sessions.contains(key));
    EXPECT_TRUE(host.session_hub.sessions.contains(c.source + ":other"));
    // Only the event with the closed key and round goes; the same key's r1 event and the other
    // session's event stay.
    ASSERT_EQ(host.session_hub.events.size(), 2u);
    EXPECT_TRUE(json_equal(host.session_hub.events[0], logged(key, "r1", "done")));
    EXPECT_EQ(host.mallowen_sessions.contains("s"), c.source != "mallowen");
    EXPECT_EQ(host.ide_sessions.contains("s"), c.source != "zephrin-ide");
    EXPECT_EQ(host.custom_engine.states.contains(key), c.source != "custom:tool");
    // Only codeg and mallowen closures are remembered in closed_session_keys.
    EXPECT_EQ(host.closed_session_keys.contains(key), c.remembered);
    EXPECT_EQ(host.closed_session_keys.size(), c.remembered ? 1u : 0u);
  }
}

TEST_F(HostCommandsTest, ClosedKeysAreEmptiedAt512) {
  // The 511 keys plus the close of codeg:a reach 512, and all are kept. The next close finds 512
  // already and empties the set before adding mallowen:b.
  for (int i = 0; i < 511; ++i) host.closed_session_keys.insert("codeg:old" + std::to_string(i));
  add_session("codeg", "a");
  add_session("mallowen", "b");

  ASSERT_TRUE(run("session_monitor_close", close_payload("codeg", "a", "r1")).has_value());
  EXPECT_EQ(host.closed_session_keys.size(), 512u);
  EXPECT_TRUE(host.closed_session_keys.contains("codeg:a"));

  ASSERT_TRUE(run("session_monitor_close", close_payload("mallowen", "b", "r1")).has_value());
  EXPECT_EQ(host.closed_session_keys, (std::set<std::string>{"mallowen:b"}));
}

// Codex sessions also live in the recovery file, which may hold another
// round of the session than the hub.
TEST_F(HostCommandsTest, CloseOfCodexSessionFollowsTheRecoveryFile) {
  auto start = [&](const std::string& sid, const std::string& turn, uint64_t ts) {
    json payload = {{"session_id", sid},
                    {"hook_event_name", "UserPromptSubmit"},
                    {"prompt", "hello"},
                    {"turn_id", turn},
                    {"timestamp", ts}};
    // Routes a UserPromptSubmit hook that starts round turn for session s at time ts.
    return route_hook(host, payload, ts);
  };
  // Stores the hub's record of the session in the file under `round`.
  auto store = [&](const std::string& round) {
    json record = host.session_hub.sessions.at("codex:s");
    json state = host.codex_sessions.at("s");
    record["roundId"] = round;
    state["roundId"] = round;
    // upsert_recovery_entry writes the record and state under s, so the recovery file can be made
    // to disagree with the hub about the round.
    auto stored = upsert_recovery_entry(host.home, host.settings, host.integration_choices, "s",
                                        record, state);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  };
  const uint64_t now = now_ms();
  ASSERT_TRUE(start("s", "t1", now - 5000));
  store("t9");
  // With the file at t9 and the hub at t1, closing t1 answers closed false and nothing is removed.
  auto refused = run("session_monitor_close", close_payload("codex", "s", "t1"));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_TRUE(json_equal(*refused, {{"closed", false}}));
  EXPECT_TRUE(host.session_hub.sessions.contains("codex:s"));
  EXPECT_TRUE(host.codex_sessions.contains("s"));

  store("t1");
  auto closed = run("session_monitor_close", close_payload("codex", "s", "t1"));
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_TRUE(json_equal(*closed, {{"closed", true}}));
  EXPECT_FALSE(host.session_hub.sessions.contains("codex:s"));
  // A codex close does not enter closed_session_keys, and the session's ID is gone from the
  // recovery file text.
  EXPECT_TRUE(host.closed_session_keys.empty());
  EXPECT_EQ(home.read("codex-recovery-v1.json").value_or("").find("\"s\""), std::string::npos);

  // While Codex is switched off the recovery operation refuses, and so does
  // the close.
  ASSERT_TRUE(start("s", "t3", now - 2000));
  // With codex switched off in integration_choices, the close fails with an error rather than
  // answering closed false, and the session stays.
  host.integration_choices = {{"codex", false}};
  EXPECT_EQ(error_of(run("session_monitor_close", close_payload("codex", "s", "t3"))),
            "Codex 监听已关闭");
  EXPECT_TRUE(host.session_hub.sessions.contains("codex:s"));
  EXPECT_TRUE(host.codex_sessions.contains("s"));
}

// The user closed the round: its late hooks (a `PostToolUse` delivered
// after `Stop`) must not bring the session back, while a new round does.
TEST_F(HostCommandsTest, AClosedCodexRoundDoesNotComeBack) {
  const uint64_t now = now_ms();
  // Sends one codex hook for session s. extra overrides or adds payload members, and the is_object
  // check skips the default.
  auto hook = [&](const char* event, const std::string& turn, uint64_t ts, json extra = {}) {
    json payload = {{"session_id", "s"}, {"hook_event_name", event}, {"turn_id", turn},
                    {"timestamp", ts},  {"tool_use_id", "c1"},      {"tool_name", "Bash"}};
    if (extra.is_object()) payload.update(extra);
    return route_hook(host, payload, ts);
  };
  auto close = [&](const std::string& round) {
    auto closed = run("session_monitor_close", close_payload("codex", "s", round));
    // True only for a success that actually closed the round.
    return closed && json_equal(*closed, {{"closed", true}});
  };
  struct Case {
    const char* what;
    bool ended;  // whether the round had ended when it was closed
  };
  // Both cases run on the same host. The second pass begins after the first closed t2, and there a
  // new UserPromptSubmit for t1 is expected to start a session again.
  for (const Case c : {Case{"finished round", true}, Case{"running round", false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(hook("UserPromptSubmit", "t1", now - 9000, {{"prompt", "go"}}));
    ASSERT_TRUE(hook("PreToolUse", "t1", now - 8000));
    if (c.ended) {
      ASSERT_TRUE(hook("Stop", "t1", now - 7000));
    }
    ASSERT_TRUE(close("t1"));

    // All three late hooks for the closed round t1 are rejected, including a fresh prompt with the
    // same turn ID.
    EXPECT_FALSE(hook("PostToolUse", "t1", now - 6000));
    EXPECT_FALSE(hook("PreToolUse", "t1", now - 5000, {{"tool_use_id", "c2"}}));
    EXPECT_FALSE(hook("UserPromptSubmit", "t1", now - 5000, {{"prompt", "again"}}));
    // restore_recovered_codex_sessions does not revive the closed round either.
    restore_recovered_codex_sessions(host);  // as every poll does
    EXPECT_FALSE(host.session_hub.sessions.contains("codex:s"));

    // A new turn, t2, opens a running session under the same key.
    ASSERT_TRUE(hook("UserPromptSubmit", "t2", now - 3000, {{"prompt", "next"}}));
    const json& session = host.session_hub.sessions.at("codex:s");
    EXPECT_EQ(session["roundId"], "t2");
    EXPECT_EQ(session["status"], "running");
    ASSERT_TRUE(close("t2"));
  }
}

}  // namespace
