// Publishing the snapshot without rebuilding it. The collector publishes
// after every poll and every command, while the hub may hold thousands of
// sessions of which one changed; so the publisher keeps each session's view
// from one snapshot to the next and builds it again only when the hub noted
// a change to the session, when the session's visibility may have changed
// (a Codeg `externalId` or a thread id Codeg drives), or when the clock
// passed the next time at which its view changes. Its text is kept beside
// it, cut around `elapsed`, the one member that moves with every snapshot.
//
// A published snapshot is immutable and shares its views, and the text of
// its events, with the snapshots before and after it: the serve loop takes
// it without a copy, writes its text once for all the polls until the next
// one, and examines only the events the snapshot before did not carry.
//
// `build_snapshot` (snapshot.h) stays the definition: a published snapshot
// writes exactly the text that `build_snapshot` of the same hub at the same
// time gives.
//
// Callers: the collector publishes, the serve loop and the dispatcher read.
#ifndef QUORVANE_CORE_SNAPSHOT_PUBLISHER_H_
#define QUORVANE_CORE_SNAPSHOT_PUBLISHER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hub.h"
#include "json_util.h"

// The `wait` event the snapshot carries for a pending item without a
// logged event (see build_snapshot).
struct SyntheticWait {
  std::string id;
  json event;
  std::string text;  // compact
};

// One session's published view, shared by every snapshot until it changes.
struct SessionViewEntry {
  std::string key;      // the hub's session key
  int64_t updated = 0;  // `updatedAt` as the order reads it: newest first, then by key
  // The view without `elapsed`: what the notification rules read of it.
  json view;
  // The view's compact text up to and including `"elapsed":`, and after
  // the number. When the round has both bounds, `elapsed` is fixed and
  // already written into `head`, and `tail` is empty.
  std::string head;
  std::string tail;
  bool elapsed_moves = false;
  std::optional<int64_t> started_at;
  std::optional<int64_t> ended_at;
  std::vector<SyntheticWait> waits;  // one per pending item, in order
};

using SessionViewChunk = std::vector<std::shared_ptr<const SessionViewEntry>>;

// The `events` of a snapshot, written once and shared until they change.
struct SnapshotEvents {
  std::string text;                      // the compact JSON array
  std::unordered_set<std::string> ids;   // `value_text` of every event's `id`
};

// An event the snapshot before did not carry (every event, when that one
// was not ready), with the view of the session a `wait` belongs to: the
// first view in the snapshot's order whose `id` equals the event's
// `sessionId`, null when none does.
struct NewSnapshotEvent {
  json event;
  std::string id;  // `value_text` of its `id`
  std::shared_ptr<const SessionViewEntry> session;
};

struct Snapshot {
  bool ready = false;
  uint64_t ts = 0;
  std::string sources_text;  // the compact JSON object
  std::vector<std::shared_ptr<const SessionViewChunk>> sessions;  // newest first
  std::shared_ptr<const SnapshotEvents> events;
  // Empty unless the snapshot is ready.
  std::vector<NewSnapshotEvent> new_events;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The compact JSON text of the document, `elapsed` written at the
// snapshot's `ts`: byte for byte what build_snapshot of the same hub at that
// time writes.
std::string snapshot_text(const Snapshot& snapshot);

// The order of a view in `sessions`: newest `updatedAt` first, then by key.
struct ViewOrderKey {
  int64_t updated = 0;
  std::string key;
  bool operator<(const ViewOrderKey& other) const {
    if (updated != other.updated) return updated > other.updated;
    return key < other.key;
  }
};

// What the collector keeps between two snapshots. Start with a default one;
// after a failed publish it starts over by itself.
struct SnapshotPublisher {
  struct Session {
    bool codex = false;
    std::string thread;                   // Codex: `sessionId` without any leading `thr_`
    std::optional<std::string> external;  // Codeg: `externalId` likewise, when not empty
    std::shared_ptr<const SessionViewEntry> entry;  // null while hidden
    std::optional<int64_t> changes_at;    // next time its view changes
    bool odd = false;                     // its view's `id` is not the text of its key
  };

  bool started = false;  // false: the next publish builds every view
  int64_t last_now = 0;
  std::map<std::string, Session> sessions;                       // by key
  std::map<std::string, std::set<std::string>> codex_by_thread;  // thread -> keys
  std::map<std::string, size_t> external_counts;                 // external id -> Codeg sessions
  std::set<std::string> external_ids;                            // those counted at least once
  std::set<std::pair<int64_t, std::string>> changes;             // (time, key)
  std::vector<std::shared_ptr<const SessionViewChunk>> order;    // visible views, in order
  std::set<ViewOrderKey> with_waits;                             // visible views with pending items
  std::set<ViewOrderKey> odd_views;
  // The log as last written: its version, the texts of its entries by
  // serial, and the session keys its entries name.
  std::optional<uint64_t> log_version;
  std::unordered_map<uint64_t, std::string> entry_texts;
  std::unordered_set<std::string> log_keys;
  std::shared_ptr<const SnapshotEvents> events;
  bool last_ready = false;
};

// Publishes the hub at `now`, taking the changes it noted since the last
// publish. The hub's change notes are this publisher's alone.
SnapshotPtr publish_snapshot(SnapshotPublisher& publisher, SessionHub& hub, uint64_t now);

#endif  // QUORVANE_CORE_SNAPSHOT_PUBLISHER_H_
