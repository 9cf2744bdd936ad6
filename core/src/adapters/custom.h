// The custom adapter: the collector commands of custom integrations
// (`custom_hook` ingest, `custom_preview` dry run, the integrations view and the
// import / enable / disable / remove management), the source statuses of
// custom sources, and the live bookkeeping that view shows: a ring of the
// newest custom-hook outcomes (`custom_diagnostics`) and the last received
// and mapped times per integration (`custom_activity`). Its state lives in
// the host's `custom_*` fields; only the store is persisted.
//
// Callers: the host command handler, the source poll
// (`refresh_custom_statuses`) and the session close command
// (`parse_custom_source`). Runs on the thread that owns the host.
#ifndef QUORVANE_CORE_ADAPTERS_CUSTOM_H_
#define QUORVANE_CORE_ADAPTERS_CUSTOM_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"
#include "platform.h"

struct AdapterHost;

// The diagnostics ring keeps the newest this many outcomes.
constexpr size_t kMaxCustomDiagnostics = 50;
// Compact hook JSON beyond this is refused before the engine sees it.
constexpr size_t kMaxCustomPayloadBytes = 1048576;

// The `CustomHookReply`; never an error: every problem is an outcome.
[[nodiscard]] std::expected<json, std::string> handle_custom_hook(AdapterHost& host,
                                                                  const json& payload);
// `now` stands in for both clock readings (before and after the engine).
[[nodiscard]] std::expected<json, std::string> handle_custom_hook(AdapterHost& host,
                                                                  const json& payload,
                                                                  uint64_t now);
// A dry run on a fresh engine; touches no host state. Never an error.
[[nodiscard]] std::expected<json, std::string> handle_custom_preview(const json& payload);
// Storage state, whether the hook executable is installed, one view per
// stored integration (with its hook command line) and the diagnostics.
[[nodiscard]] std::expected<json, std::string> handle_custom_integrations_get(AdapterHost& host);
// import, enable, disable or remove, then the integrations view; on failure nothing
// of the host changes.
[[nodiscard]] std::expected<json, std::string> handle_custom_integrations_set(AdapterHost& host,
                                                                              const json& payload);
[[nodiscard]] std::expected<json, std::string> handle_custom_integrations_set(AdapterHost& host,
                                                                              const json& payload,
                                                                              uint64_t now);

// Sets the status of every stored custom integration: "ok" while enabled,
// "disabled" otherwise; incoming events do not change these texts.
void refresh_custom_statuses(AdapterHost& host, uint64_t now);

// Forgets everything live of one integration: its engine states and its
// hub sessions (the event log keeps their entries).
void drop_custom_source(AdapterHost& host, const std::string& id);

// The integration id of a `custom:<id>` source text whose id is valid.
[[nodiscard]] std::optional<std::string> parse_custom_source(std::string_view source);

// The command a user puts into the other tool's hook configuration: the
// installed executable and the home quoted for a POSIX shell, the id bare.
std::string custom_hook_command_line(const fs::path& home, std::string_view id);

// Records the diagnostic of a refused custom_hook and returns its reply;
// activity is not touched.
json reject_custom_hook(AdapterHost& host, const std::string& id, std::string_view reason,
                        std::string_view detail, uint64_t now);

#endif  // QUORVANE_CORE_ADAPTERS_CUSTOM_H_
