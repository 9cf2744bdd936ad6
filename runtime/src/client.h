// The client side of the service's `/rpc` endpoint: finds a running service
// through `runtime-v1.json` and turns one command into one POST request.
//
// Callers: the `hook` and `custom-hook` commands (each call is one short-lived
// process on another agent's hook path, so every failure ends in one message
// the command can print), and `run_serve`, which writes and deletes the file
// at `runtime_file_path`.
#ifndef QUORVANE_RUNTIME_CLIENT_H_
#define QUORVANE_RUNTIME_CLIENT_H_

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "json_util.h"
#include "platform.h"

// The service refuses a larger `/rpc` body with 413.
constexpr size_t kMaxRpcBodyBytes = 1048576;

// `home` joined with ".quorvane/runtime-v1.json" in one step.
fs::path runtime_file_path(const fs::path& home);

// The overall limit of one call: commands that touch files or other agents'
// configuration (`settings_`, `integrations_`, `custom_`) may make the
// service wait up to 10 s for its collector, so they get 12 s; the rest 3 s.
std::chrono::milliseconds rpc_time_limit(std::string_view command);

// The compact `RpcRequest` body {"command", "payload"} as it goes on the wire.
std::string rpc_request_body(const std::string& command, const json& payload);

// One POST to the service's `/rpc` under one overall deadline (connect, send
// and receive). The reply's `value` (null when absent), or one message: the
// service's own `error` text, or the client's own text for each way of
// failing. Never retries and writes nothing.
[[nodiscard]] std::expected<json, std::string> call_rpc(const fs::path& home,
                                                        const std::string& command,
                                                        const json& payload);
// The same under a limit of the caller's choosing instead of the command's.
[[nodiscard]] std::expected<json, std::string> call_rpc(const fs::path& home,
                                                        const std::string& command,
                                                        const json& payload,
                                                        std::chrono::milliseconds time_limit);

#endif  // QUORVANE_RUNTIME_CLIENT_H_
