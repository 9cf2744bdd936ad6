#include "http_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <httplib.h>

#include "platform.h"

namespace {

// The library listens with a backlog of 5: a burst of hook processes then
// meets connection time-outs. The library's worker pool of 8 is held by
// idle keep-alive connections; 64 keeps bursts flowing.
constexpr int kListenBacklog = 1024;
constexpr size_t kWorkerThreads = 64;

// How long a connection waits for its answer. A request not answered by
// then stays queued and is still carried out, like every request that
// arrived; only its answer is lost (the hook client gives up after 3 s,
// others after 12 s, so nobody reads it anyway). Dropping it instead would
// lose the hook it carries.
constexpr auto kAnswerWait = std::chrono::seconds(60);
// Each queued request holds its body (up to 1 MiB) until the loop takes it.
constexpr size_t kMaxQueuedRequests = 1024;

HttpResponse status_only(int status) { return HttpResponse{status, {}, {}}; }

}  // namespace

struct RequestExchange {
  HttpRequest request;
  std::promise<HttpResponse> promise;
  bool answered = false;  // touched only by the holder of the request
};

struct EndpointShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<RequestExchange>> queue;
  bool closed = false;
  bool listener_ended = false;
  std::optional<std::string> receive_error;
};

class EndpointServer : public httplib::Server {
 public:
  bool widen_backlog() { return widen_listen_backlog(svr_sock_, kListenBacklog); }
};

namespace {

// Runs on a library worker thread: queues the request for the serve loop
// and waits for its answer.
HttpResponse hand_off(EndpointShared& shared, HttpRequest request) {
  auto exchange = std::make_shared<RequestExchange>();
  exchange->request = std::move(request);
  std::future<HttpResponse> answer = exchange->promise.get_future();
  {
    std::lock_guard lock(shared.mu);
    if (shared.closed || shared.queue.size() >= kMaxQueuedRequests) return status_only(503);
    shared.queue.push_back(std::move(exchange));
  }
  shared.cv.notify_one();
  if (answer.wait_for(kAnswerWait) == std::future_status::ready) return answer.get();
  return status_only(503);
}

HttpRequest head_of(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.target = req.target;
  for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
  return out;
}

// A Content-Length of decimal digits only; anything else is refused rather
// than guessed at (a request smuggled behind a lenient parse).
std::optional<uint64_t> parse_content_length(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

struct Framing {
  BodyState state = BodyState::kComplete;
  uint64_t length = 0;  // bytes to read when kComplete
};

Framing framing_of(const httplib::Request& req) {
  Framing f;
  size_t lengths = req.get_header_value_count("Content-Length");
  bool chunked = req.has_header("Transfer-Encoding");
  if (chunked || lengths > 1) {
    f.state = BodyState::kUnreadable;
    return f;
  }
  if (lengths == 0) return f;  // a request without Content-Length has no body
  auto length = parse_content_length(req.get_header_value("Content-Length"));
  if (!length) {
    f.state = BodyState::kUnreadable;
  } else if (*length > kMaxRequestBodyBytes) {
    f.state = BodyState::kTooLarge;
  } else {
    f.length = *length;
  }
  return f;
}

void write_response(httplib::Response& res, const HttpResponse& answer) {
  res.status = answer.status;
  if (!answer.content_type.empty())
    res.set_content(answer.body, answer.content_type);
  else
    res.body = answer.body;
}

}  // namespace

IncomingRequest::IncomingRequest(std::shared_ptr<RequestExchange> exchange)
    : exchange_(std::move(exchange)) {}
IncomingRequest::IncomingRequest(IncomingRequest&&) noexcept = default;
IncomingRequest& IncomingRequest::operator=(IncomingRequest&& other) noexcept {
  if (this != &other) {
    respond(status_only(500));
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}
IncomingRequest::~IncomingRequest() { respond(status_only(500)); }

const HttpRequest& IncomingRequest::request() const { return exchange_->request; }

void IncomingRequest::respond(HttpResponse response) {
  if (!exchange_ || exchange_->answered) return;
  exchange_->answered = true;
  exchange_->promise.set_value(std::move(response));
}

HttpEndpoint::HttpEndpoint() : shared_(std::make_shared<EndpointShared>()) {}

HttpEndpoint::~HttpEndpoint() { close(); }

std::expected<std::unique_ptr<HttpEndpoint>, std::string> HttpEndpoint::start() {
  std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint());
  auto shared = endpoint->shared_;
  auto server = std::make_unique<EndpointServer>();
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // A larger declared body is read and thrown away by the library, never
  // kept.
  server->set_payload_max_length(kMaxRequestBodyBytes + 1);
  // One request per connection. A refused or cut-short body leaves bytes on
  // the socket that the library would parse as a next request, and its
  // "Connection: close" on a response does not close anything; idle
  // keep-alive connections would also hold workers. Loopback connects are
  // cheap.
  server->set_keep_alive_max_count(1);

  // Every request whose body need not be read is handed over from here,
  // before the library reads anything beyond the headers.
  server->set_pre_routing_handler([shared](const httplib::Request& req,
                                           httplib::Response& res) {
    Framing framing = framing_of(req);
    const bool has_body = (framing.state == BodyState::kComplete && framing.length > 0) ||
                          framing.state == BodyState::kTooLarge;
    if (req.method == "POST" && has_body) return httplib::Server::HandlerResponse::Unhandled;
    HttpRequest request = head_of(req);
    request.body_state = framing.state;
    write_response(res, hand_off(*shared, std::move(request)));
    return httplib::Server::HandlerResponse::Handled;
  });

  // Every POST with a body of a declared length, whatever its path: the loop
  // routes on the raw target itself.
  server->Post("[\\s\\S]*", [shared](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    HttpRequest request = head_of(req);
    if (framing_of(req).state == BodyState::kTooLarge) {
      // The library skips the declared length without keeping it. Answering
      // before the client has finished sending would reach it as a reset
      // instead of the refusal.
      request.body_state = BodyState::kTooLarge;
      reader([](const char*, size_t) { return false; });
      write_response(res, hand_off(*shared, std::move(request)));
      return;
    }
    reader([&](const char* data, size_t size) {
      size_t room = kMaxRequestBodyBytes + 1 - request.body.size();
      request.body.append(data, std::min(size, room));
      return request.body.size() <= kMaxRequestBodyBytes;
    });
    if (request.body.size() > kMaxRequestBodyBytes) request.body_state = BodyState::kTooLarge;
    // A read error ends the reading; what arrived is used as the body.
    write_response(res, hand_off(*shared, std::move(request)));
  });

  int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected(os_error_text(errno ? errno : EADDRNOTAVAIL));
  if (!server->widen_backlog()) return std::unexpected(os_error_text(errno));
  endpoint->port_ = port;

  EndpointServer* raw = server.get();
  endpoint->server_ = std::move(server);
  endpoint->listener_ = std::thread([raw, shared] {
    bool ok = raw->listen_after_bind();
    int err = errno;
    {
      std::lock_guard lock(shared->mu);
      shared->listener_ended = true;
      if (!shared->closed)
        shared->receive_error = os_error_text(!ok && err ? err : EIO);
    }
    shared->cv.notify_all();
  });
  // stop() does nothing to a server not yet running, so close() could
  // otherwise wait forever on a listener that starts after it.
  while (!endpoint->server_->is_running()) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->listener_ended) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return endpoint;
}

int HttpEndpoint::port() const { return port_; }

std::expected<std::optional<IncomingRequest>, std::string> HttpEndpoint::receive(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, timeout, [&] {
    return !shared_->queue.empty() || shared_->receive_error.has_value();
  });
  if (!shared_->queue.empty()) {
    IncomingRequest request(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    return std::optional<IncomingRequest>(std::move(request));
  }
  if (shared_->receive_error) return std::unexpected(*shared_->receive_error);
  return std::optional<IncomingRequest>();
}

void HttpEndpoint::close() {
  std::deque<std::shared_ptr<RequestExchange>> queued;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    queued.swap(shared_->queue);
  }
  for (auto& exchange : queued) IncomingRequest(std::move(exchange)).respond(status_only(503));
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}
