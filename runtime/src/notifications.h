// Desktop-notification tracking of the serve loop: which snapshot events
// deserve an alert, the alerts queued for the owning client's next `poll`,
// and `desktop-notifications.json`, which remembers the event ids already
// examined so a restart does not alert them again.
//
// Main thread only: run_serve loads the state at start-up and examines every
// snapshot it drains; the owner's `poll` takes the pending alerts and passes
// them through `filter_desktop_notifications`.
#ifndef QUORVANE_RUNTIME_NOTIFICATIONS_H_
#define QUORVANE_RUNTIME_NOTIFICATIONS_H_

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json_util.h"
#include "platform.h"
#include "snapshot_publisher.h"

constexpr size_t kMaxSeenEventIds = 2000;
constexpr size_t kMaxPendingAlerts = 60;

struct DesktopNotificationState {
  std::deque<std::string> seen_event_ids;  // oldest first
  // How many times each id is in seen_event_ids (a file may repeat one):
  // examining looks ids up here instead of walking the queue.
  std::unordered_map<std::string, size_t> seen_counts;
  bool primed = false;                     // the first ready snapshot has been examined
  std::vector<json> pending_alerts;        // oldest first
  std::string last_written_text;           // compact JSON of the ids last stored
  // The ids may differ from the text last written: only then is the text
  // of up to 2000 ids written out again and compared.
  bool seen_unwritten = true;
};

// `home`/.quorvane/desktop-notifications.json
fs::path desktop_notifications_path(const fs::path& home);

// The remembered ids of the file, in its order and as many as it holds; a
// missing, unreadable or invalid file gives an empty start.
DesktopNotificationState load_desktop_notifications(const fs::path& home);

// Examines one snapshot the collector sent: queues the alerts of a ready
// snapshot, remembers its event ids, and rewrites the file when the ids
// changed (a failed write is retried after the next snapshot). Only the
// events the snapshot before did not carry are looked at: the others were
// examined with it, and their ids are still remembered, since the trim never
// drops an id of the snapshot just examined.
void examine_snapshot(DesktopNotificationState& state, const fs::path& home,
                      const Snapshot& snapshot);
// The same for a whole snapshot document, every event of it looked at.
void examine_snapshot(DesktopNotificationState& state, const fs::path& home,
                      const json& snapshot);

// True when the call id inside a wait event's id (its fourth element, null
// when there is none) is the `id` of `pending_entry`.
bool pending_holds_wait_event(std::string_view event_id, const json& pending_entry);

// The alerts the settings' `notifications` let through, in order, each with
// `sound` copied from those settings.
std::vector<json> filter_desktop_notifications(const json& settings, std::vector<json> alerts);

#endif  // QUORVANE_RUNTIME_NOTIFICATIONS_H_
