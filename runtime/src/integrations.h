// The installation of the running executable into `.quorvane/bin`, which
// every installed hook command line calls; the installation state of each
// built-in source (`IntegrationStatus`); the collector's `integrations_get`
// and `integrations_set` commands; and the hook repair that runs at start-up
// and after each saved settings change.
//
// Callers: run_serve (install at start-up, first repair) and the collector
// thread (the commands, the repair after `settings_set`); the hook files
// module installs the executable before it writes entries that call it.
#ifndef QUORVANE_RUNTIME_INTEGRATIONS_H_
#define QUORVANE_RUNTIME_INTEGRATIONS_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/host.h"
#include "json_util.h"
#include "platform.h"

// Copies the running executable to `bin/quorvane-runtime-v1.new` and renames
// it over `bin/quorvane-runtime-v1.exe`, so a hook process starting it at
// that moment finds the old file or the new one, never a half-written one.
// Returns the installed path.
std::expected<fs::path, std::string> install_runtime_binary(const fs::path& home);

// The `IntegrationStatus` object of one built-in source. Reads files only;
// every problem becomes the `error` or `unavailable` status.
json integration_status(AdapterHost& host, std::string_view source);

// Re-installs the hooks of every hook source that is on in the settings and
// in integrations.json and whose application folder exists. The failures
// joined with "；" in source order, or none.
std::optional<std::string> repair_enabled_integrations(AdapterHost& host);

// The `integrations_get` command: the status of the four built-in sources.
std::expected<json, std::string> handle_integrations_get(AdapterHost& host);
// The `integrations_set` command: stores the user's choice, then installs or
// removes the hooks (or the Codeg webhook); replies with `integrations_get`.
std::expected<json, std::string> handle_integrations_set(AdapterHost& host, const json& payload);

#endif  // QUORVANE_RUNTIME_INTEGRATIONS_H_
