// The one owner of every thread the agent starts. On the routers a process has about 2 GiB of
// address space and a thread started with the C library's default reserves 8 MiB of it, so a
// few hundred threads end the process. Threads started here get a small stack, a name (shown
// by ps and top), a stop token, and a join when their owner goes; a thread that cannot start is
// an error value the caller turns into a 503, a reset stream or a later retry, never an
// exception escaping an I/O loop.
//
// Thread: one thread, like std::jthread. ThreadGroup: threads of one purpose sharing a stop
// signal and an optional cap, finished ones joined as new ones start. WorkerPool: reusable
// threads for tasks that may block, at most a fixed number at once, refusing work when full.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace velorand {

// The stack of every thread started here: 256 KiB unless the build says otherwise, four times
// that under the sanitizers, whose instrumented frames take several times the stack.
extern const size_t kThreadStackBytes;

// Makes bytes the stack of every thread started without an explicit size, the libraries' own
// threads included (std::thread, GLib and GStreamer, libnice, avahi). Call once at start-up.
Result<> setDefaultThreadStack(size_t bytes = kThreadStackBytes);

// Move-only, so a body can own its sockets and descriptors.
#if defined(__cpp_lib_move_only_function)
using ThreadBody = std::move_only_function<void(std::stop_token)>;
#else
// The routers' C++ library (libc++) has no std::move_only_function yet: the same, for this one
// signature.
class ThreadBody {
 public:
  ThreadBody() noexcept = default;
  ThreadBody(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): as the standard's
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ThreadBody> &&
                                              std::is_invocable_v<std::decay_t<F>&, std::stop_token>>>
  ThreadBody(F&& f)  // NOLINT(google-explicit-constructor): as the standard's
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
  ThreadBody(ThreadBody&&) noexcept = default;
  ThreadBody& operator=(ThreadBody&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()(std::stop_token stop) { impl_->call(std::move(stop)); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call(std::stop_token stop) = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    void call(std::stop_token stop) override { std::invoke(f, std::move(stop)); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};
#endif

class Thread {
 public:
  Thread() noexcept = default;
  // Starts body on a new thread. The token it gets fires on requestStop(), on destruction, and
  // when parent fires. Only the first 15 bytes of name are shown by the system.
  static Result<Thread> start(std::string name, ThreadBody body, std::stop_token parent = {},
                              size_t stackBytes = kThreadStackBytes);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;  // stops and joins the thread this one held
  ~Thread();                               // requests stop, then joins (lets go when on itself)

  bool joinable() const noexcept { return joinable_; }
  // The body has returned (the thread may still be on its way out; join() is then quick).
  bool finished() const noexcept { return done_ && done_->load(std::memory_order_acquire); }
  void requestStop() noexcept { stop_.request_stop(); }
  void join() noexcept;
  // For the one case where the last owner may be the thread itself (a job on an event loop
  // dropping the loop's owner): it cannot join itself, so it is let go to end on its own.
  bool isCurrent() const noexcept { return joinable_ && ::pthread_equal(tid_, ::pthread_self()); }
  void detach() noexcept;

 private:
  pthread_t tid_{};
  bool joinable_ = false;
  std::stop_source stop_{std::nostopstate};
  std::shared_ptr<std::atomic<bool>> done_;
};

class ThreadGroup {
 public:
  // cap 0: no cap.
  explicit ThreadGroup(std::string name, size_t cap = 0, size_t stackBytes = kThreadStackBytes);
  ~ThreadGroup();  // stopAndJoin()
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts body with the group's stop token. Fails when the group is stopping, when cap
  // threads are still running, or when the system refuses a thread.
  Result<> spawn(ThreadBody body);
  // Requests stop and joins every thread; later spawns fail. Called on one of the group's own
  // threads (its owner went away there), that thread is let go to end on its own.
  void stopAndJoin();
  size_t running() const;  // started and not yet finished
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::string name_;
  size_t cap_;
  size_t stack_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::list<Thread> threads_;
  bool closed_ = false;
};

class WorkerPool {
 public:
  // At most cap tasks at once; a thread that finds no work for idleLinger ends.
  WorkerPool(std::string name, size_t cap, Duration idleLinger = std::chrono::seconds(30),
             size_t stackBytes = kThreadStackBytes);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle thread, or a new one below the cap; fails at once when cap tasks are
  // running or a thread cannot start: queuing behind tasks that may block for seconds would
  // only hide the overload from the client.
  Result<> tryRun(ThreadBody task);
  // Requests stop (running tasks see it on their token), drops nothing running, joins all.
  void stop();
  size_t busy() const;     // tasks running or handed over
  size_t threads() const;  // threads alive, busy or idle

 private:
  void work(std::stop_token st);

  const size_t cap_;
  const Duration linger_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ThreadBody> tasks_;
  size_t idle_ = 0;
  size_t live_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  ThreadGroup group_;  // last: its threads use everything above
};

}  // namespace velorand
