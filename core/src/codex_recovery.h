// The Codex recovery file `codex-recovery-v1.json`, shared by the service
// and `hook` processes under `codex-recovery-v1.lock`: the last known round
// state of every tracked Codex session, so that a round and its end survive
// a restart of the service or an end event the service could not take.
#ifndef QUORVANE_CORE_CODEX_RECOVERY_H_
#define QUORVANE_CORE_CODEX_RECOVERY_H_

#include <expected>
#include <string>
#include <vector>

#include "json_util.h"
#include "platform.h"

// Stores a Codex end event (`Stop`, `SessionEnd`, `Interrupt`) into the
// session's entry, reading the configuration from disk itself. False when
// there was nothing to store.
std::expected<bool, std::string> persist_codex_end_event(const fs::path& home,
                                                         const json& payload);

// The entry the file now holds for the session (its own when it keeps it).
std::expected<json, std::string> upsert_recovery_entry(const fs::path& home,
                                                       const json& settings,
                                                       const json& choices,
                                                       const std::string& session_id,
                                                       const json& record,
                                                       const json& state);

// Every live entry, in session-id order; empty on any failure.
std::vector<json> load_recovery_entries(const fs::path& home, const json& settings,
                                        const json& choices);

void forget_recovery_session(const fs::path& home, const json& settings,
                             const json& choices, const std::string& session_id);

// True when the file no longer holds that round of the session; false when
// it holds another round of it.
std::expected<bool, std::string> remove_recovery_round(const fs::path& home,
                                                       const json& settings,
                                                       const json& choices,
                                                       const std::string& session_id,
                                                       const std::string& round_id);

// Deletes the file under the lock; never fails, checks no configuration.
void delete_recovery_file(const fs::path& home);

#endif  // QUORVANE_CORE_CODEX_RECOVERY_H_
