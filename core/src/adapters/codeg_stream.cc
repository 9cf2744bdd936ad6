#include "adapters/codeg_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "lib.h"
#include "platform.h"

// Exit and the detached threads. `serve` returns from main while stream
// threads may still be connecting, reading or pausing, and exit then runs
// the destructors of static objects. What a thread touches must therefore
// outlive exit or have nothing to destroy:
// - our own code here keeps no static objects but constants of trivial
//   types, and reads JSON members with `json_object_members` rather than
//   `json_member`, whose shared null value is a static that exit destroys;
// - the error categories of Boost.System, Asio and Beast, Beast's field
//   table and the seed of its websocket key generator are trivially
//   destructible function-local statics (registered with no destructor);
//   the key and mask generators themselves are thread-local;
// - the one io_context, which only gives the websocket's idle timer a home,
//   and the shares of places and bytes are made on first use and never
//   destroyed;
// - Asio's service ids are statics whose destructor is empty: exit leaves
//   their storage, which is all that is used (their address), unchanged;
// - the one static with a real destructor in this file's libraries, Boost's
//   map of categories for std::error_code, serves only conversions to the
//   standard error types, which nothing here makes.
// The stream test checks this under AddressSanitizer with threads running
// while the process exits.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

using Clock = std::chrono::steady_clock;

// Codeg runs on this machine: an attempt that takes longer than this to
// connect or to finish the handshake is a failure, and so is every write
// (the attach, a pong, our Close frame) that cannot go out within it.
constexpr std::chrono::milliseconds kIoLimit{1500};
// What the handshake may read. Codeg's answer to the upgrade is a head of a
// few hundred bytes; the websocket library reads a longer answer, body and
// all, into a buffer without bound, and a peer sending one without end
// would grow it by the gigabyte within the handshake's time.
constexpr size_t kHandshakeReadBytes = 64u << 10;
// A silent stream is no failure; the thread looks at its stop flag at this
// pace while it waits for the peer (a stop also wakes the wait at once).
constexpr std::chrono::milliseconds kReadTimeout{1500};
// A stop that comes between publishing the socket and connecting it finds
// nothing to shut down, so connecting is watched in short slices.
constexpr std::chrono::milliseconds kConnectSlice{20};
// Once a message has its room, the rest must follow within this: a large
// one holds its share of kCodegStreamsHeldBytes, and a peer that stops
// halfway must not keep it from the streams that asked after it.
constexpr std::chrono::milliseconds kRestOfMessageLimit{5000};
constexpr int kMaxPauseSteps = 300;
// A thread reads the next message only while fewer of its messages than
// this are on their way to the collector, and none of them is large:
// enough to keep the collector busy while the thread reads, few enough that
// one stream cannot crowd the others' messages out of the collector's
// queue (their bytes are bounded apart). Once it had to wait, it reads on
// when the collector has taken all but a few: it then reads several
// messages each time it is woken, and the collector, which wakes it, pays
// for one wake-up in several messages instead of one in each.
constexpr size_t kMaxMessagesInFlight = 8;
constexpr size_t kResumeWithMessagesInFlight = 2;
// The room a message in several frames starts with, doubling from there.
constexpr size_t kFirstRoom = 4096;

constexpr std::string_view kEventsProtocol = "codeg-events";
constexpr std::string_view kTokenProtocolPrefix = "codeg-token.";

bool stopped(const CodegStreamTask& task) { return task.stop->load(std::memory_order_relaxed); }

bool is_text(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The socket is closed only here, under the lock and out of the slot, so a
// stop never shuts down a number that another open has reused.
void publish_socket(CodegStreamSocket& slot, int fd) {
  std::lock_guard lock(slot.mu);
  if (slot.fd >= 0) close_socket(slot.fd);
  slot.fd = fd;
}

void empty_socket_slot(CodegStreamSocket& slot) { publish_socket(slot, -1); }

// What the stream threads share: places (how many may hold a connection at
// once, and how many do) and bytes of kCodegStreamsHeldBytes, with the
// threads waiting for bytes in the order they asked. Never destroyed: a
// thread may still wait here while the process exits.
struct StreamShares {
  std::mutex mu;
  std::condition_variable freed;  // a place or bytes came back; also told of every stop
  size_t place_limit = std::numeric_limits<size_t>::max();
  size_t places_taken = 0;
  size_t bytes_held = 0;
  std::deque<uint64_t> waiting;  // turns, oldest first
  uint64_t next_turn = 0;
};

StreamShares& stream_shares() {
  static StreamShares* const shares = new StreamShares;
  return *shares;
}

void release_held_bytes(size_t bytes) {
  if (bytes == 0) return;
  StreamShares& shares = stream_shares();
  {
    std::lock_guard lock(shares.mu);
    shares.bytes_held -= bytes;
  }
  shares.freed.notify_all();
}

// A place for the thread's whole life, taken before its first attempt.
// None is held when the thread was stopped while it waited for one.
class StreamPlace {
 public:
  explicit StreamPlace(const CodegStreamTask& task) {
    StreamShares& shares = stream_shares();
    std::unique_lock lock(shares.mu);
    shares.freed.wait(lock,
                      [&] { return stopped(task) || shares.places_taken < shares.place_limit; });
    if (stopped(task)) return;
    ++shares.places_taken;
    held_ = true;
  }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;
  ~StreamPlace() {
    if (!held_) return;
    StreamShares& shares = stream_shares();
    {
      std::lock_guard lock(shares.mu);
      --shares.places_taken;
    }
    shares.freed.notify_all();
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Bytes of kCodegStreamsHeldBytes reserved for a large message being read;
// none when the thread was stopped while it waited for them. Threads are
// served in the order they asked, so a message waits only behind the ones
// that asked before it. One reservation always fits once nothing else is
// held, and a thread holding one never waits for more, so the waits cannot
// lock each other up.
class HeldBytes {
 public:
  HeldBytes(const CodegStreamTask& task, size_t bytes) {
    StreamShares& shares = stream_shares();
    std::unique_lock lock(shares.mu);
    const uint64_t turn = shares.next_turn++;
    shares.waiting.push_back(turn);
    shares.freed.wait(lock, [&] {
      return stopped(task) ||
             (shares.waiting.front() == turn &&
              (shares.bytes_held == 0 || shares.bytes_held + bytes <= kCodegStreamsHeldBytes));
    });
    std::erase(shares.waiting, turn);
    if (!stopped(task)) {
      shares.bytes_held += bytes;
      bytes_ = bytes;
    }
    lock.unlock();
    // The next in line may fit too, or be first now that this one left.
    shares.freed.notify_all();
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { release_held_bytes(bytes_); }
  bool held() const { return bytes_ != 0; }
  // Gives back what is held beyond `bytes`.
  void keep(size_t bytes) {
    if (bytes >= bytes_) return;
    release_held_bytes(bytes_ - bytes);
    bytes_ = bytes;
  }
  // The bytes go on to a ticket, which releases them.
  size_t hand_over() { return std::exchange(bytes_, 0); }

 private:
  size_t bytes_ = 0;
};

// The websocket's timer lives here. Only the library's asynchronous
// operations would arm it, and the threads use none, so the context never
// runs; one for all threads keeps its descriptors out of every stream's.
asio::io_context& timer_context() {
  static asio::io_context* const context = new asio::io_context(1);
  return *context;
}

beast::error_code system_error_code(int error) {
  return beast::error_code(error, boost::system::system_category());
}

// The bytes under the websocket: the attempt's socket, read and written by
// a thread that waits on it itself, so that every wait has a limit.
// Reads wait for the peer as long as it takes (looking at the stop flag
// every kReadTimeout) unless `deadline` is set; writes give up after
// kIoLimit, or at `deadline` when that comes first.
class StreamSocket {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit StreamSocket(const CodegStreamTask& task) : task_(task) {}

  executor_type get_executor() const { return timer_context().get_executor(); }

  int fd = -1;
  // While set, a read or write that has not ended by then fails: the
  // opening handshake is bounded, a silent stream is not.
  std::optional<Clock::time_point> deadline;
  // While set, the bytes that reads may still bring in, all together; a
  // read past them fails.
  std::optional<size_t> read_budget;

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    for (const asio::mutable_buffer buffer : beast::buffers_range_ref(buffers))
      if (buffer.size() > 0) return receive(buffer.data(), buffer.size(), ec);
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    for (const asio::const_buffer buffer : beast::buffers_range_ref(buffers))
      if (buffer.size() > 0) return send(buffer.data(), buffer.size(), ec);
    ec = {};
    return 0;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  size_t receive(void* data, size_t size, beast::error_code& ec) {
    while (true) {
      // Both looked at before every receive, not only when the socket runs
      // dry: a peer that never stops sending (empty frames, pings, a body
      // of small chunks) would otherwise keep a stopped thread reading, or
      // a message or handshake going past its limit, for as long as it
      // likes.
      if (stopped(task_)) {
        ec = asio::error::operation_aborted;
        return 0;
      }
      std::chrono::milliseconds wait = kReadTimeout;
      if (deadline) {
        const auto now = Clock::now();
        if (now >= *deadline) {
          ec = beast::error::timeout;
          return 0;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      if (read_budget) {
        if (*read_budget == 0) {
          ec = http::error::buffer_overflow;
          return 0;
        }
        size = std::min(size, *read_budget);
      }
      const std::expected<size_t, int> received = socket_receive(fd, data, size);
      if (received) {
        if (read_budget) *read_budget -= *received;
        ec = *received == 0 ? beast::error_code(asio::error::eof) : beast::error_code();
        return *received;
      }
      if (received.error() != EAGAIN && received.error() != EINTR) {
        ec = system_error_code(received.error());
        return 0;
      }
      if (wait_socket(fd, false, wait) == SocketWait::kFailed) {
        ec = system_error_code(errno);
        return 0;
      }
    }
  }

  size_t send(const void* data, size_t size, beast::error_code& ec) {
    auto limit = Clock::now() + kIoLimit;
    if (deadline) limit = std::min(limit, *deadline);
    while (true) {
      const std::expected<size_t, int> sent = socket_send(fd, data, size);
      if (sent) {
        ec = {};
        return *sent;
      }
      if (sent.error() != EAGAIN && sent.error() != EINTR) {
        ec = system_error_code(sent.error());
        return 0;
      }
      const auto now = Clock::now();
      if (now >= limit) {
        ec = beast::error::timeout;
        return 0;
      }
      if (wait_socket(fd, true, std::chrono::ceil<std::chrono::milliseconds>(limit - now)) ==
          SocketWait::kFailed) {
        ec = system_error_code(errno);
        return 0;
      }
    }
  }

  const CodegStreamTask& task_;
};

// The websocket's closing handshake ends when our Close frame is out (its
// write is bounded like every other): a peer that keeps the connection
// open after it must not hold the thread, so the attempt closes the socket
// without waiting for the peer to close first.
void teardown(beast::role_type, StreamSocket&, beast::error_code& ec) { ec = {}; }

std::string attach_message(const CodegStreamTask& task) {
  const int64_t since = task.last_seq->load(std::memory_order_relaxed);
  json message = {{"action", "attach"},
                  {"connection_id", task.connection_id},
                  {"since_seq", since < 0 ? json(nullptr) : json(since)},
                  {"subscription_id", task.subscription_id}};
  return dump_compact(message);
}

// The ticket is made first: it gives back what the message holds even
// when there is no sink to take it.
void post(const CodegStreamTask& task, json post, CodegStreamText text = {}, size_t reserved = 0) {
  auto ticket = std::make_shared<const CodegStreamTicket>(task.socket, std::move(text), reserved);
  if (!task.sink || !*task.sink) return;
  post["connection_id"] = task.connection_id;
  post["subscription_id"] = task.subscription_id;
  (*task.sink)(std::move(post), std::move(ticket));
}

// Posts one text message of the subscription, with the bytes `held` for it
// if it is large; false when it asks for a new attach (the stream lagged
// behind, or Codeg is going down). Only the members that decide this are
// read here: the collector parses the rest.
bool take_message(const CodegStreamTask& task, CodegStreamText text,
                  std::optional<HeldBytes>& held) {
  static constexpr std::array<std::string_view, 4> kKeys = {"subscription_id", "connection_id",
                                                           "type", "reason"};
  const std::optional<std::vector<json>> members = json_object_members(text.view(), kKeys);
  if (!members) return true;
  const json& subscription = (*members)[0];
  const json& connection = (*members)[1];
  const json& type = (*members)[2];
  const json& reason = (*members)[3];
  if (!is_text(subscription, task.subscription_id)) return true;
  if (!connection.is_null() && !is_text(connection, task.connection_id)) return true;
  if (is_text(type, "detached") && (is_text(reason, "lagged") || is_text(reason, "server_shutdown")))
    return false;
  post(task, json::object(), std::move(text), held ? held->hand_over() : 0);
  return true;
}

// Waits, unless `go_on` holds of the thread's posts in flight already,
// until `wanted` does; false when the stop flag ended the wait.
bool wait_for_posts(const CodegStreamTask& task, const CodegStreamPostsWanted& go_on,
                    const CodegStreamPostsWanted& wanted) {
  CodegStreamSocket& slot = *task.socket;
  std::unique_lock lock(slot.mu);
  if (slot.has(go_on)) return !stopped(task);
  slot.wanted = wanted;
  slot.wake.wait(lock, [&] { return stopped(task) || slot.has(wanted); });
  slot.wanted.reset();
  return !stopped(task);
}

// Until few enough of the thread's posts are in flight, none of them large
// (none at all when `all` is set).
bool wait_for_collector(const CodegStreamTask& task, bool all = false) {
  if (all) return wait_for_posts(task, {.messages = 0}, {.messages = 0});
  return wait_for_posts(task, {.messages = kMaxMessagesInFlight - 1, .no_large = true},
                        {.messages = kResumeWithMessagesInFlight, .no_large = true});
}

// Until the thread's small posts in flight leave room for `bytes` more of
// kCodegStreamOwnBytes.
bool wait_for_own_room(const CodegStreamTask& task, size_t bytes) {
  const CodegStreamPostsWanted room{.small_bytes = kCodegStreamOwnBytes - bytes};
  return wait_for_posts(task, room, room);
}

// One attempt: a fresh connection from connect to the failure that ends
// it. Its socket is its only descriptor and lives only as long as the
// attempt, so a pausing thread holds none.
class Attempt {
 public:
  explicit Attempt(const CodegStreamTask& task) : task_(task), ws_(task) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  ~Attempt() { empty_socket_slot(*task_.socket); }

  // Returns on a failure, or once the stop flag is seen.
  void run() {
    if (connect() && handshake() && attach()) read_messages();
  }

 private:
  bool connect() {
    const int fd = open_nonblocking_socket();
    if (fd < 0) return false;
    // Published before it connects, so that a stop wakes every wait on it.
    publish_socket(*task_.socket, fd);
    ws_.next_layer().fd = fd;
    if (stopped(task_) || start_loopback_connect(fd, task_.port) != 0) return false;
    const auto limit = Clock::now() + kIoLimit;
    while (true) {
      if (stopped(task_)) return false;
      const auto now = Clock::now();
      if (now >= limit) return false;
      const auto slice =
          std::min(kConnectSlice, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
      const SocketWait waited = wait_socket(fd, true, slice);
      if (waited == SocketWait::kFailed) return false;
      if (waited == SocketWait::kReady) return socket_error(fd) == 0;
    }
  }

  bool handshake() {
    const std::string token_protocol =
        std::string(kTokenProtocolPrefix) + base64url(trim_unicode(task_.token));
    const std::string offer = std::string(kEventsProtocol) + ", " + token_protocol;
    ws_.set_option(websocket::stream_base::decorator([offer](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, offer);
    }));
    ws_.read_message_max(kCodegStreamMessageBytes);

    beast::error_code ec;
    ws_.next_layer().deadline = Clock::now() + kIoLimit;
    ws_.next_layer().read_budget = kHandshakeReadBytes;
    ws_.handshake(reply_, "127.0.0.1:" + std::to_string(task_.port), "/ws/events", ec);
    ws_.next_layer().deadline.reset();
    ws_.next_layer().read_budget.reset();
    if (ec) return false;
    // The websocket library accepts any subprotocol reply; Codeg must have
    // chosen exactly one of the two offered.
    auto [first, end] = reply_.equal_range(http::field::sec_websocket_protocol);
    if (first == end || std::next(first) != end) return false;
    const std::string_view selected(first->value().data(), first->value().size());
    return selected == kEventsProtocol || selected == token_protocol;
  }

  bool attach() {
    const std::string attach = attach_message(task_);
    ws_.text(true);
    beast::error_code ec;
    ws_.write(asio::buffer(attach), ec);
    return !ec;
  }

  void read_messages() {
    while (true) {
      // Nothing more is read while the collector has not taken enough of
      // what was posted: the peer meets a full TCP window instead.
      if (!wait_for_collector(task_)) return;
      CodegStreamText text;
      std::optional<HeldBytes> held;
      beast::error_code ec;
      // A Close frame, a broken frame, a pong or Close that could not go
      // out in time, and a stop all end the read with an error. Pings are
      // answered inside the read and never show up here.
      const bool whole = read_message(text, held, ec);
      if (ec == websocket::error::message_too_big) {
        post(task_, json{{"realign", true}});
        return;
      }
      if (!whole) return;
      // Binary messages mean nothing to us.
      if (ws_.got_text() && !take_message(task_, std::move(text), held)) return;
    }
  }

  // One whole message into `text`; false when a failure (in `ec`) or a
  // stop ended it. The first bytes are awaited holding nothing, however
  // long the stream is silent. The rest is read into room had for it and
  // must follow within kRestOfMessageLimit of that room. A message up to
  // kCodegStreamOwnBytes is read in its stream's own bytes, without waiting
  // on any other stream: as many as its last frame declares, or, while
  // more frames may follow, room that doubles as they come. A larger one
  // takes bytes of kCodegStreamsHeldBytes, kept in `held`: as many as its
  // last frame declares, else the bound, since a thread holding some never
  // waits for more.
  bool read_message(CodegStreamText& text, std::optional<HeldBytes>& held,
                    beast::error_code& ec) {
    char first = 0;
    size_t filled = 0;
    do filled = ws_.read_some(asio::buffer(&first, 1), ec);
    while (!ec && filled == 0 && !ws_.is_message_done());
    if (ec) return false;
    text.small.assign(&first, filled);
    char* data = text.small.data();
    size_t room = filled;
    while (!ws_.is_message_done()) {
      const std::optional<size_t> total = declared_total(filled);
      if (total ? *total > room : filled == room) {
        if (held) {
          ec = websocket::error::message_too_big;
          return false;
        }
        if (total ? *total <= kCodegStreamOwnBytes : room < kCodegStreamOwnBytes) {
          room = total ? *total : std::min(kCodegStreamOwnBytes, std::max(2 * room, kFirstRoom));
          if (!wait_for_own_room(task_, room)) return false;
          text.small.resize(room);
          data = text.small.data();
        } else {
          room = total.value_or(kCodegStreamMessageBytes);
          held.emplace(task_, room);
          if (!held->held()) return false;
          std::optional<MappedBytes> mapped = MappedBytes::map(room);
          if (!mapped) {
            ec = asio::error::no_memory;
            return false;
          }
          std::memcpy(mapped->data(), data, filled);
          text.large = std::move(*mapped);
          text.small = std::string();
          data = text.large.data();
        }
        ws_.next_layer().deadline = Clock::now() + kRestOfMessageLimit;
      }
      filled += ws_.read_some(asio::buffer(data + filled, room - filled), ec);
      if (ec) return false;
    }
    ws_.next_layer().deadline.reset();
    if (text.large.data()) {
      text.large.shrink(filled);
      held->keep(filled);
    } else {
      // Its ticket counts its length against the stream's own bytes; room
      // grown for frames still to come must not outlast it. A message in
      // one frame had exactly its room, and nothing moves.
      text.small.resize(filled);
      text.small.shrink_to_fit();
    }
    return true;
  }

  // The whole length of the message being read, `filled` bytes in, once
  // its last frame has begun; nullopt while more frames may follow. The
  // websocket library's hint for the next read is then what remains of
  // that frame, and otherwise at least the hint asked for (no compression
  // is offered, so every frame's length is the message's own).
  std::optional<size_t> declared_total(size_t filled) const {
    constexpr size_t kUntold = std::numeric_limits<size_t>::max();
    const size_t remaining = ws_.read_size_hint(kUntold);
    if (remaining == kUntold) return std::nullopt;
    return filled + remaining;
  }

  const CodegStreamTask& task_;
  websocket::stream<StreamSocket> ws_;
  websocket::response_type reply_;
};

// False when the stop flag ended the pause.
bool pause_after_failure(const CodegStreamTask& task, uint32_t failures) {
  const int steps = codeg_stream_pause_steps(failures);
  if (task.on_pause) task.on_pause(steps);
  CodegStreamSocket& slot = *task.socket;
  // Steps end at fixed times from the start, so the pause does not grow by
  // the lateness of every wake-up; a stop wakes the wait at once.
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(slot.mu);
  for (int step = 1; step <= steps; ++step) {
    if (stopped(task)) return false;
    slot.wake.wait_until(lock, began + step * task.pause_step, [&] { return stopped(task); });
  }
  return !stopped(task);
}

}  // namespace

CodegStreamTicket::CodegStreamTicket(std::shared_ptr<CodegStreamSocket> slot,
                                     CodegStreamText text, size_t reserved)
    : slot_(std::move(slot)), text_(std::move(text)), reserved_(reserved) {
  if (reserved_ == 0) small_bytes_ = text_.view().size();
  std::lock_guard lock(slot_->mu);
  ++slot_->messages_in_flight;
  slot_->small_bytes_in_flight += small_bytes_;
  if (reserved_ != 0) ++slot_->large_in_flight;
}

CodegStreamTicket::~CodegStreamTicket() {
  // The text goes first: the thread told it has room may read at once.
  text_ = CodegStreamText();
  bool wake = false;
  {
    std::lock_guard lock(slot_->mu);
    --slot_->messages_in_flight;
    slot_->small_bytes_in_flight -= small_bytes_;
    if (reserved_ != 0) --slot_->large_in_flight;
    wake = slot_->wanted && slot_->has(*slot_->wanted);
  }
  if (wake) slot_->wake.notify_all();
  release_held_bytes(reserved_);
}

CodegSubscription& CodegSubscription::operator=(CodegSubscription&& other) noexcept {
  if (this != &other) {
    stop_codeg_stream(*this);
    conversation_id = std::move(other.conversation_id);
    subscription_id = std::move(other.subscription_id);
    service = std::move(other.service);
    last_seq = std::move(other.last_seq);
    stop = std::move(other.stop);
    socket = std::move(other.socket);
  }
  return *this;
}

CodegSubscription::~CodegSubscription() { stop_codeg_stream(*this); }

CodegStreamTask new_codeg_stream_task(const std::string& connection_id,
                                      const std::string& subscription_id,
                                      const CodegWebService& service, CodegEventSink sink) {
  CodegStreamTask task;
  task.port = service.port;
  task.token = service.token;
  task.subscription_id = subscription_id;
  task.connection_id = connection_id;
  task.last_seq = std::make_shared<std::atomic<int64_t>>(-1);
  task.stop = std::make_shared<std::atomic<bool>>(false);
  task.socket = std::make_shared<CodegStreamSocket>();
  task.sink = std::move(sink);
  return task;
}

std::optional<CodegSubscription> launch_codeg_stream(CodegStreamTask task,
                                                     std::string conversation_id) {
  CodegSubscription subscription;
  subscription.conversation_id = std::move(conversation_id);
  subscription.subscription_id = task.subscription_id;
  subscription.service = CodegWebService{task.port, task.token};
  subscription.last_seq = task.last_seq;
  subscription.stop = task.stop;
  subscription.socket = task.socket;
  try {
    std::thread(run_codeg_stream, std::move(task)).detach();
  } catch (const std::exception&) {
    return std::nullopt;  // no thread: the subscription is left out
  }
  return subscription;
}

std::optional<CodegSubscription> start_codeg_stream(const std::string& connection_id,
                                                    const std::string& conversation_id,
                                                    const std::string& subscription_id,
                                                    const CodegWebService& service,
                                                    CodegEventSink sink) {
  return launch_codeg_stream(
      new_codeg_stream_task(connection_id, subscription_id, service, std::move(sink)),
      conversation_id);
}

void stop_codeg_stream(CodegSubscription& subscription) {
  if (subscription.stop) subscription.stop->store(true, std::memory_order_relaxed);
  if (!subscription.socket) return;
  CodegStreamSocket& slot = *subscription.socket;
  {
    std::lock_guard lock(slot.mu);
    // Never close it here: the thread may be blocked on it, and a closed
    // number can be reused by another open at any moment.
    if (slot.fd >= 0) shutdown_socket(slot.fd);
  }
  slot.wake.notify_all();
  // A thread still waiting for a place or bytes. The lock orders the flag
  // before its look at it, or the notice after its wait began.
  StreamShares& shares = stream_shares();
  { std::lock_guard lock(shares.mu); }
  shares.freed.notify_all();
}

void set_codeg_stream_places(size_t places) {
  StreamShares& shares = stream_shares();
  {
    std::lock_guard lock(shares.mu);
    shares.place_limit = places;
  }
  shares.freed.notify_all();
}

void run_codeg_stream(CodegStreamTask task) {
  const StreamPlace place(task);
  if (!place.held()) return;
  uint32_t failures = 0;  // never reset, not even after a long good connection
  while (!stopped(task)) {
    // The attach asks for what came after the last event the collector
    // applied: after a realign, after what the collector caught up on.
    if (!wait_for_collector(task, true)) return;
    try {
      Attempt(task).run();
    } catch (...) {
      // Out of descriptors or memory, or a sink that threw: one more
      // failed attempt. Nothing may escape a detached thread.
    }
    if (!pause_after_failure(task, failures)) return;
    if (failures < UINT32_MAX) ++failures;
  }
}

int codeg_stream_pause_steps(uint32_t failures) {
  return std::min(5 << std::min<uint32_t>(failures, 6), kMaxPauseSteps);
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n bytes make n + 1 characters; the padding is left out.
    for (size_t k = 0; k <= n; ++k) out += kAlphabet[(group >> (18 - 6 * k)) & 63];
  }
  return out;
}
