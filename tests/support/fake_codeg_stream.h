// A stand-in for Codeg's event stream: a websocket server on 127.0.0.1 that
// the test drives. It accepts every upgrade request, records when its
// connection came, the subprotocols its handshake offered and every text
// message it sent, and answers the handshake with the subprotocol reply the
// test chose, or not at all. The test sends text, binary, ping and close
// frames to any upgraded connection, in order, or raw bytes that break the
// protocol.
//
// Like Codeg, it shares its port with a web service: the listener is a
// FakeHttpServer, which answers every request that is no upgrade through
// the handler given here, and hands each upgrade over. One thread runs
// every upgraded connection asynchronously, so hundreds of streams cost
// one thread here.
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

#include "support/fake_http_server.h"

class FakeCodegStream {
 public:
  using Clock = std::chrono::steady_clock;

  // What one upgrade request's connection has shown so far.
  struct Connection {
    Clock::time_point accepted_at;         // of its connection
    std::string target;                    // of the upgrade request
    std::optional<std::string> protocols;  // its Sec-WebSocket-Protocol
    bool upgraded = false;                 // the handshake reply was sent
    std::vector<std::string> texts;        // text messages, in order
    bool ended = false;                    // closed or broken, either side
    uint64_t flooded = 0;                  // messages (or raw pieces) its floods wrote
    bool flood_over = false;               // its last flood ran out
  };

  // Listening at once on a port the system chose. Requests that are no
  // upgrade get `web`'s answer, or 404 when there is none.
  explicit FakeCodegStream(FakeHttpServer::Handler web = nullptr);
  FakeCodegStream(const FakeCodegStream&) = delete;
  FakeCodegStream& operator=(const FakeCodegStream&) = delete;
  // Closes every connection and joins the server threads.
  ~FakeCodegStream();

  uint16_t port() const { return static_cast<uint16_t>(web_->port()); }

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
  // Bytes written to the connection's TCP stream as they are, whatever
  // frames they make or break. From then on the connection neither reads
  // nor answers anything, and its TCP connection stays open until the
  // server ends: a peer that misbehaves and does not let go.
  void send_raw(size_t index, std::string bytes);
  // Text messages `message(0)`, `message(1)`, ... for `length` from when
  // the frames before it are written, each written as soon as the one
  // before it was: the reader's pace, through TCP, is the only brake.
  void flood(size_t index, std::function<std::string(uint64_t)> message,
             Clock::duration length);
  // `bytes` written as they are, over and over, each time as soon as they
  // went out, for `length`; the connection is then deaf and held open as
  // after `send_raw`. A peer that keeps the line busy without end.
  void flood_raw(size_t index, std::string bytes, Clock::duration length);

 private:
  struct Impl;
  struct Session;
  struct Frame;

  void queue_frame(size_t index, Frame frame);
  // Takes over the connection of an upgrade request the web server read.
  void adopt(int fd, const RecordedRequest& request);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Connection> records_;
  std::vector<std::string> protocol_reply_{"codeg-events"};
  bool silent_ = false;
  std::thread thread_;
  // Its threads hand connections to `thread_`, so it stops first.
  std::unique_ptr<FakeHttpServer> web_;
};

// The head of a frame as a server writes it (unmasked), for `send_raw`:
// its first byte (the FIN and reserved bits and the opcode) and the payload
// length it declares, in the shortest form.
std::string server_frame_head(unsigned char first, uint64_t length);
// A whole frame: its head and `payload`.
std::string server_frame(unsigned char first, const std::string& payload);

#endif  // QUORVANE_TESTS_SUPPORT_FAKE_CODEG_STREAM_H_
