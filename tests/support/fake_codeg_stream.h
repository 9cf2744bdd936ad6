// A stand-in for Codeg's event stream: a websocket server on 127.0.0.1 that
// the test drives. It accepts every connection, records when it came, the
// subprotocols its handshake offered and every text message it sent, and
// answers the handshake with the subprotocol reply the test chose, or not
// at all. The test sends text, binary, ping and close frames to any
// upgraded connection, in order.
//
// One thread runs every connection asynchronously, so hundreds of streams
// cost one thread here.
#ifndef QUORVANE_TESTS_SUPPORT_FAKE_CODEG_STREAM_H_
#define QUORVANE_TESTS_SUPPORT_FAKE_CODEG_STREAM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FakeCodegStream {
 public:
  using Clock = std::chrono::steady_clock;

  // What one accepted connection has shown so far.
  struct Connection {
    Clock::time_point accepted_at;
    bool requested = false;                // the upgrade request arrived
    std::string target;                    // of the upgrade request
    std::optional<std::string> protocols;  // its Sec-WebSocket-Protocol
    bool upgraded = false;                 // the handshake reply was sent
    std::vector<std::string> texts;        // text messages, in order
    bool ended = false;                    // closed or broken, either side
  };

  // Listening at once on a port the system chose.
  FakeCodegStream();
  FakeCodegStream(const FakeCodegStream&) = delete;
  FakeCodegStream& operator=(const FakeCodegStream&) = delete;
  // Closes every connection and joins the server thread.
  ~FakeCodegStream();

  uint16_t port() const { return port_; }

  // The `Sec-WebSocket-Protocol` headers of later handshake replies, one per
  // value: {} sends none. The default selects "codeg-events".
  void set_protocol_reply(std::vector<std::string> values);
  // While set, later upgrade requests are read and never answered.
  void set_silent(bool silent);

  std::vector<Connection> connections() const;
  // Waits up to `timeout` until `holds` is true of the connections.
  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& holds,
                  std::chrono::milliseconds timeout) const;
  // Waits until at least `count` connections were accepted.
  bool wait_for_connections(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until connection `index` sent at least `count` text messages.
  bool wait_for_texts(size_t index, size_t count, std::chrono::milliseconds timeout) const;

  // Frames for connection `index` (in accept order), sent in call order
  // once it is upgraded; dropped when it has ended or was not accepted yet.
  void send_text(size_t index, std::string text);
  void send_binary(size_t index, std::string bytes);
  void send_ping(size_t index);
  // A Close frame (normal closure); the connection ends after it.
  void send_close(size_t index);

 private:
  struct Impl;
  struct Session;
  struct Frame;

  void queue_frame(size_t index, Frame frame);

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Connection> records_;
  std::vector<std::string> protocol_reply_{"codeg-events"};
  bool silent_ = false;
  std::thread thread_;
};

#endif  // QUORVANE_TESTS_SUPPORT_FAKE_CODEG_STREAM_H_
