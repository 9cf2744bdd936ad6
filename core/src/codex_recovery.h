// The Codex recovery file `codex-recovery-v1.json`, shared by the service
// and `hook` processes under `codex-recovery-v1.lock`: the last known round
// state of every tracked Codex session, so that a round and its end survive
// a restart of the service or an end event the service could not take.
//
// Callers: the `hook` process and the collector (end events), the Codex
// adapter's restore and sync (load, upsert), hook routing (forget), host
// commands (remove a closed round, delete the file).
//
// Every operation but `delete_recovery_file` runs as one locked
// read-check-modify-write step; all of them block, with no time limit,
// while another process or thread holds the lock.
#ifndef QUORVANE_CORE_CODEX_RECOVERY_H_
#define QUORVANE_CORE_CODEX_RECOVERY_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_util.h"
#include "platform.h"

// Codex session ids and turn ids longer than this (bytes) are neither
// followed by the adapter nor stored here.
constexpr size_t kMaxCodexIdBytes = 200;

// A larger file is not even read; a larger document is never written.
constexpr uint64_t kMaxRecoveryFileBytes = 524288;
constexpr size_t kMaxRecoveryEntries = 128;

// The settings and integration choices as they stand on disk.
struct RecoveryConfig {
  json settings;  // normalised
  json choices;   // an object of bools
};

// What `store_codex_end_event` marks: a `Stop`, `SessionEnd` or `Interrupt`
// hook of one session.
struct CodexEndEvent {
  std::string session_id;  // 1 to 200 bytes
  json payload;            // the hook payload as Codex sent it
  std::string event_name;
};

// `Stop`, `SessionEnd` or `Interrupt`: the Codex hooks that end a round,
// which a `hook` process keeps in the file itself when the service cannot
// take them.
bool is_codex_end_event(std::string_view hook_event_name);

// `sources.codex.enabled` is true and the `codex` choice is not false.
bool is_codex_recovery_enabled(const json& settings, const json& choices);

// A missing file reads as its default; a file that exists but cannot be
// read (a folder included) is the operating system's error text.
[[nodiscard]] std::expected<RecoveryConfig, std::string> read_recovery_config(const fs::path& home);

// Whether a stored member survives reading at `now` (Unix ms).
bool is_live_recovery_entry(std::string_view key, const json& entry, int64_t now);

// `value_text` of the value, cut to at most `max_bytes` at a character
// boundary; always valid UTF-8.
std::string truncate_text_bytes(const json& value, size_t max_bytes);

// (session id, signed `updatedAt`, 0 when not an integer) in key order: the
// order in which the cap drops entries after a stable sort by time.
std::vector<std::pair<std::string, int64_t>> collect_entry_ages(const json& document);

// Stores a Codex end event into the session's entry, reading the
// configuration from disk itself. False when there was nothing to store.
// The overloads with `now` use that time wherever the clock would be read.
[[nodiscard]] std::expected<bool, std::string> persist_codex_end_event(const fs::path& home,
                                                                       const json& payload);
[[nodiscard]] std::expected<bool, std::string> persist_codex_end_event(const fs::path& home,
                                                                       const json& payload,
                                                                       int64_t now);

// Marks the stored entry of the event's session ended, at the entry's
// `updatedAt` when the event is stamped earlier. An entry that holds this
// end already (ended with the same status) stays as it is: true. False when
// there is no entry, it holds another turn, the event is too far in the
// future, or the entry has ended otherwise at a later time; the file is
// written back in those cases too.
[[nodiscard]] std::expected<bool, std::string> store_codex_end_event(const fs::path& home,
                                                                     const json& settings,
                                                                     const json& choices,
                                                                     const CodexEndEvent& event);
[[nodiscard]] std::expected<bool, std::string> store_codex_end_event(const fs::path& home,
                                                                     const json& settings,
                                                                     const json& choices,
                                                                     const CodexEndEvent& event,
                                                                     int64_t now);

// The entry the file now holds for the session (its own when it keeps a
// stored end that the record has not seen yet).
[[nodiscard]] std::expected<json, std::string> upsert_recovery_entry(
    const fs::path& home, const json& settings, const json& choices, const std::string& session_id,
    const json& record, const json& state);
[[nodiscard]] std::expected<json, std::string> upsert_recovery_entry(
    const fs::path& home, const json& settings, const json& choices, const std::string& session_id,
    const json& record, const json& state, int64_t now);

// Every live entry, in session-id order; empty on any failure. Never writes.
std::vector<json> load_recovery_entries(const fs::path& home, const json& settings,
                                        const json& choices, int64_t now);

// Drops the session's entry; every failure is ignored.
void forget_recovery_session(const fs::path& home, const json& settings, const json& choices,
                             const std::string& session_id, int64_t now);

// True when the file no longer holds that round of the session; false when
// it holds another round of it.
[[nodiscard]] std::expected<bool, std::string> remove_recovery_round(const fs::path& home,
                                                                     const json& settings,
                                                                     const json& choices,
                                                                     const std::string& session_id,
                                                                     const std::string& round_id);
[[nodiscard]] std::expected<bool, std::string> remove_recovery_round(
    const fs::path& home, const json& settings, const json& choices, const std::string& session_id,
    const std::string& round_id, int64_t now);

// Deletes the file under the lock; never fails, checks no configuration,
// and creates no folder.
void delete_recovery_file(const fs::path& home);

#endif  // QUORVANE_CORE_CODEX_RECOVERY_H_
