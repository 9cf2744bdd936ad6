// Watches the Codex desktop app's read state (`.codex-global-state.json`, a
// file of another application, only ever read) to learn that the user has
// seen a finished Codex round there: a round counts as viewed once the app,
// under one and the same identity, first listed its thread as unread and
// later no longer does. The session then gets `viewedRoundId`.
//
// The watch is the adapter host's cache (`codex_read_state`): the last
// parsed file signature and content, the rounds seen unread, and when the
// file may be examined next. Callers: the source poll (`read_codex_read_state`
// with the two snapshot helpers around it), the host's loader and
// `settings_set` (a fresh watch). Runs on the thread that owns the host.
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

// The app's state file is large; beyond this many bytes it is not read.
constexpr uint64_t kMaxCodexStateFileBytes = 8ull << 20;
// Rounds that ended longer ago than this are no longer watched.
constexpr int64_t kCodexViewedWindowMs = 3'600'000;
// The file is examined at most once per this interval.
constexpr int64_t kCodexStateCheckIntervalMs = 60'000;

struct CodexReadStateWatch {
  std::optional<std::pair<int64_t, uint64_t>> signature;  // (mtime ms, size)
  // (identity, unread thread ids) of the one local identity in the file.
  std::optional<std::pair<std::string, std::set<std::string>>> read_state;
  // (session id, round id) -> identity under which the round was seen unread.
  std::map<std::pair<std::string, std::string>, std::string> viewed_rounds;
  int64_t next_check_at = 0;
};

CodexReadStateWatch new_codex_read_state_watch();
// One pass: may examine the file at `path` and set `viewedRoundId` on
// Codex sessions of `hub`. Reports nothing: an unreadable, oversized,
// malformed or ambiguous file resets the watch.
void read_codex_read_state(CodexReadStateWatch& watch, SessionHub& hub, const fs::path& path,
                           int64_t now);
// session key -> viewedRoundId (null when absent) of every Codex session.
std::map<std::string, json> snapshot_viewed_rounds(const SessionHub& hub);
// Session ids, in session-key order, whose viewedRoundId was set or changed
// since `noted`.
std::vector<std::string> collect_viewed_changes(const SessionHub& hub,
                                                const std::map<std::string, json>& noted);

#endif  // QUORVANE_CORE_CODEX_READ_STATE_H_
