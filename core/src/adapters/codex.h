// The Codex hook adapter: turns Codex hook payloads into hub events and
// keeps, per session, the round state that decides which round an event
// belongs to; and the restore/sync between the hub and the recovery file.
#ifndef QUORVANE_CORE_ADAPTERS_CODEX_H_
#define QUORVANE_CORE_ADAPTERS_CODEX_H_

#include <string>

#include "json_util.h"

struct AdapterHost;

// True when the hook was handled.
bool handle_codex_hook(AdapterHost& host, const json& payload);
// Restores recovered sessions, then sets the `codex` source status.
void report_codex_status(AdapterHost& host);

// Puts sessions kept in the recovery file back where the stored copy is
// the better one.
void restore_recovered_codex_sessions(AdapterHost& host);
// Writes one session to the recovery file (restoring when the file knew
// something newer).
void sync_codex_recovery(AdapterHost& host, const std::string& session_id);

#endif  // QUORVANE_CORE_ADAPTERS_CODEX_H_
