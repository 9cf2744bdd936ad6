#include "adapters/codeg_stream.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
//   types, and reads JSON members with `find` rather than `json_member`,
//   whose shared null value is a static that exit destroys;
// - the error categories of Boost.System, Asio and Beast, Beast's field
//   table and the seed of its websocket key generator are trivially
//   destructible function-local statics (registered with no destructor);
//   the key and mask generators themselves are thread-local;
// - Asio's per-thread call stack is a `__thread` pointer on Linux, and each
//   thread brings its own io_context, so no Asio service is shared;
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
using tcp = asio::ip::tcp;

namespace {

// Codeg runs on this machine: an attempt that takes longer than this to
// connect, to finish the handshake or to send the attach is a failure.
constexpr std::chrono::milliseconds kIoLimit{1500};
// A silent stream is no failure; the thread looks at its stop flag at this
// pace while a read is pending (a stop also wakes the read at once).
constexpr std::chrono::milliseconds kReadTimeout{1500};
// Connecting is the one state a stop cannot wake (the descriptor is
// published after the connection stands), so it is driven in short slices.
constexpr std::chrono::milliseconds kConnectSlice{20};
// Stream messages are events and one connection's state, far below this;
// the bound keeps a runaway peer from filling the service's memory.
constexpr size_t kMaxMessageBytes = 4u << 20;
// Above this the read buffer is given back after each message, so 512
// idle streams do not each keep their largest message's worth.
constexpr size_t kKeptBufferBytes = 64u << 10;
constexpr int kMaxPauseSteps = 300;
// A thread reads the next message only while fewer of its messages than
// this are on their way to the collector, and they hold fewer bytes: enough
// to keep the collector busy while the thread reads, few enough that 512
// streams cannot fill the service's memory with what waits for it.
constexpr size_t kMaxMessagesInFlight = 4;
constexpr size_t kMaxBytesInFlight = 256u << 10;

constexpr std::string_view kEventsProtocol = "codeg-events";
constexpr std::string_view kTokenProtocolPrefix = "codeg-token.";

bool stopped(const CodegStreamTask& task) { return task.stop->load(std::memory_order_relaxed); }

// The member, or nullptr; never `json_member` here (see above).
const json* find_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

void publish_socket(CodegStreamSocket& slot, int fd) {
  std::lock_guard lock(slot.mu);
  if (slot.fd >= 0) close_socket(slot.fd);
  slot.fd = fd;
}

void empty_socket_slot(CodegStreamSocket& slot) { publish_socket(slot, -1); }

std::string attach_message(const CodegStreamTask& task) {
  const int64_t since = task.last_seq->load(std::memory_order_relaxed);
  json message = {{"action", "attach"},
                  {"connection_id", task.connection_id},
                  {"since_seq", since < 0 ? json(nullptr) : json(since)},
                  {"subscription_id", task.subscription_id}};
  return dump_compact(message);
}

// Handles one text message: false when it asks for a new attach (the
// stream lagged behind, or Codeg is going down), true otherwise.
bool take_message(const CodegStreamTask& task, std::string_view text) {
  std::optional<json> message = parse_json(text);
  if (!message || !message->is_object()) return true;
  if (!is_text(find_member(*message, "subscription_id"), task.subscription_id)) return true;
  const json* connection = find_member(*message, "connection_id");
  if (connection != nullptr && !connection->is_null() && !is_text(connection, task.connection_id))
    return true;
  if (is_text(find_member(*message, "type"), "detached")) {
    const json* reason = find_member(*message, "reason");
    if (is_text(reason, "lagged") || is_text(reason, "server_shutdown")) return false;
  }
  (*message)["connection_id"] = task.connection_id;
  if (task.sink && *task.sink) {
    auto ticket = std::make_shared<const CodegStreamTicket>(task.socket, text.size());
    (*task.sink)(std::move(*message), std::move(ticket));
  }
  return true;
}

// Waits until few enough of the thread's messages are in flight; false when
// the stop flag ended the wait.
bool wait_for_collector(const CodegStreamTask& task) {
  CodegStreamSocket& slot = *task.socket;
  std::unique_lock lock(slot.mu);
  slot.wake.wait(lock, [&] {
    return stopped(task) || (slot.messages_in_flight < kMaxMessagesInFlight &&
                             slot.bytes_in_flight < kMaxBytesInFlight);
  });
  return !stopped(task);
}

// One attempt: a fresh connection from connect to the failure that ends
// it. Its io_context lives only as long as the attempt, so a pausing
// thread holds no descriptors. Everything a pending operation refers to is
// a member: a stop can leave an operation pending, and the destructor
// still has to let it finish.
class Attempt {
 public:
  explicit Attempt(const CodegStreamTask& task) : task_(task), ws_(ioc_) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  ~Attempt() {
    empty_socket_slot(*task_.socket);
    // The stream must not be destroyed with operations pending: close it,
    // and let every pending handler see the abort. Only ready handlers run:
    // the library's own handshake timer may still be armed, and waiting for
    // it would hold up a stop.
    beast::get_lowest_layer(ws_).close();
    ioc_.restart();
    ioc_.poll();
  }

  // Returns on a failure, or once the stop flag is seen.
  void run() {
    if (connect() && handshake() && attach()) read_messages();
  }

 private:
  auto on_done() {
    outcome_.reset();
    return [this](const beast::error_code& ec, auto&&...) { outcome_ = ec; };
  }

  // Runs the pending operation until it completes, looking at the stop
  // flag after each handler and after every `slice` without one; true when
  // it completed without error. One handler at a time: the library's own
  // timers keep the context busy after the operation is done.
  bool await(std::chrono::milliseconds slice) {
    while (!outcome_) {
      if (stopped(task_)) return false;
      ioc_.restart();
      ioc_.run_one_for(slice);
    }
    return !*outcome_;
  }

  bool connect() {
    beast::tcp_stream& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(kIoLimit);
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), task_.port), on_done());
    if (!await(kConnectSlice)) return false;
    stream.expires_never();
    const int second = duplicate_socket(stream.socket().native_handle());
    if (second < 0) return false;
    publish_socket(*task_.socket, second);
    // A stop that came before the descriptor was published found nothing
    // to shut down; from here on every blocked operation is woken by one.
    return !stopped(task_);
  }

  bool handshake() {
    const std::string token_protocol =
        std::string(kTokenProtocolPrefix) + base64url(trim_unicode(task_.token));
    const std::string offer = std::string(kEventsProtocol) + ", " + token_protocol;
    ws_.set_option(websocket::stream_base::decorator([offer](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, offer);
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kIoLimit;  // the closing handshake too
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxMessageBytes);

    ws_.async_handshake(reply_, "127.0.0.1:" + std::to_string(task_.port), "/ws/events",
                        on_done());
    if (!await(kIoLimit)) return false;
    // The websocket library accepts any subprotocol reply; Codeg must have
    // chosen exactly one of the two offered.
    auto [first, end] = reply_.equal_range(http::field::sec_websocket_protocol);
    if (first == end || std::next(first) != end) return false;
    const std::string_view selected(first->value().data(), first->value().size());
    return selected == kEventsProtocol || selected == token_protocol;
  }

  bool attach() {
    beast::tcp_stream& stream = beast::get_lowest_layer(ws_);
    attach_ = attach_message(task_);
    ws_.text(true);
    stream.expires_after(kIoLimit);
    ws_.async_write(asio::buffer(attach_), on_done());
    if (!await(kIoLimit)) return false;
    stream.expires_never();
    return true;
  }

  void read_messages() {
    while (true) {
      // Nothing more is read while the collector has not taken enough of
      // what was posted: the peer meets a full TCP window instead.
      if (!wait_for_collector(task_)) return;
      buffer_.consume(buffer_.size());
      if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
      ws_.async_read(buffer_, on_done());
      // Each slice that ends with the read still pending is a read timeout:
      // no failure, the read goes on after a look at the stop flag. A Close
      // frame ends the read with an error.
      if (!await(kReadTimeout)) return;
      // Pings and pongs are answered inside the library and never show up
      // here; binary messages mean nothing to us.
      if (!ws_.got_text()) continue;
      const auto data = buffer_.cdata();
      if (!take_message(task_, std::string_view(static_cast<const char*>(data.data()), data.size())))
        return;
    }
  }

  const CodegStreamTask& task_;
  asio::io_context ioc_{1};
  websocket::stream<beast::tcp_stream> ws_;
  std::optional<beast::error_code> outcome_;
  websocket::response_type reply_;
  std::string attach_;
  beast::flat_buffer buffer_;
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

CodegStreamTicket::CodegStreamTicket(std::shared_ptr<CodegStreamSocket> slot, size_t bytes)
    : slot_(std::move(slot)), bytes_(bytes) {
  std::lock_guard lock(slot_->mu);
  ++slot_->messages_in_flight;
  slot_->bytes_in_flight += bytes_;
}

CodegStreamTicket::~CodegStreamTicket() {
  {
    std::lock_guard lock(slot_->mu);
    --slot_->messages_in_flight;
    slot_->bytes_in_flight -= bytes_;
  }
  slot_->wake.notify_all();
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
}

void run_codeg_stream(CodegStreamTask task) {
  uint32_t failures = 0;  // never reset, not even after a long good connection
  while (!stopped(task)) {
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
