// The Mallowen hook adapter: turns the hook payloads of the Mallowen
// assistant (both editions) into hub events. It keeps one small state per
// Mallowen session (`mallowen_sessions` of the host: the current round, the
// working folder, the agent type and the tool calls and waits of the round)
// that decides which round a payload belongs to; permission requests and
// notifications that need the user become waits. It reads no session files
// of Mallowen; sandbox approvals come from its logs (mallowen_logs.h),
// which the handler scans after every handled hook. It also owns the status
// texts of the `mallowen` source.
//
// Callers: hook routing (`handle_mallowen_hook`) and the source poll
// (`scan_approval_logs`, the status texts). Runs on the thread that owns
// the host.
#ifndef QUORVANE_CORE_ADAPTERS_MALLOWEN_H_
#define QUORVANE_CORE_ADAPTERS_MALLOWEN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/mallowen_logs.h"
#include "json_util.h"

struct AdapterHost;

// Resolved calls beyond this many are dropped, oldest first; open calls
// never are.
constexpr size_t kMaxMallowenCalls = 256;

// True when the hook was handled. A refused hook changes nothing: no state,
// counter, status or hub session moves.
// `now` stands in for the clock: the time of a payload without a usable
// `timestamp`, the status stamp and the approval-log scan that follows.
bool handle_mallowen_hook(AdapterHost& host, const json& payload, uint64_t now);

// The `mallowen` status detail: connected once a hook was handled, else
// waiting for the first one.
std::string_view mallowen_status_detail(const AdapterHost& host);

// Whether a `Notification` payload needs the user (a question, a
// permission, an idle prompt), judged by its type, else by its text.
bool is_attention_notification(const json& payload);
// The text shown for a wait: the message as it is, else the trimmed title,
// else a generic request to confirm.
std::string notification_text(const json& payload);

#endif  // QUORVANE_CORE_ADAPTERS_MALLOWEN_H_
