// What the hook adapters of Codex, Mallowen and the Zephrin IDE share: the
// payload members they read alike, the rules by which Codex and Mallowen
// follow rounds and tool calls, and the hub events all three build from a
// hook. Where one source's rule differs, the adapter keeps its own and says
// so: the IDE reads only `tool_input`, keeps a `cwd` of any type, counts
// its own question tool and follows rounds by `generation_id`.
//
// Callers: adapters/codex, adapters/mallowen, adapters/ide and hook
// routing. Pure functions, apart from `HookEvents`, which feeds the hub.
#ifndef QUORVANE_CORE_ADAPTERS_HOOK_PAYLOAD_H_
#define QUORVANE_CORE_ADAPTERS_HOOK_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"

struct SessionHub;

// The payload's `timestamp` when it is an integer from 1 to 2^63-1; any
// other value (0, negative, a fraction, a text) means the hook came `now`.
int64_t hook_event_time(const json& payload, uint64_t now);

// Codex and Mallowen: `tool_input`, or `toolInput` only when `tool_input`
// is absent; a present null still wins.
json tool_input_of(const json& payload);

// A question tool whose name ends in `request_user_input_async`: its wait
// stays open after the call returns, until a later prompt answers it.
bool is_async_question_tool(std::string_view tool);

// Codex and Mallowen: `SessionStart` and `UserPromptSubmit` start a round;
// `Stop`, `SessionEnd` and `Interrupt` end one.
bool is_starting_event(std::string_view event);
bool is_ending_event(std::string_view event);

// Codex and Mallowen: the round an event belongs to. Its turn id when it
// has one; else, for an event that starts a round, `turn:` and its time;
// else the state's round (`turn:` and the time while the state has none).
std::string event_round_id(const std::string& turn, bool starting, const json& state, int64_t ts);

// Codex and Mallowen: the state's `cwd` becomes the payload's when that is
// a non-empty text; otherwise the folder of an earlier hook stays.
void keep_payload_cwd(json& state, const json& payload);

// Codex and Mallowen keep the calls of a round by tool-use id, each with a
// `resolved` boolean (tool calls also with `async`).
// Whether the call has finished: its repeated start changes nothing.
bool is_resolved_call(const json& calls, const std::string& id);
// A call stays asynchronous once its start said so, whatever tool its
// result names; else the result's tool name decides.
bool is_async_call(const json& calls, const std::string& id, std::string_view tool);
// Key of the resolved call with the smallest `ts` (first key on a tie).
std::optional<std::string> oldest_resolved_call(const json& calls);
// Drops the oldest resolved calls while there are more than `max_calls`.
// Open calls are never dropped: their results must still find them.
void cap_resolved_calls(json& calls, size_t max_calls);

// The hub events of one handled hook: each is `base` (source, session,
// round, time and the descriptive keys) with its own members over it.
struct HookEvents {
  SessionHub& hub;
  json base;
  uint64_t now;  // the hub's clock for these events
  // True when the hub took the event. Only a Codex end needs to know: any
  // other event the hub drops changes nothing the adapter keeps.
  bool send(json members) const;
};

// The members of the events a hook sends.
json typed_event(std::string_view type);  // `start`, `activity`
json step_event(const std::string& call_id, const std::string& tool);
json question_wait_event(const std::string& call_id, const std::string& tool,
                         const json& tool_input);
json resolve_event(const std::string& call_id);
json end_event(std::string_view status);
json title_event(const std::string& title);

#endif  // QUORVANE_CORE_ADAPTERS_HOOK_PAYLOAD_H_
