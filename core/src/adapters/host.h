// The adapter host: the one value that holds all monitoring state of the
// service (the session hub, the settings and integration choices, and every
// source adapter's private state). Built on the main thread at start-up,
// then owned by the collector thread, so nothing in it is locked.
//
// Callers: serve start-up (loading), the collector (integration choices),
// hook routing and the source poll, the host commands, and every adapter,
// which keeps its private state in the fields below.
#ifndef QUORVANE_CORE_ADAPTERS_HOST_H_
#define QUORVANE_CORE_ADAPTERS_HOST_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/codeg.h"
#include "adapters/mallowen.h"
#include "codex_read_state.h"
#include "custom/engine.h"
#include "custom/store.h"
#include "hub.h"
#include "integration_choices.h"
#include "json_util.h"
#include "platform.h"
#include "settings.h"

struct AdapterHost {
  fs::path home;
  json settings;                  // always normalised
  json integration_choices;       // content of integrations.json
  SessionHub session_hub;
  CodexReadStateWatch codex_read_state;
  std::map<std::string, json> codex_sessions;     // Codex session id -> state
  std::map<std::string, json> ide_sessions;       // session id -> state
  std::map<std::string, json> mallowen_sessions;  // session id -> state
  MallowenApprovalLogWatch mallowen_log_watch;
  CodegState codeg_state;
  CustomIntegrationStore custom_store;
  CustomEngine custom_engine;
  std::deque<json> custom_diagnostics;
  std::map<std::string, json> custom_activity;    // integration id -> activity
  std::map<std::string, uint64_t> last_hook_at;   // source id -> Unix ms
  std::set<std::string> closed_session_keys;      // at most kMaxClosedSessionKeys
  uint64_t codex_hook_count = 0;
  uint64_t ide_hook_count = 0;
  uint64_t mallowen_hook_count = 0;
};

constexpr size_t kMaxClosedSessionKeys = 512;

// Loads settings.json and integrations.json of `home`/.quorvane and
// assembles a fresh host. Neither file is written or created: a bad file is
// reported, never replaced by defaults, so the user's document survives.
// Settings are checked before the choices, which decides the message.
[[nodiscard]] std::expected<AdapterHost, std::string> load_adapter_host(const fs::path& home);

// The integrations.json choice (`is_choice_on` of the host's choices).
bool is_source_enabled(const AdapterHost& host, std::string_view source);
// Records the choice in integrations.json; switching Codex off forgets its
// sessions and deletes the recovery file.
[[nodiscard]] std::expected<void, std::string> set_source_enabled(AdapterHost& host,
                                                                  const std::string& source,
                                                                  bool enabled);

// Removes and returns, in key order, every hub session whose `source` member
// is the text `source`. The event log keeps their entries.
std::vector<json> take_source_sessions(SessionHub& hub, std::string_view source);
std::vector<json> take_codex_sessions(SessionHub& hub);

// resolve_source_roots with the host's home and settings.
std::vector<fs::path> host_source_roots(const AdapterHost& host, std::string_view source);

#endif  // QUORVANE_CORE_ADAPTERS_HOST_H_
