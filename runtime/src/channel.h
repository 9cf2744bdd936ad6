// An unbounded many-senders, one-receiver channel between threads, with the
// close rules the service relies on: a send fails once the receiver is gone,
// and the receiver learns when every sender is gone.
#ifndef QUORVANE_RUNTIME_CHANNEL_H_
#define QUORVANE_RUNTIME_CHANNEL_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

template <typename T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) {
      detach();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->cv.notify_one();
      return true;
    }

    // True when the receiver has taken every value sent (or is gone): a
    // sender that may hold a value back sends it only then, so the queue
    // does not grow faster than the receiver takes from it.
    bool all_taken() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mu);
      return state_->queue.empty();
    }

    void reset() {
      detach();
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        --state_->senders;
      }
      state_->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  enum class Status { kValue, kTimeout, kDisconnected };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Receiver() { close(); }

    // Waits up to `timeout`. kDisconnected only once the queue is empty and
    // every sender is gone.
    Status recv_for(std::chrono::milliseconds timeout, T& out) {
      std::unique_lock lock(state_->mu);
      bool ready = state_->cv.wait_for(lock, timeout, [&] {
        return !state_->queue.empty() || state_->senders == 0;
      });
      if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return Status::kValue;
      }
      return ready ? Status::kDisconnected : Status::kTimeout;
    }

    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mu);
      if (state_->queue.empty()) return std::nullopt;
      T v = std::move(state_->queue.front());
      state_->queue.pop_front();
      return v;
    }

    // Everything queued now, oldest first, without waiting: values sent
    // while the caller works through them wait for the next call.
    std::deque<T> take_all() {
      std::deque<T> taken;
      std::lock_guard lock(state_->mu);
      taken.swap(state_->queue);
      return taken;
    }

    // Drops what is queued; later sends fail.
    void close() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
      }
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

#endif  // QUORVANE_RUNTIME_CHANNEL_H_
