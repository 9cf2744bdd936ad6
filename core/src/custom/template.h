// Custom integration templates: the document users import to connect a tool
// this system has no adapter for. A template says where, inside the tool's
// hook payload, the event name, the session id and the other fields lie
// (JSON Pointers) and which engine action each event name triggers.
//
// This module owns the document form, its validated form, the validation
// that reports the first fault, the reverse conversion, the integration id
// rule and the action labels the integrations view shows. Callers: the custom store
// (load and save), the custom engine, the custom commands and the
// `custom-hook` command line (the id rule). Pure functions, no state.
#ifndef QUORVANE_CORE_CUSTOM_TEMPLATE_H_
#define QUORVANE_CORE_CUSTOM_TEMPLATE_H_

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_util.h"

// Limits of a template; character limits count Unicode scalar values.
constexpr size_t kMaxTemplateBytes = 1048576;  // compact form
constexpr size_t kMaxTemplateNameChars = 120;
constexpr size_t kMaxTemplateEvents = 64;
constexpr size_t kMaxEventNameChars = 200;
constexpr size_t kMaxIgnorePointers = 16;
constexpr size_t kMaxPointerChars = 512;

enum class TemplateAction { kStart, kWait, kResume, kFinish, kClose };
enum class WaitReason { kPermission, kInput };
enum class FinishStatus { kDone, kError };

// `reason` means something only for wait, `status` only for finish.
struct EventRule {
  TemplateAction action = TemplateAction::kStart;
  WaitReason reason = WaitReason::kPermission;
  FinishStatus status = FinishStatus::kDone;
  bool operator==(const EventRule&) const = default;
};

// Pointers into a hook payload, exactly as the template wrote them.
struct TemplateMapping {
  std::string event;
  std::string session_id;
  std::optional<std::string> round_id;
  std::optional<std::string> event_id;
  std::optional<std::string> timestamp;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> request_id;
  bool operator==(const TemplateMapping&) const = default;
};

struct IntegrationTemplate {
  std::string id;    // the source id is custom_source(id)
  std::string name;  // unchanged, not trimmed; the sessions' source label
  TemplateMapping mapping;
  std::vector<std::string> ignore_if_present;
  std::map<std::string, EventRule> events;  // event names in byte order
  bool operator==(const IntegrationTemplate&) const = default;
};

// Where in the template document the first fault lies (written like a JSON
// Pointer, keys unescaped; empty for the whole document) and what it is.
struct TemplateError {
  std::string path;
  std::string message;
};

// 1 to 64 bytes: a lower-case ASCII letter, then lower-case letters, digits
// or '-'. Built-in source ids pass here; parse_template refuses them.
bool is_valid_custom_id(std::string_view id);

// The source of an integration's sessions and statuses: this prefix and
// the integration id.
constexpr std::string_view kCustomSourcePrefix = "custom:";
std::string custom_source(std::string_view id);

// Non-empty, at most 512 characters, starts with "/", no empty reference
// token, every "~" followed by "0" or "1". Tokens are not unescaped.
bool check_json_pointer(std::string_view pointer);

// The pointer text of a template field, or the one pointer message at `path`.
[[nodiscard]] std::expected<std::string, TemplateError> parse_pointer_field(const json& value,
                                                                            std::string path);

// The validated template, or the first fault in a fixed order (unknown keys
// before missing ones, fields before events, events in name order).
[[nodiscard]] std::expected<IntegrationTemplate, TemplateError> parse_template(
    const json& document);

// The document parse_template accepts back as an equal template.
json template_to_json(const IntegrationTemplate& tmpl);

std::string_view action_name(TemplateAction action);
// "start", "resume", "close", "wait:permission", "finish:done", ...
std::string action_label(const EventRule& rule);
// (event name, label) per event, in event-name order.
std::vector<std::pair<std::string, std::string>> event_labels(const IntegrationTemplate& tmpl);
// The distinct labels of all events in byte order.
std::vector<std::string> template_capabilities(const IntegrationTemplate& tmpl);

#endif  // QUORVANE_CORE_CUSTOM_TEMPLATE_H_
