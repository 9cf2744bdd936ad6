// Codeg's subagent (delegate) conversations are shown only while they wait
// for the user: a request with a new id opens a session marked `subagent`
// with one wait, and the session goes again when the request is answered,
// the subagent's turn ends, or an hour has passed. The ids of the last
// finished requests are kept, so a request Codeg reports again (a late
// webhook, a later snapshot) is not shown twice.
//
// Callers: the webhook handler (requests, and ends while one is pending),
// the stream handlers (answers and ends) and the registration's prune.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_SUBAGENTS_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_SUBAGENTS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"

struct AdapterHost;

constexpr size_t kMaxCodegRecentRequests = 8;
constexpr size_t kMaxCodegTitleChars = 80;

// One Codeg connection that runs a subagent conversation.
struct CodegSubagentState {
  std::string conversation_id;
  std::deque<std::string> recent_request_ids;  // finished, oldest first, at most 8
  std::optional<std::string> pending_request_id;
  uint64_t pending_since = 0;  // Unix ms; 0 while nothing is pending
};

// Shows the request pending in `snapshot` as the subagent session's one
// wait, unless it has no id or was shown or finished already. `details`
// get the normalised title and `subagent` true. The entry for the
// connection must exist.
void handle_codeg_subagent_request(AdapterHost& host, const std::string& connection_id,
                                   const std::string& conversation_id, const json& snapshot,
                                   json& details, const json& post);

// Ends the connection's pending request (remembering it and `request_id`
// as finished), stops its stream and removes the subagent's session. The
// entry itself stays.
void finish_codeg_subagent_turn(AdapterHost& host, const std::string& connection_id,
                                const std::optional<std::string>& request_id);

// Runs of Unicode white space become one blank, the ends are trimmed, and
// the text is cut to its first 80 characters.
std::string normalize_codeg_title(std::string_view text);

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_SUBAGENTS_H_
