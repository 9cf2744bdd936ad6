// The loopback HTTP endpoint of `serve`. One I/O thread accepts on
// 127.0.0.1, reads each request's head, asks the serve loop's `HeadJudge`
// what the head may lead to, and then either answers a refusal at once or
// reads the body and queues the request; the serve loop takes them one at a
// time with `receive` and answers each one. Routing is not done here: the
// judge and the loop see the raw request target and every header as sent,
// so the order of the loop's checks (refusals before size limits) is its
// own. The endpoint refuses on its own account only what no route could
// take: a head that does not parse (400: a name with a blank before its
// colon could hide an `Origin`), a head over 64 KiB (403: its headers cannot
// all be looked at), a body in a transfer coding other than chunked (400),
// and a body beyond the limit the judge gave (413).
//
// One request per connection. No client can hold the others up: every read
// and write has a deadline, no connection has a thread of its own, and
// beyond a bound of open connections the oldest that have not yet sent a
// whole head are closed first, then the oldest still sending a body. No
// client can make it hold much memory either: a refused body is read and
// dropped, never kept, and the bodies kept for the loop have a ceiling in
// all; beyond it a body waits unread in its socket.
//
// Called by run_serve only; the HTTP library stays inside http_endpoint.cc.
#ifndef QUORVANE_RUNTIME_HTTP_ENDPOINT_H_
#define QUORVANE_RUNTIME_HTTP_ENDPOINT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// No route accepts more than this.
constexpr size_t kMaxRequestBodyBytes = 1'048'576;

struct HttpRequest {
  std::string method;  // as sent: "post" is not "POST"
  std::string target;  // the request target exactly as sent, query included
  // As sent, empty values included; a value loses only the blanks around it.
  std::vector<std::pair<std::string, std::string>> headers;
  // What the client sent, decoded when it came in chunks; cut short only by
  // a read error or the body's deadline.
  std::string body;
};

// What a request may lead to, judged from its head alone.
struct HeadVerdict {
  // A status to answer at once; the body is then never kept. 0: read it.
  int refusal = 0;
  // The most the route takes. A longer declared body is answered 413
  // unread; a chunked one as soon as it grows beyond.
  size_t body_limit = kMaxRequestBodyBytes;
};

// Called on the I/O thread for every head that parsed (the body empty), so
// whatever it reads must be safe to read from there. None: every head is
// read up to kMaxRequestBodyBytes.
using HeadJudge = std::function<HeadVerdict(const HttpRequest& head)>;

struct HttpResponse {
  int status = 500;
  std::string body;
  std::string content_type;  // no Content-Type header when empty
};

// What a client may cost the endpoint. Tests shrink these; the service
// runs with the defaults, the connection bound lowered when its limit on
// open descriptors is low.
struct EndpointLimits {
  // Open connections at once (at least 1), one descriptor each: the caller
  // fits it to the process's limit on open descriptors and to what else
  // needs them. Beyond it the oldest connection still without a whole
  // head, else the oldest still sending its body, is closed for the
  // newcomer; when every request is in, the excess waits in the backlog.
  // Should the process run out of descriptors all the same, an accept that
  // fails for it closes one the same way.
  size_t max_connections = 4096;
  std::chrono::milliseconds head_time{5000};  // from accept to the end of the head
  // For a body to arrive once it has room: from its head, or from the room
  // made for it (and the 100 sent) when it had to wait. Also how long a body
  // waits for room, from its head. At the deadline the reading ends and what
  // arrived is the body: the loop still answers it.
  std::chrono::milliseconds body_time{10000};
  // For the loop's answer. A request not answered by then is answered 503
  // but stays queued and is still carried out, like every request that
  // arrived: dropping it would lose the hook it carries. (The hook client
  // gives up after 3 s, others after 12 s, so nobody reads that answer.)
  std::chrono::milliseconds answer_wait{60000};
  // Bytes that the bodies being read and those queued, not yet taken by the
  // loop, may hold in all. Beyond it a body waits in its socket, unread,
  // until room is made, and is answered 503 (without a 100) if the time it
  // may wait passes first.
  // A single body always fits once nothing else is held.
  size_t held_body_bytes = 32u << 20;
};

struct EndpointShared;
struct RequestExchange;
struct EndpointServer;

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
  // Binds 127.0.0.1 on a port the system chooses and starts serving, with
  // `judge` deciding on every head.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpEndpoint>, std::string> start(
      const EndpointLimits& limits = {}, HeadJudge judge = nullptr);
  ~HttpEndpoint();

  int port() const;

  // Waits up to `timeout` for the next request. nullopt when none came; the
  // error text when the endpoint stopped receiving on its own.
  [[nodiscard]] std::expected<std::optional<IncomingRequest>, std::string> receive(
      std::chrono::milliseconds timeout);

  // Answers 503 to every request still queued or arriving, stops accepting,
  // gives answers already on their way a moment to leave and joins the I/O
  // thread.
  void close();

 private:
  HttpEndpoint();
  std::shared_ptr<EndpointShared> shared_;
  std::unique_ptr<EndpointServer> server_;
  std::thread io_thread_;
  int port_ = 0;
};

#endif  // QUORVANE_RUNTIME_HTTP_ENDPOINT_H_
