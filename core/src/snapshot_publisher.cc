#include "snapshot_publisher.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "lib.h"
#include "snapshot.h"

namespace {

using Session = SnapshotPublisher::Session;

// Views per chunk of the order: a changed view copies one or two chunks of
// pointers, not the whole order.
constexpr size_t kMaxChunkViews = 128;
constexpr size_t kMinChunkViews = 32;

ViewOrderKey order_key(const SessionViewEntry& entry) { return {entry.updated, entry.key}; }

bool precedes(const std::shared_ptr<const SessionViewEntry>& entry, const ViewOrderKey& key) {
  return order_key(*entry) < key;
}

// The first chunk whose last view does not come before `key`, or the last
// chunk when every view does.
size_t chunk_index(const SnapshotPublisher& publisher, const ViewOrderKey& key) {
  auto it = std::partition_point(
      publisher.order.begin(), publisher.order.end(),
      [&](const std::shared_ptr<const SessionViewChunk>& chunk) { return precedes(chunk->back(), key); });
  const auto index = static_cast<size_t>(it - publisher.order.begin());
  return std::min(index, publisher.order.size() - 1);
}

void insert_in_order(SnapshotPublisher& publisher, std::shared_ptr<const SessionViewEntry> entry) {
  if (publisher.order.empty()) {
    publisher.order.push_back(std::make_shared<const SessionViewChunk>(SessionViewChunk{entry}));
    return;
  }
  const ViewOrderKey key = order_key(*entry);
  const size_t c = chunk_index(publisher, key);
  auto chunk = std::make_shared<SessionViewChunk>(*publisher.order[c]);
  chunk->insert(std::partition_point(chunk->begin(), chunk->end(),
                                     [&](const auto& view) { return precedes(view, key); }),
                std::move(entry));
  const auto at = publisher.order.begin() + static_cast<std::ptrdiff_t>(c);
  if (chunk->size() <= kMaxChunkViews) {
    *at = std::move(chunk);
    return;
  }
  const auto half = chunk->begin() + static_cast<std::ptrdiff_t>(chunk->size() / 2);
  auto second = std::make_shared<const SessionViewChunk>(half, chunk->end());
  chunk->erase(half, chunk->end());
  *at = std::move(chunk);
  publisher.order.insert(at + 1, std::move(second));
}

void remove_from_order(SnapshotPublisher& publisher, const SessionViewEntry& entry) {
  const ViewOrderKey key = order_key(entry);
  const size_t c = chunk_index(publisher, key);
  auto chunk = std::make_shared<SessionViewChunk>(*publisher.order[c]);
  chunk->erase(std::partition_point(chunk->begin(), chunk->end(),
                                    [&](const auto& view) { return precedes(view, key); }));
  const auto at = publisher.order.begin() + static_cast<std::ptrdiff_t>(c);
  if (chunk->empty()) {
    publisher.order.erase(at);
    return;
  }
  // A small chunk joins a neighbour when both fit in one.
  if (chunk->size() < kMinChunkViews && publisher.order.size() > 1) {
    const bool next = c + 1 < publisher.order.size();
    const SessionViewChunk& neighbour = *publisher.order[next ? c + 1 : c - 1];
    if (chunk->size() + neighbour.size() <= kMaxChunkViews) {
      if (next) chunk->insert(chunk->end(), neighbour.begin(), neighbour.end());
      else chunk->insert(chunk->begin(), neighbour.begin(), neighbour.end());
      *at = std::move(chunk);
      publisher.order.erase(next ? at + 1 : at - 1);
      return;
    }
  }
  *at = std::move(chunk);
}

// The compact text of an object's members, without its braces.
std::string members_text(const json& object) {
  std::string text = dump_compact(object);
  return text.substr(1, text.size() - 2);
}

// Appends `elapsed` as a JSON writer writes the number. The writer's own
// float routine (its shortest round-trip digits) is called directly: setting
// up a writer for each of thousands of numbers per snapshot costs more than
// the digits themselves. `elapsed` is always finite, which the routine needs.
void append_elapsed(std::string& text, const SessionViewEntry& entry, int64_t now) {
  std::array<char, 64> digits;
  char* end = nlohmann::detail::to_chars(
      digits.data(), digits.data() + digits.size(),
      elapsed_seconds(entry.started_at, entry.ended_at, now));
  text.append(digits.data(), end);
}

std::vector<SyntheticWait> synthetic_waits(const json& view) {
  std::vector<SyntheticWait> waits;
  const json& pending = json_member(view, "pending");
  if (!pending.is_array()) return waits;
  for (const json& item : pending) {
    SyntheticWait wait;
    wait.id = synthetic_wait_id(view, item);
    wait.event = synthetic_wait_event(view, item, wait.id);
    wait.text = dump_compact(wait.event);
    waits.push_back(std::move(wait));
  }
  return waits;
}

std::shared_ptr<const SessionViewEntry> build_entry(const std::string& key, const json& record,
                                                    uint64_t now) {
  auto entry = std::make_shared<SessionViewEntry>();
  entry->key = key;
  entry->view = make_session_view(record, now);
  json& view = entry->view;
  entry->updated = json_time(json_member(view, "updatedAt"));
  entry->started_at = json_i64(json_member(view, "startedAt"));
  entry->ended_at = json_i64(json_member(view, "endedAt"));
  entry->elapsed_moves = !entry->started_at || !entry->ended_at;
  view.erase("elapsed");

  // The members after `elapsed` are set aside while the ones before it are
  // written, then put back: nodes move, no value is copied.
  json::object_t& members = view.get_ref<json::object_t&>();
  json after = json::object();
  json::object_t& after_members = after.get_ref<json::object_t&>();
  for (auto it = members.upper_bound("elapsed"); it != members.end(); it = members.upper_bound("elapsed"))
    after_members.insert(members.extract(it));
  const std::string before_text = members_text(view);
  const std::string after_text = members_text(after);
  members.merge(after_members);

  // Appended piece by piece: g++ 12 takes `"," + text` at -O2 and above for
  // an overlapping copy (-Wrestrict, a false alarm).
  entry->head = "{";
  entry->head += before_text;
  if (!before_text.empty()) entry->head += ',';
  entry->head += "\"elapsed\":";
  if (!after_text.empty()) {
    entry->tail = ",";
    entry->tail += after_text;
  }
  entry->tail += '}';
  if (!entry->elapsed_moves) {
    append_elapsed(entry->head, *entry, 0);
    entry->head += entry->tail;
    entry->tail.clear();
  }
  entry->waits = synthetic_waits(view);
  return entry;
}

// What the visibility rules read of a record.
void describe(Session& session, const json* record) {
  session.codex = record && is_json_text(json_member(*record, "source"), "codex");
  session.thread = session.codex ? strip_thread_prefixes(member_text(*record, "sessionId")) : "";
  session.external.reset();
  if (record && is_json_text(json_member(*record, "source"), "codeg")) {
    std::string id = strip_thread_prefixes(member_text(*record, "externalId"));
    if (!id.empty()) session.external = std::move(id);
  }
}

// Keeps the Codex-thread and external-id indexes in step with the record
// now under `key` (null when it is gone). `shifted` gains every external id
// that started or stopped being one.
void index_record(SnapshotPublisher& publisher, const std::string& key, const json* record,
                  std::set<std::string>& shifted) {
  Session& session = publisher.sessions[key];
  const Session before = session;
  describe(session, record);

  if (before.codex && (!session.codex || before.thread != session.thread)) {
    auto keys = publisher.codex_by_thread.find(before.thread);
    keys->second.erase(key);
    if (keys->second.empty()) publisher.codex_by_thread.erase(keys);
  }
  if (session.codex && (!before.codex || before.thread != session.thread))
    publisher.codex_by_thread[session.thread].insert(key);

  if (before.external == session.external) return;
  if (before.external) {
    auto count = publisher.external_counts.find(*before.external);
    if (--count->second == 0) {
      publisher.external_counts.erase(count);
      publisher.external_ids.erase(*before.external);
      shifted.insert(*before.external);
    }
  }
  if (session.external && ++publisher.external_counts[*session.external] == 1) {
    publisher.external_ids.insert(*session.external);
    shifted.insert(*session.external);
  }
}

// Builds the view under `key` again, or drops it when the session is gone
// or hidden. True when the snapshot's events may change with it: its
// synthetic waits, or the visibility of its log entries.
bool refresh_view(SnapshotPublisher& publisher, const SessionHub& hub, const std::string& key,
                  uint64_t now) {
  auto found = publisher.sessions.find(key);
  if (found == publisher.sessions.end()) return false;
  Session& session = found->second;
  bool events_change = publisher.log_keys.contains(key);
  if (session.entry) {
    const SessionViewEntry& old = *session.entry;
    events_change = events_change || !old.waits.empty();
    remove_from_order(publisher, old);
    publisher.with_waits.erase(order_key(old));
    publisher.odd_views.erase(order_key(old));
    session.entry.reset();
  }
  if (session.changes_at) {
    publisher.changes.erase({*session.changes_at, key});
    session.changes_at.reset();
  }

  auto record = hub.sessions.find(key);
  if (record == hub.sessions.end()) {
    publisher.sessions.erase(found);
    return events_change;
  }
  if (!is_visible_session(record->second, hub, publisher.external_ids)) return events_change;

  session.entry = build_entry(key, record->second, now);
  const SessionViewEntry& entry = *session.entry;
  insert_in_order(publisher, session.entry);
  if (!entry.waits.empty()) publisher.with_waits.insert(order_key(entry));
  session.odd = !is_json_text(json_member(entry.view, "id"), key);
  if (session.odd) publisher.odd_views.insert(order_key(entry));
  session.changes_at = next_view_change(record->second, now);
  if (session.changes_at) publisher.changes.insert({*session.changes_at, key});
  return events_change || !entry.waits.empty();
}

// The first view in the order whose `id` equals `session_id`: the view kept
// under that key, unless a view whose `id` is not its key's text comes first.
std::shared_ptr<const SessionViewEntry> find_view(const SnapshotPublisher& publisher,
                                                  const json& session_id) {
  std::shared_ptr<const SessionViewEntry> best;
  if (session_id.is_string()) {
    auto found = publisher.sessions.find(session_id.get_ref<const std::string&>());
    if (found != publisher.sessions.end() && found->second.entry && !found->second.odd)
      best = found->second.entry;
  }
  for (const ViewOrderKey& odd : publisher.odd_views) {
    if (best && !(odd < order_key(*best))) break;
    const auto& entry = publisher.sessions.at(odd.key).entry;
    if (json_equal(json_member(entry->view, "id"), session_id)) return entry;
  }
  return best;
}

// The texts of the log's entries by serial, carried over from the last
// time, and the session keys the log names.
void take_log(SnapshotPublisher& publisher, const EventLog& log) {
  std::unordered_map<uint64_t, std::string> texts;
  publisher.log_keys.clear();
  for (size_t i = 0; i < log.size(); ++i) {
    publisher.log_keys.insert(member_text(log[i], "sessionId"));
    auto kept = publisher.entry_texts.find(log.serial(i));
    if (kept != publisher.entry_texts.end()) texts.emplace(log.serial(i), std::move(kept->second));
  }
  publisher.entry_texts = std::move(texts);
  publisher.log_version = log.version();
}

// Writes the snapshot's events as build_snapshot lists them, and notes
// those the last published snapshot did not carry.
void write_events(SnapshotPublisher& publisher, const SessionHub& hub,
                  std::vector<NewSnapshotEvent>& new_events) {
  auto events = std::make_shared<SnapshotEvents>();
  const std::shared_ptr<const SnapshotEvents> before = publisher.events;
  const bool all_new = !publisher.last_ready || !before;
  std::set<std::string> listed;  // the duplicate check of the synthetic waits
  std::string& text = events->text;
  text = "[";
  auto add = [&](const json& event, std::string id, const std::string& event_text) {
    if (text.size() > 1) text += ',';
    text += event_text;
    events->ids.insert(id);
    if (!hub.ready || (!all_new && before->ids.contains(id))) return;
    std::shared_ptr<const SessionViewEntry> session;
    if (is_json_text(json_member(event, "kind"), "wait"))
      session = find_view(publisher, json_member(event, "sessionId"));
    new_events.push_back({event, std::move(id), std::move(session)});
  };

  for (size_t i = 0; i < hub.events.size(); ++i) {
    const json& entry = hub.events[i];
    if (!is_visible_event(entry, hub, publisher.external_ids)) continue;
    std::string& entry_text = publisher.entry_texts[hub.events.serial(i)];
    if (entry_text.empty()) entry_text = dump_compact(entry);
    const json& id = json_member(entry, "id");
    if (id.is_string()) listed.insert(id.get<std::string>());
    add(entry, value_text(id), entry_text);
  }
  for (const ViewOrderKey& key : publisher.with_waits) {
    for (const SyntheticWait& wait : publisher.sessions.at(key.key).entry->waits) {
      if (!listed.insert(wait.id).second) continue;
      add(wait.event, wait.id, wait.text);
    }
  }
  text += "]";
  publisher.events = std::move(events);
}

SnapshotPtr publish(SnapshotPublisher& publisher, SessionHub& hub, uint64_t now) {
  const int64_t clock = clamp_to_signed(now);
  std::set<std::string> changed = hub.sessions.take_changed();
  const std::set<std::string> changed_threads = hub.thread_ids.take_changed();
  bool events_change = !changed_threads.empty();

  // The first time, and after the clock went back (views built later than
  // now may show a wait lapsed that is not yet), every view is built anew.
  if (!publisher.started || clock < publisher.last_now) {
    SnapshotPublisher fresh;
    fresh.started = true;
    fresh.last_ready = publisher.last_ready;
    fresh.events = publisher.events;
    publisher = std::move(fresh);
    changed.clear();
    for (const auto& [key, record] : hub.sessions) changed.insert(key);
    events_change = true;
  }
  publisher.last_now = clock;

  std::set<std::string> stale_views = changed;
  std::set<std::string> shifted = changed_threads;
  for (const std::string& key : changed) {
    auto record = hub.sessions.find(key);
    index_record(publisher, key, record == hub.sessions.end() ? nullptr : &record->second,
                 shifted);
  }
  for (const std::string& thread : shifted) {
    auto keys = publisher.codex_by_thread.find(thread);
    if (keys != publisher.codex_by_thread.end())
      stale_views.insert(keys->second.begin(), keys->second.end());
  }
  while (!publisher.changes.empty() && publisher.changes.begin()->first <= clock) {
    stale_views.insert(publisher.changes.begin()->second);
    publisher.changes.erase(publisher.changes.begin());
  }

  if (publisher.log_version != hub.events.version()) {
    take_log(publisher, hub.events);
    events_change = true;
  }
  for (const std::string& key : stale_views)
    events_change = refresh_view(publisher, hub, key, now) || events_change;
  if (hub.ready && !publisher.last_ready) events_change = true;

  auto snapshot = std::make_shared<Snapshot>();
  snapshot->ready = hub.ready;
  snapshot->ts = now;
  json sources = json::object();
  for (const auto& [name, status] : hub.sources) sources[name] = status;
  snapshot->sources_text = dump_compact(sources);
  snapshot->sessions = publisher.order;
  if (events_change || !publisher.events) write_events(publisher, hub, snapshot->new_events);
  snapshot->events = publisher.events;
  publisher.last_ready = hub.ready;
  return snapshot;
}

}  // namespace

SnapshotPtr publish_snapshot(SnapshotPublisher& publisher, SessionHub& hub, uint64_t now) {
  try {
    return publish(publisher, hub, now);
  } catch (...) {
    // The hub's notes are spent: only building every view again is sure.
    publisher = SnapshotPublisher{};
    throw;
  }
}

std::string snapshot_text(const Snapshot& snapshot) {
  const int64_t now = clamp_to_signed(snapshot.ts);
  size_t size = 128 + snapshot.sources_text.size();
  if (snapshot.events) size += snapshot.events->text.size();
  for (const auto& chunk : snapshot.sessions)
    for (const auto& entry : *chunk) size += entry->head.size() + entry->tail.size() + 24;
  std::string text;
  text.reserve(size);
  text += "{\"events\":";
  text += snapshot.events ? snapshot.events->text : "[]";
  text += snapshot.ready ? ",\"ready\":true" : ",\"ready\":false";
  text += ",\"sessions\":[";
  bool first = true;
  for (const auto& chunk : snapshot.sessions) {
    for (const auto& entry : *chunk) {
      if (!first) text += ',';
      first = false;
      text += entry->head;
      if (!entry->elapsed_moves) continue;
      append_elapsed(text, *entry, now);
      text += entry->tail;
    }
  }
  text += "],\"sources\":";
  text += snapshot.sources_text;
  text += ",\"ts\":";
  text += std::to_string(snapshot.ts);
  text += ",\"version\":1}";
  return text;
}
