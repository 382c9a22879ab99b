// An unbounded first-in-first-out channel with one sending end and one receiving end.
// The sender lives on the job's worker thread, the receiver on the UI thread. Sending never
// waits; receiving never waits. Dropping either end closes the channel for the other.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace shell {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::deque<T> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace channel_detail

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    return *this;
  }
  ~Sender() { close(); }

  // False when the receiving end is gone; the message is then dropped.
  bool send(T message) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return false;
    shared_->queue.push_back(std::move(message));
    return true;
  }

  // Like `send`, for a message of which only the newest of its kind counts: while more than
  // `backlog` messages wait unread and `replaceable` holds for the newest of them, it takes that
  // one's place. A reader that drains the channel and keeps its last message ends at the same
  // one either way; a reader that has fallen behind no longer costs a message per send.
  template <class Replaceable>
  bool send_replacing(T message, size_t backlog, Replaceable replaceable) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return false;
    auto& queue = shared_->queue;
    if (queue.size() > backlog && replaceable(queue.back())) queue.back() = std::move(message);
    else queue.push_back(std::move(message));
    return true;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) {}
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->sender_alive = false;
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  enum class State { Message, Empty, Closed };
  struct Received {
    State state;
    std::optional<T> message;
  };

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    return *this;
  }
  ~Receiver() { close(); }

  // The oldest waiting message; else Empty while the sender lives, Closed once it is gone.
  // Messages sent before the sender went away still come before Closed.
  Received try_receive() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->queue.empty()) {
      Received r{State::Message, std::move(shared_->queue.front())};
      shared_->queue.pop_front();
      return r;
    }
    return {shared_->sender_alive ? State::Empty : State::Closed, std::nullopt};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) {}
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->queue.clear();
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

}  // namespace shell
