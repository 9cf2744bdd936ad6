#include "http_client.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A reply head is a status line and a few headers; anything near this is
// not a service this system talks to. Interim replies (100 Continue and the
// like) count against it too, so a peer that sends them without end is
// refused as soon as they add up to one oversized head.
constexpr uint32_t kMaxReplyHeadBytes = 65536;

// The bytes the parser may hold at once that are not body: a head, one
// chunk-size line with its extensions, or the trailers. Body bytes move on
// into the reply as they arrive, so a peer that streams a line which never
// ends meets this bound instead of growing the buffer for as long as it
// keeps sending. A little over the head limit, so that an oversized head
// is refused by the parser's own check.
constexpr size_t kMaxUnparsedReplyBytes = kMaxReplyHeadBytes + 4096;

bool holds_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The exchange as a chain of asynchronous steps on one io_context, under a
// timer of its own that closes the socket at the deadline: a per-read
// expiry fires only while a read waits, and a peer that keeps sending would
// never make one wait.
struct Exchange {
  Exchange(asio::io_context& ioc, size_t body_bytes)
      : socket(ioc), deadline(ioc), buffer(kMaxUnparsedReplyBytes), max_body_bytes(body_bytes) {}

  tcp::socket socket;
  asio::steady_timer deadline;
  http::request<http::string_body> request;
  // A fresh parser for every reply head: one that has parsed an interim
  // reply would hand back that reply again.
  std::optional<http::response_parser<http::string_body>> parser;
  beast::flat_buffer buffer;
  const size_t max_body_bytes;
  size_t head_bytes_left = kMaxReplyHeadBytes;
  std::optional<std::expected<HttpReply, HttpCallError>> outcome;

  void fail(const beast::error_code& ec) {
    finish(std::unexpected(ec == http::error::body_limit ? HttpCallError::kReplyTooLarge
                                                         : HttpCallError::kFailed));
  }

  // The first outcome stands: the steps still pending when the deadline
  // closes the socket end with errors of their own.
  void finish(std::expected<HttpReply, HttpCallError> result) {
    if (outcome) return;
    outcome = std::move(result);
    deadline.cancel();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void start(const tcp::endpoint& endpoint, std::chrono::milliseconds time_limit) {
    deadline.expires_after(time_limit);
    deadline.async_wait([this](const beast::error_code& ec) {
      if (ec != asio::error::operation_aborted) finish(std::unexpected(HttpCallError::kFailed));
    });
    socket.async_connect(endpoint, [this](const beast::error_code& connect_ec) {
      if (connect_ec) return fail(connect_ec);
      http::async_write(socket, request, [this](const beast::error_code& write_ec, size_t) {
        if (write_ec) return fail(write_ec);
        read_head();
      });
    });
  }

  // The head first: its status decides whether the body is read, and a
  // whole-message read would not apply the body limit.
  void read_head() {
    if (head_bytes_left == 0) return finish(std::unexpected(HttpCallError::kFailed));
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(head_bytes_left));
    // The body's limit is set once the status is known (an error reply's
    // body is not read at all). No limit at all would refuse every body.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(socket, buffer, *parser,
                            [this](const beast::error_code& ec, size_t head_bytes) {
                              if (ec) return fail(ec);
                              head_bytes_left -= std::min(head_bytes, head_bytes_left);
                              on_head();
                            });
  }

  void on_head() {
    const int status = static_cast<int>(parser->get().result_int());
    // 101 would hand the connection to another protocol, which this client
    // never asks for; every other 1xx only announces the reply to come.
    if (status == 101) return finish(std::unexpected(HttpCallError::kFailed));
    if (status >= 100 && status < 200) return read_head();
    if (status >= 400) return finish(HttpReply{status, {}});
    // A declared length is judged here: the parser checks its own limit
    // against it only while it reads the head.
    if (parser->content_length().value_or(0) > max_body_bytes)
      return finish(std::unexpected(HttpCallError::kReplyTooLarge));
    parser->body_limit(max_body_bytes);  // a chunked body, or one up to the end of the stream
    http::async_read(socket, buffer, *parser, [this, status](const beast::error_code& ec, size_t) {
      if (ec) return fail(ec);
      finish(HttpReply{status, std::move(parser->get().body())});
    });
  }
};

}  // namespace

std::expected<HttpReply, HttpCallError> http_call(const HttpCall& call) {
  if (call.time_limit.count() <= 0 || call.port == 0) return std::unexpected(HttpCallError::kFailed);
  for (const auto& [name, value] : call.headers) {
    if (name.empty() || holds_line_break(name) || holds_line_break(value))
      return std::unexpected(HttpCallError::kFailed);
  }
  if (call.method.empty() || holds_line_break(call.method) || call.target.empty() ||
      holds_line_break(call.target) || call.target.find(' ') != std::string::npos)
    return std::unexpected(HttpCallError::kFailed);

  asio::io_context ioc(1);
  Exchange exchange(ioc, call.max_reply_bytes);
  http::request<http::string_body>& request = exchange.request;
  request.version(11);
  request.method_string(call.method);
  request.target(call.target);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(call.port));
  for (const auto& [name, value] : call.headers) request.insert(name, value);
  request.body() = call.body;
  request.prepare_payload();

  exchange.start(tcp::endpoint(asio::ip::address_v4::loopback(), call.port), call.time_limit);
  ioc.run();
  if (!exchange.outcome) return std::unexpected(HttpCallError::kFailed);
  return std::move(*exchange.outcome);
}
