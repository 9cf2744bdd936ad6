// The custom-integration commands of the host and the custom-hook ingest.
#ifndef QUORVANE_CORE_ADAPTERS_CUSTOM_H_
#define QUORVANE_CORE_ADAPTERS_CUSTOM_H_

#include <expected>
#include <optional>
#include <string>

#include "json_util.h"

struct AdapterHost;

std::expected<json, std::string> handle_custom_hook(AdapterHost& host, const json& payload);
std::expected<json, std::string> handle_custom_preview(const json& payload);
std::expected<json, std::string> handle_custom_integrations_get(AdapterHost& host);
std::expected<json, std::string> handle_custom_integrations_set(AdapterHost& host,
                                                                const json& payload);
// Sets the status of every stored custom integration.
void refresh_custom_statuses(AdapterHost& host);
// The integration id of a `custom:<id>` source text whose id is valid.
std::optional<std::string> parse_custom_source(std::string_view source);

#endif  // QUORVANE_CORE_ADAPTERS_CUSTOM_H_
