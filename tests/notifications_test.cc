/*
 * Tests the desktop-notification state. load_desktop_notifications reads remembered event ids from
 * a file in a throw-away home. examine_snapshot checks each snapshot's events against those ids,
 * queues the new ones as pending alerts and writes the seen list back.
 * filter_desktop_notifications then applies the user's settings to the queued alerts. The helpers
 * build snapshots shaped like a hub's, in which a session's pending entries decide whether a wait
 * is still open, and the tests pin the priming, restart, matching, persistence and cap rules.
 */
#include "notifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/host.h"
#include "hub.h"
#include "lib.h"
#include "snapshot_publisher.h"
#include "support/home_fixture.h"
#include "support/names.h"

namespace {

// Name of the persisted state file inside the fixture's quorvane directory; every read, write and
// removal below goes through it.
const std::string kFile = "desktop-notifications.json";

// The id a hub gives a snapshot event: the compact JSON of
// [session key, round id, kind, call id (waits) or round id].
std::string event_id(const std::string& session, const std::string& round,
                     const std::string& kind, const std::string& call = "") {
  // For a done event the fourth element repeats the round, so event_id("codex:c","r5","done")
  // gives ["codex:c","r5","done","r5"], while a wait puts its call id there.
  return dump_compact(json::array({session, round, kind, kind == "wait" ? call : round}));
}

json event(const std::string& session, const std::string& round, const std::string& kind,
           bool historical, const std::string& call = "") {
  // Builds an event whose id is derived exactly as a hub would derive it, so the tests can match
  // the ids that examine_snapshot remembers; the timestamp is fixed and the title follows the
  // session key.
  return {{"id", event_id(session, round, kind, call)},
          {"sessionId", session},
          {"roundId", round},
          {"kind", kind},
          {"ts", 1'700'000'000'000},
          {"historical", historical},
          {"title", "title of " + session}};
}

// Builds a waiting session at `round` with one pending entry per call id, each carrying that call
// id as its id; these entries are what a wait event's call id is matched against.
json session(const std::string& key, const std::string& round,
             const std::vector<std::string>& pending_calls) {
  json pending = json::array();
  for (const auto& call : pending_calls) pending.push_back({{"id", call}, {"kind", "question"}});
  return {{"id", key}, {"roundId", round}, {"status", "wait"}, {"pending", pending}};
}

// Wraps sessions and events in a snapshot; only `ready`, `sessions` and `events` vary between
// tests, the other members stay constant.
json snapshot(bool ready, json sessions, json events) {
  return {{"version", 1}, {"ready", ready}, {"ts", 1}, {"sources", json::object()},
          {"sessions", std::move(sessions)}, {"events", std::move(events)}};
}

// Collects alert ids as text in queue order, so assertions compare both which alerts exist and
// their order.
std::vector<std::string> ids_of(const std::vector<json>& alerts) {
  std::vector<std::string> ids;
  for (const json& a : alerts) ids.push_back(value_text(a["id"]));
  return ids;
}

// Copies the seen ids in stored order; duplicates and order stay visible to the assertions.
std::vector<std::string> seen_of(const DesktopNotificationState& state) {
  return {state.seen_event_ids.begin(), state.seen_event_ids.end()};
}

// Returns null when the file is absent and the string "<not json>" when it does not parse, so a
// bad file fails a comparison instead of throwing.
json stored(const HomeFixture& home) {
  auto text = home.read(kFile);
  if (!text) return nullptr;
  return parse_json(*text).value_or(json("<not json>"));
}

// Each test gets its own fresh home, so no state file carries over between tests.
class NotificationsTest : public ::testing::Test {
 protected:
  HomeFixture home;
};

// On an unprimed state the first ready snapshot treats everything as history except a wait still
// pending in its session's current round.
TEST_F(NotificationsTest, FirstReadySnapshotAlertsOnlyWaitsStillPendingInTheCurrentRound) {
  auto state = load_desktop_notifications(home.path());
  const json pending_wait = event("codex:a", "r2", "wait", true, "call-1");  // synthetic
  const json resolved_wait = event("codex:a", "r2", "wait", false, "call-0");
  const json old_round_wait = event("codex:b", "r1", "wait", false, "call-9");
  const json done = event("codex:c", "r5", "done", false);
  const json error = event("codex:c", "r6", "error", false);
  const json sessions = json::array({session("codex:a", "r2", {"call-1"}),
                                     session("codex:b", "r2", {"call-9"}),
                                     session("codex:c", "r6", {})});
  // pending_wait is alerted even though it is marked historical; resolved_wait is not, because
  // call-0 is not pending; old_round_wait is not, because its round r1 is not the session's
  // current round r2; done and error are treated as history.
  examine_snapshot(state, home.path(),
                   snapshot(true, sessions,
                            {pending_wait, resolved_wait, old_round_wait, done, error}));

  ASSERT_EQ(state.pending_alerts.size(), 1u);
  EXPECT_TRUE(json_equal(state.pending_alerts[0], pending_wait));
  EXPECT_TRUE(state.primed);
  const std::vector<std::string> all = {value_text(pending_wait["id"]), value_text(resolved_wait["id"]),
                                        value_text(old_round_wait["id"]), value_text(done["id"]),
                                        value_text(error["id"])};
  // Every examined event is remembered in snapshot order, alerted or not.
  EXPECT_EQ(seen_of(state), all);
  // The file keeps the seen ids but an empty alerts list, although one alert is queued in memory.
  EXPECT_TRUE(json_equal(stored(home), {{"alerts", json::array()}, {"seen", all}}));

  // Examined once, alerted or not: the resolved wait never comes back, and
  // the pending one is not alerted a second time.
  const json later_done = event("codex:c", "r7", "done", false);
  const json later_historical_done = event("codex:c", "r8", "done", true);
  const json later_error = event("codex:d", "r1", "error", false);
  // The state is now primed, so later_done and later_error (whose session is unknown) are alerted,
  // while later_historical_done is only remembered.
  examine_snapshot(state, home.path(),
                   snapshot(true, sessions,
                            {pending_wait, resolved_wait, later_done, later_historical_done,
                             later_error}));
  // Queued alerts accumulate across calls: the earlier alert stays at the front.
  EXPECT_EQ(ids_of(state.pending_alerts),
            (std::vector<std::string>{value_text(pending_wait["id"]), value_text(later_done["id"]),
                                      value_text(later_error["id"])}));
  // Five ids from the first snapshot plus the three new events give eight.
  EXPECT_EQ(state.seen_event_ids.size(), 8u);
}

TEST_F(NotificationsTest, SnapshotsBeforeReadyRememberNothingButStillWriteTheFileOnce) {
  auto state = load_desktop_notifications(home.path());
  const json done = event("codex:a", "r1", "done", false);
  // A snapshot that is not ready records nothing, yet the file is written because nothing has been
  // written for this state yet.
  examine_snapshot(state, home.path(), snapshot(false, json::array(), {done}));
  EXPECT_TRUE(state.pending_alerts.empty());
  EXPECT_TRUE(state.seen_event_ids.empty());
  EXPECT_FALSE(state.primed);
  // The exact compact text shows the layout: alerts first, then seen.
  EXPECT_EQ(home.read(kFile), R"({"alerts":[],"seen":[]})");

  // The first ready snapshot still counts as the first: its done is history.
  examine_snapshot(state, home.path(), snapshot(true, json::array(), {done}));
  EXPECT_TRUE(state.pending_alerts.empty());
  EXPECT_TRUE(state.primed);
}

// The scope block ends the first state before the reload, so only the file links the two.
TEST_F(NotificationsTest, RestartDoesNotAlertRememberedEventsAgain) {
  const json wait = event("codex:a", "r1", "wait", true, "call-1");
  const json sessions = json::array({session("codex:a", "r1", {"call-1"})});
  {
    auto first = load_desktop_notifications(home.path());
    examine_snapshot(first, home.path(), snapshot(true, sessions, {wait}));
    ASSERT_EQ(first.pending_alerts.size(), 1u);
  }
  auto restarted = load_desktop_notifications(home.path());
  // The reloaded state holds the id but is unprimed again; without the remembered id, the
  // still-pending wait would be alerted as in the first test.
  EXPECT_EQ(seen_of(restarted), std::vector<std::string>{value_text(wait["id"])});
  examine_snapshot(restarted, home.path(), snapshot(true, sessions, {wait}));
  EXPECT_TRUE(restarted.pending_alerts.empty());
}

TEST_F(NotificationsTest, LoadingKeepsOnlyStringIdsAndTreatsABadFileAsEmpty) {
  struct Case {
    std::string text;
    std::vector<std::string> seen;
  };
  // Only string entries of "seen" survive, duplicates included; a non-array "seen", a non-object
  // document, unparsable text and empty text all load as nothing.
  const std::vector<Case> cases = {
      {R"({"alerts":[],"seen":["a",1,null,"b","a",{"x":"c"}]})", {"a", "b", "a"}},
      {R"({"seen":"a"})", {}},
      {R"(["a"])", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    home.write(kFile, c.text);
    auto state = load_desktop_notifications(home.path());
    EXPECT_EQ(seen_of(state), c.seen) << c.text;
    // Loading never primes, never restores alerts and leaves last_written_text empty, whatever the
    // file held.
    EXPECT_FALSE(state.primed);
    EXPECT_TRUE(state.pending_alerts.empty());
    EXPECT_EQ(state.last_written_text, "");
  }
  // A missing file also loads as empty.
  fs::remove(home.quorvane() / kFile);
  EXPECT_TRUE(load_desktop_notifications(home.path()).seen_event_ids.empty());
}

TEST_F(NotificationsTest, WaitWhoseIdCarriesNoCallIdMatchesOnlyAPendingEntryWithoutId) {
  struct Case {
    std::string id;
    json pending;
    bool alerted;
  };
  // Each case overwrites the wait's id; a non-array id matches only a pending entry with a null or
  // absent id, unparsable text never matches, a fourth element of null matches an entry without
  // id, 1 and 1.0 differ, extra elements are ignored, and a pending value that is an object
  // matches nothing.
  const std::vector<Case> cases = {
      {R"({"a":1})", json::array({{{"id", nullptr}}}), true},
      {R"("text")", json::array({json::object()}), true},
      {"not json", json::array({{{"id", nullptr}}}), false},
      {R"(["codex:a","r1","wait"])", json::array({{{"id", "call-1"}}}), false},
      {R"(["codex:a","r1","wait",null])", json::array({{{"kind", "q"}}}), true},
      {R"(["codex:a","r1","wait",1])", json::array({{{"id", 1.0}}}), false},
      {R"(["codex:a","r1","wait",1])", json::array({{{"id", 1}}}), true},
      {R"(["codex:a","r1","wait","call-1","extra"])", json::array({{{"id", "call-1"}}}), true},
      {R"(["codex:a","r1","wait","call-1"])", json::object({{"id", "call-1"}}), false},
  };
  for (const auto& c : cases) {
    // A default state is unprimed, so this ready snapshot alerts the wait only if the matching
    // rules find it still pending.
    DesktopNotificationState state;
    // Session and round already match, so only the id and pending entries decide the outcome.
    json e = event("codex:a", "r1", "wait", false);
    e["id"] = c.id;
    json s = session("codex:a", "r1", {});
    s["pending"] = c.pending;
    examine_snapshot(state, home.path(), snapshot(true, json::array({s}), {e}));
    EXPECT_EQ(state.pending_alerts.size(), c.alerted ? 1u : 0u) << c.id << " " << c.pending;
  }
}

TEST_F(NotificationsTest, PendingHoldsWaitEventComparesTheFourthElementStrictly) {
  // Called directly with id text and one pending entry: the fourth element must equal the entry's
  // id with the same JSON type.
  EXPECT_TRUE(pending_holds_wait_event(R"(["k","r","wait","c"])", {{"id", "c"}}));
  EXPECT_FALSE(pending_holds_wait_event(R"(["k","r","wait","c"])", {{"id", "d"}}));
  EXPECT_FALSE(pending_holds_wait_event(R"(["k","r","wait",1])", {{"id", 1.0}}));
  EXPECT_TRUE(pending_holds_wait_event(R"(["k","r","wait"])", json::object()));
  EXPECT_TRUE(pending_holds_wait_event(R"({"a":1})", {{"id", nullptr}}));
  EXPECT_FALSE(pending_holds_wait_event("not json", {{"id", "c"}}));
  EXPECT_FALSE(pending_holds_wait_event("not json", {{"id", nullptr}}));
}

TEST_F(NotificationsTest, EventsWithoutIdOrSessionAreHandledLikeAnyOther) {
  auto state = load_desktop_notifications(home.path());
  // Priming by hand makes the done count as new rather than history.
  state.primed = true;
  json no_id = {{"kind", "done"}, {"historical", false}};
  // A wait whose session cannot be found is not alerted.
  json lost_wait = event("codex:gone", "r1", "wait", false, "c");
  examine_snapshot(state, home.path(),
                   {{"ready", true}, {"sessions", "not an array"}, {"events", {no_id, lost_wait, 7}}});
  // The event without an id is remembered as the empty string; the lost wait is remembered though
  // not alerted.
  EXPECT_EQ(seen_of(state), (std::vector<std::string>{"", value_text(lost_wait["id"])}));
  // The number has no id either, so it reads as the already-seen "".
  EXPECT_EQ(state.pending_alerts.size(), 1u);
  EXPECT_TRUE(json_equal(state.pending_alerts[0], no_id));
}

TEST_F(NotificationsTest, PendingAlertsKeepTheNewestSixty) {
  auto state = load_desktop_notifications(home.path());
  // An empty ready snapshot primes the state, so the 61 dones that follow count as new.
  examine_snapshot(state, home.path(), snapshot(true, json::array(), json::array()));
  json events = json::array();
  for (int i = 0; i < 61; ++i) events.push_back(event("codex:s", numbered("r", i), "done", false));
  examine_snapshot(state, home.path(), snapshot(true, json::array(), events));
  // Of the 61 alerts r0 to r60 the oldest, r0, is dropped, which leaves kMaxPendingAlerts (60),
  // from r1 to r60.
  ASSERT_EQ(state.pending_alerts.size(), kMaxPendingAlerts);
  EXPECT_EQ(value_text(state.pending_alerts.front()["roundId"]), "r1");
  EXPECT_EQ(value_text(state.pending_alerts.back()["roundId"]), "r60");

  // A snapshot that is not ready adds nothing and drops nothing.
  examine_snapshot(state, home.path(), snapshot(false, json::array(), json::array()));
  EXPECT_EQ(state.pending_alerts.size(), kMaxPendingAlerts);
}

TEST_F(NotificationsTest, FileIsRewrittenOnlyWhenTheSeenIdsChangeAndRetriedAfterAFailure) {
  auto state = load_desktop_notifications(home.path());
  const json done = event("codex:a", "r1", "done", false);
  // The done is history here, but the seen list changed, so the file is written.
  examine_snapshot(state, home.path(), snapshot(true, json::array(), {done}));
  ASSERT_TRUE(home.exists(kFile));

  fs::remove(home.quorvane() / kFile);
  // The same snapshot adds no new id, so the removed file is not recreated.
  examine_snapshot(state, home.path(), snapshot(true, json::array(), {done}));
  EXPECT_FALSE(home.exists(kFile)) << "nothing new was seen";

  // A folder in the way makes the write fail; the ids stay in memory and
  // the next snapshot, even one that is not ready, writes them.
  fs::create_directories(home.quorvane() / kFile);
  const json error = event("codex:a", "r2", "error", false);
  // The error is new: it is queued and remembered even though writing the file fails.
  examine_snapshot(state, home.path(), snapshot(true, json::array(), {done, error}));
  EXPECT_EQ(state.seen_event_ids.size(), 2u);
  EXPECT_EQ(state.pending_alerts.size(), 1u);
  fs::remove(home.quorvane() / kFile);
  // The retry happens even on a snapshot that is not ready, and it writes both remembered ids.
  examine_snapshot(state, home.path(), snapshot(false, json::array(), json::array()));
  EXPECT_TRUE(json_equal(stored(home),
                         {{"alerts", json::array()},
                          {"seen", {value_text(done["id"]), value_text(error["id"])}}}));
}

TEST_F(NotificationsTest, LoadedIdsOverTheCapAreTrimmedAtTheFirstReadySnapshot) {
  json loaded = json::array();
  for (int i = 0; i < 2500; ++i) loaded.push_back("old-" + std::to_string(i));
  // The seeded file holds 2500 ids, more than the cap.
  home.write(kFile, dump_compact({{"alerts", json::array()}, {"seen", loaded}}));

  auto state = load_desktop_notifications(home.path());
  // A snapshot that is not ready trims nothing, in memory or in the file.
  examine_snapshot(state, home.path(), snapshot(false, json::array(), json::array()));
  EXPECT_EQ(state.seen_event_ids.size(), 2500u);
  EXPECT_EQ(stored(home)["seen"].size(), 2500u);

  const json done = event("codex:a", "r1", "done", false);
  examine_snapshot(state, home.path(), snapshot(true, json::array(), {done}));
  // 2500 loaded ids plus one new id make 2501; keeping kMaxSeenEventIds (2000) drops the 501
  // oldest, old-0 to old-500, so old-501 comes first.
  ASSERT_EQ(state.seen_event_ids.size(), kMaxSeenEventIds);
  EXPECT_EQ(state.seen_event_ids.front(), "old-501");
  EXPECT_EQ(state.seen_event_ids.back(), value_text(done["id"]));
  EXPECT_EQ(stored(home)["seen"].size(), kMaxSeenEventIds);
}

TEST_F(NotificationsTest, TrimmingNeverForgetsAnIdTheSnapshotStillCarries) {
  // The oldest remembered id is a wait that is still open; newer events push
  // the list over the cap. Forgetting the wait would alert it again on the
  // next snapshot, which still carries it.
  const json open_wait = event("codex:a", "r1", "wait", false, "call-1");
  // The open wait's id plus old-1 to old-1999 fill the list to exactly 2000.
  json loaded = json::array({value_text(open_wait["id"])});
  for (int i = 1; i < 2000; ++i) loaded.push_back("old-" + std::to_string(i));
  home.write(kFile, dump_compact({{"alerts", json::array()}, {"seen", loaded}}));
  const json sessions = json::array({session("codex:a", "r1", {"call-1"})});

  auto state = load_desktop_notifications(home.path());
  const json done = event("codex:b", "r1", "done", false);
  // The state is unprimed, so the done is history and the wait is already known: nothing is
  // alerted, but the done's id pushes the list to 2001.
  examine_snapshot(state, home.path(), snapshot(true, sessions, {open_wait, done}));
  ASSERT_EQ(state.seen_event_ids.size(), kMaxSeenEventIds);
  EXPECT_EQ(state.seen_event_ids.front(), value_text(open_wait["id"]));
  // Trimming skips the carried open wait and drops old-1, the oldest id the snapshot does not
  // carry.
  EXPECT_EQ(state.seen_event_ids[1], "old-2");
  EXPECT_TRUE(state.pending_alerts.empty());

  const json error = event("codex:b", "r2", "error", false);
  // The now-primed state alerts the error, and trimming again keeps the open wait at the front.
  examine_snapshot(state, home.path(), snapshot(true, sessions, {open_wait, done, error}));
  EXPECT_EQ(ids_of(state.pending_alerts), std::vector<std::string>{value_text(error["id"])});
  EXPECT_EQ(state.seen_event_ids.front(), value_text(open_wait["id"]));
  EXPECT_EQ(state.seen_event_ids.size(), kMaxSeenEventIds);
}

TEST_F(NotificationsTest, IdsKeptOverTheCapGoOnceThePublishedSnapshotNoLongerCarriesThem) {
  // More open waits than the cap: the published snapshot carries them all
  // (the log's last 500, the rest as synthetic waits), so all their ids
  // stay remembered.
  SessionHub hub = create_session_hub(0);
  hub.ready = true;
  constexpr int kSessions = 300, kCalls = 7;
  // 300 sessions with 7 calls each make 2100 waits, 100 more than the cap.
  static_assert(kSessions * kCalls > static_cast<int>(kMaxSeenEventIds));
  for (int s = 0; s < kSessions; ++s)
    for (int c = 0; c < kCalls; ++c)
      ASSERT_TRUE(apply_event(hub, {{"source", "mallowen"}, {"sessionId", numbered("s", s)},
                                    {"type", "wait"}, {"roundId", "r"},
                                    {"callId", numbered("c", c)}, {"ts", 5}},
                              10));
  SnapshotPublisher publisher;
  auto state = load_desktop_notifications(home.path());
  // All 2100 waits are open on this first ready snapshot, so each is alerted and the queue keeps
  // the newest 60.
  examine_snapshot(state, home.path(), *publish_snapshot(publisher, hub, 20));
  EXPECT_EQ(state.seen_event_ids.size(), size_t{kSessions * kCalls});
  EXPECT_EQ(stored(home)["seen"].size(), size_t{kSessions * kCalls});
  EXPECT_EQ(state.pending_alerts.size(), kMaxPendingAlerts) << "every open wait, the newest 60";

  // The sessions go, their logged waits stay: no event is new, the ids over
  // the cap go and the file follows.
  take_source_sessions(hub, "mallowen");
  // Once the sessions are gone the 2100 ids are no longer all carried, so 100 are trimmed and the
  // queued alerts are left as they were.
  examine_snapshot(state, home.path(), *publish_snapshot(publisher, hub, 30));
  EXPECT_EQ(state.seen_event_ids.size(), kMaxSeenEventIds);
  EXPECT_EQ(stored(home)["seen"].size(), kMaxSeenEventIds);
  EXPECT_EQ(state.pending_alerts.size(), kMaxPendingAlerts);
}

TEST(FilterDesktopNotificationsTest, AppliesTheNotificationSettingsAndCopiesSound) {
  const std::vector<json> alerts = {event("codex:a", "r1", "wait", false, "c"),
                                    event("codex:a", "r1", "done", false),
                                    event("codex:b", "r1", "error", false),
                                    json("not an object")};
  // Renders each passed alert as kind, a slash and its sound as compact JSON, for example
  // done/"chime", or done/null when no sound was copied.
  auto kinds = [](const std::vector<json>& passed) {
    std::vector<std::string> result;
    for (const json& a : passed) result.push_back(value_text(a["kind"]) + "/" + dump_compact(a["sound"]));
    return result;
  };
  struct Case {
    json notifications;
    std::vector<std::string> passed;
  };
  // Only a boolean true in desktop lets alerts through; only a boolean false turns off a kind (0
  // does not); the sound setting is copied onto each alert, or null when it is absent; the
  // non-object alert never passes.
  const std::vector<Case> cases = {
      {{{"desktop", false}, {"sound", true}}, {}},
      {{{"sound", true}}, {}},
      {{{"desktop", "true"}}, {}},
      {{{"desktop", true}, {"wait", false}, {"sound", "chime"}}, {"done/\"chime\"", "error/\"chime\""}},
      {{{"desktop", true}, {"done", 0}, {"error", false}}, {"wait/null", "done/null"}},
      {{{"desktop", true}, {"wait", true}, {"done", true}, {"error", true}, {"sound", false}},
       {"wait/false", "done/false", "error/false"}},
  };
  for (const auto& c : cases) {
    json settings = {{"notifications", c.notifications}};
    EXPECT_EQ(kinds(filter_desktop_notifications(settings, alerts)), c.passed) << c.notifications;
  }
  // Settings without a notifications member let nothing through.
  EXPECT_TRUE(filter_desktop_notifications(json::object(), alerts).empty());
}

}  // namespace
