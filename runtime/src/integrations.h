// The installation state of each built-in source (`IntegrationStatus`); the
// collector's `integrations_get` and `integrations_set` commands; and the
// hook repair that runs at start-up and after each saved settings change.
//
// Callers: run_serve (the first repair) and the collector thread (the
// commands, the repair after `settings_set`).
#ifndef QUORVANE_RUNTIME_INTEGRATIONS_H_
#define QUORVANE_RUNTIME_INTEGRATIONS_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/host.h"
#include "json_util.h"
#include "platform.h"

// The `IntegrationStatus` object of one built-in source. Reads files only;
// every problem becomes the `error` or `unavailable` status.
json integration_status(AdapterHost& host, std::string_view source);

// Re-installs the hooks of every hook source that is on in the settings and
// in integrations.json and whose application folder exists. The failures
// joined with "；" in source order, or none.
std::optional<std::string> repair_enabled_integrations(AdapterHost& host);

// The `integrations_get` command: the status of the four built-in sources.
[[nodiscard]] std::expected<json, std::string> handle_integrations_get(AdapterHost& host);
// The `integrations_set` command: stores the user's choice, then installs or
// removes the hooks (or the Codeg webhook); replies with `integrations_get`.
[[nodiscard]] std::expected<json, std::string> handle_integrations_set(AdapterHost& host,
                                                                       const json& payload);

#endif  // QUORVANE_RUNTIME_INTEGRATIONS_H_
