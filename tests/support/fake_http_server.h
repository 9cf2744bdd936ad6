// A small HTTP/1.1 server on 127.0.0.1 for tests of the clients in this
// project (the `/rpc` client, Codeg's web-service calls): it records every
// request in arrival order and answers each with whatever the test's
// handler returns, including never, slowly, or a body that never ends.
// A request that asks to switch protocols can be handed over, connection
// and all, to a server of that protocol (Codeg's event stream shares its
// web service's port). One thread per connection: simple, and tests open
// few.
#ifndef QUORVANE_TESTS_SUPPORT_FAKE_HTTP_SERVER_H_
#define QUORVANE_TESTS_SUPPORT_FAKE_HTTP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point connected_at;  // its connection was accepted

  // The first header of that name (any case); "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool never = false;    // hold the request unanswered until the server stops
  bool trickle = false;  // 200 at once, then one blank every 100 ms, never ending
  // Bytes sent as they are in place of a reply built from the fields
  // above (a peer that misbehaves on purpose) ...
  std::optional<std::string> verbatim = std::nullopt;
  // ... then these bytes over and over, as fast as the client takes them,
  // until it stops reading, the server stops, or `flood_limit` bytes have
  // gone; then the connection is held open, silent, until the server stops.
  std::string flood = {};
  size_t flood_limit = std::numeric_limits<size_t>::max();
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;
  // Takes over the connection of a request with an `Upgrade` header: the
  // descriptor is the callee's to close, and the request is neither
  // recorded nor answered here.
  using UpgradeHandler = std::function<void(int fd, const RecordedRequest&)>;

  // Listening at once on a port the system chose. Without an upgrade
  // handler every request goes to `handler`.
  explicit FakeHttpServer(Handler handler, UpgradeHandler upgrade = nullptr);
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  // Wakes every held or delayed answer and joins every thread.
  ~FakeHttpServer();

  int port() const { return port_; }
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Waits up to `timeout_ms` until at least `count` requests arrived.
  bool wait_for_requests(size_t count, int timeout_ms) const;

 private:
  void accept_loop();
  void serve_connection(int fd, std::chrono::steady_clock::time_point connected_at);
  void answer(int fd, const FakeReply& reply);
  // Waits up to `d`; false when the server is stopping.
  bool pause(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  const UpgradeHandler upgrade_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  bool stopping_ = false;
  std::thread acceptor_;
};

// A loopback port on which nothing listens (bound once, then released).
int unused_loopback_port();

#endif  // QUORVANE_TESTS_SUPPORT_FAKE_HTTP_SERVER_H_
