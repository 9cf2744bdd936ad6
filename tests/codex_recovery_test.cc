/*
 * Tests the Codex recovery file under quorvane_dir(home): a versioned JSON document of reduced
 * session entries keyed by session id. Upserts, end events, round removal and forget write it;
 * load reads it. Every operation is guarded by a lock file and by comparing the caller's settings
 * and integration choices with the copies on disk. The fixture gives each test a temporary home
 * and wraps the calls with its settings, choices and the fixed clock kNow. Groups cover that
 * frame, the liveness rules of one entry, the text-truncation and age helpers, end events, the
 * single operations, and concurrent writers across processes and threads.
 */
#include "codex_recovery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "files.h"
#include "hub.h"
#include "lib.h"
#include "settings.h"
#include "support/json_is.h"
#include "support/names.h"

namespace {

// Fixed clock in milliseconds for every call.
constexpr int64_t kNow = 1'700'000'000'000;

// The message of a failed result; a success reads as a text no message has.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  // A fixed text for success lets one EXPECT_EQ check a message and still fail readably when the
  // call succeeds.
  return result ? "<success>" : result.error();
}

// A session record as the hub keeps it, with the parts the file must drop.
json record(const std::string& id, const std::string& round, const std::string& status,
            int64_t updated) {
  // A full hub record; steps, pending and tokens are filled so the tests can show that storage
  // empties them.
  return {{"id", "codex:" + id},
          {"source", "codex"},
          {"sessionId", id},
          {"cwd", "/work"},
          {"title", "title of " + id},
          {"roundId", round},
          {"startedAt", updated - 1000},
          {"updatedAt", updated},
          {"endedAt", nullptr},
          {"status", status},
          {"steps", json::array({{{"id", "step"}}})},
          {"pending", json::array({{{"id", "wait"}}})},
          {"tokens", {{"input", 5}}},
          {"viewedRoundId", nullptr}};
}

json state(const std::string& round, bool ended) {
  // One call and one permission, both of which storage empties.
  return {{"roundId", round},
          {"cwd", "/work"},
          {"calls", {{"call-1", {{"tool", "shell"}}}}},
          {"permissions", json::array({"perm:1"})},
          {"ended", ended}};
}

// An entry as the file holds it.
json stored_entry(const std::string& id, const std::string& round, const std::string& status,
                  int64_t updated, bool ended) {
  // Applies the same reduction the upsert test expects: steps and pending become empty arrays,
  // tokens null, calls an empty object and permissions an empty array, while every other member
  // stays.
  json session = record(id, round, status, updated);
  session["steps"] = json::array();
  session["pending"] = json::array();
  session["tokens"] = nullptr;
  json live = state(round, ended);
  live["calls"] = json::object();
  live["permissions"] = json::array();
  return {{"session", session}, {"live", live}};
}

json recovery_document(json sessions, const std::string& path = "") {
  // The path member must match the configured Codex path; the tests that keep entries under
  // default settings write an empty path.
  return {{"version", 1}, {"path", path}, {"sessions", std::move(sessions)}};
}

class CodexRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX; the directory belongs to this test and TearDown removes it.
    char pattern[] = "/tmp/codex-recovery-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    settings_ = default_settings();
    // An empty choices object, the same value a home with no integrations file reads as.
    choices_ = json::object();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path dir() const { return quorvane_dir(home_); }
  fs::path file() const { return dir() / "codex-recovery-v1.json"; }
  fs::path lock_path() const { return dir() / "codex-recovery-v1.lock"; }

  void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes exactly, which the size-limit tests rely on.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  json read_document() {
    auto parsed = parse_json(read_text(file()));
    // A missing or unparsable file reads as null JSON.
    return parsed ? *parsed : json();
  }
  json stored_sessions() { return json_member(read_document(), "sessions"); }
  // The caller's configuration, on disk as well.
  void save_config() {
    // Operations compare the caller's settings and choices with these files, so a test that
    // changes settings_ saves both first.
    ASSERT_TRUE(write_json_atomic(dir() / "settings.json", settings_));
    ASSERT_TRUE(write_json_atomic(dir() / "integrations.json", choices_));
  }

  std::expected<json, std::string> upsert(const std::string& id, const json& rec, const json& st) {
    return upsert_recovery_entry(home_, settings_, choices_, id, rec, st, kNow);
  }
  std::expected<json, std::string> upsert_running(const std::string& id, int64_t updated,
                                                  const std::string& round = "r1") {
    return upsert(id, record(id, round, "running", updated), state(round, false));
  }
  std::expected<bool, std::string> store_end(const std::string& id, const json& payload,
                                             const std::string& event = "Stop") {
    return store_codex_end_event(home_, settings_, choices_, CodexEndEvent{id, payload, event},
                                 kNow);
  }
  std::vector<json> load() { return load_recovery_entries(home_, settings_, choices_, kNow); }

  fs::path home_;
  json settings_;
  json choices_;
};

// ---------------------------------------------------------------------------
// The frame

TEST_F(CodexRecoveryTest, CodexOffInCallerConfigTouchesNothing) {
  // Codex is switched off once through the settings and once through the choices; both must
  // refuse.
  json off_settings = default_settings();
  off_settings["sources"]["codex"]["enabled"] = false;
  const std::pair<json, json> configs[] = {
      {off_settings, json::object()},
      {default_settings(), json{{"codex", false}}},
  };
  for (const auto& [settings, choices] : configs) {
    SCOPED_TRACE(dump_compact(choices));
    const std::string id = "s1";
    EXPECT_EQ(error_of(upsert_recovery_entry(home_, settings, choices, id,
                                             record(id, "r1", "running", kNow), state("r1", false),
                                             kNow)),
              "Codex 监听已关闭");
    EXPECT_EQ(error_of(store_codex_end_event(home_, settings, choices,
                                             CodexEndEvent{id, json::object(), "Stop"}, kNow)),
              "Codex 监听已关闭");
    EXPECT_EQ(error_of(remove_recovery_round(home_, settings, choices, id, "r1", kNow)),
              "Codex 监听已关闭");
    // Loading while off gives nothing, and forget returns nothing to check.
    EXPECT_TRUE(load_recovery_entries(home_, settings, choices, kNow).empty());
    forget_recovery_session(home_, settings, choices, id, kNow);
    // The id checks come first, so a bad id is reported while Codex is off.
    EXPECT_EQ(error_of(upsert_recovery_entry(home_, settings, choices, "",
                                             record(id, "r1", "running", kNow), state("r1", false),
                                             kNow)),
              "无效会话 ID");
    EXPECT_EQ(error_of(remove_recovery_round(home_, settings, choices, id, "", kNow)),
              "无效的 Codex 会话或轮次 ID");
    // No operation created even the data directory.
    EXPECT_FALSE(fs::exists(dir()));
  }
}

TEST_F(CodexRecoveryTest, RefusesWhenDiskConfigurationDiffersFromCallers) {
  json other_path = default_settings();
  other_path["sources"]["codex"]["path"] = "/elsewhere";
  json codex_off = default_settings();
  codex_off["sources"]["codex"]["enabled"] = false;
  json mallowen_off = default_settings();
  mallowen_off["sources"]["mallowen"]["enabled"] = false;
  struct Case {
    const char* name;
    std::optional<json> disk_settings;
    std::optional<json> disk_choices;
    json caller_choices;
    bool changed;
  };
  const Case cases[] = {
      // Both mean "on", but the copies are not the same JSON.
      {"absent vs true", std::nullopt, json{{"codex", true}}, json::object(), true},
      {"true vs absent", std::nullopt, std::nullopt, json{{"codex", true}}, true},
      {"choice off on disk", std::nullopt, json{{"codex", false}}, json::object(), true},
      {"codex path", other_path, std::nullopt, json::object(), true},
      {"codex off on disk", codex_off, std::nullopt, json::object(), true},
      {"other source only", mallowen_off, json{{"mallowen", false}}, json::object(), false},
      {"same choice", std::nullopt, json{{"codex", true}}, json{{"codex", true}}, false},
  };
  // The document every case starts from, to show that a refusal leaves it byte for byte.
  const std::string before = dump_compact(
      recovery_document({{"keep", stored_entry("keep", "r1", "running", kNow, false)}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    write_text(file(), before);
    if (c.disk_settings) {
      ASSERT_TRUE(write_json_atomic(dir() / "settings.json", *c.disk_settings));
    }
    if (c.disk_choices) {
      ASSERT_TRUE(write_json_atomic(dir() / "integrations.json", *c.disk_choices));
    }
    auto result =
        upsert_recovery_entry(home_, default_settings(), c.caller_choices, "s1",
                              record("s1", "r1", "running", kNow), state("r1", false), kNow);
    if (c.changed) {
      EXPECT_EQ(error_of(result), "Codex 接入配置已改变");
      // A refused upsert leaves the document unchanged.
      EXPECT_EQ(read_text(file()), before);
    } else {
      EXPECT_TRUE(result.has_value());
      // Differences that concern only another source do not count, so the upsert goes through.
      EXPECT_TRUE(stored_sessions().contains("s1"));
    }
  }
}

TEST_F(CodexRecoveryTest, ReadRecoveryConfigFailures) {
  const std::string not_settings = R"({"version":2})";
  // Taken from normalize_settings itself, so the case follows whatever message it gives.
  const std::string normalize_message = normalize_settings(*parse_json(not_settings)).error();
  // The system's text for a directory where a file was expected.
  const std::string is_a_directory = os_error_text(EISDIR);
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // nullopt: no file; "<dir>": a folder
    std::optional<std::string> choices;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {"settings folder", "<dir>", std::nullopt, is_a_directory},
      {"settings not JSON", "{", std::nullopt, "配置文件无效"},
      {"settings invalid", not_settings, std::nullopt, normalize_message},
      {"settings checked first", "{", "[]", "配置文件无效"},
      {"choices folder", std::nullopt, "<dir>", is_a_directory},
      {"choices not JSON", std::nullopt, "nope", "接入策略无效"},
      {"choices array", std::nullopt, "[]", "接入策略无效"},
      {"choices number value", std::nullopt, R"({"codex":0})", "接入策略无效"},
      {"choices null value", std::nullopt, R"({"codeg":null})", "接入策略无效"},
      {"member names unchecked", std::nullopt, R"({"other":true})", ""},
      {"nothing on disk", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    auto place = [&](const char* name, const std::optional<std::string>& text) {
      // A missing value writes nothing; "<dir>" makes a folder of that name instead of a file.
      if (!text) return;
      if (*text == "<dir>")
        fs::create_directories(dir() / name);
      else
        write_text(dir() / name, *text);
    };
    place("settings.json", c.settings);
    place("integrations.json", c.choices);
    auto config = read_recovery_config(home_);
    if (c.message.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error();
      // With no files, or with unknown member names, the configuration is the defaults and an
      // object of choices.
      EXPECT_TRUE(json_equal(config->settings, default_settings()));
      EXPECT_TRUE(config->choices.is_object());
    } else {
      EXPECT_EQ(error_of(config), c.message);
      // The frame hands the message on and leaves the recovery file alone.
      auto result = upsert_running("s1", kNow);
      EXPECT_EQ(error_of(result), c.message);
      EXPECT_FALSE(fs::exists(file()));
    }
  }
}

TEST_F(CodexRecoveryTest, UnusableRecoveryFilesAreSilentlyReplaced) {
  // The recovery document must carry this path, and it is saved to disk so the caller and disk
  // copies agree.
  settings_["sources"]["codex"]["path"] = "/work/codex";
  save_config();
  const json live = {{"a", stored_entry("a", "r1", "running", kNow, false)}};
  // Each text is unusable: not JSON, empty, not an object, version 1.0 instead of integer 1,
  // version 2, a path differing only in letter case, an empty path, sessions as an array, or no
  // sessions.
  const std::string texts[] = {
      "not json",
      "",
      "[]",
      R"({"version":1.0,"path":"/work/codex","sessions":{}})",
      dump_compact(json{{"version", 2}, {"path", "/work/codex"}, {"sessions", live}}),
      dump_compact(recovery_document(live, "/work/Codex")),
      dump_compact(recovery_document(live, "")),
      dump_compact(recovery_document(json::array(), "/work/codex")),
      R"({"version":1,"path":"/work/codex"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    write_text(file(), text);
    // The upsert still succeeds, and the replacement document holds only the new entry b.
    ASSERT_TRUE(upsert_running("b", kNow));
    json document = read_document();
    EXPECT_EQ(document["path"], "/work/codex");
    EXPECT_TRUE(json_equal(document["version"], json(1)));
    ASSERT_EQ(document["sessions"].size(), 1u);
    EXPECT_TRUE(document["sessions"].contains("b"));
  }
  // The same document with the right path is kept.
  write_text(file(), dump_compact(recovery_document(live, "/work/codex")));
  ASSERT_TRUE(upsert_running("b", kNow));
  EXPECT_EQ(stored_sessions().size(), 2u);
}

TEST_F(CodexRecoveryTest, FileOfExactlyTheLimitIsReadOneByteMoreIsNot) {
  const std::string text =
      dump_compact(recovery_document({{"a", stored_entry("a", "r1", "running", kNow, false)}}));
  for (uint64_t size : {kMaxRecoveryFileBytes, kMaxRecoveryFileBytes + 1}) {
    // Trailing white space keeps the JSON valid at any length.
    write_text(file(), text + std::string(size - text.size(), ' '));
    ASSERT_EQ(fs::file_size(file()), size);
    EXPECT_EQ(load().size(), size == kMaxRecoveryFileBytes ? 1u : 0u) << size;
  }
}

TEST_F(CodexRecoveryTest, CapDropsOldestEntriesTieBrokenByKeyOrder) {
  json sessions = json::object();
  // 128 entries s000 to s127, all at kNow - 1000 except s030 and s070 at kNow - 5000.
  for (int i = 0; i < 128; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "s%03d", i);
    int64_t updated = (i == 30 || i == 70) ? kNow - 5000 : kNow - 1000;
    sessions[id] = stored_entry(id, "r1", "running", updated, false);
  }
  write_text(file(), dump_compact(recovery_document(sessions)));

  // A 129th entry forces one out: the oldest updatedAt goes, and between s030 and s070, which tie,
  // the lower key s030 goes.
  ASSERT_TRUE(upsert_running("new", kNow));
  json stored = stored_sessions();
  EXPECT_EQ(stored.size(), 128u);
  EXPECT_FALSE(stored.contains("s030"));
  EXPECT_TRUE(stored.contains("s070"));
  EXPECT_TRUE(stored.contains("new"));

  // The entry just written is the oldest: it is returned but not kept.
  auto oldest = upsert_running("oldest", kNow - 9000);
  ASSERT_TRUE(oldest);
  EXPECT_EQ((*oldest)["session"]["sessionId"], "oldest");
  stored = stored_sessions();
  EXPECT_EQ(stored.size(), 128u);
  EXPECT_FALSE(stored.contains("oldest"));
  EXPECT_TRUE(stored.contains("s070"));
}

TEST_F(CodexRecoveryTest, DocumentOverTheLimitIsNotWritten) {
  json big = stored_entry("big", "r1", "running", kNow, false);
  big["session"]["title"] = "";
  // Size of the document with an empty title, so the title can be grown to an exact total.
  const size_t base = dump_compact(recovery_document({{"big", big}})).size();
  big["session"]["title"] = std::string(kMaxRecoveryFileBytes - 100 - base, 'x');
  const std::string before = dump_compact(recovery_document({{"big", big}}));
  // The document sits 100 bytes under the limit, so adding any entry pushes it over.
  ASSERT_EQ(before.size(), kMaxRecoveryFileBytes - 100);
  write_text(file(), before);

  // The upsert is refused and the file is left as it was.
  EXPECT_EQ(error_of(upsert_running("s1", kNow)), "Codex 恢复文件超过容量上限");
  EXPECT_EQ(read_text(file()), before);
  // Reading still works, and an operation that adds nothing still writes.
  EXPECT_EQ(load().size(), 1u);
  // Removing the round shrinks the document, so it is written and leaves an empty sessions object.
  EXPECT_EQ(remove_recovery_round(home_, settings_, choices_, "big", "r1", kNow), true);
  EXPECT_TRUE(stored_sessions().empty());
}

// ---------------------------------------------------------------------------
// Entry rules

TEST(IsLiveRecoveryEntryTest, Rules) {
  using Edit = std::function<void(json&)>;
  // Each helper returns an edit that changes one member of the session or live part of an entry.
  auto session = [](const char* key, json value) -> Edit {
    return [=](json& e) { e["session"][key] = value; };
  };
  auto live = [](const char* key, json value) -> Edit {
    return [=](json& e) { e["live"][key] = value; };
  };
  auto ended_as = [](const char* status, bool ended, int64_t updated) -> Edit {
    return [=](json& e) {
      e["session"]["status"] = status;
      e["session"]["updatedAt"] = updated;
      e["live"]["ended"] = ended;
    };
  };
  // One byte over the 200-byte limit on round ids.
  const std::string long_round(201, 'r');
  struct Case {
    const char* name;
    Edit edit;
    bool live;
  };
  const Case cases[] = {
      {"valid", [](json&) {}, true},
      {"id of another key", session("id", "codex:other"), false},
      {"id without prefix", session("id", "s1"), false},
      {"source", session("source", "Codex"), false},
      {"sessionId", session("sessionId", "other"), false},
      {"empty roundId",
       [](json& e) {
         e["session"]["roundId"] = "";
         e["live"]["roundId"] = "";
       },
       false},
      {"roundId 201 bytes",
       [&](json& e) {
         e["session"]["roundId"] = long_round;
         e["live"]["roundId"] = long_round;
       },
       false},
      {"roundIds differ", live("roundId", "r2"), false},
      {"live roundId absent", [](json& e) { e["live"].erase("roundId"); }, false},
      {"cwd not text", session("cwd", 5), false},
      {"title null", session("title", nullptr), false},
      {"steps object", session("steps", json::object()), false},
      {"pending absent", [](json& e) { e["session"].erase("pending"); }, false},
      {"calls array", live("calls", json::array()), false},
      {"permissions object", live("permissions", json::object()), false},
      {"ended text", live("ended", "true"), false},
      {"done not ended", ended_as("done", false, kNow), false},
      {"done ended", ended_as("done", true, kNow), true},
      {"error ended", ended_as("error", true, kNow), true},
      {"running ended", ended_as("running", true, kNow), true},
      {"unknown status", session("status", "bogus"), false},
      {"status absent", [](json& e) { e["session"].erase("status"); }, false},
      {"updatedAt 0", session("updatedAt", 0), false},
      {"updatedAt float", session("updatedAt", 1'700'000'000'000.0), false},
      {"updatedAt text", session("updatedAt", std::to_string(kNow)), false},
      {"60000 ahead", session("updatedAt", kNow + 60000), true},
      {"60001 ahead", session("updatedAt", kNow + 60001), false},
      {"done 1 h old", ended_as("done", true, kNow - 3600000), true},
      {"done 1 h + 1 ms old", ended_as("done", true, kNow - 3600001), false},
      {"aborted 1 h + 1 ms old", ended_as("aborted", true, kNow - 3600001), false},
      {"running 24 h old", session("updatedAt", kNow - 86400000), true},
      {"running 24 h + 1 ms old", session("updatedAt", kNow - 86400001), false},
      {"wait 24 h old", ended_as("wait", false, kNow - 86400000), true},
      {"unknown 24 h + 1 ms old", ended_as("unknown", false, kNow - 86400001), false},
      {"not an object", [](json& e) { e = json::array(); }, false},
  };
  for (const Case& c : cases) {
    // The base entry passes every rule; each case changes one thing. Terminal statuses must be
    // ended and stay live for an hour; running, wait and unknown stay live for 24 hours; updatedAt
    // must be a positive integer at most 60000 ms ahead.
    json entry = stored_entry("s1", "r1", "running", kNow, false);
    c.edit(entry);
    EXPECT_EQ(is_live_recovery_entry("s1", entry, kNow), c.live) << c.name;
  }

  // Key length counts bytes.
  for (size_t length : {size_t{0}, size_t{200}, size_t{201}}) {
    const std::string key(length, 'k');
    // Keys of 0 and 201 bytes fail; 200 bytes pass.
    EXPECT_EQ(is_live_recovery_entry(key, stored_entry(key, "r1", "running", kNow, false), kNow),
              length == 200)
        << length;
  }
  // Differences saturate instead of overflowing at the ends of the range.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // kMax minus kMin would overflow int64; saturated, the entry counts as far ahead and is not
  // live. Updated at 1 with now at kMax is far too old, while kMax against kMax is no difference
  // at all.
  EXPECT_FALSE(
      is_live_recovery_entry("s1", stored_entry("s1", "r1", "running", kMax, false), kMin));
  EXPECT_FALSE(is_live_recovery_entry("s1", stored_entry("s1", "r1", "running", 1, false), kMax));
  EXPECT_TRUE(is_live_recovery_entry("s1", stored_entry("s1", "r1", "running", kMax, false), kMax));
}

TEST(TruncateTextBytesTest, CutsAtCharacterBoundaries) {
  std::string wide;
  // 400 characters of three bytes make 1200 bytes.
  for (int i = 0; i < 400; ++i) wide += "界";  // three bytes each
  struct Case {
    json value;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, 10, ""},
      {12, 10, "12"},
      {json{{"a", 1}}, 10, R"({"a":1})"},
      {"abc", 2, "ab"},
      {"aé", 2, "a"},
      {"é", 1, ""},
      {wide, 960, wide.substr(0, 960)},
      {wide, 961, wide.substr(0, 960)},
  };
  // Null becomes empty text, other non-strings are dumped compactly, and strings are cut at the
  // last whole UTF-8 character: "aé" at 2 keeps "a" because é needs bytes 2 and 3, and 961 bytes
  // of the wide text keep 960, which is 320 characters.
  for (const Case& c : cases)
    EXPECT_EQ(truncate_text_bytes(c.value, c.limit), c.expected) << dump_compact(c.value);

  // Bytes that are no UTF-8 never leave a broken sequence behind.
  std::string cut = truncate_text_bytes(json(std::string("a\xE7\x95")), 3);
  EXPECT_LE(cut.size(), 3u);
  // sanitize_utf8 leaves the result unchanged, so no broken sequence remains.
  EXPECT_EQ(sanitize_utf8(cut), cut);
}

TEST(CollectEntryAgesTest, KeyOrderWithZeroForNonIntegers) {
  // Keys out of order, a fractional and a negative updatedAt, and an entry that is not an object.
  json sessions = {
      {"b", {{"session", {{"updatedAt", -7}}}}},
      {"a", {{"session", {{"updatedAt", 1.5}}}}},
      {"c", {{"session", {{"updatedAt", 9}}}}},
      {"d", nullptr},
  };
  // Ages come back in key order; 1.5 and the null entry count as 0, while -7 is kept.
  std::vector<std::pair<std::string, int64_t>> expected = {{"a", 0}, {"b", -7}, {"c", 9}, {"d", 0}};
  EXPECT_EQ(collect_entry_ages(recovery_document(sessions)), expected);
}

TEST_F(CodexRecoveryTest, HandWrittenFileIsReadAsStored) {
  // Pretty-printed, members in any order, and entries that pruning drops.
  json sessions = {
      {"b", stored_entry("b", "r2", "done", kNow - 3600000, true)},
      {"a", stored_entry("a", "r1", "wait", kNow - 10, false)},
      {"stale", stored_entry("stale", "r1", "done", kNow - 3600001, true)},
      {"future", stored_entry("future", "r1", "running", kNow + 60001, false)},
      {"mismatch", stored_entry("other", "r1", "running", kNow, false)},
  };
  // Pretty-printed with an indent of 2, unlike the compact dumps the operations write.
  const std::string text = recovery_document(sessions).dump(2);
  write_text(file(), text);

  // Load returns the live entries a and b in key order and skips stale (over an hour after its
  // end), future (over a minute ahead) and mismatch (sessionId differs from its key).
  std::vector<json> entries = load();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(json_equal(entries[0], sessions["a"]));
  EXPECT_TRUE(json_equal(entries[1], sessions["b"]));
  // Loading never writes: pruned entries stay until a later write.
  EXPECT_EQ(read_text(file()), text);
}

// ---------------------------------------------------------------------------
// End events

TEST_F(CodexRecoveryTest, StoreEndEventRules) {
  // Every case starts from a running entry stored one second before now.
  const int64_t stored_at = kNow - 1000;
  struct Case {
    const char* name;
    json payload;
    const char* event;
    bool stored;
    const char* status;  // after a stored end
    // The expected updatedAt and endedAt: a timestamp of 0, -5 or 1.5 is not usable, so kNow is
    // taken; one older than the entry is raised to the entry's time; kNow + 60001 stores nothing.
    int64_t at;
  };
  const Case cases[] = {
      {"stop", json::object(), "Stop", true, "done", kNow},
      {"session end", json::object(), "SessionEnd", true, "done", kNow},
      {"interrupt", json::object(), "Interrupt", true, "aborted", kNow},
      {"own timestamp", {{"timestamp", kNow - 500}}, "Stop", true, "done", kNow - 500},
      {"timestamp 0", {{"timestamp", 0}}, "Stop", true, "done", kNow},
      {"negative timestamp", {{"timestamp", -5}}, "Stop", true, "done", kNow},
      {"fractional timestamp", {{"timestamp", 1.5}}, "Stop", true, "done", kNow},
      {"60000 ahead", {{"timestamp", kNow + 60000}}, "Stop", true, "done", kNow + 60000},
      {"60001 ahead", {{"timestamp", kNow + 60001}}, "Stop", false, "", 0},
      {"same time as entry", {{"timestamp", stored_at}}, "Stop", true, "done", stored_at},
      // Nothing of a round comes after its end: it ends at the round's time.
      {"1 ms older than entry", {{"timestamp", stored_at - 1}}, "Stop", true, "done", stored_at},
      {"far older than entry", {{"timestamp", 1}}, "Interrupt", true, "aborted", stored_at},
      {"empty turn", {{"turn_id", ""}}, "Stop", true, "done", kNow},
      {"same turn", {{"turn_id", "r1"}}, "Stop", true, "done", kNow},
      {"other turn", {{"turn_id", "r2"}}, "Stop", false, "", 0},
      {"other turnId", {{"turnId", "r2"}}, "Stop", false, "", 0},
      {"empty turn_id hides turnId",
       {{"turn_id", ""}, {"turnId", "r2"}},
       "Stop",
       true,
       "done",
       kNow},
      {"turn_id not text", {{"turn_id", 5}, {"turnId", "r1"}}, "Stop", true, "done", kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    // A fresh directory and a running entry for each case.
    ASSERT_TRUE(upsert_running("s1", stored_at));
    // store_end answers whether the end was stored.
    ASSERT_EQ(store_end("s1", c.payload, c.event), c.stored);
    json entry = stored_sessions()["s1"];
    if (c.stored) {
      EXPECT_EQ(entry["session"]["status"], c.status);
      EXPECT_TRUE(json_equal(entry["session"]["updatedAt"], json(c.at)));
      EXPECT_TRUE(json_equal(entry["session"]["endedAt"], json(c.at)));
      EXPECT_EQ(entry["live"]["ended"], true);
      // Storing an end changes only the status, times and ended flag; the title stays.
      EXPECT_EQ(entry["session"]["title"], "title of s1");
    } else {
      EXPECT_EQ(entry["session"]["status"], "running");
      EXPECT_TRUE(json_equal(entry["session"]["updatedAt"], json(stored_at)));
      EXPECT_EQ(entry["live"]["ended"], false);
    }
  }
}

TEST_F(CodexRecoveryTest, EndEventThatStoresNothingStillRewritesTheFile) {
  json sessions = {
      {"s1", stored_entry("s1", "r1", "running", kNow, false)},
      {"stale", stored_entry("stale", "r1", "done", kNow - 3600001, true)},
  };
  write_text(file(), recovery_document(sessions).dump(2));

  // An end too far ahead and an end for an unknown session both store nothing, yet the document is
  // rewritten.
  EXPECT_EQ(store_end("s1", {{"timestamp", kNow + 60001}}), false);
  EXPECT_EQ(store_end("absent", json::object()), false);
  json stored = stored_sessions();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(json_equal(stored["s1"], sessions["s1"]));
  // The rewrite drops the stale entry and writes the compact form of what is left.
  EXPECT_EQ(read_text(file()), dump_compact(recovery_document({{"s1", sessions["s1"]}})));
}

TEST_F(CodexRecoveryTest, EndedEntryFollowsALaterEnd) {
  ASSERT_TRUE(upsert_running("s1", kNow - 1000));
  ASSERT_EQ(store_end("s1", {{"timestamp", kNow - 500}}, "Stop"), true);
  // An Interrupt at the same time as the stored Stop replaces done with aborted.
  ASSERT_EQ(store_end("s1", {{"timestamp", kNow - 500}}, "Interrupt"), true);
  EXPECT_EQ(stored_sessions()["s1"]["session"]["status"], "aborted");
  // An end one millisecond earlier than the stored end is refused.
  ASSERT_EQ(store_end("s1", {{"timestamp", kNow - 501}}, "Stop"), false);
  EXPECT_EQ(stored_sessions()["s1"]["session"]["status"], "aborted");

  // The same end again is stored already; its later arrival moves nothing.
  ASSERT_EQ(store_end("s1", json::object(), "Interrupt"), true);
  EXPECT_TRUE(json_is(stored_sessions()["s1"]["session"]["updatedAt"], kNow - 500));
  EXPECT_TRUE(json_is(stored_sessions()["s1"]["session"]["endedAt"], kNow - 500));
}

TEST_F(CodexRecoveryTest, PersistEndEventReadsPayloadAndConfiguration) {
  // One byte over the 200-byte limit on session ids.
  const std::string id201(201, 'x');
  struct Case {
    const char* name;
    json payload;
    std::optional<std::string> status;  // nullopt: answered false, file untouched
  };
  const Case cases[] = {
      {"stop", {{"hook_event_name", "Stop"}, {"session_id", "s1"}}, "done"},
      {"camel case", {{"hookEventName", "Interrupt"}, {"sessionId", "s1"}}, "aborted"},
      {"name not text falls back",
       {{"hook_event_name", 5}, {"hookEventName", "SessionEnd"}, {"session_id", "s1"}},
       "done"},
      {"empty name hides the other",
       {{"hook_event_name", ""}, {"hookEventName", "Stop"}, {"session_id", "s1"}},
       std::nullopt},
      {"not an end event",
       {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s1"}},
       std::nullopt},
      {"name in other case", {{"hook_event_name", "stop"}, {"session_id", "s1"}}, std::nullopt},
      {"no session id", {{"hook_event_name", "Stop"}}, std::nullopt},
      {"empty session id", {{"hook_event_name", "Stop"}, {"session_id", ""}}, std::nullopt},
      {"session id 201 bytes", {{"hook_event_name", "Stop"}, {"session_id", id201}}, std::nullopt},
      {"not an object", json::array({"Stop"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    ASSERT_TRUE(upsert_running("s1", kNow - 1000));
    const std::string before = read_text(file());
    // Reads settings and choices from disk; with none there, the defaults agree with the
    // fixture's.
    auto result = persist_codex_end_event(home_, c.payload, kNow);
    // Every payload gets an answer; false leaves the file untouched. Names are matched
    // case-sensitively, hook_event_name and session_id come before their camel-case forms, and an
    // empty snake-case value hides the other.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.status.has_value());
    if (c.status)
      EXPECT_EQ(stored_sessions()["s1"]["session"]["status"], *c.status);
    else
      EXPECT_EQ(read_text(file()), before);
  }

  // The configuration is read before the payload is looked at.
  write_text(dir() / "settings.json", "{");
  // A broken settings file fails even an empty payload, so configuration comes first.
  EXPECT_EQ(error_of(persist_codex_end_event(home_, json::object(), kNow)), "配置文件无效");
  // Codex switched off on disk reaches the gate.
  ASSERT_TRUE(write_json_atomic(dir() / "settings.json", default_settings()));
  ASSERT_TRUE(write_json_atomic(dir() / "integrations.json", json{{"codex", false}}));
  // Codex switched off on disk is refused with the same message the caller-side gate gives.
  EXPECT_EQ(error_of(persist_codex_end_event(
                home_, {{"hook_event_name", "Stop"}, {"session_id", "s1"}}, kNow)),
            "Codex 监听已关闭");
}

// ---------------------------------------------------------------------------
// Upsert, remove, forget, load, delete

TEST_F(CodexRecoveryTest, UpsertStoresReducedEntry) {
  std::string title;
  // 400 characters of three bytes; storage keeps the first 960 bytes, 320 whole characters.
  for (int i = 0; i < 400; ++i) title += "界";
  const std::string cwd = std::string(511, 'c') + "é";  // byte 512 is inside "é"
  json rec = record("s1", "r1", "wait", kNow);
  rec["title"] = title;
  rec["cwd"] = cwd;
  rec["steps"] = json::array();
  for (int i = 0; i < 8; ++i) rec["steps"].push_back({{"id", i}});
  rec["viewedRoundId"] = "r0";
  rec["extra"] = "dropped";
  json st = state("r1", false);
  // A numeric live cwd is stored as the text "42".
  st["cwd"] = 42;

  auto entry = upsert("s1", rec, st);
  ASSERT_TRUE(entry);
  // cwd is cut at 512 bytes, which would split é, so 511 'c' remain; the extra member is dropped,
  // viewedRoundId r0 is kept, and steps, pending, tokens, calls and permissions are emptied.
  json expected_session = {{"id", "codex:s1"},
                           {"source", "codex"},
                           {"sessionId", "s1"},
                           {"cwd", std::string(511, 'c')},
                           {"title", title.substr(0, 960)},
                           {"roundId", "r1"},
                           {"startedAt", kNow - 1000},
                           {"updatedAt", kNow},
                           {"endedAt", nullptr},
                           {"status", "wait"},
                           {"steps", json::array()},
                           {"pending", json::array()},
                           {"tokens", nullptr},
                           {"viewedRoundId", "r0"}};
  json expected_live = {{"roundId", "r1"},
                        {"cwd", "42"},
                        {"calls", json::object()},
                        {"permissions", json::array()},
                        {"ended", false}};
  json expected = {{"session", expected_session}, {"live", expected_live}};
  EXPECT_TRUE(json_equal(*entry, expected)) << dump_compact(*entry);
  EXPECT_TRUE(json_equal(stored_sessions()["s1"], expected));
  // The reduced entry also passes the liveness rules on load.
  EXPECT_EQ(load().size(), 1u);
}

TEST_F(CodexRecoveryTest, UpsertKeepsAStoredEndTheRecordHasNotSeen) {
  const int64_t t = kNow - 1000;
  struct Case {
    const char* name;
    const char* stored_status;
    const char* round;
    const char* status;
    int64_t updated;
    bool kept;
  };
  // A stored end is kept when the incoming record has the same round and is older, or is just as
  // old and not itself terminal; a newer record, another round or a stored entry that never ended
  // is replaced.
  const Case cases[] = {
      {"running, same time", "done", "r1", "running", t, true},
      {"done, same time", "done", "r1", "done", t, false},
      {"running, newer", "done", "r1", "running", t + 1, false},
      {"done, older", "error", "r1", "done", t - 1, true},
      {"running, older", "aborted", "r1", "running", t - 1, true},
      {"other round, older", "done", "r2", "running", t - 100, false},
      {"stored not ended", "running", "r1", "wait", t - 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    // The stored entry is ended exactly when its status is terminal.
    const bool stored_ended = is_terminal_status(c.stored_status);
    ASSERT_TRUE(upsert("s1", record("s1", "r1", c.stored_status, t), state("r1", stored_ended)));
    const json before = stored_sessions()["s1"];

    json rec = record("s1", c.round, c.status, c.updated);
    rec["title"] = "newer title";
    auto entry = upsert("s1", rec, state(c.round, is_terminal_status(c.status)));
    ASSERT_TRUE(entry);
    const json after = stored_sessions()["s1"];
    // The call returns what the file holds, whether the stored entry was kept or replaced.
    EXPECT_TRUE(json_equal(*entry, after));
    if (c.kept)
      EXPECT_TRUE(json_equal(after, before));
    else
      EXPECT_EQ(after["session"]["title"], "newer title");
  }
}

TEST_F(CodexRecoveryTest, UpsertIdChecks) {
  const std::string id200(200, 's');
  const std::string id201(201, 's');
  const std::string round201(201, 'r');
  // Session ids must be 1 to 200 bytes; round ids must be text of at most 200 bytes.
  EXPECT_EQ(error_of(upsert("", record("x", "r1", "running", kNow), state("r1", false))),
            "无效会话 ID");
  EXPECT_EQ(error_of(upsert(id201, record(id201, "r1", "running", kNow), state("r1", false))),
            "无效会话 ID");
  EXPECT_EQ(error_of(upsert("s1", record("s1", round201, "running", kNow), state(round201, false))),
            "无效轮次 ID");
  json no_round = record("s1", "r1", "running", kNow);
  no_round.erase("roundId");
  EXPECT_EQ(error_of(upsert("s1", no_round, state("r1", false))), "无效轮次 ID");
  no_round["roundId"] = 7;
  EXPECT_EQ(error_of(upsert("s1", no_round, state("r1", false))), "无效轮次 ID");
  // No failed check created the file.
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(upsert(id200, record(id200, "r1", "running", kNow), state("r1", false)));
  // An empty round is stored as given, and the next read drops it.
  auto empty_round = upsert("s1", record("s1", "", "running", kNow), state("", false));
  ASSERT_TRUE(empty_round);
  EXPECT_EQ((*empty_round)["session"]["roundId"], "");
  EXPECT_TRUE(stored_sessions().contains("s1"));
  std::vector<json> entries = load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["session"]["sessionId"], id200);
}

TEST_F(CodexRecoveryTest, RemoveRecoveryRound) {
  auto remove = [&](const std::string& id, const std::string& round) {
    return remove_recovery_round(home_, settings_, choices_, id, round, kNow);
  };
  // Removing a round of a session that is not stored answers true.
  EXPECT_EQ(remove("absent", "r1"), true);
  ASSERT_TRUE(upsert_running("s1", kNow));
  // A round other than the stored one answers false and keeps the entry.
  EXPECT_EQ(remove("s1", "r2"), false);
  EXPECT_TRUE(stored_sessions().contains("s1"));
  EXPECT_EQ(remove("s1", "r1"), true);
  EXPECT_FALSE(stored_sessions().contains("s1"));

  const std::string long_id(201, 'x');
  // Empty or 201-byte session or round ids are refused with one shared message.
  for (const auto& [id, round] : std::vector<std::pair<std::string, std::string>>{
           {"", "r1"}, {"s1", ""}, {long_id, "r1"}, {"s1", long_id}})
    EXPECT_EQ(error_of(remove(id, round)), "无效的 Codex 会话或轮次 ID");
}

TEST_F(CodexRecoveryTest, ForgetRemovesOnlyThatSession) {
  ASSERT_TRUE(upsert_running("a", kNow));
  ASSERT_TRUE(upsert_running("b", kNow));
  forget_recovery_session(home_, settings_, choices_, "a", kNow);
  // Forgetting a session that was never stored does nothing and raises no error.
  forget_recovery_session(home_, settings_, choices_, "never-stored", kNow);
  std::vector<json> entries = load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["session"]["sessionId"], "b");
}

TEST_F(CodexRecoveryTest, DeleteRecoveryFile) {
  delete_recovery_file(home_);
  // With no recovery file nothing is created, so the home stays empty.
  EXPECT_TRUE(fs::is_empty(home_));

  ASSERT_TRUE(upsert_running("a", kNow));
  // No gate and no configuration check: it goes while Codex is off too.
  ASSERT_TRUE(write_json_atomic(dir() / "integrations.json", json{{"codex", false}}));
  delete_recovery_file(home_);
  EXPECT_FALSE(fs::exists(file()));
  // Only the document goes; the lock file stays.
  EXPECT_TRUE(fs::exists(lock_path()));
}

// ---------------------------------------------------------------------------
// Several writers

// Waits for a child and reports whether it exited with status 0.
bool child_succeeded(pid_t pid) {
  int status = 0;
  // Fails on a waitpid error, an exit by signal or a non-zero status.
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(CodexRecoveryTest, ManyProcessesStoreAtOnceWithoutLosingAnything) {
  // 16 children store ends for pre-stored entries and 16 add new ones, all at once.
  constexpr int kEnds = 16;
  constexpr int kUpserts = 16;
  auto name = [](const char* prefix, int i) { return prefix + std::to_string(i); };
  for (int i = 0; i < kEnds; ++i) ASSERT_TRUE(upsert_running(name("ended", i), kNow - 1000));

  int start[2];
  // A start gate: each child blocks reading the pipe until the parent closes the write end after
  // forking them all, so every read returns at end of file together.
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kEnds + kUpserts; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every child waits at the same gate so that they really race.
      ::close(start[1]);
      char byte;
      // Retries only when interrupted by a signal; any other result, end of file included, opens
      // the gate.
      while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
      // The outcome becomes the child's exit status, which child_succeeded checks; _exit skips the
      // handlers the test process registered.
      bool ok;
      if (i < kEnds) {
        json payload = {{"hook_event_name", "Stop"}, {"session_id", name("ended", i)}};
        auto stored = persist_codex_end_event(home_, payload, kNow);
        ok = stored && *stored;
      } else {
        // The child uses the fixture's settings and choices, which match a home with no
        // configuration files.
        ok = upsert_running(name("new", i), kNow).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) EXPECT_TRUE(child_succeeded(pid));

  json stored = stored_sessions();
  // Nothing is lost: 32 entries, each ended session done and each new one present.
  EXPECT_EQ(stored.size(), static_cast<size_t>(kEnds + kUpserts));
  for (int i = 0; i < kEnds; ++i)
    EXPECT_EQ(stored[name("ended", i)]["session"]["status"], "done") << i;
  for (int i = kEnds; i < kEnds + kUpserts; ++i) EXPECT_TRUE(stored.contains(name("new", i))) << i;
}

TEST_F(CodexRecoveryTest, ThreadsOfOneProcessAreSerialisedToo) {
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids are built from the thread and the iteration, so each of the 48 upserts adds its own
        // entry.
        const std::string id = numbered(numbered("t", t) + "-", i);
        if (!upsert_recovery_entry(home_, settings_, choices_, id,
                                   record(id, "r1", "running", kNow), state("r1", false), kNow))
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // All 8 × 6 = 48 entries survive the concurrent writes within one process.
  EXPECT_EQ(load().size(), static_cast<size_t>(kThreads * kEach));
}

// Another process takes the lock, tells us, runs `while_held` after a pause
// and exits, which releases the lock.
pid_t hold_lock_in_child(const fs::path& lock, const std::function<void()>& while_held,
                         int ready_fd_pair[2]) {
  pid_t pid = ::fork();
  // The parent returns the child's pid, or -1 when fork fails.
  if (pid != 0) return pid;
  ::close(ready_fd_pair[0]);
  auto file = open_lock_file(lock);
  // The child takes the lock exclusively and exits with 1 if it cannot.
  if (!file || !lock_file_exclusive(*file)) ::_exit(1);
  // Tells the parent the lock is held.
  if (::write(ready_fd_pair[1], "L", 1) != 1) ::_exit(1);
  // 300 ms with the lock held, during which the parent's operation must wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Runs the case's action still under the lock; exiting then releases it.
  while_held();
  ::_exit(0);
}

TEST_F(CodexRecoveryTest, OperationWaitsForALockHeldByAnotherProcess) {
  fs::create_directories(dir());
  const json held =
      recovery_document({{"held", stored_entry("held", "r1", "running", kNow, false)}});
  struct Case {
    const char* name;
    std::function<void()> while_held;
    bool config_changed;
  };
  const Case cases[] = {
      // Had the operation not waited, its write would be lost under the child's.
      {"document written meanwhile", [&] { (void)write_json_atomic(file(), held); }, false},
      // The configuration is read again only once the lock is ours.
      {"configuration changed meanwhile",
       [&] {
         (void)write_json_atomic(dir() / "integrations.json", json{{"codex", true}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = hold_lock_in_child(lock_path(), c.while_held, ready);
    ASSERT_GE(pid, 0);
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child reports that it holds the lock.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    auto started = std::chrono::steady_clock::now();
    auto result = upsert_running("mine", kNow);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(child_succeeded(pid));
    // At least 200 ms, below the child's 300 ms pause, shows the upsert waited for the lock.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    if (c.config_changed) {
      EXPECT_EQ(error_of(result), "Codex 接入配置已改变");
    } else {
      ASSERT_TRUE(result) << result.error();
      json stored = stored_sessions();
      // The document the child wrote under the lock is read afresh, so its entry stays beside the
      // new one.
      EXPECT_TRUE(stored.contains("held"));
      EXPECT_TRUE(stored.contains("mine"));
    }
  }
}

}  // namespace
