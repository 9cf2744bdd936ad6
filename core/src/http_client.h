// One HTTP/1.1 exchange with a service on the loopback interface: the
// service's own `/rpc` (for `hook` and `custom-hook`) and Codeg's local web
// service. Plain HTTP only, never through a proxy, a fresh connection per
// call, and one deadline over connecting, sending and reading together: a
// peer that stalls, trickles, or streams a head, chunk line or trailer
// that never ends costs the caller no more than the limit it chose, and
// no more memory than the reply's cap and one head.
//
// The HTTP library stays inside http_client.cc: it is heavy to compile and
// no other file needs to see it.
#ifndef QUORVANE_CORE_HTTP_CLIENT_H_
#define QUORVANE_CORE_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

struct HttpCall {
  std::string method = "POST";
  uint16_t port = 0;           // on 127.0.0.1
  std::string target;          // e.g. "/rpc", sent as is
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds time_limit{0};  // the whole exchange
  size_t max_reply_bytes = 0;               // the body of a reply below 400
};

struct HttpReply {
  int status = 0;
  std::string body;
};

enum class HttpCallError {
  kFailed,         // not sent, refused, timed out, or a broken reply
  kReplyTooLarge,  // the body of a reply below 400 would exceed max_reply_bytes
};

// Any final status is a reply; the caller judges it. Interim replies
// (100 Continue and the like) are passed over; a 101 fails the call, as no
// call asks to switch protocols. An error reply (400 and above) comes back
// with its status only: every caller judges it by that, and its body,
// however long, is not read. A header name or value holding
// CR, LF or NUL fails the call before anything is sent: a value read from a
// file must not be able to add headers of its own.
[[nodiscard]] std::expected<HttpReply, HttpCallError> http_call(const HttpCall& call);

#endif  // QUORVANE_CORE_HTTP_CLIENT_H_
