/*
 * Gives tests a raw TCP client on 127.0.0.1. LoopbackSocket wraps one connected descriptor with
 * whole sends, reads bounded by a deadline, a half-close and a reset. http_request and
 * raw_exchange each build one exchange on it. http_request writes a complete HTTP/1.1 request,
 * reads until the peer closes or 60 s pass, and takes only the status, Content-Type and
 * Content-Length from the head. raw_exchange returns the bytes unparsed.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Waits for something to read until `deadline`; false when the time ran out.
bool readable_before(int fd, Clock::time_point deadline) {
  while (true) {
    // Recomputed on each pass, so a retry after EINTR waits only for the time left. Less than one
    // millisecond left counts as time run out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    // EINTR retries; a timeout or any other poll error ends the wait.
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

LoopbackSocket::LoopbackSocket(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed socket, or a failed connect below, leaves fd_ at -1.
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A send into a full buffer must not hang a test for ever.
  timeval timeout{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The send timeout is set before connect, so it covers every later send.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Retries only on interruption. A timeout from SO_SNDTIMEO or a closed peer returns false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Only the write side closes, so the peer sees the end of input while its reply can still be read.
void LoopbackSocket::close_sending_side() { ::shutdown(fd_, SHUT_WR); }

void LoopbackSocket::reset() {
  if (fd_ < 0) return;
  // A zero linger time makes close() send a reset and drop what is unsent.
  linger abrupt{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  ::close(fd_);
  fd_ = -1;
}

std::string LoopbackSocket::read_all(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string reply;
  char buf[4096];
  // Appends until the peer closes, an error occurs or the deadline passes. A peer that keeps
  // sending is cut off at the deadline, keeping what has arrived.
  while (readable_before(fd_, deadline)) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

bool LoopbackSocket::closed_by_peer(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  char buf[4096];
  while (readable_before(fd_, deadline)) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and an error both count as closed. Data that arrives meanwhile is read and
    // dropped.
    if (n <= 0) return true;
  }
  return false;
}

HttpOutcome http_request(int port, const std::string& method, const std::string& target,
                         const HeaderList& headers, const std::string& body, bool chunked) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  if (chunked) {
    char size[24];
    // The chunk size is in hex: a 26-byte body gives "1a\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    bytes += "Transfer-Encoding: chunked\r\n\r\n";
    // An empty body sends only the final zero chunk.
    if (!body.empty()) bytes += size + body + "\r\n";
    bytes += "0\r\n\r\n";
  } else {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  HttpOutcome outcome;
  LoopbackSocket socket(port);
  // Like a client library, no answer counts once the request could not be
  // sent whole: a server that closes with the body unread resets it.
  if (!socket.connected() || !socket.send(bytes)) return outcome;
  const std::string reply = socket.read_all(std::chrono::seconds(60));
  const size_t head_end = reply.find("\r\n\r\n");
  // A reply without a parseable status line or a complete head gives the default outcome.
  if (raw_status(reply) == 0 || head_end == std::string::npos) return outcome;
  std::string_view head = std::string_view(reply).substr(0, head_end);
  std::optional<size_t> length;
  while (!head.empty()) {  // the status line first, then one header a line
    const size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    // A last line without CRLF is taken whole, which empties head and ends the loop.
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    const size_t colon = line.find(':');
    // The status line and any line without a colon are skipped.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (starts_with_ignoring_case(line, "Content-Type:")) {
      outcome.has_content_type = true;
      outcome.content_type = std::string(value);
    } else if (starts_with_ignoring_case(line, "Content-Length:")) {
      length = std::stoul(std::string(value));
    }
  }
  outcome.body = reply.substr(head_end + 4);
  // With Content-Length 10 and 6 bytes read, the reply counts as none. Bytes past the length are
  // dropped by the resize.
  if (length && outcome.body.size() < *length) return HttpOutcome{};  // cut short
  if (length) outcome.body.resize(*length);
  outcome.status = raw_status(reply);
  return outcome;
}

std::string raw_exchange(int port, const std::string& bytes, bool half_close,
                         std::chrono::milliseconds wait) {
  LoopbackSocket socket(port);
  // A refused connection returns an empty string.
  if (!socket.connected()) return "";
  // A failed send leaves the answer to a refusal still readable.
  socket.send(bytes);
  if (half_close) socket.close_sending_side();
  return socket.read_all(wait);
}

int raw_status(const std::string& reply) {
  // "HTTP/1.1 200 OK"
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) return 0;
  // Reads the three digits after "HTTP/1.x ", so "HTTP/1.1 404 Not Found" gives 404. A reply under
  // 12 bytes, or one not starting "HTTP/1.", gives 0.
  return std::stoi(reply.substr(9, 3));
}
