/*
 * Starts GStreamer and runs a GLib main loop on a thread of its own. Work reaches that thread as
 * GLib sources attached to the loop's context: post() adds one that runs once, every() a timer
 * that repeats while its function answers true. Each source owns its function through a heap
 * object that GLib hands back to a free callback. The destructor asks the loop to quit, and the
 * thread then drains what is still ready.
 */
#include "webrtc/webrtc_engine.h"

#include <gst/gst.h>

#include <algorithm>
#include <future>
#include <mutex>

namespace velorand {

// Held by the engine and by the thread's lambda, so the context stays valid when the engine dies
// on the loop thread and the thread is detached.
struct WebRTCEngine::Loop {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  ~Loop() {
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }
};

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean runPosted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

struct Repeated {
  std::function<bool()> fn;
};

gboolean runRepeated(gpointer data) {
  return static_cast<Repeated*>(data)->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeRepeated(gpointer data) { std::unique_ptr<Repeated> owned(static_cast<Repeated*>(data)); }

void freePosted(gpointer data) {
  // Ownership was handed to GLib by post(); this is where it comes back.
  std::unique_ptr<Posted> owned(static_cast<Posted*>(data));
}

}  // namespace

Result<std::shared_ptr<WebRTCEngine>> WebRTCEngine::create() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "appsrc", "appsink", "rtpvp8pay"}) {
    // The lookup returns a reference, given back at once since only the element's presence matters
    // here.
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return fail(std::string("webrtc: GStreamer element ") + name + " is not installed");
    gst_object_unref(f);
  }
  std::shared_ptr<WebRTCEngine> e(new WebRTCEngine());
  e->loop_ = std::make_shared<Loop>();
  e->loop_->ctx = g_main_context_new();
  e->loop_->loop = g_main_loop_new(e->loop_->ctx, FALSE);
  // The thread holds this promise by reference; create() waits for the id before it returns, so
  // onLoopThread() has a real id to compare with from the start.
  std::promise<std::thread::id> started;
  auto fut = started.get_future();
  auto thread = Thread::start("gst-loop", [loop = e->loop_, &started](std::stop_token) {
    g_main_context_push_thread_default(loop->ctx);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop->loop);
    // Whatever was posted after the loop was asked to quit still runs, so no teardown is lost.
    while (g_main_context_iteration(loop->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(loop->ctx);
  });
  if (!thread) return fail("webrtc: " + thread.error().text);
  e->thread_ = std::move(*thread);
  e->loopThreadID_ = fut.get();
  return e;
}

WebRTCEngine::~WebRTCEngine() {
  if (!loop_) return;
  g_main_loop_quit(loop_->loop);
  // The last reference can be dropped by a job running on the loop itself.
  if (thread_.isCurrent()) thread_.detach();
  else thread_.join();
}

void WebRTCEngine::post(std::function<void()> fn) {
  auto p = std::make_unique<Posted>(Posted{std::move(fn)});
  GSource* src = g_idle_source_new();
  // An idle source starts at a lower priority than timers, so busy timers could hold posted work
  // back; at equal priority both get their turn.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  // From here GLib owns the object and calls freePosted when the source is destroyed, whether or
  // not it ran.
  g_source_set_callback(src, runPosted, p.release(), freePosted);
  g_source_attach(src, loop_->ctx);
  g_source_unref(src);
}

void WebRTCEngine::every(std::chrono::milliseconds period, std::function<bool()> fn) {
  auto r = std::make_unique<Repeated>(Repeated{std::move(fn)});
  // Zero or a negative period becomes 1 ms: zero would keep the loop spinning, and -5 cast to an
  // unsigned guint would wait for weeks.
  GSource* src = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(period.count(), 1)));
  g_source_set_callback(src, runRepeated, r.release(), freeRepeated);
  g_source_attach(src, loop_->ctx);
  g_source_unref(src);
}

}  // namespace velorand
