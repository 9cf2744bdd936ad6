// The loopback HTTP endpoint of `serve`: a server on 127.0.0.1 whose
// library threads only read requests and queue them; the serve loop takes
// them one at a time with `receive` and answers each one. Routing is not
// done here: the loop sees the raw request target and every header as sent,
// so the order of its checks (refusals before size limits) is its own. Only
// a request head over 64 KiB is refused here (403): its headers cannot all
// be looked at.
//
// Called by run_serve only; the HTTP library stays behind this interface.
#ifndef QUORVANE_RUNTIME_HTTP_ENDPOINT_H_
#define QUORVANE_RUNTIME_HTTP_ENDPOINT_H_

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// No route accepts more than this; bodies are read at most one byte beyond
// it, so an oversized body is recognised without being buffered whole.
constexpr size_t kMaxRequestBodyBytes = 1'048'576;

enum class BodyState {
  kComplete,    // `body` is what the client sent (cut short only by a read error)
  kTooLarge,    // longer than kMaxRequestBodyBytes; `body` holds at most one byte more
  kUnreadable,  // Transfer-Encoding, or no single valid Content-Length: not read
};

struct HttpRequest {
  std::string method;
  std::string target;  // the request target exactly as sent, query included
  // As sent, empty values included; a value loses only the blanks around it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  BodyState body_state = BodyState::kComplete;
};

struct HttpResponse {
  int status = 500;
  std::string body;
  std::string content_type;  // no Content-Type header when empty
};

struct EndpointShared;
struct RequestExchange;
class EndpointServer;

// One queued request. Answer it with `respond`; one dropped unanswered is
// answered 500, so a client never mistakes a lost request for success.
class IncomingRequest {
 public:
  explicit IncomingRequest(std::shared_ptr<RequestExchange> exchange);
  IncomingRequest(IncomingRequest&&) noexcept;
  IncomingRequest& operator=(IncomingRequest&&) noexcept;
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;
  ~IncomingRequest();

  const HttpRequest& request() const;
  // Hands the answer to the connection; later calls are ignored.
  void respond(HttpResponse response);

 private:
  std::shared_ptr<RequestExchange> exchange_;
};

class HttpEndpoint {
 public:
  // Binds 127.0.0.1 on a port the system chooses and starts serving.
  static std::expected<std::unique_ptr<HttpEndpoint>, std::string> start();
  ~HttpEndpoint();

  int port() const;

  // Waits up to `timeout` for the next request. nullopt when none came; the
  // error text when the server stopped receiving on its own.
  std::expected<std::optional<IncomingRequest>, std::string> receive(
      std::chrono::milliseconds timeout);

  // Answers 503 to every request still queued or arriving, then stops the
  // server and joins its threads.
  void close();

 private:
  HttpEndpoint();
  std::shared_ptr<EndpointShared> shared_;
  std::unique_ptr<EndpointServer> server_;
  std::thread listener_;
  int port_ = 0;
};

#endif  // QUORVANE_RUNTIME_HTTP_ENDPOINT_H_
