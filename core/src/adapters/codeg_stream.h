// One live event stream per Codeg connection: a websocket to Codeg's web
// service on a detached thread of its own, which attaches to the
// connection's events and hands every message of its subscription to the
// event sink (a `codeg_stream` command for the collector). The thread never
// touches the adapter host; it shares only the cells of its subscription.
//
// Callers: the Codeg adapter on the collector thread, which owns the
// subscriptions and drops them to stop their threads.
//
// The threads are detached and may still run while the process exits, so
// nothing they use may be an object that exit destroys (see the .cc). The
// websocket library stays inside codeg_stream.cc.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_STREAM_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_STREAM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/codeg_api.h"
#include "json_util.h"
#include "platform.h"

// What a thread waiting for the collector waits for: at most this many of
// its posts in flight, and this many bytes of small ones, none of them
// large when `no_large` is set.
struct CodegStreamPostsWanted {
  size_t messages = SIZE_MAX;
  size_t small_bytes = SIZE_MAX;
  bool no_large = false;
};

// The thread's current socket, so that a stop from the collector can shut
// it down and wake a blocked connect, read or write (the thread closes it
// only under `mu`, as it takes it out of here); and the thread's messages
// still on their way to the collector.
struct CodegStreamSocket {
  std::mutex mu;
  int fd = -1;
  // Posts whose tickets have not all gone, the bytes of the small ones
  // among them, and how many are large.
  size_t messages_in_flight = 0;
  size_t small_bytes_in_flight = 0;
  size_t large_in_flight = 0;
  // Set while the thread waits for the collector: a ticket that goes wakes
  // it only once it may go on, so that a stream flooding a busy collector
  // costs the collector no wake-up for every message it takes.
  std::optional<CodegStreamPostsWanted> wanted;
  // Wakes a thread pausing between attempts or waiting for the collector
  // to take its messages (waits under `mu`).
  std::condition_variable wake;

  bool has(const CodegStreamPostsWanted& w) const {
    return messages_in_flight <= w.messages && small_bytes_in_flight <= w.small_bytes &&
           (!w.no_large || large_in_flight == 0);
  }
};

// The most one stream message may hold. Larger ones are not read: the
// stream catches up on the connection's state instead (see below).
constexpr size_t kCodegStreamMessageBytes = 4u << 20;
// What each stream holds of its own: the small message it is reading and
// those it posted that the collector has not handled yet. Codeg's events
// are a few hundred bytes; a message up to this size is read without
// waiting on any other stream, and 512 streams hold at most 32 MiB of them.
constexpr size_t kCodegStreamOwnBytes = 64u << 10;
// What the stream threads together may hold of larger messages, those
// they are reading and those waiting for the collector (as text: the
// collector parses them one at a time). A thread reserves what its message
// needs before it reads the rest, in the order the threads asked; beyond
// the ceiling the rest waits in its socket and TCP slows Codeg down.
constexpr size_t kCodegStreamsHeldBytes = 64u << 20;

// One message's text as its thread read it: a small one on the heap, a
// larger one in a mapping of its own, which goes back to the system the
// moment the collector is done with it (the allocator would keep it in the
// arena of the thread that read it, one arena per stream thread).
struct CodegStreamText {
  std::string small;
  MappedBytes large;

  std::string_view view() const {
    return large.data() ? std::string_view(large.data(), large.size()) : std::string_view(small);
  }
};

// One post on its way to the collector, with the message it carries. The
// command that carries it keeps the ticket until the collector has handled
// it; the ticket also goes when the command is refused or dropped
// unhandled, since the collector is gone. A small message counts against
// its stream's kCodegStreamOwnBytes, a large one holds the bytes its thread
// reserved of kCodegStreamsHeldBytes. A thread reads on only while few of
// its posts are in flight, none of them large, so a stream faster than the
// collector is slowed by TCP instead of queuing in the service's memory.
class CodegStreamTicket {
 public:
  // `reserved`: the bytes of kCodegStreamsHeldBytes that a large message
  // took, released with the ticket; 0 for a small one (or none).
  CodegStreamTicket(std::shared_ptr<CodegStreamSocket> slot, CodegStreamText text,
                    size_t reserved = 0);
  ~CodegStreamTicket();
  CodegStreamTicket(const CodegStreamTicket&) = delete;
  CodegStreamTicket& operator=(const CodegStreamTicket&) = delete;

  std::string_view text() const { return text_.view(); }

 private:
  std::shared_ptr<CodegStreamSocket> slot_;
  CodegStreamText text_;
  size_t small_bytes_ = 0;
  size_t reserved_ = 0;
};

using CodegStreamTicketRef = std::shared_ptr<const CodegStreamTicket>;

// What a stream thread posts: a JSON object with its `connection_id` and
// `subscription_id`, and the ticket, which holds
// - the text of one message of its subscription as Codeg sent it,
//   unparsed (the collector parses it, so what waits for the collector is
//   only text), or
// - nothing, with `realign` true in the object: Codeg sent a message larger
//   than kCodegStreamMessageBytes (a reply with a long backlog, say).
//   Attaching again from the same sequence number would bring the same
//   message, so the collector catches up on the connection's state from
//   Codeg's web service first; the thread attaches again only once the
//   collector has handled everything it posted.
// Shared with the stream threads.
using CodegEventSink = std::shared_ptr<const std::function<void(json, CodegStreamTicketRef)>>;

// Owned by the collector, keyed by connection id. Dropping it (destroying,
// or assigning over it) stops its thread: there is no other way to stop one.
struct CodegSubscription {
  std::string conversation_id;
  std::string subscription_id;  // "companion-<ms>-<n>"
  CodegWebService service;      // what its thread connects with
  // The last Codeg event applied for this connection, -1 while none. The
  // collector alone writes it; the thread reads it for each attach.
  std::shared_ptr<std::atomic<int64_t>> last_seq;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<CodegStreamSocket> socket;

  CodegSubscription() = default;
  CodegSubscription(CodegSubscription&&) = default;
  CodegSubscription& operator=(CodegSubscription&& other) noexcept;
  CodegSubscription(const CodegSubscription&) = delete;
  CodegSubscription& operator=(const CodegSubscription&) = delete;
  ~CodegSubscription();
};

// Starts the detached stream thread; nullopt when the system refuses a new
// thread (a later post tries again).
std::optional<CodegSubscription> start_codeg_stream(const std::string& connection_id,
                                                    const std::string& conversation_id,
                                                    const std::string& subscription_id,
                                                    const CodegWebService& service,
                                                    CodegEventSink sink);

// Sets the stop flag and shuts the thread's connection down; the thread
// ends within 100 ms. Idempotent; run by the destructor.
void stop_codeg_stream(CodegSubscription& subscription);

// What one stream thread holds of the process's open descriptors while it
// is connected: its socket. (What the websocket library needs beside it is
// shared by all threads.)
constexpr uint64_t kCodegStreamDescriptors = 1;
// How many stream threads may hold a place at once (a thread with a place
// is connected, or pausing between attempts), for the process's limit on
// open descriptors; no bound until set. A thread beyond it waits for a
// place before its first attempt (a stop still ends it at once), takes one
// as soon as a thread ends, and keeps it until it ends itself. Set by
// `serve` at start-up.
void set_codeg_stream_places(size_t places);

// One step of the pause after a failed attempt; a stop ends the pause at
// once.
constexpr std::chrono::milliseconds kCodegStreamPauseStep{100};

// What a stream thread owns: its own copies, and shares of the
// subscription's cells and of the sink.
struct CodegStreamTask {
  uint16_t port = 0;
  std::string token;
  std::string subscription_id;
  std::string connection_id;
  std::shared_ptr<std::atomic<int64_t>> last_seq;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<CodegStreamSocket> socket;
  CodegEventSink sink;
  // Tests shorten the pause and watch its length (in steps) as it begins.
  std::chrono::milliseconds pause_step = kCodegStreamPauseStep;
  std::function<void(int)> on_pause;
};

// The task of a new subscription: `last_seq` -1, not stopped, no socket.
CodegStreamTask new_codeg_stream_task(const std::string& connection_id,
                                      const std::string& subscription_id,
                                      const CodegWebService& service, CodegEventSink sink);

// `start_codeg_stream` for a task already built: starts the detached thread
// and returns the subscription holding the other shares of its cells.
std::optional<CodegSubscription> launch_codeg_stream(CodegStreamTask task,
                                                     std::string conversation_id);

// The thread's body: connect, handshake, attach, read, and after each
// failure pause and start over, until the stop flag is set.
void run_codeg_stream(CodegStreamTask task);

// Steps of `kCodegStreamPauseStep` after the failure numbered `failures`
// (from 0; never reset): 0.5 s doubling to 30 s.
int codeg_stream_pause_steps(uint32_t failures);

// Base64 with the URL-safe alphabet and without padding (RFC 4648 §5).
std::string base64url(std::string_view bytes);

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_STREAM_H_
