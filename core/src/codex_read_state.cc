#include "codex_read_state.h"

#include <string_view>

#include "lib.h"

namespace {

constexpr std::string_view kReadStateKey = "electron-thread-read-state-v1";

using Candidate = std::pair<std::string, std::string>;  // (session id, round id)
using ReadState = std::pair<std::string, std::set<std::string>>;

bool is_codex_record(const json& record) {
  return is_json_text(json_member(record, "source"), "codex");
}

// Finished Codex rounds of the last hour that are not yet marked viewed.
std::vector<Candidate> collect_candidates(const SessionHub& hub, int64_t now) {
  std::vector<Candidate> candidates;
  for (const auto& [key, record] : hub.sessions) {
    if (!is_codex_record(record)) continue;
    if (!has_terminal_status(record)) continue;
    if (json_equal(json_member(record, "viewedRoundId"), json_member(record, "roundId")))
      continue;
    // Without a usable end time the age is huge, so the session never
    // qualifies; an end ahead of the clock (skew) counts as recent.
    const int64_t ended_at = json_time(json_member(record, "endedAt"));
    if (saturating_sub(now, ended_at) >= kCodexViewedWindowMs) continue;
    candidates.emplace_back(member_text(record, "sessionId"), member_text(record, "roundId"));
  }
  return candidates;
}

void reset_watch(CodexReadStateWatch& watch) {
  watch.signature.reset();
  watch.read_state.reset();
  watch.viewed_rounds.clear();
}

bool is_local_key(std::string_view key) { return key == "local" || key.starts_with("local:"); }

// The unread lists of the file: nullopt when the file is not the expected
// shape; otherwise the one entry, or an absent state when there are none or
// several (the file is ambiguous).
std::optional<std::optional<ReadState>> parse_read_state(std::string_view text) {
  std::optional<json> doc = parse_json(text);
  if (!doc) return std::nullopt;
  const json& state = json_member(*doc, kReadStateKey);
  if (!state.is_object()) return std::nullopt;
  const std::optional<int64_t> version = json_i64(json_member(state, "version"));
  if (!version || *version != 1) return std::nullopt;
  const json& by_identity = json_member(state, "unreadByIdentity");
  if (!by_identity.is_object()) return std::nullopt;

  std::vector<ReadState> entries;
  for (auto identity = by_identity.begin(); identity != by_identity.end(); ++identity) {
    if (!identity.value().is_object()) return std::nullopt;
    for (auto local = identity.value().begin(); local != identity.value().end(); ++local) {
      if (!is_local_key(local.key())) continue;
      if (!local.value().is_array()) return std::nullopt;
      std::set<std::string> unread;
      for (const json& thread : local.value()) {
        if (!thread.is_string()) return std::nullopt;
        unread.insert(thread.get<std::string>());
      }
      entries.emplace_back(identity.key() + "/" + local.key(), std::move(unread));
    }
  }
  if (entries.size() != 1) return std::optional<ReadState>();
  return std::optional<ReadState>(std::move(entries.front()));
}

}  // namespace

CodexReadStateWatch new_codex_read_state_watch() { return {}; }

void read_codex_read_state(CodexReadStateWatch& watch, SessionHub& hub, const fs::path& path,
                           int64_t now) {
  const std::vector<Candidate> candidates = collect_candidates(hub, now);
  const std::set<Candidate> wanted(candidates.begin(), candidates.end());
  std::erase_if(watch.viewed_rounds,
                [&](const auto& entry) { return !wanted.contains(entry.first); });
  if (candidates.empty()) return;  // nothing to learn: the file is not touched
  if (now < watch.next_check_at) return;
  // now + interval, saturating near the end of the 64-bit range.
  watch.next_check_at = saturating_sub(now, -kCodexStateCheckIntervalMs);

  // Links are followed: a user may keep the Codex folder's files elsewhere.
  // Anything that is not a regular file is refused by the read below.
  const std::expected<FileInfo, std::string> info = file_info(path);
  if (!info || info->is_directory || info->size > kMaxCodexStateFileBytes) {
    reset_watch(watch);
    return;
  }
  const std::pair<int64_t, uint64_t> signature{info->modified_ms, info->size};

  if (watch.signature != signature) {
    // One byte more than allowed tells a file that grew since its metadata.
    const std::expected<std::string, std::string> text =
        read_regular_file_range(path, 0, kMaxCodexStateFileBytes + 1);
    if (!text || text->size() > kMaxCodexStateFileBytes) {
      reset_watch(watch);
      return;
    }
    std::optional<std::optional<ReadState>> parsed = parse_read_state(*text);
    if (!parsed) {
      reset_watch(watch);
      return;
    }
    watch.signature = signature;
    if (!*parsed) {
      watch.read_state.reset();
      watch.viewed_rounds.clear();
      return;
    }
    // Rounds seen unread under another identity (another account) say
    // nothing about what this one has read.
    if (!watch.read_state || watch.read_state->first != (*parsed)->first)
      watch.viewed_rounds.clear();
    watch.read_state = std::move(**parsed);
  } else if (!watch.read_state) {
    watch.viewed_rounds.clear();
    return;
  }

  const auto& [identity, unread] = *watch.read_state;
  for (const Candidate& candidate : candidates) {
    if (unread.contains(candidate.first)) {
      watch.viewed_rounds[candidate] = identity;
      continue;
    }
    auto seen = watch.viewed_rounds.find(candidate);
    if (seen == watch.viewed_rounds.end() || seen->second != identity) continue;
    json* session = hub.sessions.find_for_update(session_key("codex", candidate.first));
    if (session != nullptr && session->is_object()) (*session)["viewedRoundId"] = candidate.second;
    watch.viewed_rounds.erase(seen);
  }
}

std::map<std::string, json> snapshot_viewed_rounds(const SessionHub& hub) {
  std::map<std::string, json> viewed;
  for (const auto& [key, record] : hub.sessions)
    if (is_codex_record(record)) viewed[key] = json_member(record, "viewedRoundId");
  return viewed;
}

std::vector<std::string> collect_viewed_changes(const SessionHub& hub,
                                                const std::map<std::string, json>& noted) {
  std::vector<std::string> changed;
  for (const auto& [key, record] : hub.sessions) {
    if (!is_codex_record(record)) continue;
    const json& viewed = json_member(record, "viewedRoundId");
    if (viewed.is_null()) continue;
    auto before = noted.find(key);
    if (before == noted.end() || !json_equal(before->second, viewed))
      changed.push_back(member_text(record, "sessionId"));
  }
  return changed;
}
