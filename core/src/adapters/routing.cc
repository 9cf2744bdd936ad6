#include "adapters/routing.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "adapters/codeg.h"
#include "adapters/codeg_db.h"
#include "adapters/codeg_webhook.h"
#include "adapters/codex.h"
#include "adapters/custom.h"
#include "adapters/hook_payload.h"
#include "adapters/ide.h"
#include "adapters/mallowen.h"
#include "codex_read_state.h"
#include "codex_recovery.h"
#include "lib.h"
#include "settings.h"

namespace {

constexpr std::string_view kDisabled = "已关闭监听";

constexpr std::string_view kCodexStateFile = ".codex-global-state.json";

// The settings decide the poll; integrations.json is the adapters' concern.
bool is_source_on(const AdapterHost& host, std::string_view id) {
  return is_source_enabled_in_settings(host.settings, id);
}

void set_status(AdapterHost& host, std::string_view source, std::string_view status,
                std::string_view detail, uint64_t now) {
  set_source_status(host.session_hub, std::string(source), std::string(status),
                    std::string(detail), now);
}

// Codex threads that Codeg runs as subagents are shown as Codeg sessions:
// the hub learns to hide the thread, and the recovery file must not bring
// it back after a restart.
void note_codeg_delegate(AdapterHost& host, const json& payload, uint64_t now) {
  const std::string event = first_string_field(payload, "hook_event_name", "hookEventName");
  if (event != "UserPromptSubmit" && event != "SessionStart") return;
  const std::string session_id = first_string_field(payload, "session_id", "sessionId");
  if (!is_codeg_codex_delegate(host, session_id)) return;
  remember_thread_id(host.session_hub, session_id);
  forget_recovery_session(host.home, host.settings, host.integration_choices, session_id,
                          clamp_to_signed(now));
}

void run_codex_read_state_pass(AdapterHost& host, uint64_t now) {
  const std::map<std::string, json> before = snapshot_viewed_rounds(host.session_hub);
  const std::vector<fs::path> roots = host_source_roots(host, "codex");
  if (roots.empty()) return;
  read_codex_read_state(host.codex_read_state, host.session_hub,
                        roots.front() / kCodexStateFile, clamp_to_signed(now));
  for (const std::string& session_id : collect_viewed_changes(host.session_hub, before))
    sync_codex_recovery(host, session_id, now);
}

}  // namespace

std::string_view hook_source(const json& payload) {
  const json& agent_source = json_member(payload, "agent_source");
  const json& source = json_member(payload, "source");
  const json* tag = agent_source.is_string() ? &agent_source
                    : source.is_string()     ? &source
                                             : nullptr;
  if (tag) {
    const std::string& text = tag->get_ref<const std::string&>();
    auto found = std::ranges::find(kBuiltinSources, text);
    if (found != kBuiltinSources.end()) return *found;
  }
  return "codex";
}

bool route_hook(AdapterHost& host, const json& payload) {
  return route_hook(host, payload, now_ms());
}

bool route_hook(AdapterHost& host, const json& payload, uint64_t now) {
  const std::string_view source = hook_source(payload);
  // The adapter of a source switched off must not even see the payload, so
  // no state of that source moves.
  if (!is_source_enabled(host, source)) return false;

  bool handled = false;
  if (source == "codex") {
    note_codeg_delegate(host, payload, now);
    handled = handle_codex_hook(host, payload, now);
  } else if (source == "codeg") {
    handled = handle_codeg_webhook(host, payload);
  } else if (source == "mallowen") {
    handled = handle_mallowen_hook(host, payload, now);
  } else {
    handled = handle_ide_hook(host, payload, now);
  }
  if (handled) host.last_hook_at[std::string(source)] = now;
  return handled;
}

void poll_sources(AdapterHost& host) { poll_sources(host, now_ms()); }

void poll_sources(AdapterHost& host, uint64_t now) {
  const bool codex_on = is_source_on(host, "codex");
  if (codex_on) {
    report_codex_status(host, now);  // restores recovered sessions, then the status
  } else {
    set_status(host, "codex", "disabled", kDisabled, now);
  }

  if (is_source_on(host, "mallowen")) {
    scan_approval_logs(host, now);
    set_status(host, "mallowen", "ok", mallowen_status_detail(host), now);
  } else {
    set_status(host, "mallowen", "disabled", kDisabled, now);
  }

  if (is_source_on(host, "zephrin-ide")) {
    report_ide_status(host, now);
  } else {
    set_status(host, "zephrin-ide", "disabled", kDisabled, now);
  }

  // The sync runs whatever the settings say: with Codeg off it withdraws
  // the webhook this system registered.
  const bool codeg_on = is_source_on(host, "codeg");
  if (auto synced = sync_codeg_webhook(host); !synced)
    set_status(host, "codeg", codeg_on ? "error" : "disabled", synced.error(), now);
  if (!codeg_on) set_status(host, "codeg", "disabled", kDisabled, now);

  host.session_hub.ready = true;
  refresh_custom_statuses(host, now);

  if (codex_on) {
    run_codex_read_state_pass(host, now);
  } else {
    // Forget what was learned, so a later switch-on starts from the file.
    host.codex_read_state = new_codex_read_state_watch();
  }
}
