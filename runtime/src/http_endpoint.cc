#include "http_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <utility>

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
// The library bounds each header line but not their number. A longer head
// is refused unseen: an `Origin` could hide beyond any limit.
constexpr size_t kMaxHeadBytes = 65'536;
// What a connection may still send after its answer before it is closed:
// enough for a refused body to arrive, not enough to hold a worker long.
constexpr int kDrainBudgetMs = 500;
constexpr size_t kDrainMaxBytes = 2u << 20;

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

namespace {

// A connection's stream that keeps the bytes of the request head as they
// were sent. The library hands handlers header values with percent escapes
// decoded, and drops headers whose value is empty or whose line ends in a
// bare line feed; the routes compare `Authorization` exactly and refuse any
// `Origin`, so they read the head from here.
class HeadRecorder final : public httplib::Stream {
 public:
  explicit HeadRecorder(httplib::Stream& socket) : socket_(socket) {}

  bool is_readable() const override { return socket_.is_readable(); }
  bool is_writable() const override { return socket_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    ssize_t n = socket_.read(ptr, size);
    if (recording_ && n > 0)
      head_.append(ptr, std::min(static_cast<size_t>(n), kMaxHeadBytes + 1 - head_.size()));
    return n;
  }
  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override { return socket_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    socket_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socket_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return socket_.socket(); }

  // The library has read the request line and the headers; the body is not
  // kept here.
  void end_head() { recording_ = false; }
  bool head_too_long() const { return head_.size() > kMaxHeadBytes; }
  const std::string& head() const { return head_; }

 private:
  httplib::Stream& socket_;
  std::string head_;
  bool recording_ = true;
};

// The head of the request that this worker thread is serving.
thread_local const HeadRecorder* t_request_head = nullptr;

}  // namespace

class EndpointServer : public httplib::Server {
 public:
  bool widen_backlog() { return widen_listen_backlog(svr_sock_, kListenBacklog); }

 private:
  // The library's own connection handling, narrowed to the one request per
  // connection we serve, with the request read through a HeadRecorder.
  // (`process_client_socket` only wraps the socket in the library's stream
  // with these time-outs.)
  bool process_and_close_socket(socket_t sock) override {
    bool served = httplib::detail::process_client_socket(
        sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [this](httplib::Stream& socket_stream) {
          HeadRecorder recorder(socket_stream);
          t_request_head = &recorder;
          bool connection_closed = false;
          bool ok = process_request(recorder, /*close_connection=*/true, connection_closed,
                                    [&recorder](httplib::Request&) { recorder.end_head(); });
          t_request_head = nullptr;
          return ok;
        });
    drain_before_close(sock, kDrainBudgetMs, kDrainMaxBytes);
    httplib::detail::close_socket(sock);
    return served;
  }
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The header lines of a recorded head as sent: the request line is
// skipped, a line ends at a line feed (a carriage return before it is not
// part of it), the name is everything before the first colon, and the value
// loses only the blanks around it.
std::vector<std::pair<std::string, std::string>> headers_as_sent(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> headers;
  bool request_line = true;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(request_line, false)) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    headers.emplace_back(line.substr(0, colon), value);
  }
  return headers;
}

HttpRequest head_of(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.target = req.target;
  if (t_request_head) {
    out.headers = headers_as_sent(t_request_head->head());
  } else {
    for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
  }
  return out;
}

// A head too long to be seen whole cannot be shown free of `Origin`.
bool head_unseen() { return t_request_head && t_request_head->head_too_long(); }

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
    if (head_unseen()) {
      write_response(res, status_only(403));
      return httplib::Server::HandlerResponse::Handled;
    }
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
      // Read to its end and thrown away (the library's own limit bounds it
      // to one byte over ours): answering with bytes still unread would
      // reach the client as a reset instead of the refusal.
      request.body_state = BodyState::kTooLarge;
      reader([](const char*, size_t) { return true; });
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
