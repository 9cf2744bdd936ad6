// The session hub: the in-memory table every source adapter feeds. Adapters
// build one hub event (a JSON object) and hand it to `apply_event`, which
// folds it into the session it names (round, steps, pending waits,
// permission checks) and logs what a user may want to be told about. Owned
// by the adapter host and touched only by the collector thread; the
// snapshot module publishes it.
#ifndef QUORVANE_CORE_HUB_H_
#define QUORVANE_CORE_HUB_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_util.h"
#include "seeded_hash.h"

// Bounds that keep the hub's memory independent of the number of events.
constexpr size_t kMaxHubEvents = 500;
constexpr size_t kMaxSessionSteps = 20;
// An event stamped further than this ahead of the service's clock is taken
// as stamped now (Unix ms).
constexpr int64_t kMaxEventLeadMs = 300'000;

// The `id`s of a record's `pending` items as hashes under json_equal: a
// session may wait for thousands of calls, and finding one among them looks
// its hash up instead of comparing every item.
struct PendingCallIds {
  std::vector<size_t> hashes;                 // in the order of `pending`
  std::unordered_map<size_t, size_t> counts;  // items per hash
};

// The hub's sessions by key. Anyone may read them; every change goes
// through a member that notes the key, so the snapshot publisher learns
// which sessions to look at again and never misses one. A reference from
// operator[] must not be kept past the command that took it: changes made
// through it after the next snapshot would go unnoticed.
class SessionTable {
 public:
  using Map = std::map<std::string, json>;
  using const_iterator = Map::const_iterator;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const std::string& key) const { return map_.find(key); }
  const json& at(const std::string& key) const { return map_.at(key); }
  bool contains(const std::string& key) const { return map_.contains(key); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // The record under `key` for changing, created as null when missing.
  json& operator[](const std::string& key);
  // The record under `key` for changing; nullptr when there is none.
  json* find_for_update(const std::string& key);
  size_t erase(const std::string& key);
  const_iterator erase(const_iterator it);
  void clear();
  // Removes the record under `key` and hands it over.
  std::optional<json> take(const std::string& key);

  // The keys changed since the last call, created and removed ones included.
  std::set<std::string> take_changed();

  // For the hub's folding of an event: the record under `key` for changing
  // (created as null when missing) and the ids of its pending items, which
  // the folding keeps in step with `pending`. Every other member that hands
  // out a record for changing drops them; they are made again from the
  // record when next asked for.
  std::pair<json&, PendingCallIds&> record_with_pending_ids(const std::string& key);

 private:
  Map map_;
  std::set<std::string> changed_;
  std::unordered_map<std::string, PendingCallIds> pending_ids_;
};

// The Codex thread ids that Codeg drives. Changes are noted like those of
// the sessions: a changed id can show or hide a Codex session.
class ThreadIdSet {
 public:
  using const_iterator = std::set<std::string>::const_iterator;

  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  bool contains(const std::string& id) const { return ids_.contains(id); }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  void insert(std::string id);
  void clear();

  // The ids inserted or removed since the last call.
  std::set<std::string> take_changed();

 private:
  std::set<std::string> ids_;
  std::set<std::string> changed_;
};

// The event log, oldest first. Each entry carries a serial that no other
// entry ever had, and every change moves `version`: the snapshot publisher
// keeps the written text of an entry by its serial and writes the log's part
// again only when the version moved. The entries' text ids are counted by
// hash, since every event folded asks whether its id is already logged.
class EventLog {
 public:
  using const_iterator = std::deque<json>::const_iterator;

  EventLog() = default;
  EventLog(std::initializer_list<json> entries);
  EventLog& operator=(std::initializer_list<json> entries);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const json& operator[](size_t i) const { return entries_[i]; }
  const json& front() const { return entries_.front(); }
  const json& back() const { return entries_.back(); }

  void push_back(json entry);
  void pop_front();
  // Removes the entries `drop` accepts, keeping the order of the rest.
  void erase_if(const std::function<bool(const json&)>& drop);

  uint64_t serial(size_t i) const { return serials_[i]; }
  uint64_t version() const { return version_; }
  // Whether an entry's `id` is the text `id`.
  bool contains_id(const std::string& id) const { return id_counts_.contains(id); }

 private:
  void count_id(const json& entry);
  void uncount_id(const json& entry);

  std::deque<json> entries_;
  std::deque<uint64_t> serials_;
  SeededStringMap<size_t> id_counts_;  // text id -> entries that carry it
  uint64_t next_serial_ = 1;
  uint64_t version_ = 0;
};

struct SessionHub {
  EventLog events;                        // logged SnapshotEvents, oldest first
  ThreadIdSet thread_ids;                 // Codex threads Codeg drives, one `thr_` removed
  SessionTable sessions;                  // session key -> session record
  std::map<std::string, json> sources;    // source name -> source status
  uint64_t started_at = 0;                // Unix ms
  bool ready = false;                     // set by the first source poll
};

SessionHub create_session_hub();
SessionHub create_session_hub(uint64_t now);

// Folds one hub event into its session. `now` is the service's clock: it
// stands in for a missing or unusable `ts` and for one stamped more than
// kMaxEventLeadMs ahead, which would otherwise make every later event of
// the session stale. The `end` of the session's current round is never
// stale while the round runs: it is applied at the round's latest time.
//
// True when the event took effect; false when it was dropped: without
// source or session id, stale, or of another round (its descriptive keys
// are still copied). A `step`, `wait` or `permission_check` on an ended
// session counts as taken, though it changes no more than `updatedAt`.
// A caller that does not act on the answer says so with a `(void)` cast.
[[nodiscard]] bool apply_event(SessionHub& hub, json event);
[[nodiscard]] bool apply_event(SessionHub& hub, json event, uint64_t now);

// Applies `base` with the members of `extra` merged over it.
[[nodiscard]] bool apply_event_with(SessionHub& hub, const json& base, json extra);
[[nodiscard]] bool apply_event_with(SessionHub& hub, const json& base, json extra, uint64_t now);

// Replaces the source's status whole, stamping it with the time of the call.
void set_source_status(SessionHub& hub, const std::string& source,
                       const std::string& status, const std::string& detail);
void set_source_status(SessionHub& hub, const std::string& source,
                       const std::string& status, const std::string& detail,
                       uint64_t now);

// Stores a Codex thread id that Codeg drives, less one leading `thr_`.
void remember_thread_id(SessionHub& hub, std::string_view id);
// `id` without any of its leading `thr_`: Codex and Codeg disagree on
// whether thread ids carry it (and some paths add it twice), so lookups
// strip every copy.
std::string strip_thread_prefixes(std::string_view id);
// Whether `thread_ids` holds the Codex thread `session_id`: Codeg drives
// it, so its hooks skip the Codex recovery bookkeeping and the snapshot
// hides it.
bool is_codeg_driven_thread(const SessionHub& hub, std::string_view session_id);

// `done`, `error` and `aborted`.
bool is_terminal_status(std::string_view status);
// Whether a session record's `status` (read with value_text) is terminal.
bool has_terminal_status(const json& record);

// Drops the log entries of one round of one session, keeping the order.
void remove_round_events(SessionHub& hub, const std::string& key,
                         const std::string& round_id);

// "source:session id", the key of `sessions` and of log entries.
std::string session_key(std::string_view source, std::string_view session_id);

#endif  // QUORVANE_CORE_HUB_H_
