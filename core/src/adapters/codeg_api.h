// Calls to Codeg's local web service: every read or change of Codeg's
// webhook list, event filter, chat channels, live connections and session
// snapshots goes through `call_codeg_api`. Runs on the collector thread,
// which each call blocks for at most kCodegCallLimit.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_API_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_API_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json_util.h"

// The credentials of Codeg's web service, as Codeg's database holds them.
struct CodegWebService {
  uint16_t port = 0;
  std::string token;  // never empty

  bool operator==(const CodegWebService&) const = default;
};

// No exchange with Codeg's web service, or a refusal.
constexpr std::string_view kCodegUnavailable = "Codeg Web Service 不可用";

// Connecting, sending and reading the reply together.
constexpr std::chrono::milliseconds kCodegCallLimit{1500};

// A failed call: the message callers pass on, and whether the credentials
// it was made with are worth keeping. They are not when nothing reached
// Codeg with them (no connection, no reply, a reset, the time limit) or
// Codeg refused them (401, 403): Codeg may have restarted its web service
// with a new port or token. Any other error status came from Codeg and
// says nothing against them.
struct CodegApiError {
  std::string message;
  bool credentials_unusable = false;
};

// POST http://127.0.0.1:<port>/api/<command> with the bearer token and the
// compact JSON body. The reply's body as Codeg sent it, or
// "Codeg Web Service 不可用" (no exchange, or a status of 400 or more).
[[nodiscard]] std::expected<std::string, CodegApiError> call_codeg_api_text(
    const CodegWebService& service, const std::string& command, const json& body);

// A reply body as JSON, or "Codeg API 返回无效".
[[nodiscard]] std::expected<json, CodegApiError> parse_codeg_reply(std::string_view text);

// `call_codeg_api_text` with its reply parsed.
[[nodiscard]] std::expected<json, CodegApiError> call_codeg_api(const CodegWebService& service,
                                                                const std::string& command,
                                                                const json& body);

// `acp_get_session_snapshot` of one connection.
[[nodiscard]] std::expected<json, CodegApiError> fetch_codeg_snapshot(
    const CodegWebService& service, const std::string& connection_id);

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_API_H_
