#include "http_client.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A reply head is a status line and a few headers; anything near this is
// not a service this system talks to.
constexpr uint32_t kMaxReplyHeadBytes = 65536;

bool holds_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The exchange as a chain of asynchronous steps on one io_context: only
// asynchronous operations honour the stream's deadline (a synchronous read
// on a stalled peer would wait for ever).
struct Exchange {
  Exchange(asio::io_context& ioc, size_t body_bytes) : stream(ioc), max_body_bytes(body_bytes) {
    parser.header_limit(kMaxReplyHeadBytes);
    // The body's limit is set once the status is known (an error reply's
    // body is not read at all). No limit at all would refuse every body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  beast::tcp_stream stream;
  http::request<http::string_body> request;
  http::response_parser<http::string_body> parser;
  beast::flat_buffer buffer;
  const size_t max_body_bytes;
  std::optional<std::expected<HttpReply, HttpCallError>> outcome;

  void fail(const beast::error_code& ec) {
    finish(std::unexpected(ec == http::error::body_limit ? HttpCallError::kReplyTooLarge
                                                         : HttpCallError::kFailed));
  }

  void finish(std::expected<HttpReply, HttpCallError> result) {
    outcome = std::move(result);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }

  void start(const tcp::endpoint& endpoint) {
    stream.async_connect(endpoint, [this](const beast::error_code& connect_ec) {
      if (connect_ec) return fail(connect_ec);
      http::async_write(stream, request, [this](const beast::error_code& write_ec, size_t) {
        if (write_ec) return fail(write_ec);
        // The head first: its status decides whether the body is read,
        // and a whole-message read would not apply the body limit.
        http::async_read_header(stream, buffer, parser,
                                [this](const beast::error_code& head_ec, size_t) {
                                  if (head_ec) return fail(head_ec);
                                  on_head();
                                });
      });
    });
  }

  void on_head() {
    const int status = static_cast<int>(parser.get().result_int());
    if (status >= 400) return finish(HttpReply{status, {}});
    // A declared length is judged here: the parser checks its own limit
    // against it only while it reads the head.
    if (parser.content_length().value_or(0) > max_body_bytes)
      return finish(std::unexpected(HttpCallError::kReplyTooLarge));
    parser.body_limit(max_body_bytes);  // a chunked body, or one up to the end of the stream
    http::async_read(stream, buffer, parser, [this, status](const beast::error_code& ec, size_t) {
      if (ec) return fail(ec);
      finish(HttpReply{status, std::move(parser.get().body())});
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

  exchange.stream.expires_after(call.time_limit);
  exchange.start(tcp::endpoint(asio::ip::address_v4::loopback(), call.port));
  ioc.run();
  if (!exchange.outcome) return std::unexpected(HttpCallError::kFailed);
  return std::move(*exchange.outcome);
}
