// What Codeg posts to this system's webhook route, turned into hub events
// for the session "codeg:" + conversation id: a new round for a prompt, a
// wait for a question or permission request, an end for a finished or
// failed turn. Each post asks Codeg's web service for a fresh snapshot of
// the connection and then makes sure the connection's event stream runs,
// which confirms and completes what the webhook started.
//
// Also the pieces the subagent and stream handlers share: the bounds on
// what Codeg hands over, the base of every Codeg hub event, sequence
// numbers, and Codeg's pending requests in the system's question form.
//
// Callers: `route_hook` for posts of the webhook route; the subagent and
// stream modules for the shared pieces. Collector thread only.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_WEBHOOK_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_WEBHOOK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_util.h"

struct AdapterHost;

// Codeg is another application, and whatever listens on its port may send
// anything: every id and text of its that this system keeps is bounded
// first, here, so no single value costs more than a few KiB in the hub,
// in a poll reply or in a stored file (event ids hold the session key and
// the call id).
//
// Codeg's connection, conversation and request ids are short; a longer one
// is not Codeg's and names nothing, as an empty one does.
constexpr size_t kMaxCodegIdBytes = 256;
// Texts (folders, titles, external ids, question texts, plans, options)
// are cut to their first characters, as the hub cuts its own.
constexpr size_t kMaxCodegTextChars = 2048;
// A request shows at most this many questions, each with at most this
// many options.
constexpr size_t kMaxCodegQuestions = 8;
constexpr size_t kMaxCodegOptions = 16;

// The `codeg` status once a post or request was taken.
constexpr std::string_view kCodegWebhookReceived =
    "已收到 Codeg Webhook；确认状态通过实时事件同步";

// False when the post is not for this adapter (monitoring off, not from
// Codeg, another event kind, no usable connection id); true otherwise,
// whether or not anything changed.
bool handle_codeg_webhook(AdapterHost& host, const json& post);

// The base of every Codeg hub event: `details` with `source`, `sessionId`
// and `ts` set, and the snapshot's `external_id` / `folder_id` over the
// details' ones, every member of Codeg's bounded as the session keeps it.
// With a round title, also starts a round "hook:<ms>:<n>" titled with the
// conversation's own title, else `round_title`.
json apply_codeg_session_meta(AdapterHost& host, const std::string& conversation_id,
                              const json& snapshot, const json& details, uint64_t now,
                              uint64_t n, const std::optional<std::string>& round_title);

// Applies `extra` over a base of `source`, `sessionId` and the current time.
void emit_codeg_event(AdapterHost& host, const std::string& conversation_id, json extra);

// `acp_get_session_snapshot` of the connection from Codeg's web service;
// null without credentials or when the call fails. Credentials are read from
// Codeg's database when none are known, and dropped when the call shows
// them unusable (which moves the streams to new ones when they change).
json fetch_codeg_connection_snapshot(AdapterHost& host, const std::string& connection_id);

// Raises the connection's `last_seq` to the snapshot's `event_seq` when that
// is larger; never lowers it. Nothing without a subscription.
void advance_codeg_event_seq(AdapterHost& host, const std::string& connection_id,
                             const json& snapshot);

// A text of Codeg's as a session keeps it: cut to kMaxCodegTextChars.
std::string bound_codeg_text(std::string_view text);
// A member of Codeg's as a session keeps it: a text cut as above; an array
// or object whose compact form is longer becomes that form, cut; numbers,
// booleans and null as they are.
json bound_codeg_value(const json& v);
// The snapshot's `conversation_id` read as text; empty when absent, null,
// or longer than kMaxCodegIdBytes.
std::string codeg_conversation_id(const json& snapshot);
// The Codex thread of a Codeg conversation: the snapshot's `external_id`,
// else the details' `externalId`, bounded as the session keeps it.
std::string codeg_thread_id(const json& snapshot, const json& details);

// A sequence number as Codeg sends it: a non-negative JSON integer (not
// 3.0, not "3") that fits the shared signed cell.
std::optional<int64_t> codeg_seq(const json& v);

// The member is present and not null (Codeg writes idle members as null).
bool codeg_has(const json& object, std::string_view key);

// The first pending request of the snapshot (question, then plan approval,
// then permission) in question form; null when none is pending.
json codeg_snapshot_request(const json& snapshot);
// A pending member in question form, chosen by its key.
json build_codeg_pending_item(std::string_view key, const json& value);
// One option of a permission request as a question option.
json codeg_option_label(const json& option);
// The first of `question_id`, `request_id`, `approval_id` that is a JSON
// string (an empty one counts); none when that one is longer than
// kMaxCodegIdBytes.
std::optional<std::string> codeg_request_id(const json& v);
// The hub session "codeg:" + id, or nullptr.
const json* codeg_session(const AdapterHost& host, const std::string& conversation_id);

// The members of a wait for `request` (question form): its call id, tool,
// summary text and questions, at most kMaxCodegQuestions of them with at
// most kMaxCodegOptions options each, every text bounded.
json codeg_wait_members(const json& call_id, std::string_view tool, const json& request);
// Resolves every item the session still waits on (a copy of its `pending`
// taken now), with `base` under each resolve; items whose id is a text
// among `keep_ids` stay.
void resolve_codeg_pending(AdapterHost& host, const std::string& conversation_id,
                           const json& base, const std::vector<std::string>& keep_ids = {});

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_WEBHOOK_H_
