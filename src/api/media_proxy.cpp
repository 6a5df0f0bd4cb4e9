#include "api/media_proxy.h"

#include <chrono>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "api/url_path.h"
#include "base/http_steps.h"
#include "base/log.h"
#include "base/strings.h"

namespace velorand {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

ProxyTarget proxyTargetFor(std::string_view path) {
  ProxyTarget t;
  // Drop "/whip" and then "/whep" while keeping the slash that follows each, so that
  // /whip/whep/x and /whep/x both name the stream x.
  std::string_view p = path;
  if (p.rfind("/whip/", 0) == 0) p.remove_prefix(5);
  if (p.rfind("/whep/", 0) == 0) p.remove_prefix(5);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  t.streamPath = std::string(p);
  // Searches the whole path and not p, whose prefixes are gone by now: "/whip/whep/x" gives stream
  // "x" and kind "whep", "/whip/x/" gives "x" and "whip".
  t.kind = path.find("/whep/") != std::string_view::npos ? "whep" : "whip";
  return t;
}

namespace {

constexpr std::string_view kHopHeaders[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                            "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// Removes hop-by-hop headers, including any the Connection header names.
template <class Fields>
void dropHopHeaders(Fields& f) {
  // The names are copied out first, because erasing Connection below frees the text they are read
  // from. "Connection: close, X-Foo" thus removes X-Foo as well.
  std::vector<std::string> named;
  for (auto it = f.find(http::field::connection); it != f.end() && beast::iequals(it->name_string(), "Connection");
       ++it) {
    for (const auto& tok : split(std::string_view(it->value().data(), it->value().size()), ',')) {
      auto t = trimSpace(tok);
      if (!t.empty()) named.emplace_back(t);
    }
  }
  for (auto h : kHopHeaders) f.erase(beast::string_view(h.data(), h.size()));
  for (const auto& h : named) f.erase(h);
}

constexpr auto kDialTimeout = std::chrono::seconds(30);
// The media server answers WHIP/WHEP offers within seconds; a minute means it is stuck.
constexpr auto kResponseTimeout = std::chrono::seconds(60);

// Runs one async operation on a private io_context, giving up when the stream's timer fires.
template <class Start>
beast::error_code runOne(net::io_context& ioc, Start&& start) {
  // Stays an error unless the operation reports its own result, so a handler that never ran cannot
  // pass for success.
  beast::error_code result = net::error::would_block;
  start(http_steps::ErrorSink{&result});
  // A finished run() leaves the context stopped; without the restart the next operation's run()
  // would return at once.
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

void MediaProxy::serve(ResponseWriter& w, const IncomingRequest& r) const {
  ProxyTarget target = proxyTargetFor(r.path);
  std::string targetPath = target.path();
  // The path was decoded on the way in: escaped again, a "?" or "#" in a stream name stays part
  // of the path instead of starting a query.
  std::string fullTarget = escapePath(targetPath) + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  logf("[PROXY] {} {} -> http://{}{}", r.method(), targetPath, upstream_, fullTarget);

  auto proxyError = [&](const std::string& err) {
    logLine("http: proxy error: " + err);
    w.writeHeader(502);
  };

  std::string host = upstream_, port = "80";
  if (auto colon = upstream_.rfind(':'); colon != std::string::npos) {
    host = upstream_.substr(0, colon);
    port = upstream_.substr(colon + 1);
  }

  const std::stop_token stop = stop_ ? stop_() : std::stop_token();
  if (stop.stop_requested()) return proxyError("agent is shutting down");
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return proxyError("dial tcp: lookup " + host + ": " + ec.message());

  TCPByteStream upstream(std::in_place_type<beast::tcp_stream>, ioc);
  // The stop signal cancels whatever waits on the upstream, on this thread's own io_context.
  // Declared after both: it goes first, and a cancel still queued then is dropped unrun.
  std::stop_callback onStop(stop, [&] { net::post(ioc, [&] { upstream.tcp().cancel(); }); });
  upstream.tcp().expires_after(kDialTimeout);
  ec = runOne(ioc, [&](auto h) { upstream.tcp().async_connect(endpoints, [h](beast::error_code e, const tcp::endpoint&) mutable { h(e); }); });
  if (ec) return proxyError("dial tcp " + upstream_ + ": connect: " + ec.message());

  http::request<http::string_body> out{r.msg.method(), fullTarget, 11};
  for (const auto& f : r.msg) out.insert(f.name_string(), f.value());
  dropHopHeaders(out);
  out.erase(http::field::content_length);
  out.erase(http::field::expect);  // the client's 100-continue was answered by us
  std::string clientIP = r.remoteAddr.substr(0, r.remoteAddr.rfind(':'));
  if (clientIP.size() > 2 && clientIP.front() == '[') clientIP = clientIP.substr(1, clientIP.size() - 2);
  if (clientIP.rfind("::ffff:", 0) == 0) clientIP = clientIP.substr(7);
  std::string prior = std::string(out["X-Forwarded-For"]);
  out.set("X-Forwarded-For", prior.empty() ? clientIP : prior + ", " + clientIP);
  if (out.find(http::field::host) == out.end()) out.set(http::field::host, upstream_);
  out.body() = r.msg.body();
  out.prepare_payload();

  upstream.tcp().expires_after(kResponseTimeout);
  ec = runOne(ioc, [&](auto h) { http_steps::startWrite(upstream, out, h); });
  if (ec) return proxyError("writing request: " + ec.message());

  beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parserSlot;
  // Interim answers (100 Continue, 103 Early Hints) are not the answer: read on past them.
  for (int interim = 0;; ++interim) {
    parserSlot.emplace();
    parserSlot->body_limit(boost::none);
    if (r.msg.method() == http::verb::head) parserSlot->skip(true);  // a HEAD answer has no body
    ec = runOne(ioc, [&](auto h) { http_steps::startReadHeader(upstream, buf, *parserSlot, h); });
    if (ec) return proxyError("reading response: " + ec.message());
    unsigned status = parserSlot->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    if (interim == 8) return proxyError("reading response: too many interim answers");
  }
  auto& parser = *parserSlot;

  auto& res = parser.get();
  http::fields hdrs;
  for (const auto& f : res) hdrs.insert(f.name_string(), f.value());
  dropHopHeaders(hdrs);
  bool hasLength = res.has_content_length();
  if (!hasLength) hdrs.erase(http::field::content_length);
  for (const auto& f : hdrs) w.header().insert(f.name_string(), f.value());
  w.writeHeader(static_cast<int>(res.result_int()));
  if (!w.startStreaming()) return;

  char chunk[16 * 1024];
  while (!parser.is_done()) {
    if (stop.stop_requested()) {
      w.abandon();
      return;
    }
    res.body().data = chunk;
    res.body().size = sizeof chunk;
    upstream.tcp().expires_after(kResponseTimeout);
    ec = runOne(ioc, [&](auto h) { http_steps::startRead(upstream, buf, parser, h); });
    if (ec == http::error::need_buffer) ec = {};
    size_t got = sizeof chunk - res.body().size;
    if (got > 0 && !w.write(std::string_view(chunk, got))) {
      // The client is gone, and with it the reason to read on: the upstream goes too.
      w.abandon();
      return;
    }
    if (ec) {
      if (!stop.stop_requested()) logLine("[PROXY] upstream body ended early: " + ec.message());
      w.abandon();
      return;
    }
  }
}

}  // namespace velorand
