#include "notifications.h"

#include <string>
#include <unordered_set>

#include "files.h"
#include "lib.h"

namespace {

bool is_json_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }

const json* find_session(const json& sessions, const json& session_key) {
  if (!sessions.is_array()) return nullptr;
  for (const json& session : sessions) {
    if (json_equal(json_member(session, "id"), session_key)) return &session;
  }
  return nullptr;
}

// A wait is worth an alert only while its call is still pending in the
// session's current round, first snapshot or not, synthetic or not; any
// other kind only when it happened while this service was watching.
bool deserves_alert(const json& event, const std::string& id, const json& sessions, bool primed) {
  if (is_json_text(json_member(event, "kind"), "wait")) {
    const json* session = find_session(sessions, json_member(event, "sessionId"));
    if (session == nullptr) return false;
    if (!json_equal(json_member(*session, "roundId"), json_member(event, "roundId"))) return false;
    const json& pending = json_member(*session, "pending");
    if (!pending.is_array()) return false;
    for (const json& entry : pending) {
      if (pending_holds_wait_event(id, entry)) return true;
    }
    return false;
  }
  return primed && !is_json_true(json_member(event, "historical"));
}

// Drops the oldest ids beyond the cap, but never one the snapshot just
// examined still carries: forgetting it would make the next snapshot examine
// it afresh and alert a still-open wait again. Only a snapshot with more
// distinct ids than the cap can keep the list above it.
void trim_seen_event_ids(std::deque<std::string>& ids,
                         const std::unordered_set<std::string>& in_snapshot) {
  if (ids.size() <= kMaxSeenEventIds) return;
  size_t excess = ids.size() - kMaxSeenEventIds;
  std::deque<std::string> kept;
  for (std::string& id : ids) {
    if (excess > 0 && !in_snapshot.contains(id)) {
      --excess;
      continue;
    }
    kept.push_back(std::move(id));
  }
  ids.swap(kept);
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
    if (id.is_string()) state.seen_event_ids.push_back(id.get<std::string>());
  }
  return state;
}

void examine_snapshot(DesktopNotificationState& state, const fs::path& home,
                      const json& snapshot) {
  std::vector<json> new_alerts;
  if (is_json_true(json_member(snapshot, "ready"))) {
    const json& events = json_member(snapshot, "events");
    const json& sessions = json_member(snapshot, "sessions");
    std::unordered_set<std::string> in_snapshot;
    {
      // Views into the deque's strings: appending to a deque moves none.
      std::unordered_set<std::string_view> seen(state.seen_event_ids.begin(),
                                                state.seen_event_ids.end());
      if (events.is_array()) {
        for (const json& event : events) {
          std::string id = value_text(json_member(event, "id"));
          in_snapshot.insert(id);
          if (seen.contains(id)) continue;
          state.seen_event_ids.push_back(id);
          seen.insert(state.seen_event_ids.back());
          if (deserves_alert(event, id, sessions, state.primed)) new_alerts.push_back(event);
        }
      }
    }
    state.primed = true;
    trim_seen_event_ids(state.seen_event_ids, in_snapshot);
  }

  for (json& alert : new_alerts) state.pending_alerts.push_back(std::move(alert));
  if (state.pending_alerts.size() > kMaxPendingAlerts) {
    state.pending_alerts.erase(
        state.pending_alerts.begin(),
        state.pending_alerts.begin() +
            static_cast<std::ptrdiff_t>(state.pending_alerts.size() - kMaxPendingAlerts));
  }

  json seen = json::array();
  for (const std::string& id : state.seen_event_ids) seen.push_back(id);
  std::string text = dump_compact(seen);
  if (text == state.last_written_text) return;
  json document = json::object();
  document["alerts"] = json::array();
  document["seen"] = std::move(seen);
  if (write_json_atomic(desktop_notifications_path(home), document))
    state.last_written_text = std::move(text);
}

bool pending_holds_wait_event(std::string_view event_id, const json& pending_entry) {
  auto parsed = parse_json(event_id);
  if (!parsed) return false;
  const json call_id = parsed->is_array() && parsed->size() >= 4 ? (*parsed)[3] : json();
  return json_equal(call_id, json_member(pending_entry, "id"));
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
