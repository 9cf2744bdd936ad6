#include "http_endpoint.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace errc = boost::system::errc;

namespace {

// Bursts of hook processes connect at once; a short queue of pending
// connections turns them into connection time-outs.
constexpr int kListenBacklog = 1024;
// Requests waiting for the loop; their bodies have a ceiling of their own
// (EndpointLimits::held_body_bytes).
constexpr size_t kMaxQueuedRequests = 1024;
// A longer head is refused unseen: an `Origin` could hide beyond any limit.
// (The parser stops a few dozen bytes past it, not at the exact byte.)
constexpr uint32_t kMaxHeadBytes = 65'536;
// What a connection's read buffer may hold. The parser bounds the head but
// neither a chunk-size line (its extensions) nor a trailer section: without
// a bound of our own, a peer could grow either for as long as it sends.
constexpr size_t kMaxBufferedBytes = kMaxHeadBytes + 16'384;
constexpr auto kWriteTime = std::chrono::seconds(10);
// What a connection may still send after its answer before it is closed:
// enough for a refused body to arrive, not enough to hold anything long.
// Closing with unread bytes makes the system reset the connection, and the
// reset can destroy an answer the client has not read yet.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr size_t kDrainMaxBytes = 2u << 20;
constexpr size_t kDrainChunkBytes = 16'384;
// How long answers already on their way may take once the endpoint closes.
constexpr auto kCloseGrace = std::chrono::seconds(1);
// After an accept that failed for want of resources or a network hiccup.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

HttpResponse status_only(int status) { return HttpResponse{status, {}, {}}; }

std::string error_text(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? os_error_text(ec.value())
                                                           : ec.message();
}

// The parser's own verdicts on the bytes, as opposed to the connection
// ending or timing out underneath it.
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_field).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Only chunked is decoded, and only alone: with any other coding (say
// "gzip, chunked") the parser would hand on bytes nobody could read.
template <class Message>
bool has_readable_framing(const Message& message) {
  auto [first, last] = message.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  return std::next(first) == last && beast::iequals(first->value(), "chunked");
}

// The stream as the body's reads see it: each read begun once the body's
// deadline has passed fails at once. The connection's timer cancels a read
// pending at the deadline; but when bytes keep arriving, a read may have
// just finished as the timer fires, and the body's parser then begins the
// next one. Without this look before every read, that one and all after it
// would wait without a limit, for as long as the client keeps the line busy
// and then for as long as it likes.
class BodyReads {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using Clock = asio::steady_timer::clock_type;

  explicit BodyReads(beast::tcp_stream& stream) : stream_(stream) {}

  executor_type get_executor() { return stream_.get_executor(); }

  template <class MutableBuffers, class ReadHandler>
  void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    if (Clock::now() < deadline)
      return stream_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    asio::post(stream_.get_executor(),
               beast::bind_front_handler(std::forward<ReadHandler>(handler),
                                         beast::error_code(beast::error::timeout), size_t{0}));
  }

  Clock::time_point deadline = Clock::time_point::max();

 private:
  beast::tcp_stream& stream_;
};

class Connection;

}  // namespace

// Between the I/O thread and the serve loop.
struct EndpointShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<RequestExchange>> queue;
  bool closed = false;
  std::optional<std::string> receive_error;
  // Where answers and freed room are sent; null once the I/O thread is gone.
  EndpointServer* server = nullptr;
};

struct RequestExchange {
  HttpRequest request;
  std::shared_ptr<EndpointShared> shared;
  std::weak_ptr<Connection> connection;
  size_t held_bytes = 0;  // of the ceiling on bodies; given back when the loop takes it
  bool answered = false;  // touched only by the holder of the request
};

// Everything on the I/O thread: the listening socket, the open connections
// (oldest first) and the room left for bodies. Touched by that thread only.
struct EndpointServer {
  EndpointServer(const EndpointLimits& endpoint_limits, HeadJudge head_judge,
                 std::shared_ptr<EndpointShared> endpoint_shared)
      : limits(endpoint_limits), judge(std::move(head_judge)), shared(std::move(endpoint_shared)) {}

  void accept_next();
  void on_accept(const beast::error_code& ec, tcp::socket socket);
  void serve(tcp::socket socket);
  bool make_room();
  void connection_closed(std::list<Connection*>::iterator position);
  bool has_room_for(size_t bytes) const;
  bool hold_body_bytes(size_t bytes);
  void release_body_bytes(size_t bytes);
  void begin_close();
  void report_receive_error(std::string text);

  asio::io_context io{1};  // first: destroyed last, after everything using it
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  asio::steady_timer close_grace{io};
  EndpointLimits limits;
  HeadJudge judge;
  std::shared_ptr<EndpointShared> shared;
  std::list<Connection*> connections;
  std::optional<tcp::socket> waiting;  // accepted at the bound, not yet read
  // Bytes held by bodies being read and by queued requests the loop has not
  // taken; connections whose body would not fit wait here, first come first.
  size_t held_body_bytes = 0;
  std::list<Connection*> waiting_for_room;
  bool accepting = false;
  bool closing = false;
};

namespace {

// One request from accept to close. Kept alive by its pending operation;
// every way out goes through close(), which takes it off the server's list.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Stage { kHead, kBody, kAwaiting, kAnswering, kClosed };

  Connection(EndpointServer& server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        buffer_(kMaxBufferedBytes),
        timer_(server.io) {}

  void start(std::list<Connection*>::iterator position) {
    position_ = position;
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    // The size is judged after the head, against the route's limit: the
    // parser's own limit would refuse an oversized body before anyone saw
    // where it was going. (No limit at all would refuse every body.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(server_.limits.head_time);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code& ec, size_t) {
                              self->on_head(ec);
                            });
  }

  Stage stage() const { return stage_; }
  size_t wanted_bytes() const { return wanted_; }

  // The loop's answer, or 503 when it does not come in time.
  void answer(HttpResponse response) {
    if (stage_ != Stage::kAwaiting) return;
    timer_.cancel();
    write_answer(std::move(response));
  }

  // The server found room for the body, and counts it as held by us.
  void room_made() {
    waiting_position_.reset();
    held_ = wanted_;
    timer_.cancel();
    read_body();
  }

  void close() {
    if (stage_ == Stage::kClosed) return;
    stage_ = Stage::kClosed;
    timer_.cancel();
    stop_waiting_for_room();
    stream_.close();
    give_back_held();
    server_.connection_closed(position_);
  }

 private:
  void on_head(const beast::error_code& ec) {
    if (stage_ == Stage::kClosed) return;
    if (ec == http::error::header_limit) return refuse(403);
    if (is_malformed(ec)) return refuse(400);
    if (ec) return close();  // gone, or too slow to send a head
    stage_ = Stage::kBody;

    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    for (const auto& field : message)
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Refusals that need only the head are answered before any byte of the
    // body is kept, so a client that is refused costs next to nothing.
    const HeadVerdict verdict = server_.judge ? server_.judge(request_) : HeadVerdict{};
    if (verdict.refusal != 0) return refuse(verdict.refusal);
    if (!has_readable_framing(message)) return refuse(400);
    const bool chunked = parser_->chunked();
    const uint64_t declared = parser_->content_length().value_or(0);
    if (!chunked && declared > verdict.body_limit) return refuse(413);
    if (parser_->is_done()) return hand_off();

    // A chunked body's length is known only once it is in: it is held at
    // the route's limit until then, and the parser stops it there.
    body_limit_ = verdict.body_limit;
    wanted_ = chunked ? body_limit_ : static_cast<size_t>(declared);
    if (server_.hold_body_bytes(wanted_)) {
      held_ = wanted_;
      return read_body();
    }
    // No room: the body stays in the socket, whose window slows the client
    // down, until the loop takes what is held or the deadline passes.
    waiting_position_ = server_.waiting_for_room.insert(server_.waiting_for_room.end(), this);
    timer_.expires_after(server_.limits.body_time);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& waited) {
      if (waited || !self->waiting_position_) return;
      self->stop_waiting_for_room();
      self->refuse(503);
    });
  }

  void read_body() {
    parser_->body_limit(body_limit_);  // counts decoded chunks; a declared length is checked above
    // The body's time runs from here, when it has room: for a body that
    // waited, from the room made for it, not from its head. Until then the
    // client could not send (its window was shut, or it waited for the 100),
    // so the wait was ours; counted against the client, room made moments
    // before the deadline would ask for a body only to cut it off. Every
    // body, 100 or not, thus holds room for the same time at most, as if it
    // had found room at once.
    //
    // The connection's timer and the reads' own look at the deadline bound
    // it, not the stream's expiry: that one closes the socket, and the
    // loop's answer to what arrived could never reach a client that is still
    // there. A cancelled or refused read ends the reading like any other
    // read error.
    stream_.expires_never();
    body_reads_.deadline = BodyReads::Clock::now() + server_.limits.body_time;
    timer_.expires_at(body_reads_.deadline);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (!ec && self->stage_ == Stage::kBody) self->stream_.cancel();
    });
    // Some HTTP clients (curl, for a large body) hold the body back until
    // told to send it; without this they would wait a second for nothing.
    if (!beast::iequals(parser_->get()[http::field::expect], "100-continue")) return read_rest();
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const beast::error_code& write_ec, size_t) {
                        if (self->stage_ == Stage::kClosed) return;
                        // Gone, or 25 bytes not taken in the body's whole
                        // time: nobody reads there, and half a 100 cannot be
                        // followed by a status.
                        if (write_ec) return self->close();
                        self->read_rest();
                      });
  }

  void read_rest() {
    http::async_read(body_reads_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& ec, size_t) {
                       if (self->stage_ == Stage::kClosed) return;
                       self->timer_.cancel();
                       if (ec == http::error::body_limit) return self->refuse(413);
                       if (is_malformed(ec)) return self->refuse(400);
                       // A read error ends the reading; what arrived is the body.
                       self->request_.body = std::move(self->parser_->get().body());
                       self->hand_off();
                     });
  }

  void hand_off() {
    stage_ = Stage::kAwaiting;
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    stream_.expires_never();
    // Only what the body takes stays held: a chunked one was held at the
    // route's limit, one cut short at its declared length.
    if (request_.body.capacity() > request_.body.size()) request_.body.shrink_to_fit();
    const size_t kept = std::min(held_, request_.body.size());
    auto exchange = std::make_shared<RequestExchange>();
    exchange->request = std::move(request_);
    exchange->shared = server_.shared;
    exchange->connection = weak_from_this();
    exchange->held_bytes = kept;
    EndpointShared& shared = *server_.shared;
    bool queued = false;
    {
      std::lock_guard lock(shared.mu);
      if (!shared.closed && shared.queue.size() < kMaxQueuedRequests) {
        shared.queue.push_back(std::move(exchange));
        queued = true;
      }
    }
    if (queued) held_ -= kept;  // now the queued request's
    give_back_held();
    if (!queued) return write_answer(status_only(503));
    shared.cv.notify_one();
    timer_.expires_after(server_.limits.answer_wait);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->answer(status_only(503));
    });
  }

  // Answered without the body, which is then read only to be dropped.
  void refuse(int status) {
    give_back_held();
    write_answer(status_only(status));
  }

  void write_answer(HttpResponse answer) {
    stage_ = Stage::kAnswering;
    parser_.reset();
    // The serializer throws on these, and a throw would end the I/O thread.
    if (answer.status < 200 || answer.status > 599) answer = status_only(500);
    // Neither has a body, and neither may say how long it is: a 204 must not
    // carry a Content-Length, and a 304's would describe another response.
    const bool bodiless = answer.status == 204 || answer.status == 304;
    if (bodiless) answer.body.clear();
    response_.version(11);
    response_.result(static_cast<unsigned>(answer.status));
    if (!answer.content_type.empty()) response_.set(http::field::content_type, answer.content_type);
    response_.keep_alive(false);
    response_.body() = std::move(answer.body);
    if (!bodiless) response_.prepare_payload();
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](const beast::error_code& ec, size_t) {
                        if (self->stage_ == Stage::kClosed) return;
                        if (ec) return self->close();
                        self->drain();
                      });
  }

  // The answer is out: stop sending and read what the client still sends
  // (a refused body, a half-sent head) until it closes, within a budget.
  void drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(kDrainTime);
    drop_more();
  }

  void drop_more() {
    stream_.async_read_some(buffer_.prepare(kDrainChunkBytes),
                            [self = shared_from_this()](const beast::error_code& ec, size_t n) {
                              if (self->stage_ == Stage::kClosed) return;
                              self->drained_ += n;
                              if (ec || self->drained_ >= kDrainMaxBytes) return self->close();
                              self->drop_more();  // never committed: the bytes are dropped
                            });
  }

  void stop_waiting_for_room() {
    if (!waiting_position_) return;
    server_.waiting_for_room.erase(*waiting_position_);
    waiting_position_.reset();
  }

  void give_back_held() {
    if (held_ == 0) return;
    server_.release_body_bytes(std::exchange(held_, 0));
  }

  EndpointServer& server_;
  std::list<Connection*>::iterator position_;
  beast::tcp_stream stream_;
  BodyReads body_reads_{stream_};
  beast::flat_buffer buffer_;
  // A fresh parser per request: a reused one returns the old message.
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  size_t body_limit_ = 0;
  size_t wanted_ = 0;  // of the ceiling on bodies, for this body
  size_t held_ = 0;    // of it, held by this connection now
  std::optional<std::list<Connection*>::iterator> waiting_position_;  // for room
  http::response<http::string_body> response_;
  // The body's deadline, while it waits for room and while it arrives; then
  // the loop's answer.
  asio::steady_timer timer_;
  size_t drained_ = 0;
  Stage stage_ = Stage::kHead;
};

}  // namespace

void EndpointServer::accept_next() {
  if (closing || accepting || waiting) return;
  accepting = true;
  acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void EndpointServer::on_accept(const beast::error_code& ec, tcp::socket socket) {
  accepting = false;
  if (closing || ec == asio::error::operation_aborted) return;
  if (ec == errc::bad_file_descriptor || ec == errc::invalid_argument ||
      ec == errc::not_a_socket) {
    report_receive_error(error_text(ec));
    return;
  }
  if (ec) {
    // Out of descriptors, or a connection that failed before it was taken.
    const bool no_descriptors =
        ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system;
    if (no_descriptors && make_room()) return accept_next();
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([this](const beast::error_code& waited) {
      if (!waited) accept_next();
    });
    return;
  }
  // At the bound only a connection whose request is not yet in can make
  // room. Otherwise the newcomer waits unread, and no other is accepted,
  // until one is done: the rest wait in the listen backlog.
  if (connections.size() >= limits.max_connections && !make_room()) {
    waiting.emplace(std::move(socket));
    return;
  }
  serve(std::move(socket));
  accept_next();
}

void EndpointServer::serve(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connection->start(connections.insert(connections.end(), connection.get()));
}

// Closes the oldest connection that has not sent its whole head, else the
// oldest still sending its body: either holds its place for seconds at the
// cost of a few bytes. A connection whose request is in is left alone.
bool EndpointServer::make_room() {
  for (const Connection::Stage unfinished : {Connection::Stage::kHead, Connection::Stage::kBody}) {
    auto oldest = std::find_if(connections.begin(), connections.end(),
                               [unfinished](const Connection* c) { return c->stage() == unfinished; });
    if (oldest == connections.end()) continue;
    (*oldest)->close();
    return true;
  }
  return false;
}

void EndpointServer::connection_closed(std::list<Connection*>::iterator position) {
  connections.erase(position);
  if (closing) {
    if (connections.empty()) close_grace.cancel();
    return;
  }
  if (waiting) {
    tcp::socket socket = std::move(*waiting);
    waiting.reset();
    serve(std::move(socket));
  }
  accept_next();
}

// Within the ceiling, or alone: one body always gets through.
bool EndpointServer::has_room_for(size_t bytes) const {
  return held_body_bytes == 0 || (held_body_bytes <= limits.held_body_bytes &&
                                  bytes <= limits.held_body_bytes - held_body_bytes);
}

// First come, first served: nobody overtakes a body already waiting.
bool EndpointServer::hold_body_bytes(size_t bytes) {
  if (!waiting_for_room.empty() || !has_room_for(bytes)) return false;
  held_body_bytes += bytes;
  return true;
}

void EndpointServer::release_body_bytes(size_t bytes) {
  held_body_bytes -= std::min(bytes, held_body_bytes);
  while (!closing && !waiting_for_room.empty() &&
         has_room_for(waiting_for_room.front()->wanted_bytes())) {
    Connection* first = waiting_for_room.front();
    waiting_for_room.pop_front();
    held_body_bytes += first->wanted_bytes();
    first->room_made();
  }
}

void EndpointServer::begin_close() {
  closing = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  waiting.reset();
  // Nobody will answer requests not yet read; answers already queued for
  // writing (the 503s of close()) go out first, within a grace period.
  for (auto it = connections.begin(); it != connections.end();) {
    Connection* connection = *it++;
    const Connection::Stage stage = connection->stage();
    if (stage == Connection::Stage::kHead || stage == Connection::Stage::kBody) connection->close();
  }
  if (connections.empty()) return;
  close_grace.expires_after(kCloseGrace);
  close_grace.async_wait([this](const beast::error_code& ec) {
    if (ec) return;
    while (!connections.empty()) connections.front()->close();
  });
}

void EndpointServer::report_receive_error(std::string text) {
  {
    std::lock_guard lock(shared->mu);
    if (!shared->receive_error) shared->receive_error = std::move(text);
  }
  shared->cv.notify_all();
}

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
  EndpointShared& shared = *exchange_->shared;
  std::lock_guard lock(shared.mu);
  if (!shared.server) return;
  asio::post(shared.server->io,
             [connection = exchange_->connection, response = std::move(response)]() mutable {
               if (auto open = connection.lock()) open->answer(std::move(response));
             });
}

HttpEndpoint::HttpEndpoint() : shared_(std::make_shared<EndpointShared>()) {}

HttpEndpoint::~HttpEndpoint() { close(); }

std::expected<std::unique_ptr<HttpEndpoint>, std::string> HttpEndpoint::start(
    const EndpointLimits& limits, HeadJudge judge) {
  std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint());
  auto server = std::make_unique<EndpointServer>(limits, std::move(judge), endpoint->shared_);
  server->limits.max_connections = std::max<size_t>(1, limits.max_connections);

  beast::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  server->acceptor.open(loopback.protocol(), ec);
  if (!ec) server->acceptor.bind(loopback, ec);
  if (!ec) server->acceptor.listen(kListenBacklog, ec);
  if (ec) return std::unexpected(error_text(ec));
  const tcp::endpoint bound = server->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(error_text(ec));
  endpoint->port_ = bound.port();

  server->accept_next();
  {
    std::lock_guard lock(endpoint->shared_->mu);
    endpoint->shared_->server = server.get();
  }
  EndpointServer* raw = server.get();
  endpoint->server_ = std::move(server);
  try {
    endpoint->io_thread_ = std::thread([raw] {
      try {
        raw->io.run();
      } catch (const std::exception& e) {
        raw->report_receive_error(e.what());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(os_error_text(e.code().value()));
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
    std::shared_ptr<RequestExchange> exchange = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    // Its body is the loop's now: the room it held goes to bodies waiting.
    if (const size_t held = exchange->held_bytes; held != 0 && shared_->server)
      asio::post(shared_->server->io,
                 [server = shared_->server, held] { server->release_body_bytes(held); });
    IncomingRequest request(std::move(exchange));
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
  if (io_thread_.joinable()) {
    asio::post(server_->io, [server = server_.get()] { server->begin_close(); });
    io_thread_.join();
  }
  std::lock_guard lock(shared_->mu);
  shared_->server = nullptr;
}
