#include "adapters/custom.h"

#include "adapters/host.h"
#include "custom/template.h"

// Not built yet: the custom commands are refused as unknown, like any
// other command the host does not have.
std::expected<json, std::string> handle_custom_hook(AdapterHost&, const json&) {
  return std::unexpected("不支持的命令");
}

std::expected<json, std::string> handle_custom_preview(const json&) {
  return std::unexpected("不支持的命令");
}

std::expected<json, std::string> handle_custom_integrations_get(AdapterHost&) {
  return std::unexpected("不支持的命令");
}

std::expected<json, std::string> handle_custom_integrations_set(AdapterHost&, const json&) {
  return std::unexpected("不支持的命令");
}

void refresh_custom_statuses(AdapterHost&) {}

std::optional<std::string> parse_custom_source(std::string_view source) {
  constexpr std::string_view kPrefix = "custom:";
  if (!source.starts_with(kPrefix)) return std::nullopt;
  std::string_view id = source.substr(kPrefix.size());
  if (!is_valid_custom_id(id)) return std::nullopt;
  return std::string(id);
}
