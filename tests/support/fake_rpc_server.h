// A stand-in for the service's `/rpc` endpoint on 127.0.0.1, for tests of
// the client and of the `hook` commands: it records every request, answers
// with a chosen status and body (or never), and writes the
// `runtime-v1.json` that points callers at it.
#ifndef QUORVANE_TESTS_SUPPORT_FAKE_RPC_SERVER_H_
#define QUORVANE_TESTS_SUPPORT_FAKE_RPC_SERVER_H_

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case); "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class FakeRpcServer {
 public:
  static constexpr const char* kToken = "6f1c2a9e-0d4b-4e8a-9c3f-2b7d5e1a8c40";

  FakeRpcServer();  // listening at once on a port the system chose
  FakeRpcServer(const FakeRpcServer&) = delete;
  FakeRpcServer& operator=(const FakeRpcServer&) = delete;
  ~FakeRpcServer();

  int port() const { return port_; }

  // Every POST is answered with this status and body, content type JSON.
  // The default is 200 with {"value":true}.
  void reply_with(int status, std::string body);
  // Every POST is recorded and then held unanswered until destruction.
  void never_answer();
  // Every POST gets 200 at once and then one blank of body every 100 ms,
  // without end: only an overall deadline stops a client.
  void trickle_forever();

  std::vector<RecordedRequest> requests() const;
  // Waits up to `timeout_ms` until at least `count` requests arrived.
  bool wait_for_requests(size_t count, int timeout_ms) const;

  // Writes a valid `runtime-v1.json` for this server into `home`.
  void write_runtime_file(const std::filesystem::path& home,
                          const std::string& token = kToken) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::string body_ = R"({"value":true})";
  bool hold_ = false;
  bool trickle_ = false;
  bool releasing_ = false;
};

// Writes `text` as `home`/.quorvane/runtime-v1.json, folder created.
void write_runtime_file_text(const std::filesystem::path& home, const std::string& text);

// A loopback port on which nothing listens (bound once, then released).
int unused_loopback_port();

#endif  // QUORVANE_TESTS_SUPPORT_FAKE_RPC_SERVER_H_
