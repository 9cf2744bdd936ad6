#include "notifications.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "files.h"
#include "lib.h"

namespace {

bool is_json_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }

// One event to examine, and for a wait the view of its session: the first
// of the snapshot's sessions whose `id` equals the event's `sessionId`.
struct EventToExamine {
  const json* event;
  std::string id;
  const json* session;
};

const json* find_session(const json& sessions, const json& session_key) {
  if (!sessions.is_array()) return nullptr;
  for (const json& session : sessions) {
    if (json_equal(json_member(session, "id"), session_key)) return &session;
  }
  return nullptr;
}

bool is_wait(const json& event) { return is_json_text(json_member(event, "kind"), "wait"); }

// The call id inside a wait event's id: its fourth element, null when
// there is none; nullopt when the id is not JSON at all.
std::optional<json> wait_event_call_id(std::string_view event_id) {
  auto parsed = parse_json(event_id);
  if (!parsed) return std::nullopt;
  return parsed->is_array() && parsed->size() >= 4 ? (*parsed)[3] : json();
}

// The `id`s of one session's pending entries, gathered once per snapshot:
// a session may wait for thousands of calls, and each of its wait events
// is then looked up instead of walking them all.
class PendingIds {
 public:
  explicit PendingIds(const json& session) {
    const json& pending = json_member(session, "pending");
    if (!pending.is_array()) return;
    for (const json& entry : pending) {
      const json& id = json_member(entry, "id");
      ids_.emplace(json_equal_hash(id), &id);
    }
  }

  bool holds(const json& call_id) const {
    auto [first, end] = ids_.equal_range(json_equal_hash(call_id));
    return std::any_of(first, end, [&](const auto& id) { return json_equal(*id.second, call_id); });
  }

 private:
  std::unordered_multimap<size_t, const json*> ids_;
};

// The pending ids of each session examined in one snapshot.
using PendingIdsBySession = std::unordered_map<const json*, PendingIds>;

// A wait is worth an alert only while its call is still pending in the
// session's current round, first snapshot or not, synthetic or not; any
// other kind only when it happened while this service was watching.
bool deserves_alert(const EventToExamine& e, bool primed, PendingIdsBySession& pending_ids) {
  if (is_wait(*e.event)) {
    if (e.session == nullptr) return false;
    if (!json_equal(json_member(*e.session, "roundId"), json_member(*e.event, "roundId")))
      return false;
    const std::optional<json> call_id = wait_event_call_id(e.id);
    if (!call_id) return false;
    return pending_ids.try_emplace(e.session, *e.session).first->second.holds(*call_id);
  }
  return primed && !is_json_true(json_member(*e.event, "historical"));
}

void remember(DesktopNotificationState& state, const std::string& id) {
  state.seen_event_ids.push_back(id);
  ++state.seen_counts[id];
  state.seen_unwritten = true;
}

void forget_oldest(DesktopNotificationState& state) {
  auto count = state.seen_counts.find(state.seen_event_ids.front());
  if (--count->second == 0) state.seen_counts.erase(count);
  state.seen_event_ids.pop_front();
  state.seen_unwritten = true;
}

// Drops the oldest ids beyond the cap, but never one the snapshot just
// examined still carries: forgetting it would make the next snapshot examine
// it afresh and alert a still-open wait again. Only a snapshot with more
// distinct ids than the cap can keep the list above it.
void trim_seen_event_ids(DesktopNotificationState& state,
                         const std::function<bool(const std::string&)>& in_snapshot) {
  std::deque<std::string>& ids = state.seen_event_ids;
  if (ids.size() <= kMaxSeenEventIds) return;
  size_t excess = ids.size() - kMaxSeenEventIds;
  std::vector<std::string> kept;  // the oldest ones the snapshot still carries
  while (excess > 0 && !ids.empty()) {
    if (in_snapshot(ids.front())) {
      kept.push_back(std::move(ids.front()));
      ids.pop_front();
      continue;
    }
    forget_oldest(state);
    --excess;
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) ids.push_front(std::move(*it));
}

void write_seen_event_ids(DesktopNotificationState& state, const fs::path& home) {
  if (!state.seen_unwritten) return;
  json seen = json::array();
  for (const std::string& id : state.seen_event_ids) seen.push_back(id);
  std::string text = dump_compact(seen);
  if (text != state.last_written_text) {
    json document = json::object();
    document["alerts"] = json::array();
    document["seen"] = std::move(seen);
    if (!write_json_atomic(desktop_notifications_path(home), document)) return;
    state.last_written_text = std::move(text);
  }
  state.seen_unwritten = false;
}

void examine_events(DesktopNotificationState& state, const fs::path& home, bool ready,
                    const std::vector<EventToExamine>& events,
                    const std::function<bool(const std::string&)>& in_snapshot) {
  std::vector<json> new_alerts;
  if (ready) {
    PendingIdsBySession pending_ids;
    for (const EventToExamine& e : events) {
      if (state.seen_counts.contains(e.id)) continue;
      remember(state, e.id);
      if (deserves_alert(e, state.primed, pending_ids)) new_alerts.push_back(*e.event);
    }
    state.primed = true;
    trim_seen_event_ids(state, in_snapshot);
  }

  for (json& alert : new_alerts) state.pending_alerts.push_back(std::move(alert));
  if (state.pending_alerts.size() > kMaxPendingAlerts) {
    state.pending_alerts.erase(
        state.pending_alerts.begin(),
        state.pending_alerts.begin() +
            static_cast<std::ptrdiff_t>(state.pending_alerts.size() - kMaxPendingAlerts));
  }
  write_seen_event_ids(state, home);
}

}  // namespace

fs::path desktop_notifications_path(const fs::path& home) {
  return quorvane_dir(home) / "desktop-notifications.json";
}

DesktopNotificationState load_desktop_notifications(const fs::path& home) {
  DesktopNotificationState state;
  auto text = read_file_if_exists(desktop_notifications_path(home));
  if (!text || !*text) return state;
  auto doc = parse_json(**text);
  if (!doc) return state;
  const json& seen = json_member(*doc, "seen");
  if (!seen.is_array()) return state;
  for (const json& id : seen) {
    if (!id.is_string()) continue;
    state.seen_event_ids.push_back(id.get<std::string>());
    ++state.seen_counts[id.get<std::string>()];
  }
  return state;
}

void examine_snapshot(DesktopNotificationState& state, const fs::path& home,
                      const Snapshot& snapshot) {
  std::vector<EventToExamine> events;
  for (const NewSnapshotEvent& e : snapshot.new_events)
    events.push_back({&e.event, e.id, e.session ? &e.session->view : nullptr});
  examine_events(state, home, snapshot.ready, events, [&](const std::string& id) {
    return snapshot.events && snapshot.events->ids.contains(id);
  });
}

void examine_snapshot(DesktopNotificationState& state, const fs::path& home,
                      const json& snapshot) {
  const json& events_value = json_member(snapshot, "events");
  const json& sessions = json_member(snapshot, "sessions");
  std::vector<EventToExamine> events;
  std::unordered_set<std::string> in_snapshot;
  if (events_value.is_array()) {
    for (const json& event : events_value) {
      std::string id = value_text(json_member(event, "id"));
      in_snapshot.insert(id);
      const json* session =
          is_wait(event) ? find_session(sessions, json_member(event, "sessionId")) : nullptr;
      events.push_back({&event, std::move(id), session});
    }
  }
  examine_events(state, home, is_json_true(json_member(snapshot, "ready")), events,
                 [&](const std::string& id) { return in_snapshot.contains(id); });
}

bool pending_holds_wait_event(std::string_view event_id, const json& pending_entry) {
  const std::optional<json> call_id = wait_event_call_id(event_id);
  return call_id && json_equal(*call_id, json_member(pending_entry, "id"));
}

std::vector<json> filter_desktop_notifications(const json& settings, std::vector<json> alerts) {
  const json& notifications = json_member(settings, "notifications");
  std::vector<json> passed;
  if (!is_json_true(json_member(notifications, "desktop"))) return passed;
  for (json& alert : alerts) {
    // Snapshot events are objects; anything else could not carry `sound`.
    if (!alert.is_object()) continue;
    if (is_json_false(json_member(notifications, value_text(json_member(alert, "kind"))))) continue;
    alert["sound"] = json_member(notifications, "sound");
    passed.push_back(std::move(alert));
  }
  return passed;
}
