// An unbuffered queue: send returns only once a receiver has taken the value, so a sender
// knows its request reached the worker. A receiver can wait on two channels at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

namespace velorand {

namespace detail {
// Shared wake-up point for a receiver waiting on several channels.
struct Waker {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t generation = 0;
  void wake() {
    std::lock_guard l(mu);
    ++generation;
    cv.notify_all();
  }
};
}  // namespace detail

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until a receiver takes v; false when the stop signal fired first.
  bool send(T v, std::stop_token st) { return sendUntil(std::move(v), st, std::nullopt); }

  // Waits at most timeout for a receiver; false when nobody took v in time.
  bool sendFor(T v, std::chrono::nanoseconds timeout, std::stop_token st = {}) {
    return sendUntil(std::move(v), st, std::chrono::steady_clock::now() + timeout);
  }

  // Takes a waiting value without blocking.
  std::optional<T> tryRecv() {
    std::lock_guard l(mu_);
    if (pending_.empty()) return std::nullopt;
    return takeOldest();
  }

  // Waits for a value; nullopt when the stop signal fired.
  std::optional<T> recv(std::stop_token st) {
    std::unique_lock l(mu_);
    if (!cv_.wait(l, st, [&] { return !pending_.empty(); })) return std::nullopt;
    return takeOldest();
  }

  void attach(std::shared_ptr<detail::Waker> w) {
    std::lock_guard l(mu_);
    waker_ = std::move(w);
  }

 private:
  struct Slot {
    T value;
    bool taken = false;
  };

  // Hands the oldest waiting value over and wakes its sender; mu_ held, a value waiting.
  T takeOldest() {
    auto slot = pending_.front();
    pending_.pop_front();
    slot->taken = true;
    T v = std::move(slot->value);
    cv_.notify_all();
    return v;
  }

  bool sendUntil(T v, std::stop_token st, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto slot = std::make_shared<Slot>(Slot{std::move(v), false});
    std::shared_ptr<detail::Waker> waker;
    {
      std::lock_guard l(mu_);
      pending_.push_back(slot);
      waker = waker_;
      cv_.notify_all();
    }
    if (waker) waker->wake();
    std::unique_lock l(mu_);
    bool taken = deadline ? cv_.wait_until(l, st, *deadline, [&] { return slot->taken; })
                          : cv_.wait(l, st, [&] { return slot->taken; });
    if (!taken && !slot->taken) {
      // Withdraw the offer; a receiver can no longer take it.
      std::erase(pending_, slot);
      return false;
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Slot>> pending_;
  std::shared_ptr<detail::Waker> waker_;
};

// Receives from whichever of two channels has a value first. Both channels must stay attached
// to this selector for its lifetime (one selector per receiving worker).
template <class A, class B>
class Select2 {
 public:
  Select2(Channel<A>& a, Channel<B>& b) : a_(a), b_(b), waker_(std::make_shared<detail::Waker>()) {
    a_.attach(waker_);
    b_.attach(waker_);
  }
  ~Select2() {
    a_.attach(nullptr);
    b_.attach(nullptr);
  }
  Select2(const Select2&) = delete;
  Select2& operator=(const Select2&) = delete;

  // index 0 carries an A, index 1 a B; nullopt when the stop signal fired.
  std::optional<std::variant<A, B>> recv(std::stop_token st) {
    while (!st.stop_requested()) {
      uint64_t gen;
      {
        std::lock_guard l(waker_->mu);
        gen = waker_->generation;
      }
      if (auto v = a_.tryRecv()) return std::variant<A, B>(std::in_place_index<0>, std::move(*v));
      if (auto v = b_.tryRecv()) return std::variant<A, B>(std::in_place_index<1>, std::move(*v));
      std::unique_lock l(waker_->mu);
      waker_->cv.wait(l, st, [&] { return waker_->generation != gen; });
    }
    return std::nullopt;
  }

 private:
  Channel<A>& a_;
  Channel<B>& b_;
  std::shared_ptr<detail::Waker> waker_;
};

}  // namespace velorand
