/*
 * Turns a user's template JSON into a validated IntegrationTemplate and back again. parse_template
 * checks the document in a fixed order (compact size, object shape, unknown top-level keys,
 * schemaVersion, id, name, transport, mapping, events, then ignoreIfPresent) and stops at the
 * first fault. The fault comes back as a TemplateError whose path locates it like a JSON Pointer
 * and whose message is one of the fixed texts below. parse_mapping, parse_rule and
 * parse_pointer_field handle the nested parts, and check_json_pointer vets every pointer string.
 * template_to_json writes a template back in the form parse_template accepts, and action_label,
 * event_labels and template_capabilities derive display labels from the events.
 */
#include "custom/template.h"

#include <algorithm>
#include <array>
#include <set>

#include "lib.h"
#include "settings.h"

namespace {

// Fixed fault texts: the path in TemplateError says where the fault is, so one text serves every
// place with the same fault.
constexpr std::string_view kTooLarge = "模板超过 1 MiB 上限";
constexpr std::string_view kNotObject = "模板必须是 JSON 对象";
constexpr std::string_view kUnknownField = "未知字段，请检查拼写";
constexpr std::string_view kMissing = "缺少必填字段";
constexpr std::string_view kBadSchemaVersion = "schemaVersion 仅支持 1";
constexpr std::string_view kBadId = "id 必须匹配 [a-z][a-z0-9-]{0,63}";
constexpr std::string_view kBuiltinId =
    "id 不能使用内置来源 ID（codex、mallowen、zephrin-ide、codeg）";
constexpr std::string_view kBadName = "name 必须为 1-120 字符的非空字符串";
constexpr std::string_view kBadTransport = "transport 仅支持 hook";
constexpr std::string_view kBadMapping = "mapping 必须为对象";
constexpr std::string_view kBadPointer = "必须为以 / 开头的 JSON Pointer（RFC 6901）";
constexpr std::string_view kBadEvents = "events 必须为 1-64 个事件的对象（事件名 → 动作）";
constexpr std::string_view kBadEventName = "事件名必须为 1-200 字符的非空字符串";
constexpr std::string_view kBadRule = "事件配置必须为对象";
constexpr std::string_view kBadActionType = "action 值无效";
constexpr std::string_view kBadAction = "action 仅支持 start、wait、resume、finish、close";
constexpr std::string_view kFieldNotAllowed = "该 action 不支持此字段";
constexpr std::string_view kBadReason = "reason 仅支持 permission 或 input";
constexpr std::string_view kBadStatus = "status 仅支持 done 或 error";
constexpr std::string_view kBadIgnoreList = "ignoreIfPresent 必须为最多 16 项的 JSON Pointer 数组";

constexpr std::array<std::string_view, 7> kTopLevelKeys = {
    "id", "name", "events", "mapping", "transport", "schemaVersion", "ignoreIfPresent"};
constexpr std::array<std::string_view, 8> kMappingKeys = {
    "event", "sessionId", "roundId", "eventId", "timestamp", "cwd", "title", "requestId"};
constexpr std::array<std::string_view, 3> kRuleKeys = {"action", "reason", "status"};

template <size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Absent and null both count as missing.
bool is_missing(const json& object, std::string_view key) {
  return json_member(object, key).is_null();
}

// Unlike is_missing, a key present with a null value counts here, so a null optional field is
// still validated and refused.
bool has_key(const json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

std::unexpected<TemplateError> fail(std::string path, std::string_view message) {
  return std::unexpected(TemplateError{std::move(path), std::string(message)});
}

// The first key of `object` (byte order) that is not allowed.
template <size_t N>
std::optional<std::string> first_unknown_key(const json& object,
                                             const std::array<std::string_view, N>& allowed) {
  for (const auto& [key, value] : object.items())
    if (!is_one_of(allowed, key)) return key;
  return std::nullopt;
}

// Matching is exact and case-sensitive: "Start" yields nullopt and the caller reports kBadAction.
std::optional<TemplateAction> parse_action(std::string_view text) {
  if (text == "start") return TemplateAction::kStart;
  if (text == "wait") return TemplateAction::kWait;
  if (text == "resume") return TemplateAction::kResume;
  if (text == "finish") return TemplateAction::kFinish;
  if (text == "close") return TemplateAction::kClose;
  return std::nullopt;
}

// Any reason other than kPermission is named input; the enum has only those two values.
std::string_view reason_name(WaitReason reason) {
  return reason == WaitReason::kPermission ? "permission" : "input";
}

std::string_view status_name(FinishStatus status) {
  return status == FinishStatus::kDone ? "done" : "error";
}

// Checks unknown keys first, then the action, then the field that action needs. Faults are
// reported under path, such as "/events/Stop/action".
std::expected<EventRule, TemplateError> parse_rule(const json& value, const std::string& path) {
  if (!value.is_object()) return fail(path, kBadRule);
  if (auto unknown = first_unknown_key(value, kRuleKeys))
    return fail(path + "/" + *unknown, kUnknownField);

  const std::string action_path = path + "/action";
  const json& action_value = json_member(value, "action");
  // Each kind of fault gets its own text: an absent or null action gives kMissing, a number gives
  // kBadActionType, and "pause" gives kBadAction.
  if (action_value.is_null()) return fail(action_path, kMissing);
  if (!action_value.is_string()) return fail(action_path, kBadActionType);
  auto action = parse_action(action_value.get_ref<const std::string&>());
  if (!action) return fail(action_path, kBadAction);

  EventRule rule;
  rule.action = *action;
  const std::string reason_path = path + "/reason";
  const std::string status_path = path + "/status";
  switch (*action) {
    // For wait, status is refused even when null because has_key counts a present null. The reason
    // is required.
    case TemplateAction::kWait: {
      if (has_key(value, "status")) return fail(status_path, kFieldNotAllowed);
      const json& reason = json_member(value, "reason");
      if (reason.is_null()) return fail(reason_path, kMissing);
      // Only the two reason texts are accepted; anything else that reaches this point gives
      // kBadReason.
      if (is_json_text(reason, "permission"))
        rule.reason = WaitReason::kPermission;
      else if (is_json_text(reason, "input"))
        rule.reason = WaitReason::kInput;
      else
        return fail(reason_path, kBadReason);
      break;
    }
    case TemplateAction::kFinish: {
      if (has_key(value, "reason")) return fail(reason_path, kFieldNotAllowed);
      const json& status = json_member(value, "status");
      if (status.is_null()) return fail(status_path, kMissing);
      if (is_json_text(status, "done"))
        rule.status = FinishStatus::kDone;
      else if (is_json_text(status, "error"))
        rule.status = FinishStatus::kError;
      else
        return fail(status_path, kBadStatus);
      break;
    }
    // For start, resume and close, neither reason nor status is allowed. The rule keeps its
    // default reason and status, so two such rules with the same action compare equal.
    default:
      if (has_key(value, "reason")) return fail(reason_path, kFieldNotAllowed);
      if (has_key(value, "status")) return fail(status_path, kFieldNotAllowed);
      break;
  }
  return rule;
}

std::expected<TemplateMapping, TemplateError> parse_mapping(const json& value) {
  if (!value.is_object()) return fail("/mapping", kBadMapping);
  if (auto unknown = first_unknown_key(value, kMappingKeys))
    return fail("/mapping/" + *unknown, kUnknownField);

  TemplateMapping mapping;
  // event and sessionId are required: absent or null gives kMissing at "/mapping/event" or
  // "/mapping/sessionId", and any other non-pointer gives kBadPointer.
  for (auto [key, field] :
       {std::pair{"event", &mapping.event}, std::pair{"sessionId", &mapping.session_id}}) {
    const std::string path = std::string("/mapping/") + key;
    if (is_missing(value, key)) return fail(path, kMissing);
    auto pointer = parse_pointer_field(value[key], path);
    if (!pointer) return std::unexpected(pointer.error());
    *field = std::move(*pointer);
  }
  // A null optional pointer is a bad pointer, not a missing one.
  for (auto [key, field] :
       {std::pair{"roundId", &mapping.round_id}, std::pair{"eventId", &mapping.event_id},
        std::pair{"timestamp", &mapping.timestamp}, std::pair{"cwd", &mapping.cwd},
        std::pair{"title", &mapping.title}, std::pair{"requestId", &mapping.request_id}}) {
    // An absent optional key leaves its field empty.
    if (!has_key(value, key)) continue;
    auto pointer = parse_pointer_field(value[key], std::string("/mapping/") + key);
    if (!pointer) return std::unexpected(pointer.error());
    *field = std::move(*pointer);
  }
  return mapping;
}

}  // namespace

// Checks bytes, not characters. "my-tool2" passes, while "2tool", "My", any non-ASCII byte and any
// id of 65 bytes fail.
bool is_valid_custom_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// custom_source("my-tool") gives "custom:my-tool".
std::string custom_source(std::string_view id) {
  return std::string(kCustomSourcePrefix) + std::string(id);
}

// The loop also runs at i == size so that the last token gets the empty check. "/a//b" fails at
// the second slash, "/" alone fails because its only token is empty, and "/a~2" fails on the
// escape.
bool check_json_pointer(std::string_view pointer) {
  if (pointer.empty() || pointer[0] != '/') return false;
  if (exceeds_chars(pointer, kMaxPointerChars)) return false;
  size_t token_start = 1;
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      if (i == token_start) return false;  // empty reference token
      token_start = i + 1;
    } else if (pointer[i] == '~') {
      if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return false;
    }
  }
  return true;
}

// Any non-string or malformed pointer gets the same kBadPointer text at path. The accepted text is
// returned unchanged, escapes included.
std::expected<std::string, TemplateError> parse_pointer_field(const json& value, std::string path) {
  if (!value.is_string() || !check_json_pointer(value.get_ref<const std::string&>()))
    return fail(std::move(path), kBadPointer);
  return value.get<std::string>();
}

std::expected<IntegrationTemplate, TemplateError> parse_template(const json& document) {
  // dump_compact replaces invalid UTF-8 instead of failing, so a template
  // always serialises; only its size can be refused here.
  if (dump_compact(document).size() > kMaxTemplateBytes) return fail("", kTooLarge);
  // Both the size check and this one use the empty path, which stands for the whole document.
  if (!document.is_object()) return fail("", kNotObject);
  if (auto unknown = first_unknown_key(document, kTopLevelKeys))
    return fail("/" + *unknown, kUnknownField);

  const json& version = json_member(document, "schemaVersion");
  if (version.is_null()) return fail("/schemaVersion", kMissing);
  // A present value that does not come out of json_i64 as 1 gets kBadSchemaVersion rather than
  // kMissing.
  if (json_i64(version) != 1) return fail("/schemaVersion", kBadSchemaVersion);

  IntegrationTemplate tmpl;
  const json& id = json_member(document, "id");
  if (id.is_null()) return fail("/id", kMissing);
  // Type and format faults share kBadId. Built-in ids pass this format check and are refused on
  // the next line with their own text.
  if (!id.is_string() || !is_valid_custom_id(id.get_ref<const std::string&>()))
    return fail("/id", kBadId);
  if (is_builtin_source(id.get_ref<const std::string&>())) return fail("/id", kBuiltinId);
  tmpl.id = id.get<std::string>();

  const json& name = json_member(document, "name");
  if (name.is_null()) return fail("/name", kMissing);
  // The name is not trimmed, so "  " is accepted; only the empty string and names over the
  // character limit are refused.
  if (!name.is_string() || name.get_ref<const std::string&>().empty() ||
      exceeds_chars(name.get_ref<const std::string&>(), kMaxTemplateNameChars))
    return fail("/name", kBadName);
  tmpl.name = name.get<std::string>();

  const json& transport = json_member(document, "transport");
  if (transport.is_null()) return fail("/transport", kMissing);
  // Only "hook" is accepted, so the transport is not stored, and template_to_json writes "hook"
  // back.
  if (!is_json_text(transport, "hook")) return fail("/transport", kBadTransport);

  // An absent mapping reaches parse_mapping as null and so gets kBadMapping at "/mapping", not
  // kMissing.
  auto mapping = parse_mapping(json_member(document, "mapping"));
  if (!mapping) return std::unexpected(mapping.error());
  tmpl.mapping = std::move(*mapping);

  const json& events = json_member(document, "events");
  // An absent events field, an empty object or more than 64 events all give kBadEvents. Events are
  // then checked in name order, so the first bad name in byte order is the one reported.
  if (!events.is_object() || events.empty() || events.size() > kMaxTemplateEvents)
    return fail("/events", kBadEvents);
  for (const auto& [event_name, value] : events.items()) {
    // Name faults use the path "/events", not the event's own path.
    if (event_name.empty() || exceeds_chars(event_name, kMaxEventNameChars))
      return fail("/events", kBadEventName);
    // The event name goes into the path unescaped, so event "a/b" reports at "/events/a/b/action".
    auto rule = parse_rule(value, "/events/" + event_name);
    if (!rule) return std::unexpected(rule.error());
    tmpl.events.emplace(event_name, *rule);
  }

  // A present null or a non-array gives kBadIgnoreList. A bad element is reported by index, for
  // example "/ignoreIfPresent/2".
  if (has_key(document, "ignoreIfPresent")) {
    const json& list = document["ignoreIfPresent"];
    if (!list.is_array() || list.size() > kMaxIgnorePointers)
      return fail("/ignoreIfPresent", kBadIgnoreList);
    for (size_t i = 0; i < list.size(); ++i) {
      auto pointer = parse_pointer_field(list[i], "/ignoreIfPresent/" + std::to_string(i));
      if (!pointer) return std::unexpected(pointer.error());
      tmpl.ignore_if_present.push_back(std::move(*pointer));
    }
  }
  return tmpl;
}

// Writes optional mapping pointers only when they are set, reason and status only for wait and
// finish, and ignoreIfPresent only when it is non-empty. These are exactly the fields
// parse_template allows, so the output parses back to an equal template. An empty ignoreIfPresent
// list is left out, and it parses back as the same empty list.
json template_to_json(const IntegrationTemplate& tmpl) {
  json mapping = {{"event", tmpl.mapping.event}, {"sessionId", tmpl.mapping.session_id}};
  for (auto [key, field] :
       {std::pair{"roundId", &tmpl.mapping.round_id}, std::pair{"eventId", &tmpl.mapping.event_id},
        std::pair{"timestamp", &tmpl.mapping.timestamp}, std::pair{"cwd", &tmpl.mapping.cwd},
        std::pair{"title", &tmpl.mapping.title}, std::pair{"requestId", &tmpl.mapping.request_id}})
    if (*field) mapping[key] = **field;

  json events = json::object();
  for (const auto& [event_name, rule] : tmpl.events) {
    json out = {{"action", action_name(rule.action)}};
    if (rule.action == TemplateAction::kWait) out["reason"] = reason_name(rule.reason);
    if (rule.action == TemplateAction::kFinish) out["status"] = status_name(rule.status);
    events[event_name] = std::move(out);
  }

  json document = {{"schemaVersion", 1},  {"id", tmpl.id},      {"name", tmpl.name},
                   {"transport", "hook"}, {"mapping", mapping}, {"events", events}};
  if (!tmpl.ignore_if_present.empty()) document["ignoreIfPresent"] = tmpl.ignore_if_present;
  return document;
}

std::string_view action_name(TemplateAction action) {
  switch (action) {
    case TemplateAction::kStart:
      return "start";
    case TemplateAction::kWait:
      return "wait";
    case TemplateAction::kResume:
      return "resume";
    case TemplateAction::kFinish:
      return "finish";
    case TemplateAction::kClose:
      return "close";
  }
  // Reached only for a value outside the five enumerators.
  return "start";
}

// Example: wait with input gives "wait:input". For start, resume and close the detail stays empty,
// so no colon is added.
std::string action_label(const EventRule& rule) {
  std::string label(action_name(rule.action));
  // Appended piece by piece: g++ 12 at -O3 takes `":" + std::string(...)`
  // for an overlapping copy (-Wrestrict).
  std::string_view detail;
  if (rule.action == TemplateAction::kWait) detail = reason_name(rule.reason);
  if (rule.action == TemplateAction::kFinish) detail = status_name(rule.status);
  if (!detail.empty()) {
    label += ':';
    label += detail;
  }
  return label;
}

// Pairs come in the events map's byte order of event names.
std::vector<std::pair<std::string, std::string>> event_labels(const IntegrationTemplate& tmpl) {
  std::vector<std::pair<std::string, std::string>> labels;
  for (const auto& [event_name, rule] : tmpl.events)
    labels.emplace_back(event_name, action_label(rule));
  return labels;
}

// The set removes duplicates and sorts the labels. Two events both labelled "finish:done" give one
// entry, and the output order is, for example, "close", "finish:done", "wait:input".
std::vector<std::string> template_capabilities(const IntegrationTemplate& tmpl) {
  std::set<std::string> labels;
  for (const auto& [event_name, rule] : tmpl.events) labels.insert(action_label(rule));
  return {labels.begin(), labels.end()};
}
