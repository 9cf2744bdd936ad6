#include "support/fake_rpc_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "json_util.h"

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

FakeRpcServer::FakeRpcServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
    std::unique_lock lock(mu_);
    requests_.push_back(std::move(recorded));
    cv_.notify_all();
    if (hold_) {
      cv_.wait(lock, [this] { return releasing_; });
      res.status = 500;
      return;
    }
    if (trickle_) {
      res.status = 200;
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return releasing_; }))
          return false;
        lock.unlock();
        return sink.write(" ", 1);
      });
      return;
    }
    res.status = status_;
    res.set_content(body_, "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake /rpc server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeRpcServer::~FakeRpcServer() {
  {
    std::lock_guard lock(mu_);
    releasing_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

void FakeRpcServer::reply_with(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

void FakeRpcServer::never_answer() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeRpcServer::trickle_forever() {
  std::lock_guard lock(mu_);
  trickle_ = true;
}

std::vector<RecordedRequest> FakeRpcServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeRpcServer::wait_for_requests(size_t count, int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return requests_.size() >= count; });
}

void FakeRpcServer::write_runtime_file(const std::filesystem::path& home,
                                       const std::string& token) const {
  json doc = {{"pid", 4242}, {"port", port_}, {"protocol", 1}, {"token", token}};
  write_runtime_file_text(home, dump_compact(doc));
}

void write_runtime_file_text(const std::filesystem::path& home, const std::string& text) {
  std::filesystem::create_directories(home / ".quorvane");
  std::ofstream out(home / ".quorvane" / "runtime-v1.json", std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write runtime-v1.json");
}

int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
