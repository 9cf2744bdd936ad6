/*
 * Tests of the snapshot document built from a session hub: its top-level fields, the order of its
 * sessions, and the per-session view. The view drops lapsed optional waits, marks idle sessions
 * stale, computes elapsed seconds and names the project. The tests also cover synthetic wait
 * events for pending waits that have left the log, and the hiding of codex sessions tied to codeg
 * threads or remembered thread ids. Each test fills a hub with `put` or `apply_event`, then checks
 * `build_snapshot` or `make_session_view` against the fixed clock `kNow`. Several cases push times
 * to the int64 and uint64 limits to show that no time arithmetic overflows.
 */
#include "snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib.h"
#include "support/json_is.h"
#include "support/names.h"

namespace {

// Fixed clock for every test; `record` and `pending_item` place their times 1000 ms before it.
constexpr uint64_t kNow = 10'000'000;
constexpr int64_t kNowI = static_cast<int64_t>(kNow);
// The int64 extremes used to probe overflow in time differences and in sorting.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A session record as the hub keeps it, recently active in round R.
json record(const std::string& source, const std::string& sid, json extra = json::object()) {
  // `extra` is merged over these defaults, so a test names only the fields it changes; the
  // expected ids below show session_key giving "source:sid", for example "m:c".
  return merge_objects({{"id", session_key(source, sid)},
                        {"source", source},
                        {"sessionId", sid},
                        {"cwd", ""},
                        {"title", ""},
                        {"roundId", "R"},
                        {"startedAt", kNowI - 1000},
                        {"updatedAt", kNowI - 1000},
                        {"status", "running"},
                        {"steps", json::array()},
                        {"pending", json::array()},
                        {"tokens", nullptr},
                        {"endedAt", nullptr}},
                       std::move(extra));
}

// Writes straight into the session table under the record's own `id`, replacing any earlier one,
// without going through apply_event, so `hub.events` is not touched.
void put(SessionHub& hub, const json& session) {
  hub.sessions[session["id"].get<std::string>()] = session;
}

// A hub from create_session_hub(0) reports `ready` false, as the first test shows, so most tests
// set it by hand.
SessionHub ready_hub() {
  SessionHub hub = create_session_hub(0);
  hub.ready = true;
  return hub;
}

std::string dump(const json& v) { return dump_compact(v); }

// Reads `item[key]` of each entry as text, so orders of ids can be compared as plain string lists.
std::vector<std::string> texts_of(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const json& item : list) out.push_back(value_text(item[key]));
  return out;
}

// A pending wait 1000 ms old; `extra` overrides any field, such as `optional` or `ts`.
json pending_item(const std::string& id, json extra = json::object()) {
  return merge_objects({{"id", id}, {"tool", nullptr}, {"text", ""}, {"questions", json::array()},
                        {"ts", kNowI - 1000}},
                       std::move(extra));
}

// The compact dump lists keys in sorted order, and with no sessions both arrays are empty; without
// an explicit time `ts` is taken from now_ms, so it is at least the value read just before.
TEST(SnapshotDocument, CarriesVersionReadyTimeAndSources) {
  SessionHub hub = create_session_hub(0);
  set_source_status(hub, "codex", "ok", "fine", 5);
  json doc = build_snapshot(hub, 12345);
  EXPECT_EQ(dump(doc),
            R"({"events":[],"ready":false,"sessions":[],)"
            R"("sources":{"codex":{"checkedAt":5,"detail":"fine","status":"ok"}},)"
            R"("ts":12345,"version":1})");
  hub.ready = true;
  EXPECT_EQ(build_snapshot(hub, 1)["ready"], true);
  const uint64_t before = now_ms();
  EXPECT_GE(build_snapshot(hub)["ts"].get<uint64_t>(), before);
}

// The lapsed wait, the idle session and the remembered thread each change what is published, yet
// every record and the event log must come out byte-for-byte as before: the view is built on
// copies.
TEST(SnapshotDocument, BuildingLeavesTheHubUnchanged) {
  SessionHub hub = ready_hub();
  const json lapsed = pending_item("c", {{"optional", true}, {"ts", 0}});
  put(hub, record("mallowen", "lapsed",
                  {{"status", "wait"}, {"pending", json::array({lapsed})}}));
  put(hub, record("mallowen", "idle", {{"updatedAt", 0}}));
  put(hub, record("codex", "thr_X"));
  remember_thread_id(hub, "X");
  std::vector<std::string> before;
  for (const auto& [key, s] : hub.sessions) before.push_back(dump(s));

  // Three records but only two sessions, because codex:thr_X matches the remembered thread X.
  json doc = build_snapshot(hub, kNow);
  EXPECT_EQ(doc["sessions"].size(), 2u);
  std::vector<std::string> after;
  for (const auto& [key, s] : hub.sessions) after.push_back(dump(s));
  EXPECT_EQ(after, before);
  EXPECT_TRUE(hub.events.empty());
}

// Sessions sort by integer `updatedAt`, newest first, with ties broken by ascending session key; a
// non-integer time sorts as 0 and kMin sorts last.
TEST(SnapshotSessions, NewestFirstThenSessionKeyOrder) {
  SessionHub hub = ready_hub();
  put(hub, record("m", "b", {{"updatedAt", 100}}));
  put(hub, record("m", "a", {{"updatedAt", 100}}));
  put(hub, record("m", "c", {{"updatedAt", 200}}));
  put(hub, record("m", "f", {{"updatedAt", 100.0}}));  // not an integer: sorts as 0
  put(hub, record("m", "e", {{"updatedAt", "300"}}));
  put(hub, record("m", "d", {{"updatedAt", kMin}}));
  // The meta event creates m:0 without `put`; it sorts below the sessions at 100 and, by key
  // order, ahead of m:e and m:f.
  EXPECT_TRUE(apply_event(hub, {{"source", "m"}, {"sessionId", "0"}, {"type", "meta"}}, kNow));
  json doc = build_snapshot(hub, kNow);
  // Traced: c (200), then a and b tied at 100 in key order, then 0, e and f (text "300" and the
  // float both sort as 0), then d at kMin.
  EXPECT_EQ(texts_of(doc["sessions"], "id"),
            (std::vector<std::string>{"m:c", "m:a", "m:b", "m:0", "m:e", "m:f", "m:d"}));
}

// Forty sessions alternate between two times, and within each time group the order must follow the
// keys.
TEST(SnapshotSessions, ManyEqualTimesKeepKeyOrder) {
  SessionHub hub = ready_hub();
  std::vector<std::string> expected_new, expected_old;
  for (int i = 0; i < 40; ++i) {
    // The ids run from 'A' through 'h', including the punctuation between 'Z' and 'a', so
    // insertion order here is also byte order.
    const std::string sid = std::string(1, static_cast<char>('A' + i));
    const int64_t updated = i % 2 ? 200 : 100;
    put(hub, record("m", sid, {{"updatedAt", updated}}));
    (i % 2 ? expected_new : expected_old).push_back("m:" + sid);
  }
  // Odd i were updated at 200, so their keys lead, followed by the even ones.
  expected_new.insert(expected_new.end(), expected_old.begin(), expected_old.end());
  EXPECT_EQ(texts_of(build_snapshot(hub, kNow)["sessions"], "id"), expected_new);
}

// A wait lapses only when `optional` is the boolean true and its integer `ts` is more than 60 000
// ms before now: exactly 60 000 is kept and 60 001 is dropped. The text "true" or a missing flag
// never lapses, and a future ts is kept.
TEST(SessionView, LapsedOptionalWaits) {
  struct Case {
    json optional;  // null: left out
    json ts;
    bool kept;
  };
  const std::vector<Case> cases = {
      {true, kNowI - 60'000, true},
      {true, kNowI - 60'001, false},
      {json(), kNowI - 60'001, true},
      {"true", kNowI - 60'001, true},
      {false, 0, true},
      {true, "recent", false},  // not an integer: counts as 0
      {true, kNowI + 1'000'000, true},
  };
  // Each case views a session whose single pending item is this one, so a lapse leaves `pending`
  // empty.
  for (const Case& c : cases) {
    json item = pending_item("c", {{"ts", c.ts}});
    if (!c.optional.is_null()) item["optional"] = c.optional;
    json view = make_session_view(
        record("m", "s", {{"status", "wait"}, {"pending", json::array({item})}}), kNow);
    SCOPED_TRACE(dump(item));
    EXPECT_EQ(view["pending"].size(), c.kept ? 1u : 0u);
    // A wait with nothing left to wait for shows as running.
    EXPECT_EQ(view["status"], c.kept ? "wait" : "running");
  }
}

// Only b lapses; a and c keep their order, and since items remain the status stays "wait".
TEST(SessionView, LapsedWaitLeavesOthersInOrder) {
  json pending = json::array({pending_item("a"),
                              pending_item("b", {{"optional", true}, {"ts", 0}}),
                              pending_item("c", {{"optional", true}})});
  json view = make_session_view(record("m", "s", {{"status", "wait"}, {"pending", pending}}), kNow);
  EXPECT_EQ(texts_of(view["pending"], "id"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(view["status"], "wait");
}

// A session turns stale when its integer `updatedAt` is more than 2 700 000 ms old (exactly that
// age is fresh) and its `pending` is an empty array. Aborted, done and error never turn stale, nor
// does a wait with an item pending, while "unknown" and a null status can. kMin counts as stale
// and kMax as fresh, so the age must be computed without overflow.
TEST(SessionView, IdleSessionsTurnStale) {
  struct Case {
    json status;
    bool pending;
    json updated_at;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"running", false, kNowI - 2'700'000, false},
      {"running", false, kNowI - 2'700'001, true},
      {"unknown", false, kNowI - 2'700'001, true},
      {json(), false, kNowI - 2'700'001, true},
      {"running", false, "old", true},  // not an integer: counts as 0
      {"aborted", false, 0, false},
      {"done", false, 0, false},
      {"error", false, kMin, false},
      {"wait", true, 0, false},
      {"running", false, kMin, true},
      {"running", false, kMax, false},
  };
  for (const Case& c : cases) {
    json r = record("m", "s", {{"status", c.status}, {"updatedAt", c.updated_at}});
    if (c.pending) r["pending"] = json::array({pending_item("c")});
    json view = make_session_view(r, kNow);
    SCOPED_TRACE(dump(c.status) + " " + dump(c.updated_at));
    EXPECT_EQ(view["stale"], c.stale);
    // A stale view reports "unknown"; otherwise the record's status passes through unchanged.
    EXPECT_EQ(dump(view["status"]), c.stale ? R"("unknown")" : dump(c.status));
  }

  // Only an empty `pending` array shows that nothing is awaited.
  for (const json& pending : {json(), json("x"), json::object()}) {
    json r = record("m", "s", {{"updatedAt", 0}});
    // Missing, text or object `pending` all block staleness here, even with `updatedAt` 0.
    if (pending.is_null()) r.erase("pending");
    else r["pending"] = pending;
    json view = make_session_view(r, kNow);
    EXPECT_EQ(view["stale"], false) << dump(pending);
    EXPECT_EQ(view["status"], "running") << dump(pending);
  }
}

// Elapsed is the end (or now, when the end is missing or not an integer) minus `startedAt`, in
// seconds as a double, and is 0 when the end comes before the start or the start is not an
// integer. Worked: start 1000, no end, now 2500 gives 1.5. From kMin to kMax the true gap exceeds
// int64, yet the expected result is kMax / 1000, so the gap is capped at kMax ms rather than
// wrapped.
TEST(SessionView, ElapsedSecondsAreAFloat) {
  struct Case {
    json started_at;
    json ended_at;
    uint64_t now;
    double elapsed;
  };
  const std::vector<Case> cases = {
      {1000, nullptr, 2500, 1.5},
      {1000, 3000, 1'000'000, 2.0},
      {5000, 4000, 9000, 0.0},
      {"x", nullptr, 9000, 0.0},
      {1000, 1.5, 4000, 3.0},  // a float end counts as now
      {kMin, kMax, 0, static_cast<double>(kMax) / 1000.0},
      {kMax, kMin, 0, 0.0},
      {kMin, nullptr, std::numeric_limits<uint64_t>::max(), static_cast<double>(kMax) / 1000.0},
  };
  for (const Case& c : cases) {
    json view = make_session_view(
        record("m", "s", {{"startedAt", c.started_at}, {"endedAt", c.ended_at}}), c.now);
    SCOPED_TRACE(dump(c.started_at) + " " + dump(c.ended_at));
    ASSERT_TRUE(view["elapsed"].is_number_float());
    EXPECT_DOUBLE_EQ(view["elapsed"].get<double>(), c.elapsed);
  }
  // Even a zero elapsed dumps as "0.0", so the value stays a JSON float and not an integer.
  EXPECT_EQ(dump(make_session_view(record("m", "s", {{"startedAt", 7}}), 7)["elapsed"]), "0.0");
}

// The project is the last path segment under either slash kind that is neither empty nor ".". A
// trailing "..", a bare drive, the server and share of a UNC path, or a non-text cwd give no
// folder, and the source name ("mallowen") is used instead.
TEST(SessionView, ProjectIsTheLastNamedFolder) {
  struct Case {
    json cwd;
    std::string project;
  };
  const std::vector<Case> cases = {
      {"/home/me/proj", "proj"},
      {"/home/me/proj/", "proj"},
      {"/home/me/proj//", "proj"},
      {"/home/me/proj/.", "proj"},
      {"/home/./me", "me"},
      {"relative", "relative"},
      {"C:\\Users\\me\\proj\\", "proj"},
      {"C:/Users/me/proj", "proj"},
      {"a/b\\c", "c"},
      {"\\\\server\\share\\dir", "dir"},
      {"//server/share/dir/", "dir"},
      {"/home/me/..", "mallowen"},
      {"..", "mallowen"},
      {"", "mallowen"},
      {".", "mallowen"},
      {"/", "mallowen"},
      {"\\", "mallowen"},
      {"C:", "mallowen"},
      {"C:\\", "mallowen"},
      {"\\\\server\\share", "mallowen"},
      {"\\\\server\\share\\", "mallowen"},
      {nullptr, "mallowen"},
  };
  for (const Case& c : cases) {
    json view = make_session_view(record("mallowen", "s", {{"cwd", c.cwd}}), kNow);
    EXPECT_EQ(view["project"], c.project) << dump(c.cwd);
  }
  // With a numeric source there is no source text to fall back to, so the project is "".
  json no_text_source = record("mallowen", "s", {{"source", 5}});
  EXPECT_EQ(make_session_view(no_text_source, kNow)["project"], "");
}

// The view is the whole record plus exactly four keys: project, stale, elapsed and progress (null
// here). Extra record keys such as recovered and viewedRoundId pass through unchanged; elapsed is
// 1.5 because `startedAt` is 1500 ms before now.
TEST(SessionView, AddsPublishedKeysToACopy) {
  json r = record("codex", "t", {{"recovered", true}, {"viewedRoundId", "R"}, {"cwd", "/w/p"},
                                 {"startedAt", kNowI - 1500}});
  json view = make_session_view(r, kNow);
  json expected = r;
  expected["project"] = "p";
  expected["stale"] = false;
  expected["elapsed"] = 1.5;
  expected["progress"] = nullptr;
  EXPECT_EQ(dump(view), dump(expected));
}

// While c0's own wait is still in the log it is published once, not as historical, and the start
// event adds no entry.
TEST(SnapshotEvents, SyntheticWaitOnlyWithoutALoggedOne) {
  SessionHub hub = ready_hub();
  const json s1 = {{"source", "m"}, {"sessionId", "s1"}};
  EXPECT_TRUE(apply_event_with(
      hub, s1, {{"type", "start"}, {"ts", 100}, {"roundId", "R"}, {"title", "T"}}, kNow));
  EXPECT_TRUE(apply_event_with(hub, s1, {{"type", "wait"}, {"ts", 200}, {"callId", "c0"}}, kNow));
  json doc = build_snapshot(hub, kNow);
  ASSERT_EQ(doc["events"].size(), 1u);
  EXPECT_EQ(doc["events"][0]["historical"], false);

  // 500 later entries push c0's entry out of the log; the snapshot then
  // announces the still pending wait itself.
  const json s2 = {{"source", "m"}, {"sessionId", "s2"}};
  for (int i = 1; i <= 500; ++i)
    EXPECT_TRUE(apply_event_with(
        hub, s2, {{"type", "wait"}, {"ts", 300 + i}, {"callId", numbered("c", i)}}, kNow));
  doc = build_snapshot(hub, kNow);
  // The 500 logged s2 waits, followed by one synthetic historical entry for c0. Its id is the JSON
  // array of session, round, "wait" and callId, and its title and ts come from the start and wait
  // events.
  ASSERT_EQ(doc["events"].size(), 501u);
  EXPECT_EQ(dump(doc["events"].back()),
            R"({"historical":true,"id":"[\"m:s1\",\"R\",\"wait\",\"c0\"]","kind":"wait",)"
            R"("roundId":"R","sessionId":"m:s1","title":"T","ts":200})");
}

// Synthetic waits follow the session order (m:new at 2 before m:old at 1) and, within a session,
// the pending order. A missing ts becomes null, a missing id becomes null inside the event id, and
// the repeated x is announced only once.
TEST(SnapshotEvents, SyntheticWaitsFollowTheSessionOrder) {
  SessionHub hub = ready_hub();
  json no_ts = pending_item("x");
  no_ts.erase("ts");
  json no_id = pending_item("y");
  no_id.erase("id");
  put(hub, record("m", "old", {{"updatedAt", 1}, {"pending", json::array({pending_item("a")})}}));
  put(hub, record("m", "new", {{"updatedAt", 2}, {"roundId", "Q"},
                               {"pending", json::array({no_ts, no_id, no_ts})}}));
  // A lapsed optional wait is not published, so it is not announced either.
  const json lapsed = pending_item("o", {{"optional", true}, {"ts", 0}});
  put(hub, record("m", "opt", {{"pending", json::array({lapsed})}}));
  json doc = build_snapshot(hub, kNow);
  // The opt session is the newest, but its only wait has lapsed, so it adds no event.
  EXPECT_EQ(texts_of(doc["events"], "id"),
            (std::vector<std::string>{R"(["m:new","Q","wait","x"])", R"(["m:new","Q","wait",null])",
                                      R"(["m:old","R","wait","a"])"}));
  EXPECT_TRUE(doc["events"][0]["ts"].is_null());
  // The lapse filter works on the published view only: the hub still holds the lapsed item.
  EXPECT_EQ(hub.sessions["m:opt"]["pending"].size(), 1u);
}

// A codex session and its events are hidden when its id, with any "thr_" prefixes stripped,
// matches the stripped externalId of a codeg session or a remembered id, which is stripped too
// ("thr_X" hides). An externalId on any other source counts for nothing.
TEST(SnapshotVisibility, CodexSessionsOfCodegThreadsAreHidden) {
  struct Case {
    std::string name;
    std::string other_source;  // a second session, with externalId below
    std::string external_id;
    std::string remembered;    // passed to remember_thread_id
    bool visible;
  };
  const std::vector<Case> cases = {
      {"alone", "", "", "", true},
      {"codeg bare id", "codeg", "X", "", false},
      {"codeg prefixed id", "codeg", "thr_X", "", false},
      {"codeg doubly prefixed id", "codeg", "thr_thr_X", "", false},
      {"codeg other thread", "codeg", "Y", "", true},
      {"not codeg", "mallowen", "X", "", true},
      {"remembered", "", "", "thr_X", false},
      {"remembered other", "", "", "Y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHub hub = ready_hub();
    // This wait both creates codex:thr_X and logs the one event whose visibility is checked below.
    EXPECT_TRUE(apply_event(hub,
                            {{"source", "codex"},
                             {"sessionId", "thr_X"},
                             {"type", "wait"},
                             {"roundId", "R"},
                             {"callId", "c"},
                             {"ts", 100}},
                            kNow));
    if (!c.other_source.empty()) {
      EXPECT_TRUE(apply_event(hub,
                              {{"source", c.other_source},
                               {"sessionId", "g"},
                               {"type", "meta"},
                               {"externalId", c.external_id}},
                              kNow));
    }
    if (!c.remembered.empty()) remember_thread_id(hub, c.remembered);
    json doc = build_snapshot(hub, kNow);
    std::vector<std::string> ids = texts_of(doc["sessions"], "id");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "codex:thr_X"), c.visible ? 1 : 0);
    EXPECT_EQ(doc["events"].size(), c.visible ? 1u : 0u);
  }
}

// Hiding applies to codex sessions only: codeg and mallowen records whose ids or externalIds match
// the remembered thread all stay.
TEST(SnapshotVisibility, OtherSourcesAreNeverHidden) {
  SessionHub hub = ready_hub();
  remember_thread_id(hub, "X");
  put(hub, record("codeg", "c", {{"externalId", "X"}}));
  put(hub, record("mallowen", "thr_X"));
  put(hub, record("mallowen", "X"));
  json doc = build_snapshot(hub, kNow);
  EXPECT_EQ(doc["sessions"].size(), 3u);
}

// Once the codex session is gone, its logged events are still hidden by remembered ids, with
// "thr_" stripped on either side, but a codeg externalId no longer hides them.
TEST(SnapshotVisibility, EventsOfRemovedSessionsUseRememberedIdsOnly) {
  struct Case {
    std::string session_id;
    std::string remembered;
    std::string codeg_external;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"thr_X", "X", "", false},
      {"thr_thr_X", "X", "", false},
      {"X", "thr_X", "", false},
      {"thr_X", "", "X", true},  // Codeg's externalId is not consulted
      {"thr_X", "Y", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_id + " " + c.remembered + " " + c.codeg_external);
    SessionHub hub = ready_hub();
    EXPECT_TRUE(apply_event(
        hub, {{"source", "codex"}, {"sessionId", c.session_id}, {"type", "wait"}, {"callId", "c"}},
        kNow));
    // Erasing the record directly leaves its wait event in the log.
    hub.sessions.erase("codex:" + c.session_id);
    if (!c.remembered.empty()) remember_thread_id(hub, c.remembered);
    if (!c.codeg_external.empty())
      put(hub, record("codeg", "g", {{"externalId", c.codeg_external}}));
    EXPECT_EQ(build_snapshot(hub, kNow)["events"].size(), c.visible ? 1u : 0u);
  }

  // Entries of other removed sessions stay, whatever their key holds.
  SessionHub hub = ready_hub();
  remember_thread_id(hub, "X");
  // Raw entries without the fields apply_event would set; a numeric sessionId must not break the
  // filter.
  hub.events.push_back({{"id", "1"}, {"sessionId", "mallowen:X"}});
  hub.events.push_back({{"id", "2"}, {"sessionId", 5}});
  EXPECT_EQ(build_snapshot(hub, kNow)["events"].size(), 2u);
}

// Each codeg externalId is collected with its leading "thr_" prefixes removed, and a number is
// taken as its text "7". An id that strips to nothing, a missing one, or one on a codex record
// adds nothing. The set is ordered, so "7" comes before the letters.
TEST(SnapshotVisibility, CollectCodegThreadIds) {
  SessionTable sessions;
  for (const json& r : {record("codeg", "1", {{"externalId", "thr_A"}}),
                        record("codeg", "2", {{"externalId", "thr_thr_B"}}),
                        record("codeg", "3", {{"externalId", "thr_"}}),
                        record("codeg", "4"),
                        record("codeg", "5", {{"externalId", 7}}),
                        record("codex", "6", {{"externalId", "C"}})})
    sessions[r["id"].get<std::string>()] = r;
  const std::set<std::string> ids = collect_codeg_thread_ids(sessions);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()),
            (std::vector<std::string>{"7", "A", "B"}));
}

// The hub is created with the largest uint64, and each snapshot is taken at both 0 and the largest
// uint64.
TEST(SnapshotDocument, ExtremeTimesDoNotOverflow) {
  SessionHub hub = create_session_hub(std::numeric_limits<uint64_t>::max());
  put(hub, record("m", "a",
                  {{"startedAt", kMin},
                   {"updatedAt", kMin},
                   {"endedAt", kMax},
                   {"pending",
                    json::array({pending_item("old", {{"optional", true}, {"ts", kMin}}),
                                 pending_item("new", {{"optional", true}, {"ts", kMax}})})}}));
  put(hub, record("m", "b", {{"startedAt", kMax}, {"updatedAt", kMax}}));
  put(hub, record("m", "c", {{"updatedAt", kMin}}));
  // At both clocks, b (kMax) leads and a's kMin optional wait lapses while its kMax one stays. a
  // is not stale because an item is pending, c at kMin is stale, and a's one synthetic wait keeps
  // ts kMax.
  for (uint64_t now : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
    json doc = build_snapshot(hub, now);
    SCOPED_TRACE(now);
    EXPECT_EQ(texts_of(doc["sessions"], "id"), (std::vector<std::string>{"m:b", "m:a", "m:c"}));
    const json& a = doc["sessions"][1];
    EXPECT_EQ(texts_of(a["pending"], "id"), std::vector<std::string>{"new"});
    EXPECT_EQ(a["stale"], false);
    EXPECT_DOUBLE_EQ(a["elapsed"].get<double>(), static_cast<double>(kMax) / 1000.0);
    EXPECT_EQ(doc["sessions"][2]["stale"], true);
    ASSERT_EQ(doc["events"].size(), 1u);
    EXPECT_TRUE(json_is(doc["events"][0]["ts"], kMax));
  }
}

}  // namespace
