/*
 * Tests how the session hub folds JSON events into per-session records, a bounded event log,
 * remembered thread ids and source statuses. Each test makes a hub with create_session_hub, often
 * marks it ready, and passes events through apply_event or apply_event_with with an injected
 * clock. It then checks the records, keyed by source and session id, and the log entries. Helpers
 * build mallowen events for session s1 or codex events for session t1, fold a list into a fresh
 * ready hub, and read a record back by key. Whole records are compared as compact dumps whose
 * expected strings list the fields in alphabetical order.
 */
#include "hub.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib.h"
#include "support/json_is.h"
#include "support/names.h"

namespace {

// Clock value that feed and fold hand to apply_event. An event without a usable ts takes this
// time, and a time more than 300000 past it is replaced by it.
constexpr uint64_t kNow = 1'000'000;
// Extreme signed times, used to show that stamping and comparing times never wraps.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Record key of every event() session: the source and session id joined by a colon, as session_key
// builds it.
const std::string kKey = "mallowen:s1";
const std::string kCodexKey = "codex:t1";

// Builds a mallowen event for session s1 of the given type, with the extra keys merged in by
// merge_objects.
json event(const std::string& type, json extra = json::object()) {
  return merge_objects({{"source", "mallowen"}, {"sessionId", "s1"}, {"type", type}},
                       std::move(extra));
}

// Same as event() but for source codex and session t1, so records land under kCodexKey.
json codex_event(const std::string& type, json extra = json::object()) {
  return merge_objects({{"source", "codex"}, {"sessionId", "t1"}, {"type", type}},
                       std::move(extra));
}

// Started at time 0 and marked ready, so by the HubLog rules an entry with a time of 0 or more is
// not historical.
SessionHub ready_hub() {
  SessionHub hub = create_session_hub(0);
  hub.ready = true;
  return hub;
}

// Some of the events are meant to be dropped: the tests judge the records.
void feed(SessionHub& hub, const std::vector<json>& events, uint64_t now = kNow) {
  // The bool that apply_event returns is thrown away; tests that care about it call apply_event
  // directly.
  for (const json& e : events) (void)apply_event(hub, e, now);
}

// A fresh ready hub per call, so earlier tests never leak records or log entries into later ones.
SessionHub fold(const std::vector<json>& events) {
  SessionHub hub = ready_hub();
  feed(hub, events);
  return hub;
}

// at() throws when the key is missing, so a test that might not create the record checks contains
// first.
const json& record(const SessionHub& hub, const std::string& key = kKey) {
  return hub.sessions.at(key);
}

std::string dump(const json& v) { return dump_compact(v); }

// Repeating a multi-byte unit such as "é" or "界" shows whether the hub cuts text by characters or
// by bytes: 201 "é" is 402 bytes but 201 characters.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Reads every log entry's id as a string; get throws if an entry has no text id.
std::vector<std::string> log_ids(const SessionHub& hub) {
  std::vector<std::string> ids;
  for (const json& e : hub.events) ids.push_back(e["id"].get<std::string>());
  return ids;
}

// Not an object, no source, no sessionId, an empty text for either, or a null source: none of
// these makes a record or a log entry.
TEST(HubEvents, EventsWithoutSourceOrSessionIdChangeNothing) {
  const std::vector<json> events = {
      json::array({"mallowen", "s1"}),
      "mallowen:s1",
      json::object(),
      {{"source", "mallowen"}, {"type", "wait"}, {"callId", "c"}},
      {{"sessionId", "s1"}, {"type", "start"}},
      {{"source", ""}, {"sessionId", "s1"}, {"type", "start"}},
      {{"source", "mallowen"}, {"sessionId", ""}, {"type", "start"}},
      {{"source", nullptr}, {"sessionId", "s1"}, {"type", "start"}},
  };
  // Each event gets its own hub, so a record left by one case cannot hide the failure of another.
  for (const json& e : events) {
    SessionHub hub = fold({e});
    EXPECT_TRUE(hub.sessions.empty()) << dump(e);
    EXPECT_TRUE(hub.events.empty()) << dump(e);
  }
}

// A numeric session id 7 becomes the text "7" in both the key and the record's sessionId.
TEST(HubEvents, IdsAreReadAsText) {
  SessionHub hub = fold({{{"source", "mallowen"}, {"sessionId", 7}, {"type", "start"}}});
  ASSERT_TRUE(hub.sessions.contains("mallowen:7"));
  EXPECT_EQ(record(hub, "mallowen:7")["sessionId"], "7");
  EXPECT_EQ(session_key("codex", "abc"), "codex:abc");
}

// A meta event makes a bare record: status unknown, updatedAt 0, startedAt from its ts, and
// roundId "observed:" plus that ts, here "observed:5000".
TEST(HubEvents, MetaCreatesBareSessionAndOnlyAdoptsObservedRound) {
  SessionHub hub = fold({event("meta", {{"title", "T"}, {"ts", 5000}})});
  EXPECT_EQ(dump(record(hub)),
            R"({"cwd":"","endedAt":null,"id":"mallowen:s1","pending":[],"roundId":"observed:5000",)"
            R"("sessionId":"s1","source":"mallowen","startedAt":5000,"status":"unknown",)"
            R"("steps":[],"title":"T","tokens":null,"updatedAt":0})");

  // The first real round id R replaces the observed one, yet updatedAt stays 0 and the status
  // stays unknown even with ts 9000, so meta never refreshes the session.
  feed(hub, {event("meta", {{"roundId", "R"}, {"ts", 9000}})});
  EXPECT_EQ(record(hub)["roundId"], "R");
  EXPECT_TRUE(json_is(record(hub)["updatedAt"], 0));
  EXPECT_EQ(record(hub)["status"], "unknown");

  // Once the round is known, meta no longer moves it.
  feed(hub, {event("meta", {{"roundId", "Q"}})});
  EXPECT_EQ(record(hub)["roundId"], "R");
  EXPECT_TRUE(hub.events.empty());
}

// Without a ts the injected now 4242 stands in, both in the observed round id and in updatedAt.
TEST(HubEvents, MissingTimeUsesInjectedNow) {
  SessionHub hub = ready_hub();
  EXPECT_TRUE(apply_event(hub, event("step"), 4242));
  EXPECT_EQ(record(hub)["roundId"], "observed:4242");
  EXPECT_TRUE(json_is(record(hub)["updatedAt"], 4242));
}

// Only integers that fit in int64 count as times. Null, 1.0, the text "1234" and the largest
// uint64 all fall back to kNow, and -5 and kMin are kept. kMax does count as a time but lies too
// far ahead of kNow, so it becomes kNow as well.
TEST(HubEvents, OnlySigned64BitIntegerTimesCount) {
  struct Case {
    json ts;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {json(), static_cast<int64_t>(kNow)},
      {1.0, static_cast<int64_t>(kNow)},
      {"1234", static_cast<int64_t>(kNow)},
      {std::numeric_limits<uint64_t>::max(), static_cast<int64_t>(kNow)},
      {-5, -5},
      {kMax, static_cast<int64_t>(kNow)},  // far ahead of the clock
      {kMin, kMin},
  };
  for (const Case& c : cases) {
    json e = event("meta");
    // A null ts in the table means the key is left out of the event.
    if (!c.ts.is_null()) e["ts"] = c.ts;
    SessionHub hub = fold({e});
    EXPECT_EQ(dump(record(hub)["startedAt"]), dump(json(c.expected))) << dump(c.ts);
  }
}

TEST(HubEvents, TimesFarAheadOfTheClockAreTakenAsNow) {
  // One event stamped far ahead (microseconds, a wrong clock) must not
  // freeze the session: every later event would be older than it.
  SessionHub hub = fold({event("start", {{"ts", kNow * 1000}, {"roundId", "R"}})});
  EXPECT_TRUE(json_is(record(hub)["updatedAt"], kNow));
  EXPECT_TRUE(json_is(record(hub)["startedAt"], kNow));
  // The step at kNow + 10 is newer than the stored kNow, so it is kept; had the raw 1e9 been
  // stored, this step and the start below would both be stale.
  feed(hub, {event("step", {{"ts", kNow + 10}, {"eventId", "e1"}})}, kNow + 20);
  EXPECT_EQ(record(hub)["steps"].size(), 1u);
  feed(hub, {event("start", {{"ts", kNow + 30}, {"roundId", "R2"}})}, kNow + 40);
  EXPECT_EQ(record(hub)["roundId"], "R2");

  // Up to five minutes ahead a time is believed, not one millisecond more.
  struct Case {
    uint64_t ahead;
    uint64_t stored;
  };
  // At 300000 ahead the time kNow + 300000 is stored as given. At 300001 ahead it is replaced by
  // kNow.
  for (const Case& c : {Case{300'000, kNow + 300'000}, Case{300'001, kNow}}) {
    SessionHub one = fold({event("step", {{"ts", kNow + c.ahead}})});
    EXPECT_EQ(record(one)["updatedAt"], c.stored) << c.ahead;
  }
  // An extreme clock reading cannot overflow the comparison.
  SessionHub extreme = ready_hub();
  // With now at the largest uint64, kMax is behind the clock and is stored unchanged; adding the
  // allowance to now must not wrap it around to a small number.
  EXPECT_TRUE(
      apply_event(extreme, event("step", {{"ts", kMax}}), std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(dump(record(extreme)["updatedAt"]), std::to_string(kMax));
}

// Each end is at 1500, older than the round's updatedAt 2000. Only an end naming the running round
// R is applied; an end with no round or with round Q is dropped as stale.
TEST(HubEvents, EndOfTheRunningRoundIsNeverStale) {
  struct Case {
    const char* what;
    json end;
    bool ends;
  };
  // The round R runs and its last event is at 2000; each end is older.
  const std::vector<Case> cases = {
      {"its own round", event("end", {{"ts", 1500}, {"roundId", "R"}, {"status", "done"}}), true},
      {"no round named", event("end", {{"ts", 1500}, {"status", "done"}}), false},
      {"another round", event("end", {{"ts", 1500}, {"roundId", "Q"}, {"status", "done"}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionHub hub = fold({event("start", {{"ts", 1000}, {"roundId", "R"}}),
                           event("wait", {{"ts", 2000}, {"callId", "c"}})});
    // apply_event returns true only when the end took effect.
    EXPECT_EQ(apply_event(hub, c.end, kNow), c.ends);
    const json& r = record(hub);
    EXPECT_EQ(r["status"], c.ends ? "done" : "wait");
    // updatedAt stays 2000 in every case, so a late end never moves the session back in time.
    EXPECT_TRUE(json_is(r["updatedAt"], 2000));
    if (!c.ends) continue;
    // Ended at the round's last time, so nothing of the round is after it.
    EXPECT_TRUE(json_is(r["endedAt"], 2000));
    EXPECT_TRUE(r["pending"].empty());
    ASSERT_EQ(hub.events.size(), 2u);
    // A done end adds one log entry after the wait entry, stamped with endedAt rather than the
    // event's ts.
    EXPECT_EQ(hub.events.back()["kind"], "done");
    EXPECT_TRUE(json_is(hub.events.back()["ts"], 2000));

    // Once ended, an older second end of the round changes nothing.
    EXPECT_FALSE(apply_event(
        hub, event("end", {{"ts", 1999}, {"roundId", "R"}, {"status", "error"}}), kNow));
    EXPECT_EQ(record(hub)["status"], "done");
  }
}

TEST(HubEvents, ApplyEventTellsWhetherTheEventTookEffect) {
  struct Case {
    const char* what;
    json event;
    bool taken;
  };
  // The session's round R ended at 2000.
  const std::vector<Case> cases = {
      {"no session id", {{"source", "mallowen"}, {"type", "start"}}, false},
      {"stale", event("start", {{"ts", 1999}, {"roundId", "R2"}}), false},
      {"another round", event("step", {{"ts", 2100}, {"roundId", "Q"}}), false},
      {"new round", event("start", {{"ts", 2100}, {"roundId", "R2"}}), true},
      {"meta, which has no time", event("meta", {{"ts", 1}, {"title", "t"}}), true},
      {"a step the ended round ignores", event("step", {{"ts", 2100}, {"eventId", "x"}}), true},
  };
  // Each case starts from round R ended at 2000 in its own hub. A start at 1999 is stale, and a
  // step of round Q is foreign. A start of R2 at 2100 opens a new round. A meta still counts as
  // taken because meta does not go through the time check. A step at 2100 of the ended round
  // counts as taken even though the ended session then drops it.
  for (const Case& c : cases) {
    SessionHub hub = fold({event("start", {{"ts", 1000}, {"roundId", "R"}}),
                           event("end", {{"ts", 2000}, {"status", "done"}})});
    EXPECT_EQ(apply_event(hub, c.event, kNow), c.taken) << c.what;
  }
  // updatedAt starts at 0: the start at 5 is newer and taken, then the step at 4 is older than 5
  // and refused.
  SessionHub hub = ready_hub();
  EXPECT_TRUE(apply_event_with(hub, event("start", {{"ts", 5}}), {{"roundId", "R"}}, kNow));
  EXPECT_FALSE(apply_event_with(hub, event("step", {{"ts", 4}}), {{"roundId", "R"}}, kNow));
}

TEST(HubEvents, RoundAdoptionAndForeignRounds) {
  // A step with no round id on a fresh record adopts "observed:1700", starts the session at 1700
  // and sets it running.
  SessionHub hub = fold({event("step", {{"ts", 1700}, {"eventId", "e1"}})});
  EXPECT_EQ(record(hub)["roundId"], "observed:1700");
  EXPECT_TRUE(json_is(record(hub)["startedAt"], 1700));
  EXPECT_EQ(record(hub)["status"], "running");

  // The first round id seen replaces the observed one before the round check.
  feed(hub, {event("step", {{"ts", 1800}, {"eventId", "e2"}, {"roundId", "R"}})});
  EXPECT_EQ(record(hub)["roundId"], "R");
  EXPECT_EQ(record(hub)["steps"].size(), 2u);

  // Another round's step is ignored, and does not refresh the session.
  feed(hub, {event("step", {{"ts", 1900}, {"eventId", "e3"}, {"roundId", "Q"}}),
             event("wait", {{"ts", 1900}, {"callId", "c"}, {"roundId", "Q"}})});
  EXPECT_EQ(record(hub)["steps"].size(), 2u);
  EXPECT_EQ(record(hub)["pending"].size(), 0u);
  EXPECT_TRUE(json_is(record(hub)["updatedAt"], 1800));
  EXPECT_TRUE(hub.events.empty());

  // Without a round id an event belongs to the current round.
  feed(hub, {event("step", {{"ts", 2000}, {"eventId", "e4"}})});
  EXPECT_EQ(record(hub)["steps"].size(), 3u);
  EXPECT_TRUE(json_is(record(hub)["updatedAt"], 2000));
}

TEST(HubEvents, StaleEventStillUpdatesDescriptiveKeys) {
  // The step at 1500 and the end at 1999 are older than 2000 and dropped, yet the step's title
  // "new" is still copied onto the record.
  SessionHub hub = fold({event("step", {{"ts", 2000}, {"eventId", "e1"}, {"title", "old"}}),
                         event("step", {{"ts", 1500}, {"eventId", "e2"}, {"title", "new"}}),
                         event("end", {{"ts", 1999}, {"status", "done"}})});
  EXPECT_EQ(record(hub)["title"], "new");
  EXPECT_EQ(record(hub)["steps"].size(), 1u);
  EXPECT_EQ(record(hub)["status"], "running");
  EXPECT_TRUE(json_is(record(hub)["updatedAt"], 2000));
  EXPECT_TRUE(hub.events.empty());
}

TEST(HubEvents, SessionCreatedByDroppedEventStays) {
  // A negative time is older than the new record's updatedAt 0, and a
  // foreign-round event is dropped after the record is made.
  SessionHub hub = fold({event("step", {{"ts", -10}, {"eventId", "e1"}})});
  ASSERT_TRUE(hub.sessions.contains(kKey));
  EXPECT_EQ(record(hub)["steps"].size(), 0u);
  EXPECT_EQ(record(hub)["status"], "unknown");
  EXPECT_TRUE(json_is(record(hub)["startedAt"], -10));
}

// Only a codex wait or resolve that names the current round R is applied despite being older.
// Without a round, with round Q, or from mallowen, the late event is dropped. With pending_after 2
// the late wait c1 is added and logged next to c0. With 0, the resolve of c0 empties pending and
// the status goes back to running.
TEST(HubEvents, LateCodexWaitOrResolveOfCurrentRoundIsApplied) {
  struct Case {
    std::string source;
    std::string type;
    std::string round;
    size_t pending_after;
  };
  // Setup leaves c0 pending and updatedAt 2000; the late event is at 1500.
  const std::vector<Case> cases = {
      {"codex", "wait", "R", 2},  {"codex", "resolve", "R", 0},
      {"codex", "wait", "", 1},   {"codex", "resolve", "", 1},
      {"codex", "wait", "Q", 1},  {"mallowen", "wait", "R", 1},
      {"mallowen", "resolve", "R", 1},
  };
  for (const Case& c : cases) {
    auto make = [&](const std::string& type, json extra) {
      return merge_objects({{"source", c.source}, {"sessionId", "t1"}, {"type", type}},
                           std::move(extra));
    };
    // A late wait brings a new call c1, while a late resolve targets the c0 already pending.
    json late = make(c.type, {{"ts", 1500}, {"callId", c.type == "wait" ? "c1" : "c0"}});
    if (!c.round.empty()) late["roundId"] = c.round;
    SessionHub hub = fold({make("start", {{"ts", 1000}, {"roundId", "R"}}),
                           make("wait", {{"ts", 1100}, {"callId", "c0"}}),
                           make("activity", {{"ts", 2000}}), late});
    const json& r = record(hub, c.source + ":t1");
    SCOPED_TRACE(c.source + " " + c.type + " round '" + c.round + "'");
    EXPECT_EQ(r["pending"].size(), c.pending_after);
    EXPECT_EQ(r["status"], c.pending_after ? "wait" : "running");
    // Even when the late event is applied, updatedAt stays at the newer 2000.
    EXPECT_TRUE(json_is(r["updatedAt"], 2000));
    EXPECT_EQ(hub.events.size(), c.pending_after == 2 ? 2u : 1u);
  }
}

TEST(HubEvents, StartWithNewRoundResetsTheRound) {
  // A start with a new round R2 clears steps, pending and permission checks, sets endedAt to null
  // and drops endedBy. It starts the round at 200, sets it running and copies the title T.
  SessionHub hub = fold({
      event("start", {{"ts", 100}, {"roundId", "R1"}}),
      event("step", {{"ts", 110}, {"eventId", "e1"}}),
      event("wait", {{"ts", 120}, {"callId", "c1"}}),
      event("permission_check", {{"ts", 130}, {"callId", "p1"}}),
      event("end", {{"ts", 140}, {"status", "done"}, {"endedBy", "user"}}),
      event("start", {{"ts", 200}, {"roundId", "R2"}, {"title", "T"}}),
  });
  EXPECT_EQ(dump(record(hub)),
            R"({"cwd":"","endedAt":null,"id":"mallowen:s1","pending":[],"permissionChecks":[],)"
            R"("roundId":"R2","sessionId":"s1","source":"mallowen","startedAt":200,)"
            R"("status":"running","steps":[],"title":"T","tokens":null,"updatedAt":200})");

  // Without a round id every start opens a round of its own.
  feed(hub, {event("start", {{"ts", 300}}), event("step", {{"ts", 300}, {"eventId", "e"}}),
             event("start", {{"ts", 300}})});
  EXPECT_EQ(record(hub)["roundId"], "turn:300");
  EXPECT_EQ(record(hub)["steps"].size(), 0u);
  EXPECT_TRUE(json_is(record(hub)["startedAt"], 300));

  // Also on a record whose own round id reads as empty (restored without
  // one, or not a usable value).
  for (const json& bad_round : {json(""), json(nullptr)}) {
    SessionHub h = fold({event("start", {{"ts", 100}, {"roundId", "R"}}),
                         event("wait", {{"ts", 110}, {"callId", "c"}})});
    // The record's roundId is overwritten with "" or null to stand for a record restored without a
    // usable round.
    h.sessions[kKey]["roundId"] = bad_round;
    feed(h, {event("start", {{"ts", 400}})});
    EXPECT_EQ(record(h)["roundId"], "turn:400") << dump(bad_round);
    EXPECT_TRUE(json_is(record(h)["startedAt"], 400)) << dump(bad_round);
    // The start at 400 opens turn:400 and clears the wait c, so an unreadable round id is never
    // taken as the current round.
    EXPECT_EQ(record(h)["pending"], json::array()) << dump(bad_round);
  }
}

// A start repeating the current round R1 leaves the recovered flag in place for both sources. A
// start without a round id opens a new round and removes the flag only for codex.
TEST(HubEvents, NewRoundDropsRecoveredForCodexOnly) {
  for (const std::string source : {"codex", "mallowen"}) {
    SessionHub hub = ready_hub();
    const json base = {{"source", source}, {"sessionId", "t1"}};
    const std::string key = source + ":t1";
    EXPECT_TRUE(
        apply_event_with(hub, base, {{"type", "start"}, {"ts", 100}, {"roundId", "R1"}}, kNow));
    hub.sessions[key]["recovered"] = true;

    EXPECT_TRUE(
        apply_event_with(hub, base, {{"type", "start"}, {"ts", 150}, {"roundId", "R1"}}, kNow));
    EXPECT_TRUE(record(hub, key).contains("recovered")) << source;

    EXPECT_TRUE(apply_event_with(hub, base, {{"type", "start"}, {"ts", 200}}, kNow));
    EXPECT_EQ(record(hub, key).contains("recovered"), source != "codex") << source;
  }
}

// A start repeating round R after it ended sets the session running again. It keeps startedAt 100,
// endedAt 200 and endedBy user, and only refreshes updatedAt to 300.
TEST(HubEvents, StartOfCurrentRoundReopensEndedSession) {
  SessionHub hub = fold({
      event("start", {{"ts", 100}, {"roundId", "R"}}),
      event("end", {{"ts", 200}, {"status", "done"}, {"endedBy", "user"}}),
      event("start", {{"ts", 300}, {"roundId", "R"}}),
  });
  EXPECT_EQ(record(hub)["status"], "running");
  EXPECT_TRUE(json_is(record(hub)["startedAt"], 100));
  EXPECT_TRUE(json_is(record(hub)["endedAt"], 200));
  EXPECT_EQ(record(hub)["endedBy"], "user");
  EXPECT_TRUE(json_is(record(hub)["updatedAt"], 300));
}

TEST(HubEvents, StepsKeepTheNewest20) {
  // Twenty-five steps at times 100 to 124 leave the newest 20, e5 to e24. Each kept entry holds
  // id, label and ts.
  SessionHub hub = ready_hub();
  for (int i = 0; i < 25; ++i)
    feed(hub, {event("step", {{"ts", 100 + i}, {"eventId", numbered("e", i)},
                              {"label", numbered("L", i)}})});
  const json& steps = record(hub)["steps"];
  ASSERT_EQ(steps.size(), kMaxSessionSteps);
  EXPECT_EQ(dump(steps.front()), R"({"id":"e5","label":"L5","ts":105})");
  EXPECT_EQ(steps.back()["id"], "e24");
}

// Two steps at 100 and 101; the second is dropped when its eventId equals the first's as a strict
// JSON value. Both ids missing counts as equal. 1 and 1.0 differ, as do 1 and "1", while objects
// with the same members in another order are equal.
TEST(HubEvents, StepIdsCompareStrictly) {
  struct Case {
    json first;  // null: the key is left out
    json second;
    size_t steps;
  };
  const std::vector<Case> cases = {
      {json(), json(), 1},
      {json(), "e", 2},
      {"e", "e", 1},
      {1, 1, 1},
      {1, 1.0, 2},
      {1, "1", 2},
      {json{{"a", 1}, {"b", 2}}, json{{"b", 2}, {"a", 1}}, 1},
  };
  for (const Case& c : cases) {
    json a = event("step", {{"ts", 100}});
    json b = event("step", {{"ts", 101}});
    if (!c.first.is_null()) a["eventId"] = c.first;
    if (!c.second.is_null()) b["eventId"] = c.second;
    SessionHub hub = fold({a, b});
    EXPECT_EQ(record(hub)["steps"].size(), c.steps) << dump(c.first) << " " << dump(c.second);
  }
}

// A 201-character label is cut to 200 characters, and a step without eventId is stored with a null
// id.
TEST(HubEvents, StepLabelIsCutByCharacters) {
  SessionHub hub = fold({event("step", {{"label", repeat("é", 201)}})});
  EXPECT_EQ(record(hub)["steps"][0]["label"], repeat("é", 200));
  EXPECT_TRUE(record(hub)["steps"][0]["id"].is_null());
}

TEST(HubEvents, WaitAddsOnePendingItemAndOneLogEntry) {
  // Wait payload questions are kept as given when they form a list.
  const json questions =
      json::array({{{"text", "Q?"}, {"header", ""}, {"options", json::array()}}});
  SessionHub hub = fold({
      event("start", {{"ts", 900}, {"roundId", "R"}, {"title", "Fix it"}}),
      event("wait", {{"ts", 1000}, {"callId", "c1"}, {"tool", "Bash"}, {"text", "run?"},
                     {"questions", questions}, {"optional", true}}),
  });
  // A wait sets the status to wait and stores a pending item with id, optional, questions, text,
  // tool and ts.
  EXPECT_EQ(record(hub)["status"], "wait");
  EXPECT_EQ(dump(record(hub)["pending"]),
            R"([{"id":"c1","optional":true,"questions":[{"header":"","options":[],"text":"Q?"}],)"
            R"("text":"run?","tool":"Bash","ts":1000}])");
  ASSERT_EQ(hub.events.size(), 1u);
  // The log entry's id is the compact JSON array of key, round, kind and call id. The entry also
  // carries the record's title, the round and historical false.
  EXPECT_EQ(dump(hub.events[0]),
            R"({"historical":false,"id":"[\"mallowen:s1\",\"R\",\"wait\",\"c1\"]","kind":"wait",)"
            R"("roundId":"R","sessionId":"mallowen:s1","title":"Fix it","ts":1000})");

  // The same call again: no second item, no second log entry, still waiting.
  feed(hub, {event("step", {{"ts", 1100}, {"eventId", "e1"}}),
             event("wait", {{"ts", 1200}, {"callId", "c1"}, {"text", "other"}})});
  EXPECT_EQ(record(hub)["pending"].size(), 1u);
  EXPECT_EQ(record(hub)["pending"][0]["text"], "run?");
  EXPECT_EQ(record(hub)["status"], "wait");
  EXPECT_EQ(hub.events.size(), 1u);

  // Resolving the only pending call empties the list, and the status returns to running.
  feed(hub, {event("resolve", {{"ts", 1300}, {"callId", "c1"}})});
  EXPECT_EQ(record(hub)["pending"], json::array());
  EXPECT_EQ(record(hub)["status"], "running");
}

// Pending calls are found by their ids as JSON values compare strictly,
// whatever way each was written.
TEST(HubEvents, WaitAndResolveCompareCallIdsStrictly) {
  struct Case {
    json pending;
    json other;
    bool same;
  };
  // Integer 1 and parsed 1 are stored as signed and unsigned but compare equal, as do -0.0 and
  // 0.0. Objects built in another key order with 1u also match, and so do two nulls. 1 and 1.0,
  // "1" and 1, true and 1, and [1,2] against [2,1] all differ.
  const std::vector<Case> cases = {
      {json(1), json::parse("1"), true},  // signed and unsigned storage
      {json(-0.0), json(0.0), true},
      {json::parse(R"({"b":[2],"a":1})"), json{{"a", 1u}, {"b", {2}}}, true},
      {json(nullptr), json(nullptr), true},
      {json(1), json(1.0), false},
      {json("1"), json(1), false},
      {json(true), json(1), false},
      {json{1, 2}, json{2, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump(c.pending) + " / " + dump(c.other));
    SessionHub hub = fold({event("wait", {{"ts", 100}, {"callId", c.pending}}),
                           event("wait", {{"ts", 110}, {"callId", c.other}})});
    // When the ids match, the second wait is a duplicate and the resolve removes the only item;
    // otherwise there are two items and the resolve removes just the second.
    EXPECT_EQ(record(hub)["pending"].size(), c.same ? 1u : 2u);
    feed(hub, {event("resolve", {{"ts", 120}, {"callId", c.other}})});
    EXPECT_EQ(record(hub)["pending"].size(), c.same ? 0u : 1u);
  }
}

// Thousands of waits are added and resolved in any order; a record changed
// by other code than the hub's folding (a restored session) is read afresh.
TEST(HubEvents, ManyWaitsAndRecordsChangedFromOutside) {
  SessionHub hub = ready_hub();
  constexpr int kWaits = 3000;
  // 3000 distinct waits, then a repeat of c7 that must not add a 3001st item.
  for (int i = 0; i < kWaits; ++i)
    feed(hub, {event("wait", {{"ts", 100}, {"callId", numbered("c", i)}})});
  feed(hub, {event("wait", {{"ts", 100}, {"callId", "c7"}})});
  ASSERT_EQ(record(hub)["pending"].size(), size_t{kWaits});
  // Every third one, from the middle out, then the last ones backwards.
  for (int i = kWaits / 2; i < kWaits; i += 3)
    feed(hub, {event("resolve", {{"ts", 100}, {"callId", numbered("c", i)}})});
  for (int i = kWaits / 2 - 3; i >= 0; i -= 3)
    feed(hub, {event("resolve", {{"ts", 100}, {"callId", numbered("c", i)}})});
  // The survivors are expected in their original order, so a removal never reorders the rest of
  // the list.
  std::vector<std::string> expected;
  for (int i = 0; i < kWaits; ++i)
    if ((i - kWaits / 2) % 3 != 0) expected.push_back(numbered("c", i));
  std::vector<std::string> left;
  for (const json& item : record(hub)["pending"]) left.push_back(item["id"].get<std::string>());
  EXPECT_EQ(left, expected);

  // Ids changed by other code than the folding, the count left as it was.
  auto pending_count = [&] { return record(hub)["pending"].size(); };
  const size_t count = pending_count();
  // c0 was resolved, so pending[0] is c1. Once it is renamed "x", a wait for x is a duplicate
  // while a wait for c1 adds a new item, which shows that lookups read the ids as they now stand.
  hub.sessions[kKey]["pending"][0]["id"] = "x";  // was c1
  feed(hub, {event("wait", {{"ts", 200}, {"callId", "x"}})});
  EXPECT_EQ(pending_count(), count);
  feed(hub, {event("wait", {{"ts", 200}, {"callId", "c1"}})});
  EXPECT_EQ(pending_count(), count + 1);
  (*hub.sessions.find_for_update(kKey))["pending"][1]["id"] = "y";  // was c2
  feed(hub, {event("wait", {{"ts", 300}, {"callId", "y"}}),
             event("resolve", {{"ts", 300}, {"callId", "c2"}})});
  EXPECT_EQ(pending_count(), count + 1);
  // Resolving x removes the first item, which leaves y at the front.
  feed(hub, {event("resolve", {{"ts", 300}, {"callId", "x"}})});
  EXPECT_EQ(dump(record(hub)["pending"][0]["id"]), R"("y")");
}

TEST(HubEvents, WaitItemFieldsAreReadLeniently) {
  // The wait has no callId or tool, questions that are not a list, an optional given as the text
  // "true", and 501 characters of text.
  SessionHub hub = fold({event("wait", {{"ts", 1000}, {"questions", "not a list"},
                                        {"optional", "true"}, {"text", repeat("界", 501)}})});
  const json& item = record(hub)["pending"][0];
  EXPECT_TRUE(item["id"].is_null());
  EXPECT_TRUE(item["tool"].is_null());
  // questions falls back to an empty list, optional is left out unless it is a real boolean, and
  // text is cut to 500 characters.
  EXPECT_EQ(item["questions"], json::array());
  EXPECT_FALSE(item.contains("optional"));
  EXPECT_EQ(item["text"], repeat("界", 500));

  // A resolve without callId removes the item without one (null == null).
  feed(hub, {event("resolve", {{"ts", 1001}})});
  EXPECT_EQ(record(hub)["pending"], json::array());
}

TEST(HubEvents, LogIdIsCompactJsonOfKeyRoundKindAndCall) {
  // The session id holds a quote, to check escaping in the compact id. The numeric callId 7 stays
  // a number, and a missing callId is written as null.
  SessionHub hub = fold({
      {{"source", "mallowen"}, {"sessionId", "a\"b"}, {"type", "wait"}, {"roundId", "R"},
       {"callId", 7}},
      {{"source", "mallowen"}, {"sessionId", "a\"b"}, {"type", "wait"}, {"roundId", "R"}},
      {{"source", "mallowen"}, {"sessionId", "a\"b"}, {"type", "end"}, {"status", "error"}},
  });
  // The end's entry uses the status "error" as its kind and the record's round R as its last
  // element, although the end event names no round.
  EXPECT_EQ(log_ids(hub), (std::vector<std::string>{
                              R"(["mallowen:a\"b","R","wait",7])",
                              R"(["mallowen:a\"b","R","wait",null])",
                              R"(["mallowen:a\"b","R","error","R"])",
                          }));
  // The log entry's sessionId is the full record key, not the raw session id.
  EXPECT_EQ(hub.events[0]["sessionId"], "mallowen:a\"b");
}

TEST(HubEvents, EndSetsStatusAndLogsOnlyDoneOrError) {
  struct Case {
    json status;  // null: left out
    std::vector<std::string> kinds;
  };
  // The end's status is stored as given, even "weird" or null when missing. Only done and error
  // produce a log entry, of that kind.
  const std::vector<Case> cases = {
      {"done", {"done"}}, {"error", {"error"}}, {"aborted", {}}, {json(), {}}, {"weird", {}}};
  for (const Case& c : cases) {
    json end = event("end", {{"ts", 300}});
    if (!c.status.is_null()) end["status"] = c.status;
    SessionHub hub = fold({event("start", {{"ts", 100}, {"roundId", "R"}}),
                           event("wait", {{"ts", 200}, {"callId", "c"}}),
                           event("permission_check", {{"ts", 210}, {"callId", "p"}}), end});
    SCOPED_TRACE(dump(c.status));
    // Every end sets endedAt to 300 and clears both the pending calls and the permission checks,
    // whatever its status.
    EXPECT_EQ(dump(record(hub)["status"]), dump(c.status));
    EXPECT_TRUE(json_is(record(hub)["endedAt"], 300));
    EXPECT_EQ(record(hub)["pending"], json::array());
    EXPECT_EQ(record(hub)["permissionChecks"], json::array());
    std::vector<std::string> kinds;
    for (const json& e : hub.events)
      if (e["kind"] != "wait") kinds.push_back(e["kind"].get<std::string>());
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(HubEvents, SecondEndOfRoundLogsNothingAndKeepsEndedBy) {
  // The second end at 300 is not stale, so endedAt moves to 300. It makes no second log entry, and
  // its empty endedBy leaves "user".
  SessionHub hub = fold({
      event("start", {{"ts", 100}, {"roundId", "R"}}),
      event("end", {{"ts", 200}, {"status", "done"}, {"endedBy", "user"}}),
      event("end", {{"ts", 300}, {"status", "done"}, {"endedBy", ""}}),
  });
  EXPECT_EQ(hub.events.size(), 1u);
  EXPECT_TRUE(json_is(record(hub)["endedAt"], 300));
  EXPECT_EQ(record(hub)["endedBy"], "user");
}

TEST(HubEvents, EndedSessionIgnoresStepWaitAndPermissionCheck) {
  // After the aborted end, the later step, wait and permission check change no lists and log
  // nothing. They still copy the title T2 and move updatedAt to 500.
  SessionHub hub = fold({
      event("start", {{"ts", 100}, {"roundId", "R"}}),
      event("step", {{"ts", 110}, {"eventId", "e1"}}),
      event("end", {{"ts", 200}, {"status", "aborted"}}),
      event("step", {{"ts", 300}, {"eventId", "e2"}, {"title", "T2"}}),
      event("wait", {{"ts", 400}, {"callId", "c"}}),
      event("permission_check", {{"ts", 500}, {"callId", "p"}}),
  });
  EXPECT_EQ(record(hub)["status"], "aborted");
  EXPECT_EQ(record(hub)["steps"].size(), 1u);
  EXPECT_EQ(record(hub)["pending"], json::array());
  EXPECT_EQ(record(hub)["permissionChecks"], json::array());
  EXPECT_EQ(record(hub)["title"], "T2");
  EXPECT_TRUE(json_is(record(hub)["updatedAt"], 500));
  EXPECT_TRUE(hub.events.empty());

  // A resolve still removes its item but leaves the final status.
  hub.sessions[kKey]["pending"] = json::array({{{"id", "c"}}, {{"id", "d"}}});
  feed(hub, {event("resolve", {{"ts", 600}, {"callId", "c"}})});
  EXPECT_EQ(dump(record(hub)["pending"]), R"([{"id":"d"}])");
  EXPECT_EQ(record(hub)["status"], "aborted");
}

TEST(HubEvents, PermissionChecksAreKeptByCallId) {
  // A second check for p1 is ignored and keeps the first ts 110. Permission checks leave the
  // status running, unlike waits.
  SessionHub hub = fold({
      event("start", {{"ts", 100}, {"roundId", "R"}}),
      event("permission_check", {{"ts", 110}, {"callId", "p1"}}),
      event("permission_check", {{"ts", 120}, {"callId", "p1"}}),
      event("permission_check", {{"ts", 130}, {"callId", "p2"}}),
  });
  EXPECT_EQ(dump(record(hub)["permissionChecks"]),
            R"([{"id":"p1","ts":110},{"id":"p2","ts":130}])");
  EXPECT_EQ(record(hub)["status"], "running");

  feed(hub, {event("permission_resolve", {{"ts", 140}, {"callId", "p1"}})});
  EXPECT_EQ(dump(record(hub)["permissionChecks"]), R"([{"id":"p2","ts":130}])");

  // A record restored with a broken array gets a proper one back.
  hub.sessions[kKey]["permissionChecks"] = "x";
  hub.sessions[kKey]["steps"] = nullptr;
  hub.sessions[kKey].erase("pending");
  feed(hub, {event("permission_check", {{"ts", 150}, {"callId", "p3"}}),
             event("step", {{"ts", 160}}), event("wait", {{"ts", 170}, {"callId", "c"}})});
  EXPECT_EQ(dump(record(hub)["permissionChecks"]), R"([{"id":"p3","ts":150}])");
  EXPECT_EQ(record(hub)["steps"].size(), 1u);
  EXPECT_EQ(record(hub)["pending"].size(), 1u);
}

TEST(HubEvents, ActivityOnlyRefreshesUpdatedAt) {
  // An activity, an unknown type and an empty type change nothing but updatedAt, here from 100 to
  // 5000.
  for (const std::string type : {"activity", "something-new", ""}) {
    SessionHub hub = fold({event("start", {{"ts", 100}, {"roundId", "R"}})});
    const json before = record(hub);
    feed(hub, {event(type, {{"ts", 5000}})});
    json expected = before;
    expected["updatedAt"] = 5000;
    EXPECT_EQ(dump(record(hub)), dump(expected)) << type;
  }
}

TEST(HubEvents, DescriptiveKeysAreCopiedAndCut) {
  // title is cut to 240 characters, sourceLabel to 60 and parentTitle to 80. The other descriptive
  // keys are copied with their JSON types as given.
  SessionHub hub = fold({event("activity", {
                             {"title", repeat("界", 300)},
                             {"sourceLabel", repeat("a", 61)},
                             {"parentTitle", repeat("é", 81)},
                             {"cwd", "/w/p"},
                             {"subagent", true},
                             {"webPort", 8080},
                             {"externalId", "x1"},
                             {"folderId", 3},
                             {"agentType", "coder"},
                             {"hostKind", "vscode"},
                         })});
  const json& r = record(hub);
  EXPECT_EQ(r["title"], repeat("界", 240));
  EXPECT_EQ(r["sourceLabel"], repeat("a", 60));
  EXPECT_EQ(r["parentTitle"], repeat("é", 80));
  EXPECT_EQ(dump(r["subagent"]), "true");
  EXPECT_EQ(dump(r["webPort"]), "8080");
  EXPECT_EQ(dump(r["folderId"]), "3");
  EXPECT_EQ(r["cwd"], "/w/p");

  // Empty texts and nulls keep what is there; false is a value like any other.
  feed(hub, {event("activity", {{"title", ""}, {"cwd", nullptr}, {"subagent", false}})});
  EXPECT_EQ(record(hub)["title"], repeat("界", 240));
  EXPECT_EQ(record(hub)["cwd"], "/w/p");
  EXPECT_EQ(dump(record(hub)["subagent"]), "false");
}

TEST(HubEvents, ApplyEventWithMergesExtraOverBase) {
  // Both calls use ts 100; the second step has the same time as the first and is still taken, so
  // an equal time is not stale.
  const json base = event("step", {{"ts", 100}, {"eventId", "a"}});
  SessionHub hub = ready_hub();
  // The extra eventId b wins over the base's a. Extra that is not an object is ignored, so the
  // base step a is applied with label "".
  EXPECT_TRUE(apply_event_with(hub, base, {{"eventId", "b"}, {"label", "L"}}, kNow));
  EXPECT_TRUE(apply_event_with(hub, base, "not an object", kNow));
  EXPECT_EQ(dump(record(hub)["steps"]),
            R"([{"id":"b","label":"L","ts":100},{"id":"a","label":"","ts":100}])");
}

TEST(HubEvents, ExtremeTimesDoNotOverflow) {
  // The hub starts at 1000, so a log entry stamped before that is historical.
  SessionHub hub = create_session_hub(1000);
  hub.ready = true;
  // The start is older than updatedAt 0 and dropped, but the session and
  // its round stay; the Codex wait of that round is accepted late.
  feed(hub, {codex_event("start", {{"ts", kMin}, {"roundId", "R"}}),
             codex_event("wait", {{"ts", kMin}, {"roundId", "R"}, {"callId", "c"}}),
             codex_event("step", {{"ts", kMax}, {"eventId", "e"}}),
             codex_event("step", {{"ts", kMin}, {"eventId", "f"}}),
             codex_event("end", {{"ts", kMax}, {"status", "error"}})});
  // startedAt keeps kMin from the dropped start. The kMax step is taken as kNow and kept, the kMin
  // step is stale, and the kMax end also becomes kNow, equal to updatedAt and so applied.
  const json& r = record(hub, kCodexKey);
  EXPECT_EQ(dump(r["startedAt"]), std::to_string(kMin));
  EXPECT_TRUE(json_is(r["updatedAt"], kNow));  // kMax lies too far ahead of the clock
  EXPECT_EQ(r["steps"].size(), 1u);
  ASSERT_EQ(hub.events.size(), 2u);
  // The late wait at kMin is before the start at 1000, so it is historical. The error entry, taken
  // at kNow, is not.
  EXPECT_EQ(hub.events[0]["historical"], true);  // before the hub started
  EXPECT_EQ(hub.events[1]["historical"], false);
  EXPECT_EQ(hub.events[1]["kind"], "error");
}

TEST(HubLog, HistoricalWhenBeforeStartOrNotReady) {
  struct Case {
    bool ready;
    uint64_t started_at;
    int64_t ts;
    bool historical;
  };
  // An entry is historical when the hub is not ready or its time lies before started_at. Started
  // at the largest uint64 against kMax is still compared correctly and is historical.
  const std::vector<Case> cases = {
      {true, 1000, 1000, false},
      {true, 1000, 999, true},
      {false, 0, 5000, true},
      {true, 1000, -1, true},
      {true, std::numeric_limits<uint64_t>::max(), kMax, true},
      {true, 0, kMax, false},
  };
  for (const Case& c : cases) {
    SessionHub hub = create_session_hub(c.started_at);
    hub.ready = c.ready;
    // A Codex wait of the current round is taken whatever its time.
    feed(hub, {codex_event("meta", {{"roundId", "R"}}),
               codex_event("wait", {{"ts", c.ts}, {"roundId", "R"}, {"callId", "c"}})});
    ASSERT_EQ(hub.events.size(), 1u);
    EXPECT_EQ(hub.events[0]["historical"], c.historical) << c.started_at << " " << c.ts;
  }
}

TEST(HubLog, KeepsTheNewest500AndLogsAgainOnceDropped) {
  SessionHub hub = fold({event("start", {{"ts", 1}, {"roundId", "R"}})});
  // 501 waits, c0 to c500, in one round.
  for (int i = 0; i <= 500; ++i)
    feed(hub, {event("wait", {{"ts", 10 + i}, {"callId", numbered("c", i)}})});
  // The log keeps kMaxHubEvents entries, 500, so c0's entry is the one dropped and c1 is now
  // first. All 501 pending items stay.
  ASSERT_EQ(hub.events.size(), kMaxHubEvents);
  EXPECT_EQ(hub.events.front()["id"], R"(["mallowen:s1","R","wait","c1"])");
  EXPECT_EQ(record(hub)["pending"].size(), 501u);

  // c0 is still pending but its entry has left the log, so it is told again.
  feed(hub, {event("wait", {{"ts", 1000}, {"callId", "c0"}})});
  EXPECT_EQ(hub.events.size(), kMaxHubEvents);
  EXPECT_EQ(hub.events.back()["id"], R"(["mallowen:s1","R","wait","c0"])");
  EXPECT_TRUE(json_is(hub.events.back()["ts"], 1000));
  EXPECT_EQ(record(hub)["pending"].size(), 501u);
}

TEST(HubLog, RemoveRoundEventsKeepsTheRestInOrder) {
  SessionHub hub = ready_hub();
  // Builds a bare log entry; the session and round are JSON so tests can pass null or a number.
  auto entry = [](json session, json round, const std::string& tag) {
    return json{{"id", tag}, {"sessionId", std::move(session)}, {"roundId", std::move(round)}};
  };
  hub.events = {entry("m:s1", "R1", "a"), entry("m:s1", "R2", "b"), entry("m:s2", "R1", "c"),
                entry("m:s1", "R1", "d"), entry(json(), "R1", "e"), entry("m:s1", 1, "f")};
  // Only entries whose sessionId and roundId equal the given texts are removed, here a and d. The
  // rest keep their order, and the null session e and the numeric round f stay.
  remove_round_events(hub, "m:s1", "R1");
  EXPECT_EQ(log_ids(hub), (std::vector<std::string>{"b", "c", "e", "f"}));
  remove_round_events(hub, "m:s1", "1");  // a number is no text equal to "1"
  EXPECT_EQ(hub.events.size(), 4u);
}

TEST(HubLog, LogsAgainOnceItsRoundsEntriesAreRemoved) {
  // The repeat wait for c at 3 is not logged while c's entry is in the log.
  SessionHub hub = fold({event("start", {{"ts", 1}, {"roundId", "R"}}),
                         event("wait", {{"ts", 2}, {"callId", "c"}})});
  feed(hub, {event("wait", {{"ts", 3}, {"callId", "c"}})});
  ASSERT_EQ(hub.events.size(), 1u);

  // Once the round's entries are gone, the same pending wait is logged again, stamped with its own
  // time 4.
  remove_round_events(hub, "mallowen:s1", "R");
  ASSERT_TRUE(hub.events.empty());
  feed(hub, {event("wait", {{"ts", 4}, {"callId", "c"}})});
  ASSERT_EQ(hub.events.size(), 1u);
  EXPECT_EQ(hub.events[0]["id"], R"(["mallowen:s1","R","wait","c"])");
  EXPECT_TRUE(json_is(hub.events[0]["ts"], 4));
}

TEST(HubThreadIds, RememberStripsOneThreadPrefix) {
  struct Case {
    std::string id;
    std::vector<std::string> stored;
  };
  // One leading "thr_" is removed, case-sensitively. An id that ends up empty is not stored.
  const std::vector<Case> cases = {
      {"thr_abc", {"abc"}}, {"abc", {"abc"}}, {"thr_thr_x", {"thr_x"}},
      {"thr_", {}},         {"", {}},         {"THR_y", {"THR_y"}},
  };
  for (const Case& c : cases) {
    SessionHub hub = ready_hub();
    remember_thread_id(hub, c.id);
    EXPECT_EQ(std::vector<std::string>(hub.thread_ids.begin(), hub.thread_ids.end()), c.stored)
        << c.id;
  }
  // "thr_abc" and "abc" reduce to the same id, so only one is kept.
  SessionHub hub = ready_hub();
  remember_thread_id(hub, "thr_abc");
  remember_thread_id(hub, "abc");
  EXPECT_EQ(hub.thread_ids.size(), 1u);
}

TEST(HubStatus, TerminalStatuses) {
  // Only these three exact texts are terminal; letter case and trailing spaces matter.
  for (const char* s : {"done", "error", "aborted"}) EXPECT_TRUE(is_terminal_status(s)) << s;
  for (const char* s : {"running", "wait", "unknown", "", "Done", "done "})
    EXPECT_FALSE(is_terminal_status(s)) << s;
}

TEST(HubSources, SetSourceStatusReplacesTheEntryWhole) {
  SessionHub hub = ready_hub();
  // The second call replaces the whole entry, which drops the extra key added between the two
  // calls.
  set_source_status(hub, "codex", "ok", "fine", 5);
  hub.sources["codex"]["extra"] = 1;
  set_source_status(hub, "codex", "error", "broken", 7);
  EXPECT_EQ(dump(hub.sources["codex"]), R"({"checkedAt":7,"detail":"broken","status":"error"})");

  // Without a time argument, checkedAt is read from now_ms, so it is at least the value read
  // before the call.
  const uint64_t before = now_ms();
  set_source_status(hub, "mallowen", "disabled", "off");
  EXPECT_GE(hub.sources["mallowen"]["checkedAt"].get<uint64_t>(), before);
}

TEST(HubCreate, StartsEmptyAndNotReady) {
  // Without an argument, started_at comes from now_ms. The hub starts not ready and with every
  // collection empty.
  const uint64_t before = now_ms();
  SessionHub hub = create_session_hub();
  EXPECT_GE(hub.started_at, before);
  EXPECT_FALSE(hub.ready);
  EXPECT_TRUE(hub.events.empty() && hub.sessions.empty() && hub.sources.empty() &&
              hub.thread_ids.empty());
}

}  // namespace
