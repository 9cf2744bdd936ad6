/*
 * Turns one custom-integration payload into an accepted, ignored or rejected `EngineOutcome`.
 * `decide_custom_event` checks the payload in a fixed order: it must be an object, then come the
 * event name, the template's rule for it, the ignore pointers, the session id and the optional
 * fields. It then looks up the session's stored state and passes the event to `decide_start` or
 * `decide_round_event`. Both work on a copy of that state, so the engine stays as it is until
 * `commit_custom_event` stores the copy; `process_custom_event` runs both steps at once. Each
 * session count, seen-event set and wait list is bounded by dropping its oldest entry first.
 */
#include "custom/engine.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kInvalidPayload = "载荷必须是 JSON 对象";
constexpr std::string_view kMissingEvent = "载荷中缺少事件名";
constexpr std::string_view kBadEventName = "事件名必须为非空字符串";
constexpr std::string_view kMissingSessionId = "载荷中缺少会话 ID";
constexpr std::string_view kBadFieldType = "字段类型无效";
constexpr std::string_view kNotText = "字段必须为字符串";
constexpr std::string_view kBadTimestamp = "timestamp 必须为整数 Unix 毫秒";
constexpr std::string_view kTooLong = "字段超出长度上限";
constexpr std::string_view kUnknownEvent = "未映射的事件 ";
constexpr std::string_view kIgnoredField = "命中 ignoreIfPresent，已忽略";
constexpr std::string_view kDuplicateEvent = "重复事件已忽略";
constexpr std::string_view kDuplicateStart = "同轮次的重复 start 已忽略";
constexpr std::string_view kNoActiveRound = "没有活跃轮次，事件未创建会话";
constexpr std::string_view kLateRound = "事件轮次与当前轮次不一致，已忽略";
constexpr std::string_view kRoundEnded = "轮次已结束，事件已忽略";
constexpr std::string_view kNoPendingWait = "没有匹配的等待项，resume 已忽略";
constexpr std::string_view kWaitPermissionText = "等待权限确认";
constexpr std::string_view kWaitInputText = "等待用户输入";

constexpr std::string_view kDefaultWaitCallId = "custom-wait";
constexpr std::string_view kCustomTool = "custom";

// Builds the `path` of a rejected outcome, e.g. "sessionId" gives "/mapping/sessionId".
std::string mapping_path(std::string_view field) { return "/mapping/" + std::string(field); }

// The round id is part of the key, so event id "e7" in round "r1" ("r1|e7") is a different key
// from "e7" in round "r2".
std::string seen_key(std::string_view round_id, std::string_view event_id) {
  return std::string(round_id) + "|" + std::string(event_id);
}

// The value a mapped pointer names; nullptr when unmapped, unresolved or null.
const json* resolve_field(const json& payload, const std::optional<std::string>& pointer) {
  // An unmapped field counts as absent, never as an error.
  if (!pointer) return nullptr;
  const json* value = json_pointer_get(payload, *pointer);
  // JSON null is treated exactly like a pointer that resolves to nothing.
  return value && !value->is_null() ? value : nullptr;
}

// The text of a field, unless it is longer than the field's limit.
std::expected<std::string, EngineOutcome> within_limit(const std::string& text,
                                                       std::string_view field, size_t max_chars) {
  // The limit counts characters, not bytes; a field that is too long is rejected at its own
  // mapping path with reason "too_long".
  if (exceeds_chars(text, max_chars))
    return std::unexpected(
        rejected_outcome("too_long", std::string(kTooLong), mapping_path(field)));
  return text;
}

// A missing value becomes JSON null, so the reply keeps the member instead of leaving it out.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

std::string_view outcome_kind_name(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::kAccepted:
      return "accepted";
    case OutcomeKind::kIgnored:
      return "ignored";
    case OutcomeKind::kRejected:
      return "rejected";
  }
  // Reached only for a value outside the three enumerators; such a value is reported as rejected.
  return "rejected";
}

CustomSessionState new_session_state(std::string round_id) {
  CustomSessionState state;
  state.round_id = std::move(round_id);
  return state;
}

bool is_event_seen(const CustomSessionState& state, std::string_view round_id,
                   std::string_view event_id) {
  // Only a key marked under this same round matches.
  return state.seen_events.keys.contains(seen_key(round_id, event_id));
}

void mark_event_seen(CustomSessionState& state, std::string_view round_id,
                     std::string_view event_id) {
  SeenEvents& seen = state.seen_events;
  std::string key = seen_key(round_id, event_id);
  // `order` gets a key only when the set gains it, so the two containers hold the same keys and
  // each key appears once in `order`.
  if (seen.keys.insert(key).second) seen.order.push_back(std::move(key));
  // Drops the oldest first: marking a 65th distinct key removes the first key marked.
  while (seen.order.size() > kMaxSeenEvents) {
    seen.keys.erase(seen.order.front());
    seen.order.pop_front();
  }
}

void push_pending_wait(CustomSessionState& state, const std::string& call_id) {
  auto& waits = state.pending_waits;
  // A call id already pending keeps its old place instead of moving to the back.
  if (std::find(waits.begin(), waits.end(), call_id) == waits.end()) waits.push_back(call_id);
  while (waits.size() > kMaxPendingWaits) waits.pop_front();
}

bool take_pending_wait(CustomSessionState& state, std::string_view call_id) {
  auto& waits = state.pending_waits;
  auto it = std::find(waits.begin(), waits.end(), call_id);
  if (it == waits.end()) return false;
  waits.erase(it);
  return true;
}

std::string default_wait_call_id() { return std::string(kDefaultWaitCallId); }

void store_session_state(CustomEngine& engine, const std::string& key, CustomSessionState state) {
  // Replacing an existing key does not move it in `key_order`, so a session keeps the age of its
  // first store.
  auto [it, inserted] = engine.states.insert_or_assign(key, std::move(state));
  if (inserted) engine.key_order.push_back(key);
  // With 257 states the front of `key_order` is erased, even if that session was just updated; the
  // empty check stops the loop if the two containers ever fall out of step.
  while (engine.states.size() > kMaxEngineStates && !engine.key_order.empty()) {
    engine.states.erase(engine.key_order.front());
    engine.key_order.pop_front();
  }
}

size_t drop_engine_source(CustomEngine& engine, std::string_view source) {
  // The trailing ":" keeps source "custom:a" from matching keys of "custom:ab".
  const std::string prefix = std::string(source) + ":";
  size_t removed = 0;
  for (auto it = engine.states.begin(); it != engine.states.end();) {
    if (it->first.starts_with(prefix)) {
      it = engine.states.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // Prunes `key_order` the same way so that later eviction never names a key that is already gone.
  std::erase_if(engine.key_order, [&](const std::string& key) { return key.starts_with(prefix); });
  return removed;
}

bool drop_engine_session(CustomEngine& engine, const std::string& key) {
  // The key leaves `key_order` whether or not a state was stored under it.
  std::erase(engine.key_order, key);
  return engine.states.erase(key) != 0;
}

EngineOutcome accepted_outcome(TemplateAction action, std::string event, std::string session_id,
                               std::string round_id, json hub_event) {
  EngineOutcome out;
  out.outcome = OutcomeKind::kAccepted;
  out.action = std::string(action_name(action));
  // An accepted outcome has the action name as its reason and leaves `detail` and `path` empty.
  out.reason = *out.action;
  out.event = std::move(event);
  out.session_id = std::move(session_id);
  out.round_id = std::move(round_id);
  out.events.push_back(std::move(hub_event));
  return out;
}

EngineOutcome ignored_outcome(std::optional<std::string> action, std::string reason,
                              std::string detail) {
  EngineOutcome out;
  out.outcome = OutcomeKind::kIgnored;
  out.action = std::move(action);
  out.reason = std::move(reason);
  out.detail = std::move(detail);
  return out;
}

EngineOutcome rejected_outcome(std::string reason, std::string detail, std::string path) {
  EngineOutcome out;
  out.outcome = OutcomeKind::kRejected;
  out.reason = std::move(reason);
  out.detail = std::move(detail);
  out.path = std::move(path);
  return out;
}

EngineOutcome attach_outcome_context(EngineOutcome outcome, const std::string& event,
                                     const std::optional<std::string>& session_id) {
  outcome.event = event;
  // When no session id is given, any `session_id` the outcome already has is kept.
  if (session_id) outcome.session_id = *session_id;
  return outcome;
}

std::expected<std::optional<std::string>, EngineOutcome> read_id_field(
    const json& payload, const std::optional<std::string>& pointer, std::string_view field,
    size_t max_chars, std::string_view type_detail) {
  const json* value = resolve_field(payload, pointer);
  if (!value) return std::nullopt;
  // An empty text is rejected like a wrong type, with the detail the caller passes in.
  if (!value->is_string() || value->get_ref<const std::string&>().empty())
    return std::unexpected(
        rejected_outcome("type_mismatch", std::string(type_detail), mapping_path(field)));
  return within_limit(value->get_ref<const std::string&>(), field, max_chars);
}

std::expected<std::optional<std::string>, EngineOutcome> read_text_field(
    const json& payload, const std::optional<std::string>& pointer, std::string_view field,
    size_t max_chars) {
  const json* value = resolve_field(payload, pointer);
  if (!value) return std::nullopt;
  // Unlike an id field, an empty text is accepted here.
  if (!value->is_string())
    return std::unexpected(
        rejected_outcome("type_mismatch", std::string(kNotText), mapping_path(field)));
  return within_limit(value->get_ref<const std::string&>(), field, max_chars);
}

std::expected<std::optional<int64_t>, EngineOutcome> read_timestamp_field(
    const json& payload, const std::optional<std::string>& pointer) {
  const json* value = resolve_field(payload, pointer);
  if (!value) return std::nullopt;
  std::optional<int64_t> ts = json_i64(*value);
  // Rejected when `json_i64` gives no value or the value is below 1, so 0 and negative times are
  // never used.
  if (!ts || *ts < 1)
    return std::unexpected(
        rejected_outcome("type_mismatch", std::string(kBadTimestamp), mapping_path("timestamp")));
  return *ts;
}

json build_custom_hub_event(const IntegrationTemplate& tmpl, const std::string& session_id,
                            const std::string& round_id, int64_t ts,
                            const std::optional<std::string>& cwd,
                            const std::optional<std::string>& title) {
  // `source` comes from the template id and `sourceLabel` from its name; the action's own members
  // are added by the caller.
  json event = {{"source", custom_source(tmpl.id)},
                {"sessionId", session_id},
                {"roundId", round_id},
                {"ts", ts},
                {"sourceLabel", tmpl.name}};
  // An empty cwd or title is left out rather than sent as "".
  if (cwd && !cwd->empty()) event["cwd"] = *cwd;
  if (title && !title->empty()) event["title"] = *title;
  return event;
}

namespace {

// Step by step, what a payload must pass before it means anything new.

std::expected<std::string, EngineOutcome> read_event_name(const json& payload,
                                                          const TemplateMapping& mapping) {
  const json* value = resolve_field(payload, mapping.event);
  // Absent or null gives "missing_event"; a non-text or empty name gives "type_mismatch"; then the
  // length limit applies.
  if (!value)
    return std::unexpected(
        rejected_outcome("missing_event", std::string(kMissingEvent), mapping_path("event")));
  if (!value->is_string() || value->get_ref<const std::string&>().empty())
    return std::unexpected(
        rejected_outcome("type_mismatch", std::string(kBadEventName), mapping_path("event")));
  return within_limit(value->get_ref<const std::string&>(), "event", kMaxEventNameChars);
}

// An event the template does not map. Its outcome names the action
// `start` and an empty session id, though neither was read.
EngineOutcome unknown_event_outcome(const std::string& event_name) {
  EngineOutcome out =
      ignored_outcome("start", "unknown_event", std::string(kUnknownEvent) + event_name);
  out.event = event_name;
  out.session_id = "";
  return out;
}

// Any value but null and the empty text under an ignore pointer (0, false,
// an empty object all count).
bool has_ignored_field(const json& payload, const IntegrationTemplate& tmpl) {
  // The first pointer whose value counts is enough to ignore the whole payload.
  for (const std::string& pointer : tmpl.ignore_if_present) {
    const json* value = json_pointer_get(payload, pointer);
    if (!value || value->is_null()) continue;
    if (value->is_string() && value->get_ref<const std::string&>().empty()) continue;
    return true;
  }
  return false;
}

EngineOutcome ignored_field_outcome(TemplateAction action, const std::string& event_name) {
  // Checked before the session id is read, so an ignored payload does not need one and reports an
  // empty session id.
  EngineOutcome out = ignored_outcome(std::string(action_name(action)), "ignored_field_present",
                                      std::string(kIgnoredField));
  out.event = event_name;
  out.session_id = "";
  return out;
}

// A session id is required; a faulty one names the event, a missing one
// names nothing.
std::expected<std::string, EngineOutcome> read_session_id(const json& payload,
                                                          const TemplateMapping& mapping,
                                                          const std::string& event_name) {
  // A non-text or empty session id reuses the missing-id text as its detail, but with reason
  // "type_mismatch".
  auto session_id = read_id_field(payload, mapping.session_id, "sessionId", kMaxSessionIdChars,
                                  kMissingSessionId);
  if (!session_id)
    return std::unexpected(attach_outcome_context(session_id.error(), event_name, std::nullopt));
  // An unmapped, unresolved or null session id gets no event name attached, unlike a faulty one.
  if (!*session_id)
    return std::unexpected(rejected_outcome("missing_session_id", std::string(kMissingSessionId),
                                            mapping_path("sessionId")));
  return **session_id;
}

// The fields a template may map besides the event and the session id.
struct CustomEventFields {
  std::optional<std::string> round_id;
  std::optional<std::string> event_id;
  std::optional<std::string> request_id;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<int64_t> timestamp;
};

// The optional fields, in this order; the first faulty one is the answer.
std::expected<CustomEventFields, EngineOutcome> read_event_fields(const json& payload,
                                                                  const TemplateMapping& mapping) {
  // Each reader returns at its first fault, so a payload with a bad round id and a bad title
  // reports only the round id.
  CustomEventFields fields;
  auto round_id =
      read_id_field(payload, mapping.round_id, "roundId", kMaxRoundIdChars, kBadFieldType);
  if (!round_id) return std::unexpected(round_id.error());
  fields.round_id = *round_id;
  auto event_id =
      read_id_field(payload, mapping.event_id, "eventId", kMaxEventIdChars, kBadFieldType);
  if (!event_id) return std::unexpected(event_id.error());
  fields.event_id = *event_id;
  auto request_id =
      read_id_field(payload, mapping.request_id, "requestId", kMaxRequestIdChars, kBadFieldType);
  if (!request_id) return std::unexpected(request_id.error());
  fields.request_id = *request_id;
  auto cwd = read_text_field(payload, mapping.cwd, "cwd", kMaxCwdChars);
  if (!cwd) return std::unexpected(cwd.error());
  fields.cwd = *cwd;
  auto title = read_text_field(payload, mapping.title, "title", kMaxTitleChars);
  if (!title) return std::unexpected(title.error());
  fields.title = *title;
  auto timestamp = read_timestamp_field(payload, mapping.timestamp);
  if (!timestamp) return std::unexpected(timestamp.error());
  fields.timestamp = *timestamp;
  return fields;
}

// What a payload says once its event is mapped and its fields are read.
struct CustomEvent {
  std::string name;
  EventRule rule;
  std::string session_id;
  CustomEventFields fields;
  int64_t ts = 0;   // the payload's timestamp, else the time it came
  std::string key;  // the session key
};

std::string wait_call_id(const CustomEvent& event) {
  // Without a request id every wait and resume of a session uses the same call id, so at most one
  // such wait is pending.
  return event.fields.request_id.value_or(default_wait_call_id());
}

// The outcomes after the rule is known carry its action, the event name
// and the session id; `round_id` as the step says.
EngineOutcome ignored_event(const CustomEvent& event, std::string reason, std::string_view detail,
                            std::optional<std::string> round_id) {
  EngineOutcome out = ignored_outcome(std::string(action_name(event.rule.action)),
                                      std::move(reason), std::string(detail));
  out.event = event.name;
  out.session_id = event.session_id;
  out.round_id = std::move(round_id);
  return out;
}

// A start opens a new round: the one it names, else `custom:` and its
// time. It is nothing new when it repeats an event already seen in that
// round, or names the session's round already, running or ended. A new
// round replaces the old one without ending it: the hub's start opens the
// new round there too.
CustomEventDecision decide_start(const IntegrationTemplate& tmpl, const CustomEvent& event,
                                 const CustomSessionState* stored) {
  // Without a round id the round is named after the event time, e.g. ts 42 gives "custom:42"; two
  // starts at the same time then name the same round.
  const std::string round = event.fields.round_id.value_or("custom:" + std::to_string(event.ts));
  const std::optional<std::string>& event_id = event.fields.event_id;
  // Stored seen keys only ever belong to the stored round, so this matches only when the start
  // names that round, and then it is reported as a duplicate event before being reported as a
  // duplicate start.
  if (stored && event_id && is_event_seen(*stored, round, *event_id))
    return ignored_event(event, "duplicate_event", kDuplicateEvent, round);
  // Holds for an ended round too, so an ended round is never reopened under the same id.
  if (stored && stored->round_id == round)
    return ignored_event(event, "duplicate_start", kDuplicateStart, round);

  // The new state starts active, with no seen events and no waits from the round it replaces.
  CustomSessionState state = new_session_state(round);
  if (event_id) mark_event_seen(state, round, *event_id);
  json hub_event = build_custom_hub_event(tmpl, event.session_id, round, event.ts, event.fields.cwd,
                                          event.fields.title);
  hub_event["type"] = "start";
  return CustomEventDecision{accepted_outcome(event.rule.action, event.name, event.session_id,
                                              round, std::move(hub_event)),
                             event.key, std::move(state)};
}

bool has_pending_wait(const CustomSessionState& state, const std::string& call_id) {
  return std::ranges::find(state.pending_waits, call_id) != state.pending_waits.end();
}

// Why an event of a round means nothing new, if it does not: the session
// has no round, the event names another round, the round has ended, the
// event was seen already, or a resume finds no wait to end.
std::optional<EngineOutcome> refuse_round_event(const CustomEvent& event,
                                                const CustomSessionState* state) {
  // Checks run in this order, so an event naming another round is reported as "late_round" even
  // when the current round has ended.
  if (!state) return ignored_event(event, "no_active_round", kNoActiveRound, std::nullopt);
  const std::string& round = state->round_id;
  if (event.fields.round_id && *event.fields.round_id != round)
    return ignored_event(event, "late_round", kLateRound, round);
  if (!state->active) return ignored_event(event, "round_ended", kRoundEnded, round);
  if (event.fields.event_id && is_event_seen(*state, round, *event.fields.event_id))
    return ignored_event(event, "duplicate_event", kDuplicateEvent, round);
  // The wait id is found the same way as in `apply_round_action`, which is why the resume there
  // always finds its wait.
  if (event.rule.action == TemplateAction::kResume &&
      !has_pending_wait(*state, wait_call_id(event)))
    return ignored_event(event, "no_pending_wait", kNoPendingWait, round);
  return std::nullopt;
}

// What the action does to the round, and the hub event that shows it.
void apply_round_action(CustomSessionState& state, const CustomEvent& event, json& hub_event) {
  const std::string call_id = wait_call_id(event);
  switch (event.rule.action) {
    case TemplateAction::kWait:
      // May drop the session's oldest wait when 16 are already pending.
      push_pending_wait(state, call_id);
      hub_event["type"] = "wait";
      hub_event["callId"] = call_id;
      hub_event["tool"] = kCustomTool;
      // Any wait reason other than permission gets the input text.
      hub_event["text"] =
          event.rule.reason == WaitReason::kPermission ? kWaitPermissionText : kWaitInputText;
      break;
    case TemplateAction::kResume:
      take_pending_wait(state, call_id);  // there, as refuse_round_event made sure
      hub_event["type"] = "resolve";
      hub_event["callId"] = call_id;
      break;
    case TemplateAction::kFinish:
      // Finish and close both end the round and drop its waits, so later round events are ignored
      // as "round_ended".
      state.active = false;
      state.pending_waits.clear();
      hub_event["type"] = "end";
      // Any finish status other than done is reported as "error".
      hub_event["status"] = event.rule.status == FinishStatus::kDone ? "done" : "error";
      break;
    case TemplateAction::kClose:
      state.active = false;
      state.pending_waits.clear();
      hub_event["type"] = "end";
      hub_event["status"] = "aborted";
      hub_event["endedBy"] = event.name;
      break;
    case TemplateAction::kStart:
      // `decide_custom_event` sends every start to `decide_start`, so no hub type is set here.
      break;  // decide_start's
  }
}

// Any action but start acts on the session's current round.
CustomEventDecision decide_round_event(const IntegrationTemplate& tmpl, const CustomEvent& event,
                                       const CustomSessionState* stored) {
  // Without a refusal `stored` is not null, because a missing state is refused first.
  if (std::optional<EngineOutcome> refusal = refuse_round_event(event, stored)) return *refusal;
  CustomSessionState state = *stored;
  const std::string round = state.round_id;
  json hub_event = build_custom_hub_event(tmpl, event.session_id, round, event.ts, event.fields.cwd,
                                          event.fields.title);
  apply_round_action(state, event, hub_event);
  // The event id is marked after the action is applied, so a repeat of this event is ignored later
  // as a duplicate.
  if (event.fields.event_id) mark_event_seen(state, round, *event.fields.event_id);
  return CustomEventDecision{accepted_outcome(event.rule.action, event.name, event.session_id,
                                              round, std::move(hub_event)),
                             event.key, std::move(state)};
}

}  // namespace

CustomEventDecision decide_custom_event(const CustomEngine& engine, const IntegrationTemplate& tmpl,
                                        const json& payload, uint64_t now) {
  if (!payload.is_object())
    return rejected_outcome("invalid_payload", std::string(kInvalidPayload), "");
  auto event_name = read_event_name(payload, tmpl.mapping);
  if (!event_name) return event_name.error();
  auto mapped = tmpl.events.find(*event_name);
  // An unmapped event is ignored before the ignore pointers or the session id are looked at.
  if (mapped == tmpl.events.end()) return unknown_event_outcome(*event_name);
  const EventRule& rule = mapped->second;
  if (has_ignored_field(payload, tmpl)) return ignored_field_outcome(rule.action, *event_name);
  auto session_id = read_session_id(payload, tmpl.mapping, *event_name);
  if (!session_id) return session_id.error();
  auto fields = read_event_fields(payload, tmpl.mapping);
  // A faulty optional field reports both the event name and the session id.
  if (!fields) return attach_outcome_context(fields.error(), *event_name, *session_id);

  const CustomEvent event{.name = *event_name,
                          .rule = rule,
                          .session_id = *session_id,
                          .fields = *fields,
                          .ts = fields->timestamp.value_or(clamp_to_signed(now)),
                          .key = session_key(custom_source(tmpl.id), *session_id)};
  auto stored = engine.states.find(event.key);
  const CustomSessionState* state = stored == engine.states.end() ? nullptr : &stored->second;
  if (event.rule.action == TemplateAction::kStart) return decide_start(tmpl, event, state);
  return decide_round_event(tmpl, event, state);
}

void commit_custom_event(CustomEngine& engine, CustomEventDecision decision) {
  // Only accepted decisions carry a next state, so every other outcome leaves the engine
  // unchanged.
  if (decision.next_state)
    store_session_state(engine, decision.key, std::move(*decision.next_state));
}

EngineOutcome process_custom_event(CustomEngine& engine, const IntegrationTemplate& tmpl,
                                   const json& payload, uint64_t now) {
  CustomEventDecision decision = decide_custom_event(engine, tmpl, payload, now);
  // The outcome is moved out first; the commit then uses only the key and the next state of the
  // decision.
  EngineOutcome outcome = std::move(decision.outcome);
  commit_custom_event(engine, std::move(decision));
  return outcome;
}

json outcome_to_json(const EngineOutcome& outcome) {
  // Only the reply cuts `detail` to 200 characters; an empty `path` stays as "".
  return {{"outcome", outcome_kind_name(outcome.outcome)},
          {"action", optional_text(outcome.action)},
          {"reason", outcome.reason},
          {"detail", truncate_chars(outcome.detail, kMaxReplyDetailChars)},
          {"path", outcome.path},
          {"event", optional_text(outcome.event)},
          {"sessionId", optional_text(outcome.session_id)},
          {"roundId", optional_text(outcome.round_id)},
          {"events", outcome.events}};
}
