#include "adapters/codeg_stream.h"

#include <sys/socket.h>

CodegSubscription& CodegSubscription::operator=(CodegSubscription&& other) noexcept {
  if (this != &other) {
    stop_codeg_stream(*this);
    conversation_id = std::move(other.conversation_id);
    subscription_id = std::move(other.subscription_id);
    last_seq = std::move(other.last_seq);
    stop = std::move(other.stop);
    socket = std::move(other.socket);
  }
  return *this;
}

CodegSubscription::~CodegSubscription() { stop_codeg_stream(*this); }

// Not built yet: no thread is started.
std::optional<CodegSubscription> start_codeg_stream(const std::string&, const std::string&,
                                                    const std::string&, const CodegWebService&,
                                                    CodegEventSink) {
  return std::nullopt;
}

void stop_codeg_stream(CodegSubscription& subscription) {
  if (subscription.stop) subscription.stop->store(true, std::memory_order_relaxed);
  if (!subscription.socket) return;
  std::lock_guard lock(subscription.socket->mu);
  if (subscription.socket->fd >= 0) ::shutdown(subscription.socket->fd, SHUT_RDWR);
}
