#include "support/running_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <httplib.h>

#include "files.h"
#include "lib.h"

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

}  // namespace

HttpOutcome http_request(int port, const std::string& method, const std::string& target,
                       const HeaderList& headers, const std::string& body, bool chunked) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  client.set_write_timeout(20);
  httplib::Headers header_map;
  for (const auto& [name, value] : headers) header_map.emplace(name, value);
  httplib::Result result{nullptr, httplib::Error::Unknown, {}};
  if (chunked) {
    // A provider without a length makes the client send the body chunked.
    auto data = std::make_shared<std::string>(body);
    result = client.Post(
        target, header_map,
        [data](size_t offset, httplib::DataSink& sink) {
          if (offset < data->size()) sink.write(data->data() + offset, data->size() - offset);
          else sink.done();
          return true;
        },
        "application/json");
  } else {
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = header_map;
    request.body = body;
    result = client.send(request);
  }
  HttpOutcome reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  reply.has_content_type = result->has_header("Content-Type");
  reply.content_type = result->get_header_value("Content-Type");
  return reply;
}

std::string raw_exchange(int port, const std::string& bytes, bool half_close,
                         std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "<no socket>";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{static_cast<time_t>(wait.count() / 1000),
                  static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (half_close) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

int raw_status(const std::string& reply) {
  // "HTTP/1.1 200 OK"
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) return 0;
  return std::stoi(reply.substr(9, 3));
}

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
