// The client side of loopback HTTP for tests, on raw sockets so that no
// client library adds, decodes or drops anything: whole requests with
// exactly the headers a test gives, raw byte exchanges, and connections a
// test holds open (idle, trickling a byte at a time, half-closed).
#ifndef QUORVANE_TESTS_SUPPORT_LOOPBACK_CLIENT_H_
#define QUORVANE_TESTS_SUPPORT_LOOPBACK_CLIENT_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpOutcome {
  int status = 0;  // 0: no reply (connection failed, reset, time-out)
  std::string body;
  std::string content_type;
  bool has_content_type = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request to 127.0.0.1:port with exactly these headers and the one
// that frames the body: Content-Length, or Transfer-Encoding: chunked when
// `chunked` (the body then goes out as one chunk). No Host, no other
// header of a client library's own. No reply when the request could not be
// sent whole.
HttpOutcome http_request(int port, const std::string& method, const std::string& target,
                         const HeaderList& headers, const std::string& body,
                         bool chunked = false);

// Sends raw bytes on a fresh loopback connection, optionally closes the
// sending side, and returns whatever came back within `wait`.
std::string raw_exchange(int port, const std::string& bytes, bool half_close = false,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
// The status code of a raw exchange's reply; 0 when none came.
int raw_status(const std::string& reply);

// One loopback connection, closed when destroyed.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int port);
  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LoopbackSocket& operator=(LoopbackSocket&&) = delete;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();

  bool connected() const { return fd_ >= 0; }
  // False when not everything could be sent (the peer closed or reset).
  bool send(std::string_view bytes);
  void close_sending_side();
  // Closes the connection with a reset instead of an orderly end, as a
  // client that gives up abruptly does.
  void reset();
  // Everything that arrives until the peer closes, or until `wait` passes.
  std::string read_all(std::chrono::milliseconds wait);
  // True when the peer closed (or reset) the connection within `wait`,
  // whatever it sent before.
  bool closed_by_peer(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

#endif  // QUORVANE_TESTS_SUPPORT_LOOPBACK_CLIENT_H_
