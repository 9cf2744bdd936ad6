#include "support/running_service.h"

#include <thread>

#include "files.h"
#include "lib.h"

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

}  // namespace

RunningService::RunningService(const fs::path& home) {
  ProcessOptions options;
  options.args = {"serve", "--home", home.string()};
  options.timeout = std::chrono::minutes(5);
  process_ = std::make_unique<ChildProcess>(options);
  const fs::path runtime_file = home / ".quorvane" / "runtime-v1.json";
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    if (auto text = read_file_if_exists(runtime_file); text && *text) {
      if (auto document = parse_json(**text)) {
        port_ = static_cast<int>(json_u64(json_member(*document, "port")).value_or(0));
        token_ = value_text(json_member(*document, "token"));
        if (port_ > 0) return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HttpOutcome RunningService::post(const std::string& target, const std::string& body) {
  return http_request(port_, "POST", target, {{"Authorization", "Bearer " + token_}}, body);
}

std::optional<json> RunningService::rpc(const std::string& command, const json& payload) {
  HttpOutcome reply = post("/rpc", dump_compact(json{{"command", command}, {"payload", payload}}));
  if (reply.status != 200) return std::nullopt;
  return parse_json(reply.body);
}
