/*
 * Checks the snapshot publisher against building every snapshot from scratch. One table test pins
 * `next_view_change` to the first time a rendered view differs in more than `elapsed`.
 * Fixed-scenario tests check that entries of unchanged sessions are reused by pointer, that
 * `elapsed` digits match across a wide range of lengths, and that order holds across many chunks.
 * A randomized property run then drives an adapter host's hub through events, commands and direct
 * edits. After each step it compares the published text, the notifications drawn from it and the
 * poll replies with a whole-document reference. Each test keeps one `SnapshotPublisher` across its
 * publishes, so reuse between consecutive snapshots is what gets exercised.
 */
#include "snapshot_publisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapters/host.h"
#include "adapters/host_commands.h"
#include "dispatcher.h"
#include "files.h"
#include "hub.h"
#include "lib.h"
#include "notifications.h"
#include "settings.h"
#include "snapshot.h"
#include "support/home_fixture.h"
#include "support/host_fixture.h"
#include "support/names.h"

namespace {

// Serves as the end of time: a timestamp no clock reaches, and the latest `now` at which an
// unchanging view is compared.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// ------------------------------------------------------------ next change

constexpr int64_t kNow = 10'000'000;

// The cases below rely on members of `extra` replacing the defaults here, such as `status`,
// `pending` or `updatedAt`.
json session_record(const std::string& source, const std::string& sid, json extra) {
  // The `id` comes from `session_key`, so it matches the key the hub stores the record under
  // unless a caller overrides it.
  return merge_objects({{"id", session_key(source, sid)},
                        {"source", source},
                        {"sessionId", sid},
                        {"roundId", "R"},
                        {"status", "running"},
                        {"pending", json::array()},
                        {"endedAt", nullptr}},
                       std::move(extra));
}

// A session recently active in round R, started 5 s before kNow.
json record(json extra = json::object()) {
  // With `updatedAt` at kNow - 1000 = 9,999,000, the staleness bound in the table below is
  // 9,999,000 + 2,700,001 = 12,699,001.
  return session_record(
      "m", "s", merge_objects({{"startedAt", kNow - 5000}, {"updatedAt", kNow - 1000}},
                              std::move(extra)));
}

// Non-optional items carry no `optional` member at all, rather than `optional: false`.
json wait_item(const std::string& id, json ts, bool optional) {
  json item = {{"id", id}, {"ts", std::move(ts)}};
  if (optional) item["optional"] = true;
  return item;
}

// A view less `elapsed`, which moves with every `now` by design.
std::string view_text(const json& session, int64_t now) {
  // `now` is cast to unsigned, so callers pass only non-negative times; kMax still fits.
  json view = make_session_view(session, static_cast<uint64_t>(now));
  view.erase("elapsed");
  return dump_compact(view);
}

// For each case the expected time is also checked against the views themselves. One millisecond
// before it the view is unchanged, and at it the view differs. A case with no change is compared
// at kMax instead.
TEST(NextViewChange, IsTheFirstTimeTheViewDiffersInMoreThanElapsed) {
  struct Case {
    std::string name;
    json session;
    std::optional<int64_t> expected;
  };
  // Staleness needs strictly more than 45 minutes (2,700,000 ms) of quiet, hence the extra
  // millisecond.
  const int64_t quiet = kNow - 1000 + 2'700'001;  // updatedAt + 45 min + 1 ms
  // Ended, aborted, already-stale and malformed records, and any record holding a non-optional
  // wait, expect no change. An optional wait lapses 60,001 ms after its `ts`, and the oldest one
  // decides. In the two-wait case, b at 9,999,100 lapses at 10,059,101, before a.
  const std::vector<Case> cases = {
      {"running, nothing pending: turns stale", record(), quiet},
      {"unknown status turns stale too", record({{"status", "unknown"}}), quiet},
      {"ended: never stale", record({{"status", "done"}}), std::nullopt},
      {"aborted: never stale", record({{"status", "aborted"}}), std::nullopt},
      {"waits for good", record({{"pending", {wait_item("a", kNow - 900'000, false)}}}),
       std::nullopt},
      {"optional wait lapses first",
       record({{"pending", {wait_item("a", kNow - 500, true), wait_item("b", kNow - 900, true)}}}),
       kNow - 900 + 60'001},
      {"optional wait lapses, then it turns stale",
       record({{"pending", {wait_item("a", kNow - 60'001, true)}}}), quiet},
      {"a lapsed optional wait beside one for good",
       record({{"pending", {wait_item("a", kNow - 60'001, true), wait_item("b", 0, false)}}}),
       std::nullopt},
      {"an optional wait without a time has lapsed long ago",
       record({{"pending", {wait_item("a", "soon", true)}}}), quiet},
      {"an optional wait at the end of time never lapses",
       record({{"pending", {wait_item("a", kMax - 60'000, true)}}}), std::nullopt},
      {"already stale", record({{"updatedAt", kNow - 2'700'001}}), std::nullopt},
      {"updatedAt not an integer counts as 0: stale", record({{"updatedAt", 1.0}}), std::nullopt},
      {"updatedAt at the end of time: never stale", record({{"updatedAt", kMax}}), std::nullopt},
      {"pending not an array: never stale", record({{"pending", "x"}}), std::nullopt},
      {"no pending member: never stale", record({{"pending", nullptr}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `next_view_change` is asked from kNow, so a change that already happened before kNow is not
    // reported.
    const std::optional<int64_t> next = next_view_change(c.session, kNow);
    EXPECT_EQ(next, c.expected);
    if (next) {
      // The view must stay equal right up to `next`, so `next` is the first differing moment and
      // not just some later one.
      EXPECT_EQ(view_text(c.session, *next - 1), view_text(c.session, kNow));
      EXPECT_NE(view_text(c.session, *next), view_text(c.session, kNow));
    } else {
      // No change is proved by comparing at the largest time rather than at a few samples.
      EXPECT_EQ(view_text(c.session, kMax), view_text(c.session, kNow));
    }
  }
}

// ------------------------------------------------------------ shared views

std::vector<const SessionViewEntry*> entries_of(const Snapshot& snapshot) {
  // Flattens the chunked entries in snapshot order. The pointers stay valid only while the
  // snapshot is alive.
  std::vector<const SessionViewEntry*> entries;
  for (const auto& chunk : snapshot.sessions)
    for (const auto& entry : *chunk) entries.push_back(entry.get());
  return entries;
}

// Counts entries of `b` that are the very objects found in `a`. This measures reuse by identity,
// not equal content.
size_t shared_entries(const Snapshot& a, const Snapshot& b) {
  const std::vector<const SessionViewEntry*> before = entries_of(a);
  // A set of the earlier pointers makes each lookup logarithmic over the 300 or more entries.
  const std::set<const SessionViewEntry*> kept(before.begin(), before.end());
  size_t shared = 0;
  for (const SessionViewEntry* entry : entries_of(b)) shared += kept.count(entry);
  return shared;
}

TEST(SnapshotPublisher, BuildsAgainOnlyTheViewsThatChanged) {
  constexpr uint64_t kStart = 1'700'000'000'000;
  SessionHub hub = create_session_hub(kStart);
  // The hub is marked ready before any event, so the first snapshot is already a ready one.
  hub.ready = true;
  // Timestamps cycle over 50 ms, so many sessions share a start time and ties have to be ordered
  // by key.
  for (int i = 0; i < 300; ++i) {
    json event = {{"source", "mallowen"}, {"sessionId", numbered("s", i)}, {"type", "start"},
                  {"ts", kStart + static_cast<uint64_t>(i % 50)}};
    if (i == 7)
      event = merge_objects(event, {{"type", "wait"}, {"optional", true}, {"callId", "c"}});
    ASSERT_TRUE(apply_event(hub, event, kStart + 100));
  }
  SnapshotPublisher publisher;
  // The first publish has nothing to reuse: all 300 entries are built.
  const SnapshotPtr first = publish_snapshot(publisher, hub, kStart + 100);
  ASSERT_EQ(entries_of(*first).size(), 300u);
  EXPECT_EQ(first->new_events.size(), 1u);

  // Nothing changed: every view and the events are the very same.
  const SnapshotPtr again = publish_snapshot(publisher, hub, kStart + 200);
  // Publishing again with no hub change reuses all 300 entries even though `now` moved by 100 ms.
  EXPECT_EQ(shared_entries(*first, *again), 300u);
  EXPECT_EQ(again->events, first->events);
  EXPECT_TRUE(again->new_events.empty());

  // One session's event: that view alone is new.
  ASSERT_TRUE(apply_event(hub, {{"source", "mallowen"}, {"sessionId", "s3"}, {"type", "step"},
                                {"eventId", "e"}, {"ts", kStart + 150}}, kStart + 300));
  const SnapshotPtr stepped = publish_snapshot(publisher, hub, kStart + 300);
  // Only s3's entry is rebuilt after its step event; the other 299 are carried over.
  EXPECT_EQ(shared_entries(*again, *stepped), 299u);

  // The optional wait of s7 lapses: only its view is built again; its
  // logged wait stays, so there is nothing new to examine.
  const SnapshotPtr lapsed = publish_snapshot(publisher, hub, kStart + 60'200);
  // At kStart + 60,200 the wait stamped kStart + 7 has lapsed (kStart + 60,007 < kStart + 60,200),
  // while no session is near its 45 minutes of quiet.
  EXPECT_EQ(shared_entries(*stepped, *lapsed), 299u);
  EXPECT_TRUE(lapsed->new_events.empty());
  // Beyond reuse, the whole published text must equal a fresh build at the same time.
  EXPECT_EQ(snapshot_text(*lapsed), dump_compact(build_snapshot(hub, kStart + 60'200)));
}

// Publishes at `now` and expects byte-for-byte the document a fresh `build_snapshot` writes.
void expect_published_as_built(SnapshotPublisher& publisher, SessionHub& hub, uint64_t now) {
  const SnapshotPtr snapshot = publish_snapshot(publisher, hub, now);
  EXPECT_EQ(snapshot_text(*snapshot), dump_compact(build_snapshot(hub, now)));
}

// `elapsed` is written apart from the rest of a view, at every snapshot's
// time for a running round: its digits must be the document's, from a
// millisecond to the end of time.
TEST(SnapshotPublisher, WritesElapsedAsTheDocumentDoes) {
  constexpr int64_t kAt = 1'700'000'000'000;
  // The sessions are set directly in the hub map below, so the hub's own start time plays no part.
  SessionHub hub = create_session_hub(0);
  std::vector<int64_t> lengths;
  // Every length from 0 to 1099 ms covers each small digit count and the boundaries near one
  // second.
  for (int64_t ms = 0; ms < 1100; ++ms) lengths.push_back(ms);
  // Lengths p·9 - 1 through p·9 + 7 sit around numbers like 89, 90, 91 and 97 at every power of
  // ten. The bound p < kMax / 10 keeps p *= 10 from overflowing.
  for (int64_t p = 10; p < kMax / 10; p *= 10)
    for (int64_t d : {-1, 0, 1, 7}) lengths.push_back(p * 9 + d);
  std::mt19937_64 rng(11);
  // Shifting by at least one bit keeps each value below 2^63, so the cast is non-negative. Larger
  // shifts spread the lengths over every magnitude.
  for (int i = 0; i < 600; ++i) lengths.push_back(static_cast<int64_t>(rng() >> (1 + i % 60)));
  int n = 0;
  for (int64_t ms : lengths) {
    // A running round (written at each `now`) and an ended one (written once).
    hub.sessions[numbered("r:", n)] =
        session_record("r", numbered("", n), {{"startedAt", saturating_sub(kAt, ms)}});
    hub.sessions[numbered("e:", n)] =
        session_record("e", numbered("", n), {{"startedAt", -ms}, {"endedAt", 0}});
    ++n;
  }
  // Two odd records: one ending before it starts, at the largest start time, and one whose
  // `startedAt` is text.
  hub.sessions["x:start"] = session_record("x", "start", {{"startedAt", kMax}, {"endedAt", -5}});
  hub.sessions["x:none"] = session_record("x", "none", {{"startedAt", "soon"}});
  SnapshotPublisher publisher;
  // The nows include 0 and the unsigned maximum, which lies beyond any signed timestamp. Reusing
  // one publisher across them checks that running views are rewritten while ended ones are kept.
  for (uint64_t now : {uint64_t{kAt}, uint64_t{kAt} + 1, uint64_t{kAt} + 999'999, uint64_t{0},
                       std::numeric_limits<uint64_t>::max()})
    expect_published_as_built(publisher, hub, now);
}

// Hundreds of views in many chunks, moved, added and removed, most with
// one of a few times, so that ties fall across the chunks' bounds: the
// order stays newest first, then by key.
TEST(SnapshotPublisher, KeepsTheOrderAcrossManyChunks) {
  constexpr int64_t kAt = 1'700'000'000'000;
  SessionHub hub = create_session_hub(0);
  std::mt19937_64 rng(5);
  // `pick(0)` would take a remainder by zero, so callers must pass a positive count.
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Only four distinct times, kAt to kAt + 3000, so equal `updatedAt` values are common and order
  // falls back to the key.
  auto some_time = [&] { return kAt + 1000 * static_cast<int64_t>(pick(4)); };
  int added = 0;
  auto add = [&](int count) {
    for (int i = 0; i < count; ++i, ++added) {
      // Every third added session (added % 3 == 0) belongs to custom:bulk, so
      // `take_source_sessions` removes a scattered third of them.
      const std::string source = added % 3 ? "mallowen" : "custom:bulk";
      hub.sessions[session_key(source, numbered("s", added))] = session_record(
          source, numbered("s", added), {{"updatedAt", some_time()}, {"startedAt", kAt}});
    }
  };
  // Requires a non-empty hub; both callers below check this first.
  auto some_key = [&] {
    auto it = hub.sessions.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(hub.sessions.size())));
    return it->first;
  };

  add(500);
  SnapshotPublisher publisher;
  size_t most_chunks = 0;
  for (int step = 0; step < 100; ++step) {
    SCOPED_TRACE(step);
    // Of 20 kinds, 0–11 move up to four sessions' times, 12–14 add 1 to 60 sessions, 15–17 erase
    // one, 18 drops all custom:bulk sessions and 19 changes nothing.
    const uint64_t kind = pick(20);
    for (int moves = 0; kind < 12 && moves < 4 && !hub.sessions.empty(); ++moves)
      hub.sessions[some_key()]["updatedAt"] = some_time();
    if (kind >= 12 && kind < 15) add(static_cast<int>(1 + pick(60)));
    if (kind >= 15 && kind < 18 && !hub.sessions.empty()) hub.sessions.erase(some_key());
    if (kind == 18) take_source_sessions(hub, "custom:bulk");
    // `now` starts 5 s after the latest `updatedAt` and grows by 1 ms a step, so no view turns
    // stale during the run.
    const uint64_t now = static_cast<uint64_t>(kAt) + 5000 + static_cast<uint64_t>(step);
    const SnapshotPtr snapshot = publish_snapshot(publisher, hub, now);
    most_chunks = std::max(most_chunks, snapshot->sessions.size());
    // ASSERT stops the run at the first mismatch, since later steps would only repeat it.
    ASSERT_EQ(snapshot_text(*snapshot), dump_compact(build_snapshot(hub, now)));
  }
  // At some step the snapshot held more than four chunks, so ties and moves did cross chunk
  // bounds.
  EXPECT_GT(most_chunks, 4u);
}

// ------------------------------------------------------------ property

// Examining as it is defined on the whole document: every event of a ready
// snapshot is looked at, its session found by a walk over the sessions, and
// the file written whenever the ids differ from those last written.
struct WholeDocumentNotifications {
  // Ids in first-seen order, oldest first. Trimming and the file follow this order.
  std::deque<std::string> seen;
  std::unordered_multiset<std::string> seen_lookup;  // the same ids (a file may repeat one)
  // Stays false until the first ready document has been examined.
  bool primed = false;
  std::vector<json> alerts;
  // The seen list last written successfully. It stays nullopt until the first write, so the first
  // examine always writes.
  std::optional<std::deque<std::string>> written;
};

// A non-wait event alerts only once primed and when not historical. A wait event alerts even
// before priming, but only if its session is in the document in the same round and one of its
// pending items holds this wait. The first session whose id matches decides; if none matches,
// there is no alert.
bool alert_due(const json& doc, const json& event, const std::string& id, bool primed) {
  if (!is_json_text(json_member(event, "kind"), "wait"))
    return primed && !is_json_true(json_member(event, "historical"));
  for (const json& session : json_member(doc, "sessions")) {
    if (!json_equal(json_member(session, "id"), json_member(event, "sessionId"))) continue;
    if (!json_equal(json_member(session, "roundId"), json_member(event, "roundId"))) return false;
    const json& pending = json_member(session, "pending");
    return pending.is_array() && std::any_of(pending.begin(), pending.end(), [&](const json& p) {
             return pending_holds_wait_event(id, p);
           });
  }
  return false;
}

void examine_whole_document(WholeDocumentNotifications& state, const fs::path& home,
                            const json& doc) {
  // Only a ready document adds to the seen ids. The alert cap and the file check below run for
  // every document.
  if (is_json_true(json_member(doc, "ready"))) {
    std::unordered_set<std::string> in_snapshot;
    for (const json& event : json_member(doc, "events")) {
      const std::string id = value_text(json_member(event, "id"));
      in_snapshot.insert(id);
      // An id already seen is skipped, so it cannot alert again while it stays in `seen`.
      if (state.seen_lookup.contains(id)) continue;
      state.seen.push_back(id);
      state.seen_lookup.insert(id);
      if (alert_due(doc, event, id, state.primed)) state.alerts.push_back(event);
    }
    // Set after the first ready document, so that document's non-wait events never alert.
    state.primed = true;
    // The oldest beyond the cap go, but none the snapshot carries.
    if (state.seen.size() > kMaxSeenEventIds) {
      size_t excess = state.seen.size() - kMaxSeenEventIds;
      std::deque<std::string> kept;
      for (std::string& id : state.seen) {
        if (excess > 0 && !in_snapshot.contains(id)) {
          --excess;
          // Erasing by iterator removes one copy; erasing by key would remove every copy of a
          // repeated id.
          state.seen_lookup.erase(state.seen_lookup.find(id));
          continue;
        }
        kept.push_back(std::move(id));
      }
      state.seen = std::move(kept);
    }
  }
  // Keeps only the newest `kMaxPendingAlerts` alerts, dropping from the front.
  if (state.alerts.size() > kMaxPendingAlerts)
    state.alerts.erase(state.alerts.begin(),
                       state.alerts.end() - static_cast<std::ptrdiff_t>(kMaxPendingAlerts));
  // The file is rewritten only when the seen ids differ from those last written. A failed write
  // leaves `written` as it was, so the next call tries again.
  if (state.written == state.seen) return;
  // The file's `alerts` member is always written empty; only `seen` carries ids.
  json document = {{"alerts", json::array()}, {"seen", json::array()}};
  for (const std::string& id : state.seen) document["seen"].push_back(id);
  if (write_json_atomic(desktop_notifications_path(home), document)) state.written = state.seen;
}

// Where two texts part, with a little of each around it.
std::string difference(const std::string& a, const std::string& b) {
  // `at` ends at the first differing byte, or at the shorter length when one text is a prefix of
  // the other.
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  // Shows up to 200 bytes before the split. With at = 500, both excerpts cover bytes 300 to 699.
  const size_t from = at > 200 ? at - 200 : 0;
  return "at byte " + std::to_string(at) + "\n published: ..." + a.substr(from, 400) +
         "\n from scratch: ..." + b.substr(from, 400);
}

// Returns 0 when `stat` fails, as for a missing file. The property test takes a changed inode as
// the sign that the file was written.
ino_t inode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads the file raw. nullopt means it could not be opened, so a missing file compares equal on
// both sides.
std::optional<std::string> file_text(const HomeFixture& home) {
  std::ifstream in(desktop_notifications_path(home.path()), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A random run over the hub of an adapter host. Session ids come mostly from
// a few hot ones per source, so that rounds, waits and ends meet, and else
// from a wide range, so that the hub grows to hundreds of sessions.
class RandomRun {
 public:
  // The run's clock starts at `start`, and every choice comes from the seeded generator, so a seed
  // replays the same run.
  RandomRun(AdapterHost& host, uint64_t start, uint64_t seed)
      : host_(host), now_(start), rng_(seed) {}

  // Ids of wait, done and error events the run is likely to log: those of
  // the hot sessions in the rounds and calls events name.
  static std::vector<std::string> likely_event_ids() {
    // Each id is the compact JSON array [key, round, kind, call or round], built for every hot
    // session of every source in rounds r1–r3.
    std::vector<std::string> ids;
    for (const std::string& source : kSources) {
      std::vector<std::string> sids = kHotIds;
      // Codex session ids are a thread prefix followed by a hot thread, rather than a hot id.
      if (source == "codex") {
        sids.clear();
        for (const std::string& prefix : kThreadPrefixes)
          for (const std::string& thread : kHotThreads) sids.push_back(prefix + thread);
      }
      for (const std::string& sid : sids) {
        const std::string key = session_key(source, sid);
        for (const std::string round : {"r1", "r2", "r3"}) {
          for (const json& call : {json("c1"), json("c2"), json(7)})
            ids.push_back(dump_compact(json::array({key, round, "wait", call})));
          for (const std::string kind : {"done", "error"})
            ids.push_back(dump_compact(json::array({key, round, kind, round})));
        }
      }
    }
    // Repeated sources in `kSources` and the repeated empty prefix produce identical ids; sorting
    // and `unique` keep one of each.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  uint64_t now() const { return now_; }
  const std::string& log() const { return log_; }

  // One step: a clock move, then up to a few changes, as one collector
  // command (or poll) makes them.
  void step() {
    // The log holds only this step's actions, which the property test prints in its trace.
    log_.clear();
    advance_clock();
    // 10% of steps change nothing, about 22% make 2 to 4 changes, and the rest make one.
    const size_t changes = pick(10) == 0 ? 0 : pick(4) == 0 ? 2 + pick(3) : 1;
    for (size_t i = 0; i < changes; ++i) change();
  }

 private:
  SessionHub& hub() { return host_.session_hub; }
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(size_t percent) { return pick(100) < percent; }
  template <typename T>
  const T& one_of(const std::vector<T>& items) { return items[pick(items.size())]; }
  // Signed view of the clock, used for the timestamps written into events and records.
  int64_t clock() const { return static_cast<int64_t>(now_); }
  void note(const std::string& what) { log_ += what + "; "; }

  void advance_clock() {
    const size_t kind = pick(100);
    // Over half the moves are short. The other branches aim at the 60 s and 45 min bounds, repeat
    // a millisecond, or set the clock back.
    if (kind < 55) now_ += pick(3000);
    else if (kind < 70) now_ += 59'000 + pick(2500);          // across an optional wait's 60 s
    else if (kind < 78) now_ += 2'699'000 + pick(2500);       // across the 45 min of quiet
    else if (kind < 85) to_a_threshold();
    else if (kind < 98) now_ += 1;
    else now_ -= std::min<uint64_t>(now_ - 1, 1 + pick(90'000));  // a clock set back
    note("now " + std::to_string(now_));
  }

  // To the last moment before, or the first after, a session's optional
  // wait lapses or it turns stale.
  void to_a_threshold() {
    // Does nothing on an empty hub.
    auto key = some_key();
    if (!key) return;
    const json& record = hub().sessions.at(*key);
    // The candidates are the staleness bound of `updatedAt` and the 60 s bound of each pending
    // item's `ts`.
    std::vector<int64_t> times = {json_time(json_member(record, "updatedAt")) + 2'700'000};
    const json& pending = json_member(record, "pending");
    if (pending.is_array())
      for (const json& item : pending) times.push_back(json_time(json_member(item, "ts")) + 60'000);
    // Adding 0 or 1 lands on the last quiet moment or the first changed one, since the bounds are
    // exclusive.
    const int64_t at = one_of(times) + static_cast<int64_t>(pick(2));
    // Only moves the clock forward; a threshold already passed is ignored.
    if (at > clock()) now_ = static_cast<uint64_t>(at);
  }

  // Hot threads 80% of the time, so the same Codex sessions meet again; otherwise one of 40
  // others.
  std::string thread() { return chance(80) ? one_of(kHotThreads) : numbered("w", pick(40)); }
  std::string thread_prefix() { return one_of(kThreadPrefixes); }

  std::string session_id(const std::string& source) {
    if (source == "codex") return thread_prefix() + thread();
    // About 10% of Codeg sessions take a connection id instead of a session id.
    if (source == "codeg" && chance(10)) return numbered("connection:", pick(3));
    return chance(50) ? one_of(kHotIds) : numbered("w", pick(80));
  }

  std::string source() { return one_of(kSources); }

  // An existing session's key, or nullopt when the hub is empty.
  std::optional<std::string> some_key() {
    if (hub().sessions.empty()) return std::nullopt;
    auto it = hub().sessions.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(hub().sessions.size())));
    return it->first;
  }

  // Most times lie just behind the clock. Others are left out, lie up to 10 minutes ahead, lie
  // more than 50 minutes behind, are a non-integer 1.5, or equal the clock.
  json event_time() {
    const size_t kind = pick(100);
    if (kind < 65) return clock() - static_cast<int64_t>(pick(4000));
    if (kind < 72) return nullptr;  // left out: stamped now
    if (kind < 80) return clock() + static_cast<int64_t>(pick(600'000));  // ahead, some too far
    if (kind < 88) return clock() - 3'000'000 - static_cast<int64_t>(pick(600'000));
    if (kind < 92) return 1.5;
    return clock();
  }

  void change() {
    // Weights out of 1000: 73% events, then commands, thread lists, restores, erasures, odd log
    // entries and status changes. The last 5% make the hub ready once.
    const size_t kind = pick(1000);
    if (kind < 730) return apply_random_event();
    if (kind < 760) return close_session();
    if (kind < 763) return remove_source();
    if (kind < 766) return toggle_source_setting();
    if (kind < 806) return remember_thread();
    if (kind < 812) return forget_threads();
    if (kind < 850) return restore_record();
    if (kind < 865) return mark_viewed();
    if (kind < 885) return erase_session();
    if (kind < 886) return clear_sessions();
    if (kind < 900) return log_odd_entry();
    if (kind < 950) return set_status();
    if (!hub().ready) {
      hub().ready = true;
      note("ready");
    }
  }

  void apply_random_event() {
    const std::string src = source();
    const std::string sid = session_id(src);
    // `wait` is listed twice to double its weight, and `bogus` is an unknown type.
    const std::string type = one_of<std::string>({"start", "step", "wait", "wait", "resolve",
                                                  "end", "permission_check",
                                                  "permission_resolve", "meta", "activity",
                                                  "bogus"});
    json event = {{"source", src}, {"sessionId", sid}, {"type", type}};
    if (json ts = event_time(); !ts.is_null()) event["ts"] = std::move(ts);
    auto found = hub().sessions.find(session_key(src, sid));
    // Half the time a known session's event reuses its current round, so rounds continue instead
    // of always switching.
    if (found != hub().sessions.end() && chance(50))
      event["roundId"] = json_member(found->second, "roundId");
    else if (chance(60)) event["roundId"] = one_of<std::string>({"r1", "r2", "r3"});
    if (chance(85)) {
      // `callId` and `eventId` share one value, which can be the number 7 rather than a string.
      const json call = one_of<json>({"c1", "c2", "c3", 7});
      event["callId"] = call;
      event["eventId"] = call;
    }
    if (type == "wait") {
      event["text"] = one_of<std::string>({"Allow?", "选哪个？", ""});
      event["tool"] = "ask";
      if (chance(35)) event["optional"] = true;
      if (chance(20)) event["questions"] = json::array({{{"question", "Q?"}}});
    }
    if (type == "end") {
      if (chance(85)) event["status"] = one_of<std::string>({"done", "error", "aborted"});
      if (chance(30)) event["endedBy"] = "user";
    }
    if (type == "step") event["label"] = "step";
    if (chance(20))
      event["title"] = one_of<std::string>({"t1", "标题", std::string(300, 'x'), ""});
    if (chance(10)) event["cwd"] = one_of<std::string>({"/w/p", "C:\\w\\q\\", "", "/"});
    if (src == "codeg" && chance(30)) event["externalId"] = thread_prefix() + thread();
    if (chance(3)) event["sourceLabel"] = "label";
    if (chance(3)) event["subagent"] = true;
    note("event " + dump_compact(event));
    (void)apply_event(hub(), event, now_);
  }

  // As a desktop client closes a session it shows: its current round.
  void close_session() {
    // Does nothing on an empty hub, like each action that picks a key.
    auto key = some_key();
    if (!key) return;
    const json& record = hub().sessions.at(*key);
    const json payload = {{"source", json_member(record, "source")},
                          {"sessionId", json_member(record, "sessionId")},
                          {"roundId", json_member(record, "roundId")}};
    note("close " + dump_compact(payload));
    (void)handle_host_command(host_, "session_monitor_close", payload);
  }

  void remove_source() {
    const std::string src = source();
    note("take sessions of " + src);
    take_source_sessions(hub(), src);
  }

  // A changed source setting resets the source: its sessions go (and a
  // Codeg reset forgets the threads Codeg drives).
  void toggle_source_setting() {
    const std::string src = one_of<std::string>({"codex", "mallowen", "zephrin-ide", "codeg"});
    // A copy of the host's settings with one source's flag flipped, sent through the host command,
    // not written directly.
    json settings = host_.settings;
    json& enabled = settings["sources"][src]["enabled"];
    enabled = !is_json_true(enabled);
    note("settings: " + src + (is_json_true(enabled) ? " on" : " off"));
    (void)handle_host_command(host_, "settings_set", settings);
  }

  void remember_thread() {
    const std::string id = thread_prefix() + thread();
    note("remember thread " + id);
    remember_thread_id(hub(), id);
  }

  void forget_threads() {
    note("forget threads");
    hub().thread_ids.clear();
  }

  // A record put back whole, as the Codex restore does, also with members
  // the hub would not write itself.
  void restore_record() {
    auto key = some_key();
    if (!key) return;
    // The record is copied, altered by one of eight kinds, and written back. One time in five it
    // goes under a Codex key that may differ from its own `id`.
    json record = hub().sessions.at(*key);
    const size_t kind = pick(8);
    if (kind == 0) record.erase("externalId");
    if (kind == 1) record["id"] = one_of<json>({"codex:A", "mallowen:h1", 5});
    if (kind == 2) record["updatedAt"] = one_of<json>({1.5, "x", -5});
    if (kind == 3) record["pending"] = one_of<json>({"x", nullptr});
    if (kind == 4) record.erase("startedAt");
    if (kind == 5) record["endedAt"] = clock() - 10;
    if (kind == 6) {
      // Sets one optional wait 59 s old, which lapses within about a second of clock, beside a
      // newer one that is optional half the time.
      record["status"] = "wait";
      record["pending"] = json::array({wait_item("r", clock() - 59'000, true),
                                       wait_item("s", clock() - 1000, chance(50))});
    }
    if (kind == 7) record["recovered"] = true;
    std::string target = *key;
    if (chance(20)) target = session_key("codex", thread_prefix() + thread());
    note("restore " + target + " " + dump_compact(record));
    hub().sessions[target] = std::move(record);
  }

  void mark_viewed() {
    auto key = some_key();
    if (!key) return;
    note("viewed " + *key);
    // `find_for_update` yields a pointer, and nothing is changed when it is null.
    if (json* record = hub().sessions.find_for_update(*key))
      (*record)["viewedRoundId"] = json_member(*record, "roundId");
  }

  void erase_session() {
    auto key = some_key();
    if (!key) return;
    const size_t kind = pick(3);
    note("erase " + *key + " by " + std::to_string(kind));
    // Three erasure paths are tried in turn: by key, by iterator, and `take`. With
    // `remove_round_events`, half of them also drop a round's events.
    if (kind == 0) hub().sessions.erase(*key);
    if (kind == 1) hub().sessions.erase(hub().sessions.find(*key));
    if (kind == 2) (void)hub().sessions.take(*key);
    if (chance(50)) remove_round_events(hub(), *key, one_of<std::string>({"r1", "r2", "r3"}));
  }

  void clear_sessions() {
    note("clear sessions");
    hub().sessions.clear();
  }

  void log_odd_entry() {
    auto key = some_key();
    // Entries carry non-string or odd ids and either a hub key or a number as `sessionId`, so
    // lookups by id must cope with values no event would hold.
    json entry = {{"id", one_of<json>({5, nullptr, "odd"})},
                  {"sessionId", key ? json(*key) : json(7)},
                  {"kind", one_of<std::string>({"done", "wait"})},
                  {"roundId", "r1"},
                  {"ts", clock()},
                  {"historical", chance(50)}};
    note("log " + dump_compact(entry));
    hub().events.push_back(std::move(entry));
    // Keeps the hub's event log at `kMaxHubEvents`, dropping the oldest.
    if (hub().events.size() > kMaxHubEvents) hub().events.pop_front();
  }

  void set_status() {
    const std::string src = source();
    note("status of " + src);
    set_source_status(hub(), src, one_of<std::string>({"ok", "error"}), "detail", now_);
  }

  // Codex and Codeg appear twice, doubling their share of picks.
  static inline const std::vector<std::string> kSources = {
      "codex", "codex", "mallowen", "zephrin-ide", "codeg", "codeg", "custom:tool"};
  static inline const std::vector<std::string> kHotIds = {"h0", "h1", "h2", "h3", "h4"};
  static inline const std::vector<std::string> kHotThreads = {"A", "B", "C", "D"};
  // The empty prefix appears twice, so bare thread ids are picked half the time.
  static inline const std::vector<std::string> kThreadPrefixes = {"", "", "thr_", "thr_thr_"};

  AdapterHost& host_;
  uint64_t now_;
  std::mt19937_64 rng_;
  std::string log_;
};

// After every step the published snapshot writes exactly what the snapshot
// built from scratch writes, the poll reply around it is the one written
// from that document, and the notifications drawn from it (alerts, seen
// ids, the file and whether it was written) are those drawn from the
// document.
class SnapshotPublisherProperty : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SnapshotPublisherProperty, PublishesWhatBuildingFromScratchGives) {
  // Each seed runs 1000 steps on a fresh in-memory host.
  constexpr int kSteps = 1000;
  constexpr uint64_t kStart = 1'700'000'000'000;
  HomeFixture host_home;
  auto host = in_memory_host(host_home.path(), kStart);
  RandomRun run(*host, kStart, GetParam());

  // Both trackers start from the same file: more ids than the cap, a few of
  // them twice, the oldest those of events the run is likely to carry, so
  // that the trim meets ids it must keep.
  HomeFixture published_home, document_home;
  json seen = json::array();
  for (const std::string& id : RandomRun::likely_event_ids()) seen.push_back(id);
  // The 480 distinct likely ids come first and `old-` ids fill up to 2100. That is 1620 of them,
  // so old-0 to old-19 appear twice.
  for (int i = 0; seen.size() < 2100; ++i) seen.push_back(numbered("old-", i % 1600));
  for (const HomeFixture* home : {&published_home, &document_home})
    ASSERT_TRUE(write_json_atomic(desktop_notifications_path(home->path()),
                                  {{"alerts", json::array()}, {"seen", seen}}));
  DesktopNotificationState published = load_desktop_notifications(published_home.path());
  WholeDocumentNotifications document;
  // The reference tracker starts from the same ids in the same order, with a matching multiset.
  for (const json& id : seen) {
    document.seen.push_back(id.get<std::string>());
    document.seen_lookup.insert(id.get<std::string>());
  }

  json settings = default_settings();
  settings["notifications"]["desktop"] = true;
  // The client `owner` holds the lease, so the poll below answers as owner.
  ClientLeaseTable leases = {{"owner", MonotonicTime{}}};
  std::string owner = "owner";
  const std::optional<std::string> warning;
  const CommandSender no_collector;
  const std::string poll = R"({"command":"poll","payload":{"client":"owner"}})";

  SnapshotPublisher publisher;
  size_t alerts = 0;
  for (int step = 0; step < kSteps; ++step) {
    run.step();
    SCOPED_TRACE("step " + std::to_string(step) + ": " + run.log());
    // Both are taken at the same `now` after the same step, so their texts must match exactly.
    const SnapshotPtr snapshot = publish_snapshot(publisher, host->session_hub, run.now());
    const json doc = build_snapshot(host->session_hub, run.now());
    const std::string expected = dump_compact(doc);
    const std::string text = snapshot_text(*snapshot);
    ASSERT_TRUE(text == expected) << difference(text, expected);

    // Inodes are read before examining, so a write by either side shows up as a changed inode.
    const ino_t published_file = inode_of(desktop_notifications_path(published_home.path()));
    const ino_t document_file = inode_of(desktop_notifications_path(document_home.path()));
    examine_snapshot(published, published_home.path(), *snapshot);
    examine_whole_document(document, document_home.path(), doc);
    ASSERT_EQ(dump_compact(published.pending_alerts), dump_compact(document.alerts));
    ASSERT_TRUE(std::ranges::equal(published.seen_event_ids, document.seen));
    ASSERT_EQ(published.primed, document.primed);
    ASSERT_EQ(file_text(published_home), file_text(document_home));
    // Both sides must agree on whether the file was written at this step, not only on what it
    // holds.
    ASSERT_EQ(inode_of(desktop_notifications_path(published_home.path())) != published_file,
              inode_of(desktop_notifications_path(document_home.path())) != document_file)
        << "one side wrote the file, the other did not";

    // Now and then the owner polls, twice on the same snapshot.
    if (step % 25 != 0) continue;
    CurrentSnapshot current{snapshot, std::nullopt};
    // Pending alerts are counted before the poll hands them out.
    alerts += published.pending_alerts.size();
    // The expected reply carries the reference alerts after the settings filter. The second poll
    // on the same snapshot expects an empty `notifications`, so a poll drains what it returns.
    const json reply = {
        {"notifications", filter_desktop_notifications(settings, std::move(document.alerts))},
        {"owner", true},
        {"settings", settings},
        {"snapshot", doc},
        {"warning", nullptr}};
    document.alerts.clear();
    const json again = merge_objects(reply, {{"notifications", json::array()}});
    for (const json& expected_reply : {reply, again}) {
      RpcContext ctx{poll,    leases,  owner,        published.pending_alerts, settings,
                     current, warning, no_collector, MonotonicTime{}};
      auto value = handle_rpc_command(ctx);
      ASSERT_TRUE(value) << value.error();
      std::string reply_text;
      append_rpc_value(reply_text, *value);
      const std::string written = dump_compact(expected_reply);
      ASSERT_TRUE(reply_text == written) << difference(reply_text, written);
    }
  }
  // The run reached what it is meant to exercise.
  EXPECT_GT(alerts, 100u);
  // The seen list reached the cap, so trimming was exercised.
  EXPECT_GE(published.seen_event_ids.size(), kMaxSeenEventIds);
}

// Fixed seeds, each its own run of a thousand steps, so that the runs go in
// parallel.
INSTANTIATE_TEST_SUITE_P(FixedSeeds, SnapshotPublisherProperty,
                         ::testing::Values(uint64_t{20240613}, uint64_t{1}, uint64_t{2}));

}  // namespace
