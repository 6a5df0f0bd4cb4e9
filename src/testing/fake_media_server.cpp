/*
 * A small HTTP server on the loopback address that imitates a media server's API for listing,
 * adding and deleting paths, and records the requests it answers. One background thread runs the
 * network handlers while the test changes paths and failure settings from its own, with a mutex
 * around what they share. Each connection carries one request: it is read, answered from the
 * in-memory list according to the current mode, and then shut down.
 */
#include "testing/fake_media_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/json_writer.h"

namespace velorand::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct FakeMediaServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Used only by stop() and without a lock, so stop() must not be called from two threads at once.
  bool stopped = false;

  // Guards the members from here down to failDeletes, which the server thread and the test both
  // use. It is mutable so that the const getters can lock it.
  mutable std::mutex mu;
  std::vector<Path> paths;
  std::vector<Request> requests;
  int listCount = 0;
  Mode mode = Mode::Normal;
  std::chrono::milliseconds delay{0};
  int addStatus = 200;
  bool failDeletes = false;

  // One connection. Each pending handler holds a shared pointer to the session, which keeps it
  // alive until the last of them has run. The buffer, request and response are members because the
  // asynchronous calls go on using them after the function that started them has returned.
  struct Session : std::enable_shared_from_this<Session> {
    Impl& impl;
    tcp::socket socket;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    asio::steady_timer timer;
    Session(Impl& i, tcp::socket s) : impl(i), socket(std::move(s)), timer(i.ioc) {}

    void start() {
      auto self = shared_from_this();
      http::async_read(socket, buf, req, [self](error_code ec, size_t) {
        if (!ec) self->handle();
      });
    }

    void handle() {
      Mode mode;
      std::chrono::milliseconds delay;
      bool failDelete;
      {
        // Copies the settings and lets go of the lock before answer() is called, because answer()
        // locks the same mutex and would otherwise deadlock.
        std::lock_guard l(impl.mu);
        mode = impl.mode;
        delay = impl.delay;
        failDelete = impl.failDeletes && req.method() == http::verb::delete_;
        // A delete that is made to fail never reaches answer(), so it is recorded here, without
        // content type or body. Other requests met with GarbageBytes are not recorded.
        if (failDelete)
          impl.requests.push_back(Request{"DELETE", std::string(req.target()), "", ""});
      }
      if (mode == Mode::GarbageBytes || failDelete) {
        auto self = shared_from_this();
        // The buffer only refers to these bytes, so the handler holds them until the write is
        // done.
        auto junk = std::make_shared<std::string>("garbage \x01\x02\r\n\r\n");
        asio::async_write(socket, asio::buffer(*junk), [self, junk](error_code, size_t) {
          error_code ignored;
          self->socket.shutdown(tcp::socket::shutdown_both, ignored);
        });
        return;
      }
      // Runs before the delay, so in Slow mode the request is already recorded and its add or
      // delete already applied while the client is still waiting.
      res = impl.answer(req, mode);
      if (mode == Mode::Slow) {
        timer.expires_after(delay);
        timer.async_wait([self = shared_from_this()](error_code ec) {
          if (!ec) self->reply();
        });
        return;
      }
      reply();
    }

    void reply() {
      auto self = shared_from_this();
      http::async_write(socket, res, [self](error_code, size_t) {
        error_code ignored;
        self->socket.shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  };

  // Records the request before looking at it, so unknown targets that end in 404 appear in the
  // list too. The mutex is held to the end, so the test never sees a half-applied change.
  http::response<http::string_body> answer(const http::request<http::string_body>& req, Mode mode) {
    http::response<http::string_body> res{http::status::ok, 11};
    std::string target(req.target());
    std::lock_guard l(mu);
    requests.push_back(Request{std::string(req.method_string()), target,
                               std::string(req[http::field::content_type]), req.body()});
    // What follows the prefix is the name exactly as sent, without URL decoding: adding "cam%2F1"
    // stores "cam%2F1".
    constexpr std::string_view kAdd = "/v3/config/paths/add/", kDelete = "/v3/config/paths/delete/";
    if (req.method() == http::verb::get && target == "/v3/paths/list") {
      ++listCount;
      res.set(http::field::content_type, "application/json");
      if (mode == Mode::GarbageBody) {
        res.body() = "<html>not json";
      } else {
        JSONWriter w;
        w.beginObject().field("itemCount", static_cast<int64_t>(paths.size())).field("pageCount", 1);
        w.key("items").beginArray();
        for (const auto& p : paths) {
          w.beginObject().field("name", p.name).field("confName", p.name);
          w.key("source");
          if (p.sourceType.empty())
            w.null();
          else
            w.beginObject().field("type", p.sourceType).field("id", "").endObject();
          w.field("ready", p.ready).key("tracks").beginArray().endArray().endObject();
        }
        w.endArray().endObject();
        res.body() = w.take();
      }
    } else if (req.method() == http::verb::post && target.starts_with(kAdd)) {
      res.result(addStatus);
      std::string name = target.substr(kAdd.size());
      // Any 2xx status adds the path: 204 / 100 is 2, while 400 / 100 is 4 and leaves the list
      // alone. Adding a name that exists gets the same status but makes no second entry and does
      // not change the first.
      if (addStatus / 100 == 2 && std::none_of(paths.begin(), paths.end(), [&](const Path& p) { return p.name == name; }))
        paths.push_back(Path{name, false, "rtspSource"});
      if (addStatus / 100 != 2) res.body() = R"({"error":"refused"})";
    } else if (req.method() == http::verb::delete_ && target.starts_with(kDelete)) {
      std::string name = target.substr(kDelete.size());
      // Deleting an unknown name removes nothing and is still answered with 200.
      std::erase_if(paths, [&](const Path& p) { return p.name == name; });
    } else {
      res.result(http::status::not_found);
    }
    // Sets the length header from the body, so it has to come after the body is complete.
    res.prepare_payload();
    return res;
  }

  // Starts the next accept from inside the handler, so one accept is pending at a time. An error,
  // such as the one from closing the acceptor, ends the chain.
  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(*this, std::move(s))->start();
      accept();
    });
  }
};

FakeMediaServer::FakeMediaServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose a free port, which is read back here, so several
  // servers can run side by side.
  port_ = impl_->acceptor.local_endpoint().port();
  // The first accept has to be queued before the thread starts, because run() returns at once when
  // there is no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeMediaServer::~FakeMediaServer() { stop(); }

// Can be called again, as the destructor does after an explicit stop.
void FakeMediaServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->ioc, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
  });
  // Makes run() return without finishing what is pending, so the close posted above may never run.
  // After the join no other thread uses the acceptor, and it is closed directly below.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  error_code ignored;
  impl_->acceptor.close(ignored);
}

void FakeMediaServer::setPaths(std::vector<Path> paths) {
  std::lock_guard l(impl_->mu);
  impl_->paths = std::move(paths);
}

// A known name is replaced in place and keeps its position in the list; a new one goes to the end.
void FakeMediaServer::setPath(const Path& p) {
  std::lock_guard l(impl_->mu);
  for (auto& q : impl_->paths)
    if (q.name == p.name) {
      q = p;
      return;
    }
  impl_->paths.push_back(p);
}

void FakeMediaServer::removePath(const std::string& name) {
  std::lock_guard l(impl_->mu);
  std::erase_if(impl_->paths, [&](const Path& p) { return p.name == name; });
}

// Applies to requests handled from now on; a slow answer already waiting keeps its old delay. The
// delay matters only in Slow mode.
void FakeMediaServer::setMode(Mode m, std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->mu);
  impl_->mode = m;
  impl_->delay = delay;
}

void FakeMediaServer::setAddStatus(int status) {
  std::lock_guard l(impl_->mu);
  impl_->addStatus = status;
}

void FakeMediaServer::setFailDeletes(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->failDeletes = on;
}

// Returns a copy, since the server thread may add to the list as soon as the lock is released.
std::vector<FakeMediaServer::Request> FakeMediaServer::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

// Counts the list requests that reached answer(), so slow ones and those with a garbage body are
// included, but not those met with GarbageBytes.
int FakeMediaServer::listCount() const {
  std::lock_guard l(impl_->mu);
  return impl_->listCount;
}

}  // namespace velorand::testing
