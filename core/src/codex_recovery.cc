#include "codex_recovery.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "files.h"
#include "hub.h"
#include "integration_choices.h"
#include "lib.h"
#include "settings.h"

namespace {

constexpr const char* kDocumentName = "codex-recovery-v1.json";
constexpr const char* kLockName = "codex-recovery-v1.lock";

constexpr size_t kMaxCwdBytes = 512;
constexpr size_t kMaxTitleBytes = 960;
// A hook's clock may run a little ahead of ours; anything further ahead is
// not believed.
constexpr int64_t kMaxFutureMs = 60000;
constexpr int64_t kTerminalMaxAgeMs = 3600000;
constexpr int64_t kActiveMaxAgeMs = 86400000;

// The wall clock read at each use, or one fixed time for tests.
struct Clock {
  std::optional<int64_t> fixed;
  int64_t operator()() const { return fixed ? *fixed : clamp_to_signed(now_ms()); }
};

bool id_length_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxCodexIdBytes; }

const json* find_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent on both sides is equal; absent and any present value differ.
bool same_member(const json& a, const json& b, std::string_view key) {
  const json* ma = find_member(a, key);
  const json* mb = find_member(b, key);
  if (!ma || !mb) return !ma && !mb;
  return json_equal(*ma, *mb);
}

std::string configured_path(const json& settings) {
  const json& path = json_member(source_settings(settings, "codex"), "path");
  return path.is_string() ? path.get<std::string>() : std::string();
}

// ---------------------------------------------------------------------------
// The document

json new_recovery_document(const std::string& path) {
  return json{{"version", 1}, {"path", path}, {"sessions", json::object()}};
}

// nullopt for every reason to start afresh: no file, too large, unreadable.
std::optional<std::string> read_recovery_file(const fs::path& file) {
  auto info = file_info(file);
  if (!info || info->size > kMaxRecoveryFileBytes) return std::nullopt;
  // The bound again: the size may have changed since the metadata was read.
  auto text = read_file(file, kMaxRecoveryFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<json> parse_recovery_document(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_json(*text);
}

bool validate_recovery_document(const json& document, const std::string& path) {
  return json_i64(json_member(document, "version")) == 1 &&
         is_json_text(json_member(document, "path"), path) &&
         json_member(document, "sessions").is_object();
}

void prune_recovery_sessions(json& document, int64_t now) {
  json& sessions = document["sessions"];
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (is_live_recovery_entry(it.key(), it.value(), now))
      ++it;
    else
      it = sessions.erase(it);
  }
}

void cap_recovery_sessions(json& document) {
  json& sessions = document["sessions"];
  if (sessions.size() <= kMaxRecoveryEntries) return;
  auto ages = collect_entry_ages(document);
  std::stable_sort(ages.begin(), ages.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  size_t excess = ages.size() - kMaxRecoveryEntries;
  for (size_t i = 0; i < excess; ++i) sessions.erase(ages[i].first);
}

// ---------------------------------------------------------------------------
// The frame
//
// The lock is a flock on a file description of our own. A second frame
// opened by the same thread while the first holds the lock would open a
// second description and wait on the first forever. Three things rule that
// out:
//  - the frame is private to this file, and every operation it runs is a
//    plain function of the document and a struct of plain values
//    (`Operation` below is a function pointer, so it captures nothing): no
//    host, callback or sink that could lead back into this module;
//  - none of those operation functions calls anything that opens or locks
//    the recovery files;
//  - should a later change break that anyway, the thread-local flag turns
//    the nesting into an immediate error instead of a hang.
// Different threads each open their own description, so the lock serialises
// them like separate processes; the flag is per thread for that reason.

thread_local bool t_holding_recovery_lock = false;

constexpr const char* kNestedFrameMessage =
    "internal error: Codex recovery file opened again while this thread holds its lock";

class RecoveryLockScope {
 public:
  RecoveryLockScope() : entered_(!t_holding_recovery_lock) {
    if (entered_) t_holding_recovery_lock = true;
  }
  ~RecoveryLockScope() {
    if (entered_) t_holding_recovery_lock = false;
  }
  RecoveryLockScope(const RecoveryLockScope&) = delete;
  RecoveryLockScope& operator=(const RecoveryLockScope&) = delete;
  bool nested() const { return !entered_; }

 private:
  bool entered_;
};

struct FrameCaller {
  const fs::path& home;
  const json& settings;
  const json& choices;
  Clock clock;
};

// Whether the configuration on disk still is the one the caller acts on.
bool configuration_unchanged(const FrameCaller& caller, const RecoveryConfig& disk) {
  return is_codex_recovery_enabled(disk.settings, disk.choices) &&
         same_member(json_member(caller.settings, "sources"), json_member(disk.settings, "sources"),
                     "codex") &&
         same_member(caller.choices, disk.choices, "codex");
}

template <class Result, class Args>
using Operation = Result (*)(json& document, const Args& args);

template <class Result, class Args>
std::expected<Result, std::string> with_recovery_document(const FrameCaller& caller,
                                                          bool write_back,
                                                          Operation<Result, Args> operation,
                                                          const Args& args) {
  RecoveryLockScope scope;
  if (scope.nested()) return std::unexpected(kNestedFrameMessage);

  if (!is_codex_recovery_enabled(caller.settings, caller.choices))
    return std::unexpected("Codex 监听已关闭");

  const fs::path dir = quorvane_dir(caller.home);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));

  // Held until this function returns, whichever way: closing it releases
  // the lock after the last step reached.
  auto lock = open_lock_file(dir / kLockName);
  if (!lock) return std::unexpected(lock.error());
  if (auto locked = lock_file_exclusive(*lock); !locked) return std::unexpected(locked.error());

  auto disk = read_recovery_config(caller.home);
  if (!disk) return std::unexpected(disk.error());
  if (!configuration_unchanged(caller, *disk)) return std::unexpected("Codex 接入配置已改变");

  const std::string path = configured_path(caller.settings);
  const fs::path file = dir / kDocumentName;
  std::optional<json> parsed = parse_recovery_document(read_recovery_file(file));
  json document = parsed && validate_recovery_document(*parsed, path) ? std::move(*parsed)
                                                                      : new_recovery_document(path);

  prune_recovery_sessions(document, caller.clock());

  Result result = operation(document, args);
  if (!write_back) return result;

  cap_recovery_sessions(document);
  // Written once: measured, then stored (every Codex hook comes here).
  const std::string text = dump_compact(document);
  if (text.size() > kMaxRecoveryFileBytes) return std::unexpected("Codex 恢复文件超过容量上限");
  if (auto written = write_text_atomic(file, text); !written)
    return std::unexpected(written.error());
  return result;
}

// ---------------------------------------------------------------------------
// Operations run inside the frame

json* find_entry(json& document, const std::string& session_id) {
  json& sessions = document["sessions"];
  auto it = sessions.find(session_id);
  return it == sessions.end() ? nullptr : &*it;
}

struct EndArgs {
  const CodexEndEvent& event;
  Clock clock;
};

bool apply_end_to_recovery_entry(json& document, const EndArgs& args) {
  json* entry = find_entry(document, args.event.session_id);
  if (!entry) return false;
  // Pruning has already checked the entry's shape; this only keeps a
  // changed pruning rule from turning into an exception here.
  if (!json_member(*entry, "session").is_object() || !json_member(*entry, "live").is_object())
    return false;
  json& session = (*entry)["session"];
  json& live = (*entry)["live"];
  const json& payload = args.event.payload;

  const json* turn = nullptr;
  if (const json& t = json_member(payload, "turn_id"); t.is_string())
    turn = &t;
  else if (const json& t2 = json_member(payload, "turnId"); t2.is_string())
    turn = &t2;
  if (turn && !turn->get_ref<const std::string&>().empty() &&
      !is_json_text(json_member(session, "roundId"), turn->get_ref<const std::string&>()))
    return false;

  // The same end once more, typically from a hook process whose delivery
  // timed out after the service had taken the end: it is stored already.
  // Stamping it again with a later time would make the stored copy look
  // newer than the service's own session, and the next restore would
  // replace that session with the reduced copy.
  const std::string status = args.event.event_name == "Interrupt" ? "aborted" : "done";
  if (is_json_true(json_member(live, "ended")) && member_text(session, "status") == status)
    return true;

  std::optional<int64_t> stamped = json_i64(json_member(payload, "timestamp"));
  int64_t at = stamped && *stamped >= 1 ? *stamped : args.clock();
  if (saturating_sub(at, args.clock()) > kMaxFutureMs) return false;
  // The end belongs to the stored round (its turn, or no turn at all), and
  // nothing of a round comes after its end: one stamped earlier than the
  // round's last event still ends it, at that event's time. An ended round
  // only follows a later end.
  const int64_t updated = json_time(json_member(session, "updatedAt"));
  if (at < updated) {
    if (has_terminal_status(session)) return false;
    at = updated;
  }

  session["status"] = status;
  session["updatedAt"] = at;
  session["endedAt"] = at;
  live["ended"] = true;
  return true;
}

struct UpsertArgs {
  const std::string& session_id;
  const json& record;
  const json& state;
};

// A stored end that the live state has not seen yet wins over it.
bool keeps_stored_entry(const json& stored, const json& record) {
  const json& stored_session = json_member(stored, "session");
  if (!json_equal(json_member(stored_session, "roundId"), json_member(record, "roundId")))
    return false;
  if (!has_terminal_status(stored_session)) return false;
  const int64_t stored_at = json_time(json_member(stored_session, "updatedAt"));
  const int64_t record_at = json_time(json_member(record, "updatedAt"));
  return stored_at > record_at || (stored_at == record_at && !has_terminal_status(record));
}

json build_recovery_entry(const UpsertArgs& args) {
  const json& record = args.record;
  const json& state = args.state;
  json session = {
      {"id", json_member(record, "id")},
      {"source", "codex"},
      {"sessionId", args.session_id},
      {"cwd", truncate_text_bytes(json_member(record, "cwd"), kMaxCwdBytes)},
      {"title", truncate_text_bytes(json_member(record, "title"), kMaxTitleBytes)},
      {"roundId", json_member(record, "roundId")},
      {"startedAt", json_member(record, "startedAt")},
      {"updatedAt", json_member(record, "updatedAt")},
      {"endedAt", json_member(record, "endedAt")},
      {"status", json_member(record, "status")},
      {"steps", json::array()},
      {"pending", json::array()},
      {"tokens", nullptr},
      {"viewedRoundId", json_member(record, "viewedRoundId")},
  };
  json live = {
      {"roundId", json_member(state, "roundId")},
      {"cwd", truncate_text_bytes(json_member(state, "cwd"), kMaxCwdBytes)},
      {"calls", json::object()},
      {"permissions", json::array()},
      {"ended", json_member(state, "ended")},
  };
  return json{{"session", std::move(session)}, {"live", std::move(live)}};
}

json merge_live_snapshot(json& document, const UpsertArgs& args) {
  if (const json* stored = find_entry(document, args.session_id);
      stored && keeps_stored_entry(*stored, args.record))
    return *stored;
  json entry = build_recovery_entry(args);
  document["sessions"][args.session_id] = entry;
  return entry;
}

struct NoArgs {};

std::vector<json> collect_recovery_entries(json& document, const NoArgs&) {
  std::vector<json> entries;
  for (const json& entry : document["sessions"]) entries.push_back(entry);
  return entries;
}

struct SessionArgs {
  const std::string& session_id;
};

bool remove_recovery_entry(json& document, const SessionArgs& args) {
  document["sessions"].erase(args.session_id);
  return true;
}

struct RoundArgs {
  const std::string& session_id;
  const std::string& round_id;
};

bool remove_entry_for_round(json& document, const RoundArgs& args) {
  json* entry = find_entry(document, args.session_id);
  if (!entry) return true;
  if (!is_json_text(json_member(json_member(*entry, "session"), "roundId"), args.round_id))
    return false;
  document["sessions"].erase(args.session_id);
  return true;
}

std::expected<bool, std::string> store_end(const fs::path& home, const json& settings,
                                           const json& choices, const CodexEndEvent& event,
                                           Clock clock) {
  FrameCaller caller{home, settings, choices, clock};
  return with_recovery_document(caller, true, &apply_end_to_recovery_entry, EndArgs{event, clock});
}

std::expected<bool, std::string> persist_end(const fs::path& home, const json& payload,
                                             Clock clock) {
  auto config = read_recovery_config(home);
  if (!config) return std::unexpected(config.error());

  std::string event_name = first_string_field(payload, "hook_event_name", "hookEventName");
  if (!is_codex_end_event(event_name)) return false;
  std::string session_id = first_string_field(payload, "session_id", "sessionId");
  if (!id_length_ok(session_id)) return false;

  CodexEndEvent event{std::move(session_id), payload, std::move(event_name)};
  return store_end(home, config->settings, config->choices, event, clock);
}

std::expected<json, std::string> upsert(const fs::path& home, const json& settings,
                                        const json& choices, const std::string& session_id,
                                        const json& record, const json& state, Clock clock) {
  if (!id_length_ok(session_id)) return std::unexpected("无效会话 ID");
  const json& round = json_member(record, "roundId");
  if (!round.is_string() || round.get_ref<const std::string&>().size() > kMaxCodexIdBytes)
    return std::unexpected("无效轮次 ID");
  FrameCaller caller{home, settings, choices, clock};
  return with_recovery_document(caller, true, &merge_live_snapshot,
                                UpsertArgs{session_id, record, state});
}

std::vector<json> load(const fs::path& home, const json& settings, const json& choices,
                       Clock clock) {
  FrameCaller caller{home, settings, choices, clock};
  auto entries = with_recovery_document(caller, false, &collect_recovery_entries, NoArgs{});
  return entries ? std::move(*entries) : std::vector<json>();
}

void forget(const fs::path& home, const json& settings, const json& choices,
            const std::string& session_id, Clock clock) {
  FrameCaller caller{home, settings, choices, clock};
  (void)with_recovery_document(caller, true, &remove_recovery_entry, SessionArgs{session_id});
}

std::expected<bool, std::string> remove_round(const fs::path& home, const json& settings,
                                              const json& choices, const std::string& session_id,
                                              const std::string& round_id, Clock clock) {
  if (!id_length_ok(session_id) || !id_length_ok(round_id))
    return std::unexpected("无效的 Codex 会话或轮次 ID");
  FrameCaller caller{home, settings, choices, clock};
  return with_recovery_document(caller, true, &remove_entry_for_round,
                                RoundArgs{session_id, round_id});
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration and entry rules

bool is_codex_end_event(std::string_view hook_event_name) {
  return hook_event_name == "Stop" || hook_event_name == "SessionEnd" ||
         hook_event_name == "Interrupt";
}

bool is_codex_recovery_enabled(const json& settings, const json& choices) {
  return is_source_monitored(settings, choices, "codex");
}

std::expected<RecoveryConfig, std::string> read_recovery_config(const fs::path& home) {
  RecoveryConfig config;

  auto settings_text = read_file_if_exists(settings_file_path(home));
  if (!settings_text) return std::unexpected(settings_text.error());
  if (!*settings_text) {
    config.settings = default_settings();
  } else {
    auto settings = parse_settings_document(**settings_text);
    if (!settings) return std::unexpected(settings.error());
    config.settings = std::move(*settings);
  }

  auto choices_text = read_file_if_exists(integrations_file_path(home));
  if (!choices_text) return std::unexpected(choices_text.error());
  if (!*choices_text) {
    config.choices = json::object();
  } else {
    auto choices = parse_integration_choices(**choices_text);
    if (!choices) return std::unexpected(choices.error());
    config.choices = std::move(*choices);
  }
  return config;
}

bool is_live_recovery_entry(std::string_view key, const json& entry, int64_t now) {
  const json& session = json_member(entry, "session");
  const json& live = json_member(entry, "live");
  const std::string status = member_text(session, "status");
  const bool terminal = is_terminal_status(status);

  if (!id_length_ok(key)) return false;
  if (!is_json_text(json_member(session, "id"), "codex:" + std::string(key))) return false;
  if (!is_json_text(json_member(session, "source"), "codex") ||
      !is_json_text(json_member(session, "sessionId"), key))
    return false;
  const json& round = json_member(session, "roundId");
  if (!round.is_string() || !id_length_ok(round.get_ref<const std::string&>()) ||
      !json_equal(json_member(live, "roundId"), round))
    return false;
  if (!json_member(session, "cwd").is_string() || !json_member(session, "title").is_string() ||
      !json_member(session, "steps").is_array() || !json_member(session, "pending").is_array())
    return false;
  const json& ended = json_member(live, "ended");
  if (!json_member(live, "calls").is_object() || !json_member(live, "permissions").is_array() ||
      !ended.is_boolean())
    return false;
  if (terminal && !ended.get<bool>()) return false;
  if (!terminal && status != "wait" && status != "running" && status != "unknown") return false;
  std::optional<int64_t> updated = json_i64(json_member(session, "updatedAt"));
  if (!updated || *updated < 1 || saturating_sub(*updated, now) > kMaxFutureMs) return false;
  return saturating_sub(now, *updated) <= (terminal ? kTerminalMaxAgeMs : kActiveMaxAgeMs);
}

std::string truncate_text_bytes(const json& value, size_t max_bytes) {
  // Sanitised first so that the cut always lands on a character boundary.
  return truncate_bytes(sanitize_utf8(value_text(value)), max_bytes);
}

std::vector<std::pair<std::string, int64_t>> collect_entry_ages(const json& document) {
  std::vector<std::pair<std::string, int64_t>> ages;
  const json& sessions = json_member(document, "sessions");
  if (!sessions.is_object()) return ages;
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    ages.emplace_back(it.key(),
                      json_time(json_member(json_member(it.value(), "session"), "updatedAt")));
  return ages;
}

// ---------------------------------------------------------------------------
// Operations

std::expected<bool, std::string> persist_codex_end_event(const fs::path& home,
                                                         const json& payload) {
  return persist_end(home, payload, Clock{});
}

std::expected<bool, std::string> persist_codex_end_event(const fs::path& home, const json& payload,
                                                         int64_t now) {
  return persist_end(home, payload, Clock{now});
}

std::expected<bool, std::string> store_codex_end_event(const fs::path& home, const json& settings,
                                                       const json& choices,
                                                       const CodexEndEvent& event) {
  return store_end(home, settings, choices, event, Clock{});
}

std::expected<bool, std::string> store_codex_end_event(const fs::path& home, const json& settings,
                                                       const json& choices,
                                                       const CodexEndEvent& event, int64_t now) {
  return store_end(home, settings, choices, event, Clock{now});
}

std::expected<json, std::string> upsert_recovery_entry(const fs::path& home, const json& settings,
                                                       const json& choices,
                                                       const std::string& session_id,
                                                       const json& record, const json& state) {
  return upsert(home, settings, choices, session_id, record, state, Clock{});
}

std::expected<json, std::string> upsert_recovery_entry(const fs::path& home, const json& settings,
                                                       const json& choices,
                                                       const std::string& session_id,
                                                       const json& record, const json& state,
                                                       int64_t now) {
  return upsert(home, settings, choices, session_id, record, state, Clock{now});
}

std::vector<json> load_recovery_entries(const fs::path& home, const json& settings,
                                        const json& choices, int64_t now) {
  return load(home, settings, choices, Clock{now});
}

void forget_recovery_session(const fs::path& home, const json& settings, const json& choices,
                             const std::string& session_id, int64_t now) {
  forget(home, settings, choices, session_id, Clock{now});
}

std::expected<bool, std::string> remove_recovery_round(const fs::path& home, const json& settings,
                                                       const json& choices,
                                                       const std::string& session_id,
                                                       const std::string& round_id) {
  return remove_round(home, settings, choices, session_id, round_id, Clock{});
}

std::expected<bool, std::string> remove_recovery_round(const fs::path& home, const json& settings,
                                                       const json& choices,
                                                       const std::string& session_id,
                                                       const std::string& round_id, int64_t now) {
  return remove_round(home, settings, choices, session_id, round_id, Clock{now});
}

void delete_recovery_file(const fs::path& home) {
  // Same lock, so the same guard against waiting on ourselves.
  RecoveryLockScope scope;
  if (scope.nested()) return;
  const fs::path dir = quorvane_dir(home);
  // Opening creates the lock file but never the folder: without the folder
  // there is no file to delete.
  auto lock = open_lock_file(dir / kLockName);
  if (!lock || !lock_file_exclusive(*lock)) return;
  std::error_code ignored;
  fs::remove(dir / kDocumentName, ignored);
}
