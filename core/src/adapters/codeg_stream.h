// One live event stream per Codeg connection: a websocket to Codeg's web
// service on a detached thread of its own, which attaches to the
// connection's events and hands every message of its subscription to the
// event sink (a `codeg_stream` command for the collector). The thread never
// touches the adapter host; it shares only the cells of its subscription.
//
// Callers: the Codeg adapter on the collector thread, which owns the
// subscriptions and drops them to stop their threads.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_STREAM_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_STREAM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapters/codeg_api.h"
#include "json_util.h"

// Posts one stream message to the collector; shared with the stream threads.
using CodegEventSink = std::shared_ptr<const std::function<void(json)>>;

// The thread's current connection as a second descriptor, so that a stop
// from the collector can shut it down and wake a blocked read or write.
struct CodegStreamSocket {
  std::mutex mu;
  int fd = -1;
};

// Owned by the collector, keyed by connection id. Dropping it (destroying,
// or assigning over it) stops its thread: there is no other way to stop one.
struct CodegSubscription {
  std::string conversation_id;
  std::string subscription_id;  // "companion-<ms>-<n>"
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

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_STREAM_H_
