// Keeps the hub's Codex sessions, the Codex tracking states and the recovery
// file in step: the file wins wherever it knows something newer about the
// same round, typically an end that a `hook` process stored while the
// service could not take it.
#include "adapters/codex.h"
#include "adapters/host.h"
#include "codex_recovery.h"
#include "hub.h"
#include "lib.h"

namespace {

// Whether `stored` should replace `current`, two records of the same round:
// newer, or equally new and ended while `current` is not.
bool stored_is_better(const json& stored, const json& current) {
  const json& stored_at = json_member(stored, "updatedAt");
  const json& current_at = json_member(current, "updatedAt");
  if (json_time(stored_at) > json_time(current_at)) return true;
  return json_equal(stored_at, current_at) && has_terminal_status(stored) &&
         !has_terminal_status(current);
}

}  // namespace

void restore_recovered_codex_sessions(AdapterHost& host) {
  restore_recovered_codex_sessions(host, now_ms());
}

void restore_recovered_codex_sessions(AdapterHost& host, uint64_t now) {
  std::vector<json> entries = load_recovery_entries(
      host.home, host.settings, host.integration_choices, clamp_to_signed(now));
  for (json& entry : entries) {
    const json& stored = json_member(entry, "session");
    const std::string sid = value_text(json_member(stored, "sessionId"));
    if (sid.empty()) continue;
    const std::string key = session_key("codex", sid);
    if (!is_json_text(json_member(stored, "id"), key)) continue;

    // A background-prompt session stays hidden even when its entry outlived
    // a failed forget; restoring it would also drop the marker for good.
    auto state = host.codex_sessions.find(sid);
    if (state != host.codex_sessions.end() &&
        is_json_true(json_member(state->second, "internal")))
      continue;

    auto current = host.session_hub.sessions.find(key);
    if (current != host.session_hub.sessions.end()) {
      // A live session of another round is kept whatever the times.
      if (!json_equal(json_member(current->second, "roundId"), json_member(stored, "roundId")))
        continue;
      if (!stored_is_better(stored, current->second)) continue;
    }

    json record = stored;
    record["recovered"] = true;
    host.session_hub.sessions[key] = std::move(record);
    host.codex_sessions[sid] = json_member(entry, "live");
  }
}

void sync_codex_recovery(AdapterHost& host, const std::string& session_id, uint64_t now) {
  // Sessions that Codeg drives are shown, and kept, through Codeg.
  if (is_codeg_driven_thread(host.session_hub, session_id)) return;
  auto record = host.session_hub.sessions.find(session_key("codex", session_id));
  auto state = host.codex_sessions.find(session_id);
  if (record == host.session_hub.sessions.end() || state == host.codex_sessions.end()) return;

  std::expected<json, std::string> entry =
      upsert_recovery_entry(host.home, host.settings, host.integration_choices, session_id,
                            record->second, state->second, clamp_to_signed(now));
  if (!entry) return;
  // The file kept its own copy because it knew more (a stored end): take it.
  if (stored_is_better(json_member(*entry, "session"), record->second))
    restore_recovered_codex_sessions(host, now);
}
