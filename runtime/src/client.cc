#include "client.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "files.h"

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

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

struct ServiceAddress {
  uint16_t port = 0;
  std::string token;
};

std::expected<ServiceAddress, std::string> read_service_address(const fs::path& home) {
  auto text = read_file(runtime_file_path(home), kMaxRuntimeFileBytes);
  if (!text) return fail(kNotRunning);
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

// httplib's timeouts apply to each socket call, not to the request: a
// service that trickles bytes could hold the caller forever. The watchdog
// stops the client at the deadline, and again until the request returns, in
// case the socket did not exist yet at the first stop.
class DeadlineWatchdog {
 public:
  DeadlineWatchdog(httplib::Client& client, Clock::time_point deadline)
      : thread_([this, &client, deadline] {
          std::unique_lock lock(mu_);
          if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
          while (!done_) {
            client.stop();
            cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; });
          }
        }) {}
  ~DeadlineWatchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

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
  const auto deadline = Clock::now() + rpc_time_limit(command);
  auto address = read_service_address(home);
  if (!address) return std::unexpected(address.error());

  // Never set_proxy(): the service is on loopback whatever the environment
  // says about proxies.
  httplib::Client client("127.0.0.1", address->port);
  const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(
      std::max(deadline - Clock::now(), Clock::duration(std::chrono::milliseconds(1))));
  client.set_connection_timeout(budget);
  client.set_read_timeout(budget);
  client.set_write_timeout(budget);

  httplib::Request request;
  request.method = "POST";
  request.path = "/rpc";
  // set_header drops a value holding CR or LF, so a token from a tampered
  // file cannot add headers; the service then refuses the request.
  request.set_header("Authorization", "Bearer " + address->token);
  request.set_header("Content-Type", "application/json");
  request.body = rpc_request_body(command, payload);

  int status = 0;
  bool too_large = false;
  std::string body;
  request.response_handler = [&status](const httplib::Response& response) {
    status = response.status;
    return status < 400;  // the body of a refusal is not read
  };
  request.content_receiver = [&body, &too_large](const char* data, size_t length, uint64_t,
                                                 uint64_t) {
    if (body.size() + length > kMaxReplyBytes) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  };

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  bool sent;
  {
    DeadlineWatchdog watchdog(client, deadline);
    sent = client.send(request, response, error);
  }
  if (too_large) return fail(kBadReply);
  if (!sent || status >= 400 || response.status >= 400) return fail(kConnectFailed);

  auto reply = parse_json(body);
  if (!reply) return fail(kBadReply);
  if (const json& message = json_member(*reply, "error"); message.is_string())
    return std::unexpected(message.get<std::string>());
  return json_member(*reply, "value");
}
