/*
 * Sends commands to Codeg's local web service over HTTP and turns every failure into a
 * `CodegApiError`, marking whether the credentials used are worth keeping. `call_codeg_api_text`
 * returns the raw body so callers can inspect the text before parsing; `call_codeg_api` adds the
 * parse, and `fetch_codeg_snapshot` is one fixed command.
 */
#include "adapters/codeg_api.h"

#include "http_client.h"

namespace {

constexpr std::string_view kInvalidReply = "Codeg API 返回无效";

// Codeg's replies are lists and one connection's state; the cap only keeps
// something else on a stale port from filling the service's memory.
constexpr size_t kMaxCodegReplyBytes = 16u << 20;

std::unexpected<CodegApiError> unavailable(bool credentials_unusable) {
  // The message is always the unavailable text; only the credentials flag varies.
  return std::unexpected(CodegApiError{std::string(kCodegUnavailable), credentials_unusable});
}

}  // namespace

std::expected<std::string, CodegApiError> call_codeg_api_text(const CodegWebService& service,
                                                              const std::string& command,
                                                              const json& body) {
  HttpCall call;
  call.port = service.port;
  call.target = "/api/" + command;
  call.headers = {{"Authorization", "Bearer " + service.token},
                  {"Content-Type", "application/json"}};
  call.body = dump_compact(body);
  call.time_limit = kCodegCallLimit;
  call.max_reply_bytes = kMaxCodegReplyBytes;
  auto reply = http_call(call);
  // A reply too large to read still came from a service that took the token.
  if (!reply) return unavailable(reply.error() == HttpCallError::kFailed);
  // A 401 or 403 marks them unusable; a 500 is still unavailable but keeps them. Statuses below
  // 400 pass the body on.
  if (reply->status >= 400) return unavailable(reply->status == 401 || reply->status == 403);
  return std::move(reply->body);
}

std::expected<json, CodegApiError> parse_codeg_reply(std::string_view text) {
  auto parsed = parse_json(text);
  // A body that is not JSON never marks the credentials unusable.
  if (!parsed) return std::unexpected(CodegApiError{std::string(kInvalidReply)});
  return std::move(*parsed);
}

std::expected<json, CodegApiError> call_codeg_api(const CodegWebService& service,
                                                  const std::string& command, const json& body) {
  auto text = call_codeg_api_text(service, command, body);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_codeg_reply(*text);
}

std::expected<json, CodegApiError> fetch_codeg_snapshot(const CodegWebService& service,
                                                        const std::string& connection_id) {
  return call_codeg_api(service, "acp_get_session_snapshot",
                        json{{"connectionId", connection_id}});
}
