/*
 * Sends one HTTP/1.1 request over a fresh TCP connection and returns either the response or an
 * error text that starts with the method and URL. HTTPClient::send parses the URL, then hands it
 * to an Exchange that lives for that single call. Exchange::run goes through resolving,
 * connecting, writing, reading the header and reading the body in that order, each as an
 * asynchronous operation that step drives to its end on the calling thread. A stop request may
 * come from another thread; it sets stopped_, which run and readErrorText check before they
 * interpret an error code.
 */
#include "base/http_client.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/gotext.h"
#include "base/http_steps.h"
#include "base/strings.h"
#include "base/url.h"

namespace velorand {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string HTTPResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

Result<HTTPURL> parseHTTPURL(std::string_view url) {
  // Control bytes would let a caller-supplied piece of the URL write its own request lines.
  for (char ch : url)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return fail("net/url: invalid control character in URL");
  constexpr std::string_view kScheme = "http://";
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return fail("unsupported protocol scheme \"\"");
  if (toLower(url.substr(0, colon + 3)) != kScheme)
    return fail("unsupported protocol scheme " + quote(toLower(url.substr(0, colon))));
  std::string_view rest = url.substr(kScheme.size());
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  HTTPURL out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!out.target.empty() && out.target[0] == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return fail("user information in URL is not supported");
  out.hostHeader = std::string(authority);
  auto split = splitAuthority(authority);
  if (!split) {
    if (split.error() == AuthorityFault::UnclosedBracket) return fail("missing ']' in host");
    // Shows what follows the bracket, "x" for "[::1]x". Without a ']' the npos + 1 wraps to 0 and
    // the whole authority is shown.
    return fail("invalid port " + quote(authority.substr(authority.find(']') + 1)) + " after host");
  }
  const auto [host, port] = *split;
  if (host.empty()) return fail("no Host in request URL");
  if (!allDigits(port)) return fail("invalid port " + quote(port) + " after host");
  // The length test comes first so that std::stoul sees at most five digits and cannot throw for
  // range. 99999 passes the length test and is refused by value.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
    return fail("invalid port " + quote(port) + " after host");
  out.host = std::string(host);
  out.port = port.empty() ? "80" : std::string(port);
  return out;
}

namespace {

// Lower-case first letter, as the system call texts read in the other nodes' logs.
std::string sysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// Gives the method the form used at the start of error texts: "DELETE" becomes "Delete".
std::string opName(std::string_view method) {
  std::string m = toLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// One exchange on its own io_context; every asynchronous step is run to completion before
// the next begins, so the exchange reads like blocking code while the stream's deadline and
// the stop token can still interrupt any step.
class Exchange {
 public:
  // The options are held by reference, so they must outlive the exchange. The time limit is turned
  // into one absolute point here, which makes later steps share what earlier ones left: with 5 s,
  // a connect that takes 2 s leaves 3 s for the rest.
  Exchange(const HTTPClientOptions& opts, std::stop_token st)
      : opts_(opts), stream_(std::in_place_type<beast::tcp_stream>, ioc_), stopCb_(st, [this] { cancelFromOutside(); }) {
    // The stream's own I/O deadline for this one exchange.
    if (opts_.timeout) deadline_ = std::chrono::steady_clock::now() + *opts_.timeout;
  }

  Result<HTTPResponse> run(const HTTPRequest& req, const HTTPURL& u);

 private:
  // Runs on whichever thread requests the stop. The stream may not be touched from there, so the
  // cancel is posted to the thread inside ioc_.run(). The flag is set first, so a step that ends
  // because of the cancel already finds it set.
  void cancelFromOutside() {
    stopped_ = true;
    asio::post(ioc_, [this] { stream_.tcp().cancel(); });
  }

  // Starts one operation and blocks until the context has no work left. By then the handler has
  // run, so out and the locals that callers capture by reference stay alive long enough.
  template <class Start>
  error_code step(Start start) {
    if (stopped_) return asio::error::operation_aborted;
    if (deadline_) stream_.tcp().expires_at(*deadline_);
    error_code out;
    start(http_steps::ErrorSink{&out});
    // A run() that has used up its work leaves the context stopped; without restart() the next
    // run() would return at once. Handlers already posted are kept.
    ioc_.restart();
    ioc_.run();
    return out;
  }

  std::string timeoutText(bool inBody) const {
    return inBody ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                  : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }

  std::string readErrorText(const error_code& ec, bool inBody) {
    // Tested first, because a cancelled read reports an aborted operation and would otherwise be
    // described as a network error.
    if (stopped_) return "context canceled";
    if (ec == beast::error::timeout) return timeoutText(inBody);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message)
      return inBody ? "unexpected EOF" : "EOF";
    // Compares the category, so the parser's other error codes land here as well. end_of_stream
    // and partial_message belong to the same category and therefore have to be handled above.
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      // What the server sent instead of a status line, as far as it is buffered.
      auto data = buffer_.cdata();
      std::string_view seen(static_cast<const char*>(data.data()), data.size());
      seen = seen.substr(0, std::min<size_t>(seen.find_first_of("\r\n"), 64));
      return "net/http: HTTP/1.x transport connection broken: malformed HTTP response " + quote(seen);
    }
    return "read tcp: " + sysText(ec);
  }

  const HTTPClientOptions& opts_;
  // The hint says that one thread runs the context; posting from another thread remains allowed.
  asio::io_context ioc_{1};
  TCPByteStream stream_;
  // Shared by the header and body reads, since reading the header can already pull in the first
  // bytes of the body.
  beast::flat_buffer buffer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::atomic<bool> stopped_{false};
  // Must stay the last member. Its constructor calls the callback immediately if a stop was
  // already requested, so ioc_, stream_ and stopped_ have to exist by then. It is also destroyed
  // first, and its destructor waits for a callback running on another thread.
  std::stop_callback<std::function<void()>> stopCb_;
};

Result<HTTPResponse> Exchange::run(const HTTPRequest& req, const HTTPURL& u) {
  // Endpoints: an address literal directly, a name through the resolver.
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // parseHTTPURL has already limited the port to digits up to 65535 and filled in a missing one,
  // so neither the conversion nor the cast can go wrong.
  auto port = static_cast<unsigned short>(std::stoul(u.port));
  auto addr = asio::ip::make_address(u.host, ec);
  const bool literal = !ec;
  if (literal) {
    endpoints.emplace_back(addr, port);
  } else {
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type results;
    ec = step([&](auto done) {
      resolver.async_resolve(u.host, u.port, [&, done](error_code e, tcp::resolver::results_type r) mutable {
        results = std::move(r);
        done(e);
      });
    });
    if (stopped_) return fail("context canceled");
    if (ec) return fail("dial tcp: lookup " + u.host + ": no such host");
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  // An IPv6 literal gets its brackets back, since "::1:8889" would be ambiguous: it reads
  // "[::1]:8889".
  std::string dialTarget = (literal && addr.is_v6() ? "[" + u.host + "]" : u.host) + ":" + u.port;
  ec = step([&](auto done) { stream_.tcp().async_connect(endpoints, [done](error_code e, const tcp::endpoint&) mutable { done(e); }); });
  if (ec) {
    if (stopped_) return fail("context canceled");
    if (ec == beast::error::timeout)
      return fail(timeoutText(false));
    return fail("dial tcp " + dialTarget + ": connect: " + sysText(ec));
  }

  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(u.target);
  out.version(11);
  out.set(http::field::host, u.hostHeader);
  out.set(http::field::user_agent, "velorand");
  // insert, unlike set, keeps fields of the same name, so a header that the caller lists twice is
  // sent twice.
  for (const auto& [k, v] : req.headers) out.insert(k, v);
  out.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") out.prepare_payload();
  ec = step([&](auto done) { http_steps::startWrite(stream_, out, done); });
  if (ec) {
    if (stopped_) return fail("context canceled");
    if (ec == beast::error::timeout) return fail(timeoutText(false));
    return fail("write tcp: " + sysText(ec));
  }

  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // our own cap below stops reading instead of failing
  parser.header_limit(64 * 1024);
  ec = step([&](auto done) { http_steps::startReadHeader(stream_, buffer_, parser, done); });
  if (ec) return fail(readErrorText(ec, false));

  HTTPResponse resp;
  resp.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  char chunk[8192];
  while (!parser.is_done()) {
    // The parser writes into chunk and lowers size to the space left over, so both fields are
    // reset before each read. need_buffer only means that chunk is full.
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    ec = step([&](auto done) { http_steps::startRead(stream_, buffer_, parser, done); });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return fail(readErrorText(ec, true));
    size_t got = sizeof chunk - parser.get().body().size;
    // Cannot wrap, as the append below never takes more than room. With maxBody = 1000 and 8192
    // bytes read, 1000 are kept and the flag is set; a body of exactly 1000 bytes ends normally
    // without it.
    size_t room = opts_.maxBody - resp.body.size();
    resp.body.append(chunk, std::min(got, room));
    if (got > room) {
      resp.bodyTruncated = true;
      break;
    }
  }
  // The response is already complete at this point, so a failing shutdown must not turn it into an
  // error.
  error_code ignored;
  stream_.tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  return resp;
}

}  // namespace

Result<HTTPResponse> HTTPClient::send(const HTTPRequest& req, std::stop_token st) const {
  std::string prefix = opName(req.method) + " " + quote(req.url);
  auto u = parseHTTPURL(req.url);
  if (!u) return fail(u.error().wrap(prefix));
  // Checked before the exchange is built, so an already stopped caller causes no lookup or
  // connection.
  if (st.stop_requested()) return fail(prefix + ": context canceled");
  Exchange ex(opts_, st);
  auto r = ex.run(req, *u);
  if (!r) return fail(r.error().wrap(prefix));
  return r;
}

Result<HTTPResponse> HTTPClient::get(const std::string& url, std::stop_token st) const {
  return send(HTTPRequest{.method = "GET", .url = url}, st);
}

Result<HTTPResponse> HTTPClient::post(const std::string& url, std::string_view contentType, std::string body,
                                      std::stop_token st) const {
  HTTPRequest req{.method = "POST", .url = url, .body = std::move(body)};
  req.headers.emplace_back("Content-Type", std::string(contentType));
  return send(req, st);
}

Result<HTTPResponse> HTTPClient::remove(const std::string& url, std::stop_token st) const {
  return send(HTTPRequest{.method = "DELETE", .url = url}, st);
}

}  // namespace velorand
