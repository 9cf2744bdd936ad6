// Cache of the Codex desktop app's read state, from which the poll learns
// that the user has seen a finished round (`viewedRoundId`).
#ifndef QUORVANE_CORE_CODEX_READ_STATE_H_
#define QUORVANE_CORE_CODEX_READ_STATE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub.h"
#include "json_util.h"
#include "platform.h"

struct AdapterHost;

struct CodexReadStateWatch {
  std::optional<std::pair<int64_t, uint64_t>> signature;  // (mtime ms, size)
  std::optional<std::pair<std::string, std::set<std::string>>> read_state;
  std::map<std::pair<std::string, std::string>, std::string> viewed_rounds;
  int64_t next_check_at = 0;
};

CodexReadStateWatch new_codex_read_state_watch();
void read_codex_read_state(AdapterHost& host, const fs::path& path, int64_t now);
// session key -> viewedRoundId (null when absent) of every Codex session.
std::map<std::string, json> snapshot_viewed_rounds(const SessionHub& hub);
// Session ids whose viewedRoundId was set or changed since `noted`.
std::vector<std::string> collect_viewed_changes(const SessionHub& hub,
                                                const std::map<std::string, json>& noted);

#endif  // QUORVANE_CORE_CODEX_READ_STATE_H_
