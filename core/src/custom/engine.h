// The custom event engine: turns one hook payload of a custom integration
// into at most one hub event, using the integration's template to find the
// fields and a small per-session state of rounds and waits to decide
// whether the payload means anything new. Every decision is an
// `EngineOutcome` with a machine-readable reason code.
//
// The adapter host owns one engine for all custom integrations; the preview
// command makes a fresh one per call. Used only on the thread that owns it;
// nothing is persisted. Callers: the custom commands (adapters/custom.h) and
// the session close command (`drop_engine_session`).
#ifndef QUORVANE_CORE_CUSTOM_ENGINE_H_
#define QUORVANE_CORE_CUSTOM_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "custom/template.h"
#include "json_util.h"

// Bounds that keep the engine's memory independent of what hooks send.
constexpr size_t kMaxEngineStates = 256;
constexpr size_t kMaxSeenEvents = 64;
constexpr size_t kMaxPendingWaits = 16;
// Field limits, in characters.
constexpr size_t kMaxSessionIdChars = 256;
constexpr size_t kMaxRoundIdChars = 256;
constexpr size_t kMaxEventIdChars = 200;
constexpr size_t kMaxRequestIdChars = 256;
constexpr size_t kMaxCwdChars = 2048;
constexpr size_t kMaxTitleChars = 4096;
// Replies cut their detail to this many characters; outcomes keep it whole.
constexpr size_t kMaxReplyDetailChars = 200;

// Accepted event ids, as "round id|event id", oldest first.
struct SeenEvents {
  std::set<std::string> keys;
  std::deque<std::string> order;
};

struct CustomSessionState {
  std::string round_id;
  SeenEvents seen_events;
  std::deque<std::string> pending_waits;  // call ids, each once, oldest first
  bool active = true;                     // until a finish or close
};

struct CustomEngine {
  // Session key ("custom:<id>:<session id>") -> state, at most
  // kMaxEngineStates.
  std::map<std::string, CustomSessionState> states;
  // Keys in the order their states were first stored; each at most once.
  std::deque<std::string> key_order;
};

enum class OutcomeKind { kAccepted, kIgnored, kRejected };

struct EngineOutcome {
  OutcomeKind outcome = OutcomeKind::kRejected;
  std::optional<std::string> action;
  std::string reason;  // the action name when accepted
  std::string detail;  // empty when accepted
  std::string path;    // "/mapping/<field>" of a faulty field, else empty
  std::optional<std::string> event;
  std::optional<std::string> session_id;
  std::optional<std::string> round_id;
  std::vector<json> events;  // hub events: empty or one
};

std::string_view outcome_kind_name(OutcomeKind kind);

// The one entry point. The engine changes only when the outcome is
// accepted. `now` is the event time of a payload without a timestamp.
EngineOutcome process_custom_event(CustomEngine& engine, const IntegrationTemplate& tmpl,
                                   const json& payload, uint64_t now);

// `process_custom_event` in two steps, for a caller that keeps the engine
// unchanged when the hub does not take the accepted event after all: the
// decision leaves the engine as it is, and only the commit stores the
// session state an accepted outcome brings.
struct CustomEventDecision {
  // An outcome that changes no state (every one but accepted).
  CustomEventDecision(EngineOutcome result) : outcome(std::move(result)) {}
  CustomEventDecision(EngineOutcome result, std::string session_key, CustomSessionState state)
      : outcome(std::move(result)), key(std::move(session_key)), next_state(std::move(state)) {}

  EngineOutcome outcome;
  std::string key;                               // the session key of `next_state`
  std::optional<CustomSessionState> next_state;  // set for accepted outcomes
};
CustomEventDecision decide_custom_event(const CustomEngine& engine,
                                        const IntegrationTemplate& tmpl, const json& payload,
                                        uint64_t now);
void commit_custom_event(CustomEngine& engine, CustomEventDecision decision);

// The `CustomHookReply`: the nine members, `detail` cut to 200 characters.
json outcome_to_json(const EngineOutcome& outcome);

// Drops every state of one source ("custom:<id>"); returns how many.
size_t drop_engine_source(CustomEngine& engine, std::string_view source);
// Drops the state of one session key; returns whether there was one.
bool drop_engine_session(CustomEngine& engine, const std::string& key);

// State helpers.
CustomSessionState new_session_state(std::string round_id);
bool is_event_seen(const CustomSessionState& state, std::string_view round_id,
                   std::string_view event_id);
void mark_event_seen(CustomSessionState& state, std::string_view round_id,
                     std::string_view event_id);
// Adds the call id unless present, then drops the oldest beyond the bound.
void push_pending_wait(CustomSessionState& state, const std::string& call_id);
// Removes the first equal call id; false when there was none.
bool take_pending_wait(CustomSessionState& state, std::string_view call_id);
std::string default_wait_call_id();
// Inserts or replaces; a new key goes to the back of `key_order`, and past
// the bound the state stored first is dropped, however recently used.
void store_session_state(CustomEngine& engine, const std::string& key, CustomSessionState state);

// Field readers: the value, nothing (unmapped, unresolved or null), or a
// rejected outcome at "/mapping/<field>".
[[nodiscard]] std::expected<std::optional<std::string>, EngineOutcome> read_id_field(
    const json& payload, const std::optional<std::string>& pointer, std::string_view field,
    size_t max_chars, std::string_view type_detail);
[[nodiscard]] std::expected<std::optional<std::string>, EngineOutcome> read_text_field(
    const json& payload, const std::optional<std::string>& pointer, std::string_view field,
    size_t max_chars);
[[nodiscard]] std::expected<std::optional<int64_t>, EngineOutcome> read_timestamp_field(
    const json& payload, const std::optional<std::string>& pointer);

// The common members of a custom hub event; the caller adds the action's.
json build_custom_hub_event(const IntegrationTemplate& tmpl, const std::string& session_id,
                            const std::string& round_id, int64_t ts,
                            const std::optional<std::string>& cwd,
                            const std::optional<std::string>& title);

EngineOutcome accepted_outcome(TemplateAction action, std::string event, std::string session_id,
                               std::string round_id, json hub_event);
EngineOutcome ignored_outcome(std::optional<std::string> action, std::string reason,
                              std::string detail);
EngineOutcome rejected_outcome(std::string reason, std::string detail, std::string path);
// Sets `event` and, when known, `sessionId` on an outcome of a field reader.
EngineOutcome attach_outcome_context(EngineOutcome outcome, const std::string& event,
                                     const std::optional<std::string>& session_id);

#endif  // QUORVANE_CORE_CUSTOM_ENGINE_H_
