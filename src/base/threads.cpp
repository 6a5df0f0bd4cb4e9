#include "base/threads.h"

#include <cstring>
#include <exception>

#include "base/log.h"

namespace velorand {

#ifndef VELORAND_THREAD_STACK_KIB
#define VELORAND_THREAD_STACK_KIB 256
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kThreadStackBytes = size_t{VELORAND_THREAD_STACK_KIB} * 1024 * 4;
#else
const size_t kThreadStackBytes = size_t{VELORAND_THREAD_STACK_KIB} * 1024;
#endif

namespace {

// What the new thread needs; owned by the thread once pthread_create succeeded.
struct Launch {
  std::string name;
  ThreadBody body;
  std::stop_token own;
  std::stop_token parent;
  std::stop_source ownSource;
  std::shared_ptr<std::atomic<bool>> done;
};

void* trampoline(void* arg) {
  std::unique_ptr<Launch> l(static_cast<Launch*>(arg));
  ::pthread_setname_np(::pthread_self(), l->name.substr(0, 15).c_str());
  {
    // The parent's stop reaches the body through the thread's own token.
    std::stop_callback link(l->parent, [src = l->ownSource]() mutable { src.request_stop(); });
    try {
      l->body(l->own);
    } catch (const std::exception& e) {
      // A thread body that throws would otherwise take the whole agent down.
      logf("[THREAD] {} ended by an exception: {}", l->name, e.what());
    } catch (...) {
      logf("[THREAD] {} ended by an exception", l->name);
    }
    l->body = nullptr;  // captured state goes before the owner may see the thread as finished
  }
  l->done->store(true, std::memory_order_release);
  return nullptr;
}

class Attr {
 public:
  explicit Attr(size_t stackBytes) {
    ok_ = ::pthread_attr_init(&a_) == 0;
    if (ok_ && stackBytes > 0) err_ = ::pthread_attr_setstacksize(&a_, stackBytes);
  }
  ~Attr() {
    if (ok_) ::pthread_attr_destroy(&a_);
  }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
  pthread_attr_t* get() { return &a_; }
  int error() const { return ok_ ? err_ : ENOMEM; }

 private:
  pthread_attr_t a_{};
  bool ok_ = false;
  int err_ = 0;
};

}  // namespace

Result<> setDefaultThreadStack(size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own thread start refuses a changed default (EINVAL); its builds never run
  // on a router.
  (void)bytes;
  return {};
#endif
  Attr a(bytes);
  if (int e = a.error()) return fail(std::string("thread stack size: ") + std::strerror(e));
  if (int e = ::pthread_setattr_default_np(a.get())) return fail(std::string("thread stack size: ") + std::strerror(e));
  return {};
}

Result<Thread> Thread::start(std::string name, ThreadBody body, std::stop_token parent, size_t stackBytes) {
  Attr attr(stackBytes);
  if (int e = attr.error()) return fail("start thread " + name + ": " + std::strerror(e));
  auto launch = std::make_unique<Launch>();
  launch->name = name;
  launch->body = std::move(body);
  launch->own = launch->ownSource.get_token();
  launch->parent = std::move(parent);
  launch->done = std::make_shared<std::atomic<bool>>(false);

  Thread t;
  t.stop_ = launch->ownSource;
  t.done_ = launch->done;
  if (int e = ::pthread_create(&t.tid_, attr.get(), trampoline, launch.get()))
    return fail("start thread " + name + ": " + std::strerror(e));
  (void)launch.release();  // the thread owns it now
  t.joinable_ = true;
  return t;
}

Thread::Thread(Thread&& o) noexcept
    : tid_(o.tid_), joinable_(std::exchange(o.joinable_, false)), stop_(std::move(o.stop_)), done_(std::move(o.done_)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    requestStop();
    join();
    tid_ = o.tid_;
    joinable_ = std::exchange(o.joinable_, false);
    stop_ = std::move(o.stop_);
    done_ = std::move(o.done_);
  }
  return *this;
}

Thread::~Thread() {
  requestStop();
  join();
}

void Thread::join() noexcept {
  if (!joinable_) return;
  // A thread cannot wait for itself: its owner went away on it, so it ends on its own.
  if (isCurrent()) {
    detach();
    return;
  }
  ::pthread_join(tid_, nullptr);
  joinable_ = false;
}

void Thread::detach() noexcept {
  if (!joinable_) return;
  ::pthread_detach(tid_);
  joinable_ = false;
}

ThreadGroup::ThreadGroup(std::string name, size_t cap, size_t stackBytes)
    : name_(std::move(name)), cap_(cap), stack_(stackBytes) {}

ThreadGroup::~ThreadGroup() { stopAndJoin(); }

Result<> ThreadGroup::spawn(ThreadBody body) {
  std::list<Thread> finished;  // joined after the lock is released
  std::lock_guard l(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->finished()) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  if (closed_) return fail(name_ + ": stopping");
  if (cap_ > 0 && threads_.size() >= cap_) return fail(name_ + ": " + std::to_string(cap_) + " threads busy");
  auto t = Thread::start(name_, std::move(body), stop_.get_token(), stack_);
  if (!t) return fail(t.error());
  threads_.push_back(std::move(*t));
  return {};
}

void ThreadGroup::stopAndJoin() {
  std::list<Thread> all;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    stop_.request_stop();
    all.swap(threads_);
  }
  all.clear();
}

size_t ThreadGroup::running() const {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& t : threads_) n += t.finished() ? 0 : 1;
  return n;
}

WorkerPool::WorkerPool(std::string name, size_t cap, Duration idleLinger, size_t stackBytes)
    // The pool counts its own threads: one that lingered out may not have left the group yet.
    : cap_(cap), linger_(idleLinger), group_(std::move(name), 0, stackBytes) {}

WorkerPool::~WorkerPool() { stop(); }

Result<> WorkerPool::tryRun(ThreadBody task) {
  std::lock_guard l(mu_);
  if (stopping_) return fail("stopping");
  if (running_ >= cap_) return fail("all " + std::to_string(cap_) + " workers busy");
  tasks_.push_back(std::move(task));
  ++running_;
  if (idle_ > 0) cv_.notify_one();
  // With cap threads alive, fewer than cap tasks are running or queued, so a thread that is
  // idle, or starting, or about to finish its task, will take this one.
  if (idle_ >= tasks_.size() || live_ >= cap_) return {};
  // Every idle thread has a task already: this one needs a thread of its own. The lock stays
  // held, so on failure the task at the back is still ours to take back.
  auto started = group_.spawn([this](std::stop_token st) { work(st); });
  if (started) {
    ++live_;
    return {};
  }
  tasks_.pop_back();
  --running_;
  return fail(started.error());
}

void WorkerPool::work(std::stop_token st) {
  std::unique_lock l(mu_);
  for (;;) {
    while (!tasks_.empty()) {
      ThreadBody task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      task(st);
      task = nullptr;
      l.lock();
      --running_;
    }
    if (stopping_) break;
    ++idle_;
    bool got = cv_.wait_for(l, st, linger_, [&] { return !tasks_.empty(); });
    --idle_;
    if (!got) break;  // lingered long enough, or stopping
  }
  --live_;
}

void WorkerPool::stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  group_.stopAndJoin();
  std::lock_guard l(mu_);
  // Tasks handed to a thread that saw the stop before taking them never ran.
  running_ -= tasks_.size();
  tasks_.clear();
}

size_t WorkerPool::busy() const {
  std::lock_guard l(mu_);
  return running_;
}

size_t WorkerPool::threads() const {
  std::lock_guard l(mu_);
  return live_;
}

}  // namespace velorand
