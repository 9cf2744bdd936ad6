/*
 * Runs a loopback HTTP/1.1 server on its own threads. The constructor binds to a port the system
 * chooses and starts an accept thread, which spawns one thread per connection. Each connection
 * thread reads one request with Beast. It then either hands the raw descriptor to the upgrade
 * handler, or records the request under `mu_`, wakes waiters on `cv_` and writes the handler's
 * reply. `mu_` guards the handler, the recorded requests, the open descriptors, the thread list
 * and `stopping_`. `cv_` serves both the request waiters and `pause`, so setting `stopping_` in
 * the destructor wakes every held or delayed reply before the threads are joined.
 */
#include "support/fake_http_server.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Loops because a stream send may take only part of the bytes. MSG_NOSIGNAL turns a write to a
// closed peer into a failed return instead of SIGPIPE. Any error or zero-byte send returns false,
// including a blocked send that the destructor's shutdown interrupts.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// A linear scan, so with duplicate names the first in arrival order wins; strcasecmp lets
// "content-type" match "Content-Type".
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

FakeHttpServer::FakeHttpServer(Handler handler, UpgradeHandler upgrade)
    : handler_(std::move(handler)), upgrade_(std::move(upgrade)) {
  // Port 0, left by the zero-initialisation of addr, makes bind pick a free port; getsockname then
  // reads that port back into addr.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The backlog of 1024 lets many clients connect before the accept thread takes them.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 1024) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("fake HTTP server: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Started last, after port_ and listen_fd_ are set, because the loop reads them at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters here. stopping_ is set under the same lock that accept_loop takes, so no
// connection thread can be added after the shutdowns. The joins come next. listen_fd_ is closed
// only after acceptor_ has returned.
FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // shutdown, not close: it wakes the blocked accept and reads, and the
    // descriptors stay theirs until their threads are done with them.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  acceptor_.join();
  // acceptor_ has returned, so connections_ no longer grows while it is walked.
  for (std::thread& t : connections_) t.join();
  ::close(listen_fd_);
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The predicate is checked under the lock, so a request pushed just before the wait is not missed.
// Returns false when the timeout passes with fewer than count requests.
bool FakeHttpServer::wait_for_requests(size_t count, int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return requests_.size() >= count; });
}

// wait_for with a predicate returns the predicate's final value, so the negation gives true when
// all of d passed and false as soon as stopping_ is set.
bool FakeHttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeHttpServer::accept_loop() {
  while (true) {
    // accept4 blocks without the lock. The time is taken before locking so that connected_at marks
    // the accept, not any lock contention.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const auto connected_at = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // After the destructor's shutdown, accept4 fails and stopping_ ends the loop; any other
    // failure is retried. A connection accepted while stopping is closed, not served.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      if (stopping_) return;
      continue;
    }
    // Registered before its thread starts, so the destructor's shutdown reaches it even while its
    // request is still being read.
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd, connected_at] { serve_connection(fd, connected_at); });
  }
}

void FakeHttpServer::serve_connection(int fd, std::chrono::steady_clock::time_point connected_at) {
  std::optional<RecordedRequest> recorded;
  {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    // The Asio socket owns a dup of fd and closes only that duplicate when the scope ends, leaving
    // fd open for the reply or the upgrade. A shutdown on fd still wakes this read, since both
    // refer to one socket.
    socket.assign(asio::ip::tcp::v4(), ::dup(fd));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 64u << 20 is 64 MiB.
    parser.body_limit(64u << 20);
    beast::error_code ec;
    // Reads exactly one request. A failed or partial read leaves recorded empty, and the
    // connection is then just closed below.
    http::read(socket, buffer, parser, ec);
    if (!ec) {
      const auto& message = parser.get();
      recorded = RecordedRequest{std::string(message.method_string()),
                                 std::string(message.target()), {}, message.body(), connected_at};
      for (const auto& field : message)
        recorded->headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
    }
  }
  // Taken out of open_fds_ before the handover, because the callee owns and closes the descriptor
  // and the destructor must no longer shut it down.
  if (recorded && upgrade_ && recorded->has_header("Upgrade")) {
    {
      std::lock_guard lock(mu_);
      std::erase(open_fds_, fd);
    }
    // A websocket client speaks only after the upgrade reply, so nothing
    // past the request was read above.
    upgrade_(fd, *recorded);
    return;
  }
  // The handler is copied under the lock and called outside it, so a slow or held reply blocks
  // neither set_handler, requests() nor other connections. An empty handler gives a default
  // FakeReply.
  if (recorded) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*recorded);
      handler = handler_;
    }
    cv_.notify_all();
    answer(fd, handler ? handler(*recorded) : FakeReply{});
  }
  // Removed under the same lock the destructor takes, so the destructor never shuts down a
  // descriptor after it is closed here.
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Exactly one mode applies, checked in this order: verbatim, never, trickle, then a built reply.
// In each held mode, pause returning false on stop ends the wait.
void FakeHttpServer::answer(int fd, const FakeReply& reply) {
  if (reply.verbatim) {
    bool open = send_all(fd, *reply.verbatim);
    // The limit is checked before each piece and never trims one. With a 3-byte flood and
    // flood_limit 10, pieces go at sent = 0, 3, 6 and 9, so 12 bytes are sent. An empty flood adds
    // nothing.
    for (size_t sent = 0; open && !reply.flood.empty() && sent < reply.flood_limit;
         sent += reply.flood.size()) {
      // A send blocked on a client that stopped reading wakes when the
      // server stops: its destructor shuts every connection down.
      open = send_all(fd, reply.flood);
    }
    // Held silently so the client sees no close until the destructor wakes this thread.
    if (open) pause(std::chrono::hours(24));
  } else if (reply.never) {
    pause(std::chrono::hours(24));
  } else if (reply.trickle) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n");
    // Each pass writes a one-byte chunk holding a space. The loop ends when the server stops or a
    // send fails, and the final zero chunk is never sent.
    while (pause(std::chrono::milliseconds(100)) && send_all(fd, "1\r\n \r\n")) {
    }
  } else if (reply.delay.count() == 0 || pause(reply.delay)) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    // An exact Content-Length with Connection: close marks the body's end. The reason phrase is
    // the fixed word "Reply" whatever the status.
    head += "Content-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n";
    send_all(fd, head + reply.body);
  }
}

// Binds port 0 on loopback to learn a free port, then closes the socket so that nothing listens
// there.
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
