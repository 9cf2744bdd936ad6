/*
 * Runs every upgraded websocket of the fake stream on one `io_context` thread. The
 * `FakeHttpServer` reads each upgrade request and hands its socket to `adopt`, which posts the
 * takeover to that thread. There a `Session` answers the handshake, records incoming texts and
 * writes queued frames one at a time. Test calls post their frames to the same thread, so
 * `Session` state needs no lock. Only the `Connection` records shared with the test go through
 * `mu_`, and each change wakes the waiters on `cv_`.
 */
#include "support/fake_codeg_stream.h"

#include <unistd.h>

#include <deque>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeCodegStream::Frame {
  enum Kind { kText, kBinary, kPing, kClose, kRaw, kFlood, kRawFlood };
  Kind kind = kText;
  std::string data;  // kRawFlood: the bytes written over and over
  // kFlood: the messages; both floods: for how long.
  std::function<std::string(uint64_t)> message;
  Clock::duration length{};
};

// Lives on the server thread only; the records it reports go through the
// server's mutex.
struct FakeCodegStream::Session : std::enable_shared_from_this<Session> {
  Session(FakeCodegStream& owner, size_t number, tcp::socket socket)
      : server(owner), index(number), ws(std::move(socket)) {}

  FakeCodegStream& server;
  // Its position both in `records_` and in `Impl::sessions`, which `adopt` fills in the same
  // order.
  size_t index;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::deque<Frame> queue;
  // Kept in the session so that its data outlives the async write that points into it.
  Frame writing_frame;
  // The flood being written, if any: it ends at `flood_until`.
  std::optional<Frame> flood;
  Clock::time_point flood_until;
  // Counts across all floods of the session and is never set back to zero, so a later flood's
  // message numbers continue from the earlier one's.
  uint64_t flooded = 0;
  bool writing = false;
  bool upgraded = false;
  bool ended = false;
  bool raw = false;  // past the first raw bytes: deaf, and never closing

  template <typename Change>
  void record(Change change) {
    {
      std::lock_guard lock(server.mu_);
      change(server.records_[index]);
    }
    server.cv_.notify_all();
  }

  void end() {
    // Closing the TCP socket makes pending reads and writes complete with errors; their handlers
    // call `end` again, which stops here.
    if (ended) return;
    ended = true;
    record([](Connection& c) { c.ended = true; });
    beast::get_lowest_layer(ws).close();
  }

  void start(http::request<http::string_body> upgrade) {
    request = std::move(upgrade);
    std::optional<std::string> protocols;
    if (auto it = request.find(http::field::sec_websocket_protocol); it != request.end())
      protocols = std::string(it->value());
    // The target and the offered subprotocols are recorded before the silent check, so a silent
    // server still shows what it was asked.
    record([&](Connection& c) {
      c.target = std::string(request.target());
      c.protocols = protocols;
    });
    std::vector<std::string> reply;
    {
      std::lock_guard lock(server.mu_);
      if (server.silent_) return;  // held open, never answered
      reply = server.protocol_reply_;
    }
    // Copies the reply values into the decorator, so a later `set_protocol_reply` changes only
    // later handshakes.
    ws.set_option(websocket::stream_base::decorator([reply](websocket::response_type& res) {
      for (const std::string& value : reply) res.insert(http::field::sec_websocket_protocol, value);
    }));
    ws.async_accept(request, [self = shared_from_this()](const beast::error_code& ec) {
      if (ec) return self->end();
      self->upgraded = true;
      self->record([](Connection& c) { c.upgraded = true; });
      self->buffer.clear();
      self->read();
      // Frames queued before the handshake finished are written now.
      self->write_next();
    });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](const beast::error_code& ec, size_t) {
      if (self->raw) return;  // cancelled so that nothing is answered
      if (ec) return self->end();
      if (self->ws.got_text()) {
        std::string text = beast::buffers_to_string(self->buffer.data());
        self->record([&](Connection& c) { c.texts.push_back(std::move(text)); });
      }
      // Consumes the whole message so that the next read starts empty; binary messages are dropped
      // unrecorded.
      self->buffer.consume(self->buffer.size());
      self->read();
    });
  }

  // Runs after each completed write and after each newly queued frame. The `writing` flag keeps
  // one write in flight at a time. A flood is checked for expiry before each message, so it ends
  // at the first completion past `flood_until`, and the frame queued after it goes next.
  void write_next() {
    if (writing || !upgraded || ended) return;
    if (flood && Clock::now() >= flood_until) {
      flood.reset();
      record([n = flooded](Connection& c) {
        c.flooded = n;
        c.flood_over = true;
      });
    }
    // A flood starts only from the front of the queue, so frames queued before it go out first,
    // and its clock starts when it is reached.
    if (!flood && !queue.empty() &&
        (queue.front().kind == Frame::kFlood || queue.front().kind == Frame::kRawFlood)) {
      flood = std::move(queue.front());
      queue.pop_front();
      flood_until = Clock::now() + flood->length;
    }
    if (!flood && queue.empty()) return;
    writing = true;
    if (flood) {
      // A raw flood writes the same bytes each time; a text flood asks `message` for the current
      // count.
      writing_frame = flood->kind == Frame::kRawFlood
                          ? Frame{Frame::kRaw, flood->data, {}, {}}
                          : Frame{Frame::kText, flood->message(flooded), {}, {}};
      ++flooded;
      // Counted now and then: a lock per message would slow the flood.
      if (flooded % 1024 == 0) record([n = flooded](Connection& c) { c.flooded = n; });
    } else {
      writing_frame = std::move(queue.front());
      queue.pop_front();
    }
    // The handler accepts any completion signature: the websocket ones and `asio::async_write`'s
    // byte count.
    auto done = [self = shared_from_this()](const beast::error_code& ec, auto&&...) {
      self->writing = false;
      if (ec) return self->end();
      self->write_next();
    };
    switch (writing_frame.kind) {
      case Frame::kText:
      case Frame::kBinary:
        // Sets the opcode of the next message, so a binary frame is the same write with text
        // turned off.
        ws.text(writing_frame.kind == Frame::kText);
        ws.async_write(asio::buffer(writing_frame.data), done);
        break;
      case Frame::kPing:
        ws.async_ping({}, done);
        break;
      case Frame::kClose:
        ws.async_close(websocket::close_code::normal, done);
        break;
      case Frame::kRaw:
        if (!raw) {
          // The websocket would answer a Close frame, or a broken one, and
          // then close the connection.
          raw = true;
          // Cancelling ends the pending read, whose handler sees `raw` and returns without `end`:
          // the socket stays open and is never read again.
          beast::get_lowest_layer(ws).socket().cancel();
        }
        asio::async_write(beast::get_lowest_layer(ws), asio::buffer(writing_frame.data), done);
        break;
      case Frame::kFlood:
      case Frame::kRawFlood:
        break;  // never written as such
    }
  }
};

struct FakeCodegStream::Impl {
  // The concurrency hint of one matches the single thread that runs it.
  asio::io_context ioc{1};
  // Keeps `ioc` running while no connection is open.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  // Sessions stay here until the stream is destroyed, even ended ones, so indexes stay stable.
  std::vector<std::shared_ptr<Session>> sessions;
};

namespace {

// Rebuilds the already parsed upgrade request as HTTP/1.1, so beast can accept the handshake
// without reading the socket again.
http::request<http::string_body> beast_request(const RecordedRequest& recorded) {
  http::request<http::string_body> request;
  request.method_string(recorded.method);
  request.target(recorded.path);
  request.version(11);
  for (const auto& [name, value] : recorded.headers) request.insert(name, value);
  request.body() = recorded.body;
  return request;
}

}  // namespace

FakeCodegStream::FakeCodegStream(FakeHttpServer::Handler web) : impl_(std::make_unique<Impl>()) {
  // Without a handler, every plain request gets 404.
  if (!web) web = [](const RecordedRequest&) { return FakeReply{404, ""}; };
  // `adopt` is the upgrade callback; it runs on the web server's threads and only posts work to
  // `ioc`.
  web_ = std::make_unique<FakeHttpServer>(
      std::move(web), [this](int fd, const RecordedRequest& request) { adopt(fd, request); });
  // Connections handed over before it runs wait in `ioc`.
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

FakeCodegStream::~FakeCodegStream() {
  web_.reset();  // no more connections handed over
  // Ending each session closes its socket, so its handlers fail and release their references.
  // Resetting the work guard then lets `run` return once no operation is left.
  asio::post(impl_->ioc, [this] {
    for (auto& session : impl_->sessions) session->end();
  });
  impl_->work.reset();
  // Returns once every operation has ended.
  thread_.join();
}

void FakeCodegStream::adopt(int fd, const RecordedRequest& request) {
  asio::post(impl_->ioc, [this, fd, upgrade = beast_request(request),
                          accepted_at = request.connected_at]() mutable {
    // Record and session are both added on the io thread, so their indexes match even when several
    // upgrades arrive at once.
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = records_.size();
      records_.emplace_back().accepted_at = accepted_at;
    }
    cv_.notify_all();
    tcp::socket socket(impl_->ioc);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    // A descriptor that cannot be assigned is closed here. Its session still takes the index and
    // ends at once, leaving an ended record.
    if (ec) ::close(fd);
    auto session = std::make_shared<Session>(*this, index, std::move(socket));
    impl_->sessions.push_back(session);
    if (ec) return session->end();
    session->start(std::move(upgrade));
  });
}

void FakeCodegStream::set_protocol_reply(std::vector<std::string> values) {
  std::lock_guard lock(mu_);
  protocol_reply_ = std::move(values);
}

void FakeCodegStream::set_silent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

std::vector<FakeCodegStream::Connection> FakeCodegStream::connections() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool FakeCodegStream::wait_until(const std::function<bool(const std::vector<Connection>&)>& holds,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs under `mu_`, at once and after every notification, so it must not call back
  // into the stream.
  return cv_.wait_for(lock, timeout, [&] { return holds(records_); });
}

bool FakeCodegStream::wait_for_connections(size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&](const auto& c) { return c.size() >= count; }, timeout);
}

bool FakeCodegStream::wait_for_texts(size_t index, size_t count,
                                     std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const auto& c) { return c.size() > index && c[index].texts.size() >= count; }, timeout);
}

void FakeCodegStream::queue_frame(size_t index, Frame frame) {
  // Checked when the post runs on the io thread: a frame for an index not yet adopted, or for an
  // ended session, is dropped.
  asio::post(impl_->ioc, [this, index, frame = std::move(frame)]() mutable {
    if (index >= impl_->sessions.size()) return;
    Session& session = *impl_->sessions[index];
    if (session.ended) return;
    session.queue.push_back(std::move(frame));
    session.write_next();
  });
}

void FakeCodegStream::send_text(size_t index, std::string text) {
  queue_frame(index, Frame{Frame::kText, std::move(text), {}, {}});
}

void FakeCodegStream::send_binary(size_t index, std::string bytes) {
  queue_frame(index, Frame{Frame::kBinary, std::move(bytes), {}, {}});
}

void FakeCodegStream::send_ping(size_t index) { queue_frame(index, Frame{Frame::kPing, {}, {}, {}}); }

void FakeCodegStream::send_close(size_t index) { queue_frame(index, Frame{Frame::kClose, {}, {}, {}}); }

void FakeCodegStream::send_raw(size_t index, std::string bytes) {
  queue_frame(index, Frame{Frame::kRaw, std::move(bytes), {}, {}});
}

void FakeCodegStream::flood(size_t index, std::function<std::string(uint64_t)> message,
                            Clock::duration length) {
  queue_frame(index, Frame{Frame::kFlood, {}, std::move(message), length});
}

void FakeCodegStream::flood_raw(size_t index, std::string bytes, Clock::duration length) {
  queue_frame(index, Frame{Frame::kRawFlood, std::move(bytes), {}, length});
}

// Below 126 the length goes in the second byte; up to 65535 it is 126 plus two big-endian bytes;
// above that, 127 plus eight. Length 300 gives 126, 0x01, 0x2C. The mask bit stays clear.
std::string server_frame_head(unsigned char first, uint64_t length) {
  std::string head(1, static_cast<char>(first));
  auto big_endian = [&](int bytes) {
    for (int k = bytes - 1; k >= 0; --k) head += static_cast<char>((length >> (8 * k)) & 0xff);
  };
  if (length < 126) {
    head += static_cast<char>(length);
  } else if (length <= 0xffff) {
    head += static_cast<char>(126);
    big_endian(2);
  } else {
    head += static_cast<char>(127);
    big_endian(8);
  }
  return head;
}

std::string server_frame(unsigned char first, const std::string& payload) {
  return server_frame_head(first, payload.size()) + payload;
}
