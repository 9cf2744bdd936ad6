#include "client.h"

#include "http_client.h"
#include "lib.h"
#include "platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// The service writes a few dozen bytes; anything near this is not its file.
constexpr uint64_t kMaxRuntimeFileBytes = 65536;
// Replies to the commands this client sends are small; the cap only keeps a
// foreign listener on a stale port from filling the memory of a hook process.
constexpr size_t kMaxReplyBytes = 16u << 20;

constexpr std::string_view kNotRunning = "监听服务未启动";
constexpr std::string_view kBadAddress = "监听服务地址无效";
constexpr std::string_view kBadProtocol = "监听协议版本不兼容";
constexpr std::string_view kBadPort = "监听服务端口无效";
constexpr std::string_view kNoToken = "监听认证信息缺失";
constexpr std::string_view kConnectFailed = "监听服务连接失败";
constexpr std::string_view kBadReply = "监听服务响应无效";

struct ServiceAddress {
  uint16_t port = 0;
  std::string token;
};

std::expected<ServiceAddress, std::string> read_service_address(const fs::path& home) {
  // Only a regular file is read: a pipe in its place would hold the hook,
  // and its agent, until something writes to it, and a device may never end.
  // One byte past the limit tells a file too large to be the service's.
  auto text = read_regular_file_range(runtime_file_path(home), 0, kMaxRuntimeFileBytes + 1);
  if (!text) return fail(kNotRunning);
  // A file too large to read is there, but is no address a service wrote.
  if (text->size() > kMaxRuntimeFileBytes) return fail(kBadAddress);
  auto doc = parse_json(*text);
  if (!doc) return fail(kBadAddress);

  auto protocol = json_u64(json_member(*doc, "protocol"));
  if (!protocol || *protocol != 1) return fail(kBadProtocol);
  auto port = json_u64(json_member(*doc, "port"));
  if (!port || *port < 1 || *port > 65535) return fail(kBadPort);
  const json& token = json_member(*doc, "token");
  if (!token.is_string()) return fail(kNoToken);
  return ServiceAddress{static_cast<uint16_t>(*port), token.get<std::string>()};
}

}  // namespace

fs::path runtime_file_path(const fs::path& home) {
  return home / ".quorvane/runtime-v1.json";
}

std::chrono::milliseconds rpc_time_limit(std::string_view command) {
  for (std::string_view prefix : {"settings_", "integrations_", "custom_"}) {
    if (command.starts_with(prefix)) return std::chrono::seconds(12);
  }
  return std::chrono::seconds(3);
}

std::string rpc_request_body(const std::string& command, const json& payload) {
  json request = json::object();
  request["command"] = command;
  request["payload"] = payload;
  return dump_compact(request);
}

std::expected<json, std::string> call_rpc(const fs::path& home, const std::string& command,
                                          const json& payload) {
  return call_rpc(home, command, payload, rpc_time_limit(command));
}

std::expected<json, std::string> call_rpc(const fs::path& home, const std::string& command,
                                          const json& payload,
                                          std::chrono::milliseconds time_limit) {
  const auto deadline = Clock::now() + time_limit;
  auto address = read_service_address(home);
  if (!address) return std::unexpected(address.error());

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return fail(kConnectFailed);
  HttpCall call;
  call.port = address->port;
  call.target = "/rpc";
  // A token holding a line break fails the call unsent: a tampered file
  // cannot add headers of its own.
  call.headers = {{"Authorization", "Bearer " + address->token},
                  {"Content-Type", "application/json"}};
  call.body = rpc_request_body(command, payload);
  call.time_limit = left;
  call.max_reply_bytes = kMaxReplyBytes;
  auto reply = http_call(call);
  if (!reply) {
    return fail(reply.error() == HttpCallError::kReplyTooLarge ? kBadReply : kConnectFailed);
  }
  if (reply->status >= 400) return fail(kConnectFailed);

  auto parsed = parse_json(reply->body);
  if (!parsed) return fail(kBadReply);
  if (const json& message = json_member(*parsed, "error"); message.is_string())
    return std::unexpected(message.get<std::string>());
  return json_member(*parsed, "value");
}
