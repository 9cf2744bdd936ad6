// The Codex hook adapter: turns Codex hook payloads into hub events and
// keeps, per Codex session, the tracking state (`codex_sessions` of the
// host) that decides which round an event belongs to, which tool calls and
// permission requests are open and whether the round has ended. It also
// keeps the hub, those states and the recovery file in step (restore and
// sync), so a session survives a restart of the service.
//
// Callers: hook routing (`handle_codex_hook`), the host's loader and the
// source poll (restore, status, sync), the session close command
// (`close_codex_round`). Runs on the thread that owns the host.
#ifndef QUORVANE_CORE_ADAPTERS_CODEX_H_
#define QUORVANE_CORE_ADAPTERS_CODEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codex_recovery.h"
#include "json_util.h"

struct AdapterHost;

// Resolved calls beyond this many are dropped, oldest first.
constexpr size_t kMaxCodexCalls = 256;

// True when the hook was handled. A false answer changes nothing but the
// restore that runs first and, for a background-prompt session, its hiding.
// `now` stands in for the clock: the time of a payload without a usable
// `timestamp`, and the time the recovery file is checked against.
bool handle_codex_hook(AdapterHost& host, const json& payload, uint64_t now);

// After the user closed a round of a session (its hub session is gone):
// keeps that round as an ended one in the tracking state, so that its late
// hooks (a `PostToolUse` after `Stop`) do not bring the session back, while
// a new round does.
void close_codex_round(AdapterHost& host, const std::string& session_id,
                       const std::string& round_id);

// Restores recovered sessions, then sets the `codex` source status.
void report_codex_status(AdapterHost& host, uint64_t now);

// Whether the text, with every run of Unicode white space made one blank,
// begins with the opening of a prompt Codex sends on its own behalf.
bool is_internal_codex_prompt(std::string_view text);

struct CodexCallMatch {
  std::string key;
  json call;
};
// The call a permission request belongs to: by tool-use id when there is
// one, else by tool name and command fingerprint; open calls first, then
// the newest.
std::optional<CodexCallMatch> find_permission_call(const json& calls,
                                                   std::string_view tool_use_id,
                                                   std::string_view tool,
                                                   const json& fingerprint);
// The record's `updatedAt` when it is an integer in the signed 64-bit range.
std::optional<int64_t> session_updated_at(const json& record);

// Identifies a tool call that arrives without a tool-use id: null when the
// tool input has no `command`, else the unsigned decimal SipHash-1-3 (zero
// key) of the command's compact JSON followed by the byte 0xFF. The value
// is persisted, so its definition must never change.
json command_fingerprint(const json& tool_input);

// Puts sessions kept in the recovery file back into the hub and the
// tracking states wherever the stored copy is the better one. Idempotent.
void restore_recovered_codex_sessions(AdapterHost& host);
void restore_recovered_codex_sessions(AdapterHost& host, uint64_t now);
// Writes one session to the recovery file and restores when the file knew
// something newer (an end stored by a `hook` process). Sessions that Codeg
// drives are left out.
void sync_codex_recovery(AdapterHost& host, const std::string& session_id,
                         uint64_t now);

#endif  // QUORVANE_CORE_ADAPTERS_CODEX_H_
