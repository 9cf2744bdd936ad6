// The snapshot: the published form of the session hub that desktop clients
// receive. Built by the collector thread after every source poll and every
// handled command; the serve loop hands it out unchanged and reads its
// events for notifications. Building one never changes the hub.
#ifndef QUORVANE_CORE_SNAPSHOT_H_
#define QUORVANE_CORE_SNAPSHOT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "hub.h"
#include "json_util.h"

// How long an optional wait stays published, and how long a session without
// pending waits may be quiet before it is shown as idle.
constexpr int64_t kOptionalWaitLapseMs = 60'000;
constexpr int64_t kStaleSessionMs = 2'700'000;

// The document with `version`, `ready`, `ts`, `sources`, `sessions` (newest
// first) and `events` (visible log entries, then synthetic waits for
// pending items that have no logged event). `now` is also every view's now.
json build_snapshot(const SessionHub& hub);
json build_snapshot(const SessionHub& hub, uint64_t now);

// A copy of one session record with lapsed optional waits removed and
// `project`, `stale`, `elapsed` and `progress` added.
json make_session_view(const json& session, uint64_t now);

// The `elapsed` of a view: seconds from the round's start to its end, a
// bound that is not a time standing for `now`; never negative. A running
// round therefore counts up with every snapshot while the rest of its view
// stays as it is.
double elapsed_seconds(std::optional<int64_t> started_at, std::optional<int64_t> ended_at,
                       int64_t now);

// The earliest time after `now` at which the session's view differs from
// its view at `now` in more than `elapsed`: an optional wait lapses, or the
// session turns stale. nullopt when the view stays as it is however late it
// gets. A clock that goes back is not covered: the views built before have
// to be built again.
std::optional<int64_t> next_view_change(const json& session, uint64_t now);

// The `wait` event a snapshot carries for a view's pending item that has no
// logged event (a wait whose entry the log dropped, or one restored with its
// session): the id text, then the event with that id, marked historical.
std::string synthetic_wait_id(const json& view, const json& item);
json synthetic_wait_event(const json& view, const json& item, std::string id);

// `externalId`s of the hub's Codeg sessions, every leading `thr_` removed:
// the Codex threads that appear as Codeg sessions instead.
std::set<std::string> collect_codeg_thread_ids(const SessionTable& sessions);

// False for a Codex session of a thread that Codeg drives.
bool is_visible_session(const json& session, const SessionHub& hub,
                        const std::set<std::string>& external_ids);
// False for a log entry of such a session, also once the session is gone
// from the hub (then judged by the hub's `thread_ids` alone).
bool is_visible_event(const json& event, const SessionHub& hub,
                      const std::set<std::string>& external_ids);

#endif  // QUORVANE_CORE_SNAPSHOT_H_
