/*
 * Tests the watch that polls the Codex app's global state file and marks a finished Codex round as
 * viewed once it has been seen unread and later read. The fixture builds a host from
 * in_memory_host over a temporary home. It seeds hub sessions through `finished`, replaces the
 * state file through `write` and runs one pass with `check(now)`. Each test then inspects the
 * watch: viewed_rounds (rounds seen unread, keyed by session and round, valued by an
 * "identity/list" label), next_check_at, read_state and the file signature. The cases cover which
 * sessions are candidates, the one-minute read cadence, identity changes, unusable files, the 8
 * MiB limit, cached parses, links and pipes, the snapshot and change helpers, and the path from
 * hooks to the recovery file.
 */
#include "codex_read_state.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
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
#include "support/home_fixture.h"
#include "support/host_fixture.h"

namespace {

// Fixed clock in milliseconds; kMinute is the spacing between file reads and kHour the recency
// window for candidate rounds, as the expectations below show.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 3'600'000;

// Parses a literal the test knows is valid; the result is dereferenced without a check.
json j(const char* text) { return *parse_json(text); }

// The app's state document: the watched member among others it keeps.
std::string state_doc(const json& by_identity, const json& version = 1) {
  // The watched member sits beside unrelated members so the tests show those are ignored; version
  // defaults to 1, and the unusable-file cases show 2, 1.0 and "1" are refused.
  json doc = {{"electron-window-bounds", {{"x", 1}}},
              {"electron-thread-read-state-v1",
               {{"version", version}, {"unreadByIdentity", by_identity}, {"extra", true}}}};
  return dump_compact(doc);
}

// One identity `acct` whose `local` list holds `unread`.
std::string unread_doc(const std::vector<std::string>& unread, const char* identity = "acct") {
  // For example, unread_doc({"s1"}) yields unreadByIdentity {"acct":{"local":["s1"]}}, which the
  // watch labels "acct/local" in viewed_rounds and read_state.
  return state_doc({{identity, {{"local", unread}}}});
}

class ReadStateTest : public ::testing::Test {
 protected:
  // The watch's path is .codex/.codex-global-state.json under the fixture home, the same file
  // `write` replaces.
  ReadStateTest() : host(in_memory_host(home.path(), kNow)) {
    path = home.path() / ".codex" / ".codex-global-state.json";
  }

  // A Codex session whose round `round` ended at `ended_at`.
  void finished(const std::string& sid, const std::string& round, json ended_at,
                const char* status = "done") {
    // The hub key is "codex:" plus sid and updatedAt is always kNow, so only status, roundId and
    // endedAt set a session apart as a candidate.
    host->session_hub.sessions["codex:" + sid] = {
        {"id", "codex:" + sid}, {"source", "codex"}, {"sessionId", sid},
        {"roundId", round},     {"status", status},  {"endedAt", std::move(ended_at)},
        {"updatedAt", kNow}};
  }
  void write(std::string_view text) { home.make_file(".codex/.codex-global-state.json", text); }
  void check(int64_t now) {
    // One pass of the watch over the fixture's watch state and hub at the given clock.
    read_codex_read_state(host->codex_read_state, host->session_hub, path, now);
  }
  json viewed(const std::string& sid) {
    // A record without viewedRoundId reads as null, so is_null means the round was never marked.
    return json_member(host->session_hub.sessions.at("codex:" + sid), "viewedRoundId");
  }
  CodexReadStateWatch& watch() { return host->codex_read_state; }
  using Seen = std::map<std::pair<std::string, std::string>, std::string>;

  HomeFixture home;
  std::unique_ptr<AdapterHost> host;
  fs::path path;
};

// Only candidates are recorded on the first read: status done, error or aborted, an integer
// endedAt less than an hour old or ahead of the clock, and a viewedRoundId other than the current
// round. kNow - kHour is exactly an hour and falls out; kNow - kHour + 1 stays in.
TEST_F(ReadStateTest, CandidatesAreCodexRoundsThatEndedWithinTheHourUnviewed) {
  finished("done", "r", kNow - 1000);
  finished("error", "r", kNow - 1000, "error");
  finished("aborted", "r", kNow - 1000, "aborted");
  finished("running", "r", kNow - 1000, "running");
  finished("old", "r", kNow - kHour);
  finished("almost-old", "r", kNow - kHour + 1);
  finished("ahead", "r", kNow + 10'000);  // clock skew counts as recent
  finished("no-end", "r", nullptr);
  // A floating-point endedAt, even of the exact value, does not count as an end time.
  finished("float-end", "r", static_cast<double>(kNow));
  finished("viewed", "r", kNow - 1000);
  host->session_hub.sessions["codex:viewed"]["viewedRoundId"] = "r";
  finished("viewed-earlier", "r2", kNow - 1000);
  // The viewed round is r1 but the current round is r2, so the session is still a candidate.
  host->session_hub.sessions["codex:viewed-earlier"]["viewedRoundId"] = "r1";
  finished("other-source", "r", kNow - 1000);
  // Only the record's source member decides; its "codex:" hub key does not.
  host->session_hub.sessions["codex:other-source"]["source"] = "mallowen";

  write(unread_doc({"done", "error", "aborted", "running", "old", "almost-old", "ahead",
                    "no-end", "float-end", "viewed", "viewed-earlier", "other-source"}));
  check(kNow);
  EXPECT_EQ(watch().viewed_rounds, (Seen{{{"aborted", "r"}, "acct/local"},
                                         {{"ahead", "r"}, "acct/local"},
                                         {{"almost-old", "r"}, "acct/local"},
                                         {{"done", "r"}, "acct/local"},
                                         {{"error", "r"}, "acct/local"},
                                         {{"viewed-earlier", "r2"}, "acct/local"}}));
}

TEST_F(ReadStateTest, RoundSeenUnreadThenReadUnderOneIdentityIsViewed) {
  finished("s1", "r1", kNow - 1000);
  finished("s2", "r1", kNow - 1000);  // never listed: never marked
  write(unread_doc({"s1", "t-other"}));
  check(kNow);
  // First sighting only records the round; nothing is marked until a later due read shows it gone.
  EXPECT_TRUE(viewed("s1").is_null());
  EXPECT_EQ(watch().next_check_at, kNow + kMinute);
  ASSERT_TRUE(watch().read_state);
  EXPECT_EQ(watch().read_state->first, "acct/local");

  write(unread_doc({"t-other"}));
  // next_check_at is kNow + kMinute, so one millisecond earlier the pass skips the file entirely.
  check(kNow + kMinute - 1);  // too early: the file is not looked at
  EXPECT_TRUE(viewed("s1").is_null());
  check(kNow + kMinute);
  // s1 left the list under the same identity between two due reads, so viewedRoundId takes the
  // round id and the entry leaves viewed_rounds.
  EXPECT_TRUE(json_equal(viewed("s1"), json("r1")));
  EXPECT_TRUE(viewed("s2").is_null());
  EXPECT_TRUE(watch().viewed_rounds.empty());
  // Each due read moves next_check_at one more minute ahead.
  EXPECT_EQ(watch().next_check_at, kNow + 2 * kMinute);

  // Viewed, the session is no candidate; the next round of it is again.
  const json& record = host->session_hub.sessions.at("codex:s1");
  const json before = record;
  check(kNow + 2 * kMinute);
  // A session whose current round is viewed is no candidate, so the pass leaves its record exactly
  // as it was.
  EXPECT_TRUE(json_equal(record, before));
  host->session_hub.sessions["codex:s1"]["roundId"] = "r2";
  write(unread_doc({"s1"}));
  check(kNow + 3 * kMinute);
  // The new round r2 of the same session is a candidate again and is recorded when listed unread.
  EXPECT_EQ(watch().viewed_rounds, (Seen{{{"s1", "r2"}, "acct/local"}}));
}

TEST_F(ReadStateTest, OnlyTheContentAtTheDueCheckCounts) {
  finished("s1", "r1", kNow - 1000);
  write(unread_doc({"s1"}));
  check(kNow);
  // Read and unread again within the minute: at the due check it is unread.
  write(unread_doc({}));
  check(kNow + 1000);
  write(unread_doc({"s1", "another"}));
  // The empty list written at kNow + 1000 was never read because that pass was not due; at the due
  // read s1 is listed again, so nothing is marked.
  check(kNow + kMinute);
  EXPECT_TRUE(viewed("s1").is_null());
  EXPECT_EQ(watch().viewed_rounds.size(), 1u);
}

TEST_F(ReadStateTest, WithoutCandidatesTheFileIsNeverExamined) {
  finished("s1", "r1", kNow - 2 * kHour);
  write(unread_doc({"s1"}));
  // An entry for a session the hub does not hold, to show that pruning removes it.
  watch().viewed_rounds[{"gone", "r"}] = "acct/local";
  check(kNow);
  // With no candidate the watch resets: no next read, no signature and no cached parse.
  EXPECT_EQ(watch().next_check_at, 0);
  EXPECT_FALSE(watch().signature);
  EXPECT_FALSE(watch().read_state);
  EXPECT_TRUE(watch().viewed_rounds.empty());  // stale entries still go
}

TEST_F(ReadStateTest, EntriesOfRoundsNoLongerCandidatesAreDropped) {
  finished("s1", "r1", kNow - 1000);
  finished("s2", "r1", kNow - 1000);
  write(unread_doc({"s1", "s2"}));
  check(kNow);
  ASSERT_EQ(watch().viewed_rounds.size(), 2u);
  // s1 restarts with a new round; the check is not due, yet the entry goes.
  host->session_hub.sessions["codex:s1"]["roundId"] = "r2";
  host->session_hub.sessions["codex:s1"]["status"] = "running";
  // kNow + 1 is not due for a read, yet entries of rounds that stopped being candidates are pruned
  // on every pass.
  check(kNow + 1);
  EXPECT_EQ(watch().viewed_rounds, (Seen{{{"s2", "r1"}, "acct/local"}}));
  // s2 ends more than an hour ago.
  check(kNow - 1000 + kHour);
  EXPECT_TRUE(watch().viewed_rounds.empty());
}

TEST_F(ReadStateTest, AnotherIdentityForgetsWhatTheFirstSawUnread) {
  finished("s1", "r1", kNow - 1000);
  write(unread_doc({"s1"}, "alice"));
  check(kNow);
  write(unread_doc({}, "bob"));
  // The sighting was recorded under "alice/local"; once the label is "bob/local" it is discarded,
  // so s1's absence from bob's list marks nothing.
  check(kNow + kMinute);
  EXPECT_TRUE(viewed("s1").is_null());
  EXPECT_TRUE(watch().viewed_rounds.empty());
  EXPECT_EQ(watch().read_state->first, "bob/local");

  // Under one identity the same sequence marks the round.
  write(unread_doc({"s1", "x"}, "bob"));
  check(kNow + 2 * kMinute);
  // A "remote" member holding a number does not make the document unusable; s1's absence from
  // bob's local list marks the round.
  write(state_doc({{"bob", {{"local", json::array()}, {"remote", 7}}}}));
  check(kNow + 3 * kMinute);
  EXPECT_TRUE(json_equal(viewed("s1"), json("r1")));
}

TEST_F(ReadStateTest, UnusableFilesResetTheWatchAndMarkNothing) {
  struct Case {
    const char* name;
    std::function<void()> make;  // replaces the good file
    // True where the bytes parse but do not name exactly one usable list, so the signature stays;
    // false where the read or the structure fails outright.
    bool keeps_signature;                       // parsed, but ambiguous
  };
  // Builds a case action that writes the given body in place of the good file.
  auto text = [this](std::string body) -> std::function<void()> {
    return [this, body] { write(body); };
  };
  const std::vector<Case> cases = {
      {"two identities", text(state_doc(j(R"({"a":{"local":["x"]},"b":{"local":["y"]}})"))),
       true},
      {"local and local:", text(state_doc(j(R"({"a":{"local":[],"local:2":["y"]}})"))), true},
      {"no local list", text(state_doc(j(R"({"a":{"remote":["s1"]}})"))), true},
      {"no identity", text(state_doc(json::object())), true},
      {"number in the list", text(state_doc(j(R"({"a":{"local":["s1",5]}})"))), false},
      {"identity value an array", text(state_doc(j(R"({"a":[]})"))), false},
      {"list not an array", text(state_doc(j(R"({"a":{"local:x":"s1"}})"))), false},
      {"version 2", text(state_doc(j(R"({"a":{"local":[]}})"), 2)), false},
      {"version 1.0", text(state_doc(j(R"({"a":{"local":[]}})"), 1.0)), false},
      {"version text", text(state_doc(j(R"({"a":{"local":[]}})"), "1")), false},
      {"identities not an object", text(state_doc(json::array())), false},
      {"member missing", text(R"({"other":{}})"), false},
      {"not an object", text("[1,2]"), false},
      {"not JSON", text("{\"electron-thread-read-state-v1\":"), false},
      {"invalid UTF-8", text("{\"a\":\"\xff\"}"), false},
      {"too deep", text(std::string(100'000, '[') + std::string(100'000, ']')), false},
      {"folder", [this] {
         // A directory where the file belongs.
         fs::remove(path);
         fs::create_directories(path);
       }, false},
      {"missing", [this] { fs::remove(path); }, false},
      {"one byte over 8 MiB", [this] {
         std::string body = unread_doc({});
         // One byte past 8 MiB; spaces keep the JSON valid, so only the size makes it unusable.
         body.resize(8 * 1024 * 1024 + 1, ' ');
         write(body);
       }, false},
  };
  int64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all with an error code also clears the directory left by the "folder" case.
    fs::remove_all(path, ec);
    // A fresh watch per case, so no sighting or schedule carries over from the previous one.
    host->codex_read_state = new_codex_read_state_watch();
    finished("s1", "r1", now - 1000);
    write(unread_doc({"s1"}));
    // Records one sighting so each case can show that an unusable file discards it.
    check(now);
    ASSERT_EQ(watch().viewed_rounds.size(), 1u);

    c.make();
    // A full minute later the pass is due and reads the replaced file.
    now += kMinute;
    check(now);
    EXPECT_TRUE(viewed("s1").is_null());
    EXPECT_TRUE(watch().viewed_rounds.empty());
    EXPECT_FALSE(watch().read_state);
    // The signature survives only for documents that parsed.
    EXPECT_EQ(watch().signature.has_value(), c.keeps_signature);
    // A failed read still schedules the next one a minute later.
    EXPECT_EQ(watch().next_check_at, now + kMinute);

    // The same unusable file again: still nothing learned.
    check(now + kMinute);
    EXPECT_TRUE(watch().viewed_rounds.empty());
    // Moves past both passes so the next case starts on a later clock.
    now += 2 * kMinute;
  }
}

TEST_F(ReadStateTest, ExactlyEightMebibytesIsRead) {
  finished("s1", "r1", kNow - 1000);
  std::string body = unread_doc({"s1"});
  // Exactly 8 × 1024 × 1024 = 8,388,608 bytes, the largest size that is still read.
  body.resize(8 * 1024 * 1024, '\n');  // trailing white space is still JSON
  write(body);
  check(kNow);
  EXPECT_EQ(watch().viewed_rounds.size(), 1u);
  // The signature's second member is the file size in bytes.
  EXPECT_EQ(watch().signature->second, 8u * 1024 * 1024);
}

TEST_F(ReadStateTest, UnchangedSignatureUsesTheCachedParse) {
  finished("s1", "r1", kNow - 1000);
  const std::string good = unread_doc({"s1"});
  write(good);
  check(kNow);
  // Kept so the overwrite below can restore the modification time.
  const auto mtime = fs::last_write_time(path);

  // Same size and modification time: the content is not read again.
  write(std::string(good.size(), 'x'));
  // Same size and restored mtime give an equal signature, so the 'x' bytes, which are not JSON,
  // are never parsed and the sighting survives.
  fs::last_write_time(path, mtime);
  check(kNow + kMinute);
  EXPECT_EQ(watch().viewed_rounds.size(), 1u);
  ASSERT_TRUE(watch().read_state);

  // Once the signature moves, the new content counts.
  write(unread_doc({}));
  check(kNow + 2 * kMinute);
  // The new size changes the signature, the file is read and s1's absence marks the round.
  EXPECT_TRUE(json_equal(viewed("s1"), json("r1")));
}

TEST_F(ReadStateTest, LinksAreFollowedAndAPipeDoesNotBlock) {
  finished("s1", "r1", kNow - 1000);
  const fs::path real = home.make_file("elsewhere/state.json", unread_doc({"s1"}));
  fs::create_directories(path.parent_path());
  // The watched path is a symbolic link to the real file, and the sighting shows it was read
  // through the link.
  fs::create_symlink(real, path);
  check(kNow);
  EXPECT_EQ(watch().viewed_rounds.size(), 1u);

  // A pipe where the file belongs has no writer: reading it must not wait.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Runs on another thread so an open that blocks shows up as a timeout of the ten-second wait
  // instead of a hung test.
  auto pass = std::async(std::launch::async, [&] { check(kNow + kMinute); });
  ASSERT_EQ(pass.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A pipe counts as unusable: the sighting goes and no signature is kept.
  EXPECT_TRUE(watch().viewed_rounds.empty());
  EXPECT_FALSE(watch().signature);
  EXPECT_TRUE(viewed("s1").is_null());
}

// The snapshot is keyed by hub key and covers every record with source "codex", whatever its
// sessionId; a missing viewedRoundId becomes null.
TEST(ReadStateViews, SnapshotAndChangesCoverCodexSessionsOnly) {
  SessionHub hub = create_session_hub(kNow);
  hub.sessions["codex:a"] = {{"source", "codex"}, {"sessionId", "a"}};
  hub.sessions["codex:b"] = {{"source", "codex"}, {"sessionId", "b"}, {"viewedRoundId", "r1"}};
  hub.sessions["codex:c"] = {{"source", "codex"}, {"sessionId", "c"}, {"viewedRoundId", 1}};
  hub.sessions["codex:d"] = {{"source", "codex"}, {"sessionId", 7}, {"viewedRoundId", "r"}};
  hub.sessions["mallowen:e"] = {{"source", "mallowen"}, {"sessionId", "e"},
                                {"viewedRoundId", "r"}};

  const std::map<std::string, json> noted = snapshot_viewed_rounds(hub);
  // Four Codex records; the record with another source is left out.
  ASSERT_EQ(noted.size(), 4u);
  EXPECT_TRUE(noted.at("codex:a").is_null());
  EXPECT_TRUE(json_equal(noted.at("codex:b"), json("r1")));
  // Nothing has moved since the snapshot, so no change is reported.
  EXPECT_TRUE(collect_viewed_changes(hub, noted).empty());

  hub.sessions["codex:a"]["viewedRoundId"] = "r0";  // set
  // Values are compared as exact JSON, so integer 1 and floating 1.0 differ.
  hub.sessions["codex:c"]["viewedRoundId"] = 1.0;   // 1 and 1.0 differ
  hub.sessions["codex:b"].erase("viewedRoundId");   // cleared: not a change
  // A record absent from the snapshot counts as a change when it carries a viewed round.
  hub.sessions["codex:n"] = {{"source", "codex"}, {"sessionId", "n"}, {"viewedRoundId", "x"}};
  hub.sessions["mallowen:e"]["viewedRoundId"] = "r2";
  // Changes are reported by sessionId in hub-key order; the cleared b and the other-source record
  // are not reported.
  EXPECT_EQ(collect_viewed_changes(hub, noted), (std::vector<std::string>{"a", "c", "n"}));

  std::map<std::string, json> partial = noted;
  partial.erase("codex:d");
  hub.sessions["codex:a"]["viewedRoundId"] = nullptr;
  hub.sessions["codex:c"]["viewedRoundId"] = 1;
  hub.sessions.erase("codex:n");
  // With d left out of the snapshot it counts as new, and its numeric sessionId 7 is reported as
  // the text "7"; a set back to null, c matching again and n removed report nothing.
  EXPECT_EQ(collect_viewed_changes(hub, partial), (std::vector<std::string>{"7"}));
}

// The whole path: hooks end a Codex round, the poll watches the app's file,
// and the recovery file learns the round was viewed.
TEST(ReadStatePoll, ViewedRoundReachesTheRecoveryFile) {
  HomeFixture home;
  AdapterHost host = load_test_host(home.path());
  const uint64_t now = static_cast<uint64_t>(kNow);

  // Sends one Codex hook payload; turn_id "t1" becomes the round id that later lands in
  // viewedRoundId.
  auto codex = [&](const char* sid, const char* event, int64_t ts) {
    return route_hook(host,
                      {{"session_id", sid}, {"hook_event_name", event}, {"turn_id", "t1"},
                       {"cwd", "/work"}, {"timestamp", ts}},
                      now);
  };
  ASSERT_TRUE(codex("s1", "SessionStart", kNow - 2000));
  ASSERT_TRUE(codex("s1", "Stop", kNow - 1000));
  ASSERT_TRUE(codex("s2", "SessionStart", kNow - 2000));
  ASSERT_TRUE(codex("s2", "Stop", kNow - 1000));
  auto recovered_view = [&](const char* sid) {
    // Missing file, bad JSON and a missing member each give a distinct string, so none of them
    // passes an is_null or "t1" check by accident.
    std::optional<std::string> text = home.read("codex-recovery-v1.json");
    if (!text) return json("no file");
    const std::optional<json> doc = parse_json(*text);
    if (!doc) return json("not JSON");
    const json* v =
        json_pointer_get(*doc, std::string("/sessions/") + sid + "/session/viewedRoundId");
    return v ? *v : json("absent");
  };
  // After Stop the recovery file holds s1 with viewedRoundId present and null.
  ASSERT_TRUE(recovered_view("s1").is_null());

  home.make_file(".codex/.codex-global-state.json", unread_doc({"s1"}));
  // poll_sources runs the watch; the first pass records s1 as seen unread.
  poll_sources(host, now);
  ASSERT_EQ(host.codex_read_state.viewed_rounds.size(), 1u);

  home.make_file(".codex/.codex-global-state.json", unread_doc({"t9", "s3"}));
  // A minute later the list no longer names s1, so the hub record takes round t1 and the recovery
  // file is rewritten with it.
  poll_sources(host, now + kMinute);
  EXPECT_TRUE(json_equal(host.session_hub.sessions.at("codex:s1")["viewedRoundId"], json("t1")));
  EXPECT_TRUE(json_equal(recovered_view("s1"), json("t1")));
  // s2 was never listed unread, so it stays unviewed in the recovery file as well.
  EXPECT_TRUE(recovered_view("s2").is_null());

  // With Codex switched off in the settings, the poll forgets the watch.
  host.settings["sources"]["codex"]["enabled"] = false;
  // Once Codex is disabled in the settings, the poll resets the watch: no signature and no
  // scheduled read.
  poll_sources(host, now + 2 * kMinute);
  EXPECT_FALSE(host.codex_read_state.signature);
  EXPECT_EQ(host.codex_read_state.next_check_at, 0);
}

}  // namespace
