/*
 * Folds the events that hooks and watchers report into a SessionHub: one JSON record per session
 * in a SessionTable keyed "source:sessionId", a capped EventLog of wait, done and error entries,
 * per-source status entries and a set of thread ids. apply_event checks the event's source,
 * session and time, creates the record if needed, copies its descriptive keys, rejects stale or
 * foreign-round events, and then hands off to one apply_ helper per type. Each record's `pending`
 * array has a PendingCallIds cache of id hashes that the SessionTable keeps only for
 * record_with_pending_ids. Any other mutable access drops that cache and marks the key changed.
 * The EventLog keeps serials and id counts in step with its entries and bumps its version on every
 * change.
 */
#include "hub.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lib.h"

namespace {

// Character limits that truncate_chars applies to the texts a record keeps, so one event cannot
// grow a record without bound.
constexpr size_t kMaxTitleChars = 240;
constexpr size_t kMaxSourceLabelChars = 60;
constexpr size_t kMaxParentTitleChars = 80;
constexpr size_t kMaxStepLabelChars = 200;
constexpr size_t kMaxWaitTextChars = 500;

// A record created by an event without a round gets this prefix followed by the event time as its
// round id; the first event that names a real round replaces it.
constexpr std::string_view kObservedPrefix = "observed:";

// Keys any event may carry that describe the session rather than its round.
constexpr std::string_view kDescriptiveKeys[] = {
    "cwd",     "title",       "folderId",    "agentType", "externalId",
    "webPort", "hostKind",    "sourceLabel", "parentTitle", "subagent"};

// The texts kept on a session are cut by characters; the other descriptive
// keys are copied as they are (a boolean `subagent`, a number `webPort`).
size_t text_limit(std::string_view key) {
  if (key == "title") return kMaxTitleChars;
  if (key == "sourceLabel") return kMaxSourceLabelChars;
  if (key == "parentTitle") return kMaxParentTitleChars;
  return 0;
}

// With no round, the round id is derived from the time: ts 5000 gives "observed:5000". `updatedAt`
// starts at 0, and the max taken in apply_event then sets it from the first accepted event.
json new_session_record(const std::string& key, const std::string& source,
                        const std::string& sid, const std::string& round, int64_t ts) {
  return {
      {"id", key},
      {"source", source},
      {"sessionId", sid},
      {"cwd", ""},
      {"title", ""},
      {"roundId", round.empty() ? std::string(kObservedPrefix) + std::to_string(ts) : round},
      {"startedAt", ts},
      {"updatedAt", 0},
      {"status", "unknown"},
      {"steps", json::array()},
      {"pending", json::array()},
      {"tokens", nullptr},
      {"endedAt", nullptr},
  };
}

// The arrays of a record are always arrays; a record restored from
// elsewhere that breaks this gets an empty one rather than a throw.
json& array_member(json& record, const char* key) {
  // Indexing inserts the key when it is missing, so the returned reference always names an array
  // member of the record.
  json& v = record[key];
  if (!v.is_array()) v = json::array();
  return v;
}

// Matches an item's `id` against the event's `eventId`, which is how steps are kept free of
// duplicates.
bool contains_event_id(const json& items, const json& event) {
  const json& id = json_member(event, "eventId");
  return std::any_of(items.begin(), items.end(), [&](const json& item) {
    return json_equal(json_member(item, "id"), id);
  });
}

// Same test against `callId`, used for the permission checks, whose items store the call id as
// `id`.
bool contains_call_id(const json& items, const json& event) {
  const json& id = json_member(event, "callId");
  return std::any_of(items.begin(), items.end(), [&](const json& item) {
    return json_equal(json_member(item, "id"), id);
  });
}

// The items must already be an array, as get_ref requires one; the only caller passes
// array_member's result.
void remove_by_call_id(json& items, const json& event) {
  const json& id = json_member(event, "callId");
  std::erase_if(items.get_ref<json::array_t&>(),
                [&](const json& item) { return json_equal(json_member(item, "id"), id); });
}

// hashes[i] is the hash of pending[i]'s id, and counts says how many items share each hash, so a
// lookup for an absent hash ends without a scan. A record without a `pending` array gives empty
// ids.
PendingCallIds pending_call_ids_of(const json& record) {
  PendingCallIds ids;
  const json& pending = json_member(record, "pending");
  if (!pending.is_array()) return ids;
  ids.hashes.reserve(pending.size());
  for (const json& item : pending) {
    ids.hashes.push_back(json_equal_hash(json_member(item, "id")));
    ++ids.counts[ids.hashes.back()];
  }
  return ids;
}

// The record's `pending` array (made one when it is not) with its ids in
// step; a count that differs can only come from a change the table did not
// see, and is mended by hashing again.
json& pending_in_step(json& record, PendingCallIds& ids) {
  // Only a change that alters the array's length is noticed here; the cache is rebuilt from the
  // record in that case.
  json& pending = array_member(record, "pending");
  if (ids.hashes.size() != pending.size()) ids = pending_call_ids_of(record);
  return pending;
}

// Walks from the end and stops once it has seen as many items with this hash as counts records.
// Example: hashes [h, x, h] with counts[h] = 2 checks index 2, then index 0. json_equal settles
// hash collisions.
bool holds_pending_call(const json& pending, const PendingCallIds& ids, const json& id,
                        size_t hash) {
  auto count = ids.counts.find(hash);
  if (count == ids.counts.end()) return false;
  size_t left = count->second;
  for (size_t i = ids.hashes.size(); left > 0 && i-- > 0;) {
    if (ids.hashes[i] != hash) continue;
    --left;
    if (json_equal(json_member(pending[i], "id"), id)) return true;
  }
  return false;
}

// Removes every pending item whose `id` is the event's `callId`, keeping
// the order of the rest. Looked for from the end, where the items that
// resolutions in a row remove are taken from.
void remove_pending_call(json& pending, PendingCallIds& ids, const json& event) {
  const json& id = json_member(event, "callId");
  const size_t hash = json_equal_hash(id);
  auto count = ids.counts.find(hash);
  if (count == ids.counts.end()) return;
  json::array_t& items = pending.get_ref<json::array_t&>();
  size_t left = count->second;
  size_t removed = 0;
  // Erasing at i while i only decreases leaves the indexes still to be visited unchanged; hashes
  // is erased at the same index so it stays parallel to items.
  for (size_t i = items.size(); left > 0 && i-- > 0;) {
    if (ids.hashes[i] != hash) continue;
    --left;
    if (!json_equal(json_member(items[i], "id"), id)) continue;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    ids.hashes.erase(ids.hashes.begin() + static_cast<std::ptrdiff_t>(i));
    ++removed;
  }
  // A count that reaches zero is erased, so later lookups for this hash stop at the find above.
  count->second -= removed;
  if (count->second == 0) ids.counts.erase(count);
}

// The array, hashes and counts are updated together; a caller that pushed to `pending` directly
// would leave the cache out of step.
void add_pending_call(json& pending, PendingCallIds& ids, json item, size_t hash) {
  pending.push_back(std::move(item));
  ids.hashes.push_back(hash);
  ++ids.counts[hash];
}

void clear_pending(json& record, PendingCallIds& ids) {
  // Replaces the array and empties the cache together, so no size mismatch can follow.
  record["pending"] = json::array();
  ids.hashes.clear();
  ids.counts.clear();
}

// `wait` while something is pending, else `running`.
void set_active_status(json& record) {
  const json& pending = json_member(record, "pending");
  const bool waiting = pending.is_array() && !pending.empty();
  record["status"] = waiting ? "wait" : "running";
}

// Null values and values whose text is empty are skipped, so an event cannot blank a kept key. A
// limited key is stored as truncated text, while the others keep the event's own JSON type.
void copy_descriptive_keys(json& record, const json& event) {
  for (std::string_view key : kDescriptiveKeys) {
    const json& v = json_member(event, key);
    if (v.is_null()) continue;
    std::string text = value_text(v);
    if (text.empty()) continue;
    const size_t limit = text_limit(key);
    record[std::string(key)] = limit ? json(truncate_chars(text, limit)) : v;
  }
}

// Appends a log entry unless one with the same id is still in the log; the
// serve loop reads the call id back out of a `wait` entry's id.
void log_event(SessionHub& hub, const std::string& key, const json& record,
               const std::string& kind, json x, int64_t ts) {
  // The entry id is the compact JSON of [key, round, kind, x], so a repeated wait for the same
  // call id in the same round is logged once while an entry with that id is still in the log. An
  // entry is historical when its time is before the hub started or the hub is not yet ready; past
  // kMaxHubEvents the oldest entry goes.
  const json& round = json_member(record, "roundId");
  std::string id = dump_compact(json::array({key, round, kind, std::move(x)}));
  if (hub.events.contains_id(id)) return;
  const bool before_start = ts < 0 || static_cast<uint64_t>(ts) < hub.started_at;
  hub.events.push_back({
      {"id", std::move(id)},
      {"sessionId", key},
      {"roundId", round},
      {"kind", kind},
      {"ts", ts},
      {"historical", before_start || !hub.ready},
      {"title", json_member(record, "title")},
  });
  if (hub.events.size() > kMaxHubEvents) hub.events.pop_front();
}

void start_new_round(json& record, PendingCallIds& pending_ids, const std::string& source,
                     const std::string& round, int64_t ts) {
  // A start without a round id gets "turn:<ts>", e.g. "turn:5000". Pending calls, permission
  // checks, steps and tokens all belong to the previous round and are reset here.
  record["roundId"] = round.empty() ? "turn:" + std::to_string(ts) : round;
  record["startedAt"] = ts;
  record["endedAt"] = nullptr;
  clear_pending(record, pending_ids);
  record["permissionChecks"] = json::array();
  record["steps"] = json::array();
  record["status"] = "running";
  record["tokens"] = nullptr;
  if (source == "codex") record.erase("recovered");
  record.erase("endedBy");
}

void apply_end(SessionHub& hub, const std::string& key, json& record,
               PendingCallIds& pending_ids, const json& event, int64_t ts) {
  // The status is copied from the event as it is. Only done and error are logged, with the round
  // id as the entry's extra part, so each round logs at most one of each.
  record["status"] = json_member(event, "status");
  record["endedAt"] = ts;
  clear_pending(record, pending_ids);
  record["permissionChecks"] = json::array();
  if (!member_text(event, "endedBy").empty()) record["endedBy"] = json_member(event, "endedBy");
  const std::string status = member_text(record, "status");
  if (status == "done" || status == "error")
    log_event(hub, key, record, status, json_member(record, "roundId"), ts);
}

void apply_step(json& record, const json& event, int64_t ts) {
  // Steps arriving after the round ended are ignored. Duplicates by event id are dropped, and past
  // kMaxSessionSteps the oldest step goes.
  if (has_terminal_status(record)) return;
  json& steps = array_member(record, "steps");
  if (!contains_event_id(steps, event)) {
    steps.push_back({
        {"id", json_member(event, "eventId")},
        {"ts", ts},
        {"label", truncate_chars(member_text(event, "label"), kMaxStepLabelChars)},
    });
    if (steps.size() > kMaxSessionSteps) steps.erase(steps.begin());
  }
  set_active_status(record);
}

void apply_wait(SessionHub& hub, const std::string& key, json& record,
                PendingCallIds& pending_ids, const json& event, int64_t ts) {
  // A repeated wait for a call already pending adds no item, but the status is still set to wait
  // and the log step runs, deduplicated there by its id.
  if (has_terminal_status(record)) return;
  json& pending = pending_in_step(record, pending_ids);
  const json& call_id = json_member(event, "callId");
  const size_t hash = json_equal_hash(call_id);
  if (!holds_pending_call(pending, pending_ids, call_id, hash)) {
    const json& questions = json_member(event, "questions");
    json item = {
        {"id", json_member(event, "callId")},
        {"tool", json_member(event, "tool")},
        {"text", truncate_chars(member_text(event, "text"), kMaxWaitTextChars)},
        {"questions", questions.is_array() ? questions : json::array()},
        {"ts", ts},
    };
    const json& optional = json_member(event, "optional");
    // Only a true `optional` is kept; any other value leaves the key off the item.
    if (optional.is_boolean() && optional.get<bool>()) item["optional"] = true;
    add_pending_call(pending, pending_ids, std::move(item), hash);
  }
  record["status"] = "wait";
  log_event(hub, key, record, "wait", json_member(event, "callId"), ts);
}

void apply_resolve(json& record, PendingCallIds& pending_ids, const json& event) {
  // Removal runs even on an ended round, where `pending` was already cleared; the status is
  // recomputed only while the round is active.
  remove_pending_call(pending_in_step(record, pending_ids), pending_ids, event);
  if (!has_terminal_status(record)) set_active_status(record);
}

void apply_permission_check(json& record, const json& event, int64_t ts) {
  if (has_terminal_status(record)) return;
  json& checks = array_member(record, "permissionChecks");
  if (contains_call_id(checks, event)) return;
  checks.push_back({{"id", json_member(event, "callId")}, {"ts", ts}});
}

void apply_permission_resolve(json& record, const json& event) {
  remove_by_call_id(array_member(record, "permissionChecks"), event);
}

}  // namespace

// Hands out a mutable record, so the cached pending ids are dropped: the caller may change
// `pending` behind the cache. A missing key gets a null record.
json& SessionTable::operator[](const std::string& key) {
  changed_.insert(key);
  pending_ids_.erase(key);
  return map_[key];
}

// Like operator[] but creates nothing; a missing key returns nullptr and marks nothing.
json* SessionTable::find_for_update(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  changed_.insert(key);
  pending_ids_.erase(key);
  return &it->second;
}

// The key is marked changed only when something was erased.
size_t SessionTable::erase(const std::string& key) {
  const size_t erased = map_.erase(key);
  if (erased) changed_.insert(key);
  pending_ids_.erase(key);
  return erased;
}

SessionTable::const_iterator SessionTable::erase(const_iterator it) {
  changed_.insert(it->first);
  pending_ids_.erase(it->first);
  return map_.erase(it);
}

// Every existing key is marked changed before the map is emptied, so a reader of take_changed
// learns of each removal.
void SessionTable::clear() {
  for (const auto& [key, record] : map_) changed_.insert(key);
  map_.clear();
  pending_ids_.clear();
}

// Moves the record out of its node; a missing key returns nullopt and marks nothing.
std::optional<json> SessionTable::take(const std::string& key) {
  auto node = map_.extract(key);
  if (node.empty()) return std::nullopt;
  changed_.insert(key);
  pending_ids_.erase(key);
  return std::move(node.mapped());
}

// The only access that keeps the cache: it is built from the record on first use. The caller must
// then change `pending` only through the helpers that update both.
std::pair<json&, PendingCallIds&> SessionTable::record_with_pending_ids(const std::string& key) {
  changed_.insert(key);
  json& record = map_[key];
  auto [ids, made] = pending_ids_.try_emplace(key);
  if (made) ids->second = pending_call_ids_of(record);
  return {record, ids->second};
}

// Returns the keys changed since the last call and starts a new empty set.
std::set<std::string> SessionTable::take_changed() { return std::exchange(changed_, {}); }

void ThreadIdSet::insert(std::string id) {
  // Only a newly inserted id is marked changed.
  auto [it, inserted] = ids_.insert(std::move(id));
  if (inserted) changed_.insert(*it);
}

void ThreadIdSet::clear() {
  // merge moves each id into changed_ before the set is emptied, so every removed id is reported.
  changed_.merge(ids_);
  ids_.clear();
}

std::set<std::string> ThreadIdSet::take_changed() { return std::exchange(changed_, {}); }

EventLog::EventLog(std::initializer_list<json> entries) { *this = entries; }

// Rebuilds the counts and serials through push_back. next_serial_ is not reset, so serials keep
// rising across reassignments.
EventLog& EventLog::operator=(std::initializer_list<json> entries) {
  entries_.clear();
  serials_.clear();
  id_counts_.clear();
  for (const json& entry : entries) push_back(entry);
  ++version_;
  return *this;
}

// Only string ids are counted, matching contains_id lookups by text.
void EventLog::count_id(const json& entry) {
  if (const json& id = json_member(entry, "id"); id.is_string())
    ++id_counts_[id.get_ref<const std::string&>()];
}

// Mirrors count_id: a non-string id was never counted and is skipped.
void EventLog::uncount_id(const json& entry) {
  const json& id = json_member(entry, "id");
  if (!id.is_string()) return;
  auto count = id_counts_.find(id.get_ref<const std::string&>());
  if (--count->second == 0) id_counts_.erase(count);
}

// Each entry gets the next serial, and the version changes so readers can tell the log moved.
void EventLog::push_back(json entry) {
  count_id(entry);
  entries_.push_back(std::move(entry));
  serials_.push_back(next_serial_++);
  ++version_;
}

void EventLog::pop_front() {
  uncount_id(entries_.front());
  entries_.pop_front();
  serials_.pop_front();
  ++version_;
}

// Compacts in place and keeps order, moving each serial with its entry. The version changes only
// when at least one entry was dropped.
void EventLog::erase_if(const std::function<bool(const json&)>& drop) {
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (drop(entries_[i])) {
      uncount_id(entries_[i]);
      continue;
    }
    if (kept != i) {
      entries_[kept] = std::move(entries_[i]);
      serials_[kept] = serials_[i];
    }
    ++kept;
  }
  if (kept == entries_.size()) return;
  entries_.resize(kept);
  serials_.resize(kept);
  ++version_;
}

SessionHub create_session_hub() { return create_session_hub(now_ms()); }

SessionHub create_session_hub(uint64_t now) {
  SessionHub hub;
  hub.started_at = now;
  return hub;
}

// "codex" and "abc" give "codex:abc".
std::string session_key(std::string_view source, std::string_view session_id) {
  std::string key;
  key.reserve(source.size() + 1 + session_id.size());
  key.append(source).append(":").append(session_id);
  return key;
}

bool is_terminal_status(std::string_view status) {
  return status == "done" || status == "error" || status == "aborted";
}

bool has_terminal_status(const json& record) {
  return is_terminal_status(member_text(record, "status"));
}

bool apply_event(SessionHub& hub, json event) {
  return apply_event(hub, std::move(event), now_ms());
}

// Returns false for a missing source or session id, a stale event, or one naming another round;
// true otherwise, including for meta.
bool apply_event(SessionHub& hub, json event, uint64_t now) {
  const std::string source = member_text(event, "source");
  const std::string sid = member_text(event, "sessionId");
  if (source.empty() || sid.empty()) return false;
  const std::string key = session_key(source, sid);
  const int64_t clock = clamp_to_signed(now);
  int64_t ts = json_i64(json_member(event, "ts")).value_or(clock);
  // A time far ahead (a tool sending microseconds, a clock set wrong) would
  // become the session's `updatedAt` and make all its later events stale.
  if (saturating_sub(ts, clock) > kMaxEventLeadMs) ts = clock;
  const std::string type = member_text(event, "type");
  const std::string round = member_text(event, "roundId");

  // Created before any check: even a dropped event leaves its session.
  auto [record, pending_ids] = hub.sessions.record_with_pending_ids(key);
  // A record that is not an object, whether new or restored broken, is rebuilt; its cached ids are
  // reset to match the empty `pending`.
  if (!record.is_object()) {
    record = new_session_record(key, source, sid, round, ts);
    pending_ids = PendingCallIds{};
  }

  copy_descriptive_keys(record, event);

  // Meta only copies descriptive keys and may replace an observed round id; it leaves `updatedAt`
  // and the status alone.
  if (type == "meta") {
    if (!round.empty() && member_text(record, "roundId").starts_with(kObservedPrefix))
      record["roundId"] = round;
    return true;
  }

  const bool current_round = !round.empty() && round == member_text(record, "roundId");
  // Codex may deliver a wait or its resolution after newer events of the
  // same round; those still describe the round and must not be lost. Nothing
  // of a round comes after its end, so the end of the current round, stamped
  // earlier than its last event (racing hook processes, a clock a little
  // behind), still ends it; a second, older end of an ended round does not.
  const bool late_codex = source == "codex" && (type == "wait" || type == "resolve");
  const bool late_end = type == "end" && !has_terminal_status(record);
  const bool late_accepted = current_round && (late_end || late_codex);
  const int64_t prev = json_time(json_member(record, "updatedAt"));
  // Example: with `updatedAt` 5000, a step at 4900 is dropped, while an end of the current,
  // unended round at 4900 is applied and moved to 5000, so `endedAt` is never before the last
  // event.
  if (ts < prev && !late_accepted) return false;
  if (type == "end" && ts < prev) ts = prev;

  // A start without a round id always opens a round, even on a record whose
  // own round id reads as empty (a restored record may lack one).
  if (type == "start" && (round.empty() || round != member_text(record, "roundId")))
    start_new_round(record, pending_ids, source, round, ts);

  if (!round.empty()) {
    if (member_text(record, "roundId").starts_with(kObservedPrefix)) record["roundId"] = round;
    // A non-start event naming another round is dropped, though its descriptive keys have already
    // been copied onto the record.
    if (type != "start" && round != member_text(record, "roundId")) return false;
  }

  // The max keeps accepted late events from moving `updatedAt` back.
  record["updatedAt"] = std::max(ts, json_time(json_member(record, "updatedAt")));

  if (type == "end") apply_end(hub, key, record, pending_ids, event, ts);
  else if (type == "step") apply_step(record, event, ts);
  else if (type == "wait") apply_wait(hub, key, record, pending_ids, event, ts);
  else if (type == "start") set_active_status(record);
  else if (type == "resolve") apply_resolve(record, pending_ids, event);
  else if (type == "permission_check") apply_permission_check(record, event, ts);
  else if (type == "permission_resolve") apply_permission_resolve(record, event);
  // `activity` and unknown types only refresh `updatedAt` above.
  return true;
}

bool apply_event_with(SessionHub& hub, const json& base, json extra) {
  return apply_event_with(hub, base, std::move(extra), now_ms());
}

// The merged object is applied as one event, with the same checks as apply_event.
bool apply_event_with(SessionHub& hub, const json& base, json extra, uint64_t now) {
  return apply_event(hub, merge_objects(base, std::move(extra)), now);
}

void set_source_status(SessionHub& hub, const std::string& source, const std::string& status,
                       const std::string& detail) {
  set_source_status(hub, source, status, detail, now_ms());
}

void set_source_status(SessionHub& hub, const std::string& source, const std::string& status,
                       const std::string& detail, uint64_t now) {
  // The whole entry for the source is replaced, stamped with the time of the check.
  hub.sources[source] = {{"status", status}, {"detail", detail}, {"checkedAt", now}};
}

void remember_thread_id(SessionHub& hub, std::string_view id) {
  // Strips at most one leading "thr_"; an id that is empty after that is not stored.
  if (id.starts_with("thr_")) id.remove_prefix(4);
  if (!id.empty()) hub.thread_ids.insert(std::string(id));
}

std::string strip_thread_prefixes(std::string_view id) {
  while (id.starts_with("thr_")) id.remove_prefix(4);
  return std::string(id);
}

bool is_codeg_driven_thread(const SessionHub& hub, std::string_view session_id) {
  // An empty set answers false before any string is built.
  return !hub.thread_ids.empty() && hub.thread_ids.contains(strip_thread_prefixes(session_id));
}

void remove_round_events(SessionHub& hub, const std::string& key,
                         const std::string& round_id) {
  // Drops every log entry of this session and round; erase_if bumps the version only if one was
  // removed.
  hub.events.erase_if([&](const json& entry) {
    return is_json_text(json_member(entry, "sessionId"), key) &&
           is_json_text(json_member(entry, "roundId"), round_id);
  });
}
