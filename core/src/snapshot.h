// The snapshot: the published form of the session hub that desktop clients
// receive. Built by the collector thread after every source poll and every
// handled command; the serve loop hands it out unchanged and reads its
// events for notifications. Building one never changes the hub.
#ifndef QUORVANE_CORE_SNAPSHOT_H_
#define QUORVANE_CORE_SNAPSHOT_H_

#include <cstdint>
#include <map>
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

// `externalId`s of the hub's Codeg sessions, every leading `thr_` removed:
// the Codex threads that appear as Codeg sessions instead.
std::set<std::string> collect_codeg_thread_ids(const std::map<std::string, json>& sessions);

// False for a Codex session of a thread that Codeg drives.
bool is_visible_session(const json& session, const SessionHub& hub,
                        const std::set<std::string>& external_ids);
// False for a log entry of such a session, also once the session is gone
// from the hub (then judged by the hub's `thread_ids` alone).
bool is_visible_event(const json& event, const SessionHub& hub,
                      const std::set<std::string>& external_ids);

#endif  // QUORVANE_CORE_SNAPSHOT_H_
