/*
 * Answers the agent's HTTP and HTTPS requests: the API groups, the media proxy and the web
 * interface. run() builds the handler, loads the certificate, starts one thread for each listener
 * and blocks until both end. A request first passes cors(), which sets the cross-origin headers,
 * answers OPTIONS and may refuse a change, and then the router, which picks the endpoint. The
 * route table is built before the listeners start and is only read afterwards. The stop token, the
 * table of UI files and the request-log counters change while requests run, so each has its own
 * mutex.
 */
#include "api/api_server.h"

#include <sys/stat.h>


#include <boost/asio/ssl/context.hpp>

#include "api/request_body.h"
#include "api/static_files.h"
#include "api/url_path.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/threads.h"

namespace velorand {

namespace ssl = boost::asio::ssl;

namespace {

// The node-wide switches, in the parts of the groups that obey them too, and the machine the
// camera finder reads its tables from.
APIServerOptions withSwitchesInGroups(APIServerOptions o, const Env* env) {
  // Only the pointer is stored, so the environment must outlive these options. The lines below
  // overwrite whatever the caller set in the groups, which keeps them from disagreeing with the
  // node-wide switches.
  o.cameras.finder.env = env;
  o.cameras.emuMode = o.diagnostics.emuMode = o.emuMode;
  o.cameras.mockMode = o.diagnostics.mockMode = o.mockMode;
  o.diagnostics.uiPath = o.uiPath;
  return o;
}

}  // namespace

// Members are initialised in the order the class declares them, so deps_ and opts_ must be
// declared before the members built from them. The callbacks capture this, so the object must stay
// at one address. They fetch the stop token when called and do not copy it now, because run() may
// still replace it.
APIServer::APIServer(APIServerDeps deps, APIServerOptions opts)
    : deps_(std::move(deps)),
      registry_(deps_.node.registry),
      opts_(withSwitchesInGroups(std::move(opts), deps_.env)),
      proxy_(opts_.mediaUpstream, [this] { return stopToken(); }),
      nodeName_(opts_.nodeName, opts_.nodeNameFile, opts_.systemNameFile, deps_.env->files),
      origins_(
          [this] {
            // The policy gets the port that httpsPort() settles on, not the raw flag, so that it
            // knows the real port when the flag is unset.
            OriginPolicyOptions o = opts_.origins;
            o.httpsPort = httpsPort();
            return o;
          }(),
          *deps_.env, [this] { return nodeName_.get(); }),
      refusedLog_(*deps_.env->clock),
      stop_(deps_.stop),
      streams_(StreamEndpointsDeps{.node = deps_.node,
                                   .name = nodeName_,
                                   .env = *deps_.env,
                                   .stop = [this] { return stopToken(); },
                                   .history = deps_.history},
               opts_.streams),
      cameras_(CameraEndpointsDeps{.registry = deps_.node.registry, .stop = [this] { return stopToken(); }},
               opts_.cameras),
      diagnostics_(
          DiagnosticsEndpointsDeps{
              .registry = deps_.node.registry,
              .governor = deps_.node.governor,
              .rerouteChan = deps_.rerouteChan,
              .name = nodeName_,
              .env = *deps_.env,
              .stop = [this] { return stopToken(); }},
          opts_.diagnostics) {}

std::stop_token APIServer::stopToken() const {
  // run() may assign the token while a request asks for it, so it is copied out under the lock.
  std::lock_guard l(stopMu_);
  return stop_;
}

int64_t APIServer::httpsPort() const {
  // Zero or less means no port was chosen: the result is then 443, or 4433 in emulation mode. The
  // upper limit is checked later, in listenOn.
  if (opts_.httpsPortFlag > 0) return opts_.httpsPortFlag;
  return opts_.emuMode ? 4433 : 443;
}

HTTPHandler APIServer::cors(HTTPHandler inner) const {
  return [this, inner = std::move(inner)](ResponseWriter& w, const IncomingRequest& r) {
    // A route counts as guarded when the origin check is on and at least one of its methods
    // changes the node. A request that matches no route is handled as unguarded.
    const RouteMethods* methods = router_ ? router_->methodsFor(r) : nullptr;
    const bool guarded = origins_.enforced() && methods != nullptr && methods->changing();
    if (!guarded) {
      w.header().set("Access-Control-Allow-Origin", "*");
      w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    } else {
      // Only a page allowed to change the node may read what these routes answer, or send
      // them what needs a preflight.
      w.header().set(http::field::vary, "Origin");
      // The header names the one origin that asked, so the answer differs between origins; the
      // Vary header set above tells caches not to reuse it across them. Without the allow header a
      // browser keeps the answer from the page.
      if (const std::string origin = r.header("Origin"); !origin.empty() && origins_.allows(origin))
        w.header().set("Access-Control-Allow-Origin", origin);
      // For a route with "GET, POST" this yields "GET, POST, OPTIONS"; an empty list gives the
      // same general set.
      const std::string allow = methods->allowHeader();
      w.header().set("Access-Control-Allow-Methods", allow.empty() ? "GET, POST, OPTIONS" : allow + ", OPTIONS");
    }
    w.header().set("Access-Control-Allow-Headers", "Content-Type");
    // A preflight ends here, before the refusal check and the router. One from an origin that is
    // not allowed also gets 200 but no allow header, and that makes the browser hold back the real
    // request.
    if (r.msg.method() == http::verb::options) {
      w.writeHeader(200);
      return;
    }
    if (guarded && methods->changesState(r.msg.method()))
      if (auto why = origins_.refusal(r)) {
        // A count of zero means no line is due yet. The path comes from the client, so it is cut
        // to 256 bytes and quoted before it is logged.
        if (size_t n = refusedLog_.note())
          logf("[API] {} {} refused: {}; logged at most once a minute ({} since the last line)", r.method(),
               quote(utf8Prefix(r.path, 256)), *why, n);
        return httpError(w, *why, 403);
      }
    inner(w, r);
  };
}

// The table is filled in a local object and stored at the end, so router_ is either null or
// complete.
void APIServer::buildRouter() {
  auto router = std::make_shared<Router>();
  // Routes that wait on a queue, a process, a camera or the media server, or write a file to
  // flash, run on the workers; everything else answers from memory at once. Each group marks
  // its own.
  streams_.registerRoutes(*router);
  diagnostics_.registerRoutes(*router);
  cameras_.registerRoutes(*router);
  constexpr auto kBlocks = Router::Blocking::Yes;
  // Publishing through WHIP adds a stream to the node; viewing through WHEP changes nothing.
  router->handle("/whip/", [this](ResponseWriter& w, const IncomingRequest& r) { proxy_.serve(w, r); }, kBlocks,
                 kMaxSDPBodyBytes, RouteMethods::anyChanging());
  router->handle("/whep/", [this](ResponseWriter& w, const IncomingRequest& r) { handleWHEP(w, r); }, kBlocks,
                 kMaxSDPBodyBytes);
  if (!opts_.uiPath.empty())
    router->handle("/", [this](ResponseWriter& w, const IncomingRequest& r) { handleUI(w, r); });
  router_ = std::move(router);
}

HTTPHandler APIServer::handler() {
  // Built on the first call and reused later. There is no lock, so that call must come before
  // requests are served. The returned handler also uses this object through cors(), which must
  // therefore outlive it.
  if (!router_) buildRouter();
  auto router = router_;
  return cors([router](ResponseWriter& w, const IncomingRequest& r) { router->serve(w, r); });
}

void APIServer::handleWHEP(ResponseWriter& w, const IncomingRequest& r) const {
  // Only a POST waits for the stream; other methods go straight to the proxy. The route guarantees
  // the prefix that is cut off here: "/whep/cam1/" gives "cam1".
  if (r.msg.method() == http::verb::post) {
    std::string id = r.path.substr(std::string_view("/whep/").size());
    if (!id.empty() && id.back() == '/') id.pop_back();
    if (refuseLongText(w, "stream id", id, kMaxStreamIDBytes)) return;
    // The wait applies to a registered stream on a node outside emulation mode. It can hold the
    // thread for 10 s, which is why the route is marked as blocking. Running out of time is
    // logged, and the media server then decides the answer.
    if (!opts_.emuMode && registry_.get(id) && deps_.waitPathReady) {
      constexpr Duration kLimit = std::chrono::seconds(10);
      if (!deps_.waitPathReady(id, kLimit, std::chrono::milliseconds(250)))
        logf("[PROXY] {} not ready after {} \u2014 forwarding anyway", id, formatDuration(kLimit));
    }
  }
  proxy_.serve(w, r);
}

namespace {

std::string extensionOf(std::string_view path) {
  // The search stops at the last slash, so a dot in a directory name does not count: "/js/app.js"
  // gives ".js" and "/v1.2/map" gives nothing.
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';)
    if (path[i] == '.') return std::string(path.substr(i));
  return "";
}

}  // namespace

bool APIServer::uiPathPresent(const std::string& mapped) const {
  // An answer is reused for one second, so a burst of requests for one path costs a single stat. A
  // file that was just added or removed may be misjudged for that long.
  std::lock_guard l(uiMu_);
  const MonoTime now = clock().monotonic();
  if (auto it = uiPresent_.find(mapped); it != uiPresent_.end() && now - it->second.second < std::chrono::seconds(1))
    return it->second.first;
  // The root is stripped with relative_path() because joining an absolute path would discard
  // uiPath.
  std::filesystem::path full =
      std::filesystem::path(opts_.uiPath) / std::filesystem::path(cleanSlashPath("/" + mapped)).relative_path();
  struct stat st{};
  // Anything but "no such file" goes to the file server, which answers it properly.
  const bool present = ::stat(full.c_str(), &st) == 0 || errno != ENOENT;
  if (uiPresent_.size() >= 256) uiPresent_.clear();  // names come from clients: a bounded table
  uiPresent_[mapped] = {present, now};
  return present;
}

bool APIServer::requestLineAllowed(size_t& leftOut) const {
  std::lock_guard l(requestLogMu_);
  const MonoTime now = clock().monotonic();
  // Lines are counted in windows of one second, the first starting with the first request. The
  // number left out is not reset with the window: if five lines were dropped, the first line of
  // the next window reports five, and exchange() then clears the count.
  if (requestLogSecond_ == MonoTime{} || now - requestLogSecond_ >= std::chrono::seconds(1)) {
    requestLogSecond_ = now;
    requestLines_ = 0;
  }
  if (requestLines_ >= kRequestLinesPerSecond) {
    ++requestLinesLeftOut_;
    return false;
  }
  ++requestLines_;
  leftOut = std::exchange(requestLinesLeftOut_, 0);
  return true;
}

void APIServer::handleUI(ResponseWriter& w, const IncomingRequest& r) const {
  // An unknown API path has to fail with 404; without this it could receive the index page with
  // status 200.
  if (r.path.rfind("/api", 0) == 0) return httpError(w, "404 page not found", 404);
  if (size_t leftOut = 0; requestLineAllowed(leftOut)) {
    const std::string host = r.header("Host");
    const std::string before = leftOut ? fmt::format(" ({} request line(s) left out before it)", leftOut) : "";
    if (r.tls)
      logf("[API] SECURE REQ: {} {}{}", host, r.path, before);
    else
      logf("[API] INSECURE REQ: {} {} (No redirect){}", host, r.path, before);
  }

  // The interface is also reachable under /app: "/app" becomes "/" and "/app/x.js" becomes
  // "/x.js". A path such as "/apple" is left alone.
  std::string mapped = r.path;
  if (mapped == "/app")
    mapped = "/";
  else if (mapped.rfind("/app/", 0) == 0)
    mapped = mapped.substr(4);

  if (uiPathPresent(mapped)) return serveStaticFile(w, r, opts_.uiPath, mapped);

  // A path without an extension, such as "/map", is taken for a page inside the web application,
  // which does its own routing, so it gets index.html. A missing script or image gets 404 instead,
  // since HTML in its place would only confuse the browser.
  if (extensionOf(mapped).empty()) {
    auto page = readFile(std::filesystem::path(opts_.uiPath) / "index.html");
    if (!page) return httpError(w, "404 page not found", 404);
    w.header().set(http::field::content_type, "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(*page);
    return;
  }
  logf("[API] MISSING ASSET: {} (404, no SPA fallback)", r.path);
  httpError(w, "404 page not found", 404);
}

namespace {
Result<> listenOn(HTTPServer& server, int64_t port) {
  // The range is checked before the cast, which would otherwise turn 65537 into port 1.
  if (port < 0 || port > 65535) return fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  return server.listen(static_cast<uint16_t>(port));
}
}  // namespace

void APIServer::run(std::stop_token st, int64_t httpPort) {
  {
    std::lock_guard l(stopMu_);
    // A token supplied through deps_ stays in force for the request handlers; st takes its place
    // only when that one can never signal. The listeners themselves follow st.
    if (!stop_.stop_possible()) stop_ = st;
  }
  // This call also builds router_, which is read further down, so it has to come first.
  auto h = handler();

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  bool tlsReady = false;
  // A certificate problem does not stop the agent: tlsReady stays false, the HTTPS thread logs it
  // and ends, and plain HTTP is served as usual.
  if (auto pair = loadOrCreateCertificate(opts_.certPaths, deps_.env->files)) {
    boost::system::error_code ec;
    tls->use_certificate_chain(boost::asio::buffer(pair->certPem), ec);
    if (!ec) tls->use_private_key(boost::asio::buffer(pair->keyPem), ssl::context::pem, ec);
    tlsReady = !ec;
    if (ec) logLine("[SERVER] certificate could not be used: " + ec.message());
  } else {
    logLine("[SERVER] certificate generation failed: " + pair.error().text);
  }

  const int64_t httpsPort = this->httpsPort();
  // One budget of connections and body bytes and one pool of workers for both listeners: a
  // client gains nothing by using both.
  HTTPServerOptions http = opts_.http;
  // Only what the caller left empty is created. Both servers receive copies of these options, and
  // the copied shared pointers lead to the same budgets and pool, so this must be done before they
  // are constructed.
  if (!http.budget) http.budget = std::make_shared<ConnectionBudget>(http.maxConnections, http.maxConnectionsPerAddress);
  if (!http.bodies) http.bodies = std::make_shared<ByteBudget>(http.maxBodyBytesInFlight, http.maxBodyBytesPerClient);
  if (!http.workerShares)
    http.workerShares = std::make_shared<ConnectionBudget>(http.maxBlockingRequests, http.maxBlockingRequestsPerClient);
  // Idle workers leave after 10 s: a burst of slow requests leaves no threads behind for long.
  if (!http.workers) http.workers = std::make_shared<WorkerPool>("api-work", http.maxBlockingRequests, std::chrono::seconds(10));
  auto router = router_;
  BlockingTest mayBlock = [router](const IncomingRequest& r) { return router->mayBlock(r); };
  http.bodyLimit = [router](const IncomingRequest& r) { return router->bodyLimit(r); };
  HTTPServer plain(h, nullptr, http, mayBlock);
  HTTPServer secure(h, tls, http, mayBlock);

  logf("[API] Starting HTTP Server on port {}", httpPort);
  // The thread uses the local variables by reference, so run() must not return before the joins
  // below. A failed listen ends this thread alone, and the other listener carries on.
  auto httpThread = Thread::start("api-http", [&](std::stop_token) {
    if (auto r = listenOn(plain, httpPort); !r) {
      logf("[API] HTTP Server Error: {}", r.error().text);
      return;
    }
    plain.run(st);
  });
  if (!httpThread) logf("[API] HTTP Server Error: {}", httpThread.error().text);
  logf("[API] Starting HTTPS Server on port {}", httpsPort);
  auto httpsThread = Thread::start("api-https", [&](std::stop_token) {
    if (!tlsReady) {
      logf("[API] HTTPS Server Error (likely port blocked or not root): {}", "no usable certificate");
      return;
    }
    if (auto r = listenOn(secure, httpsPort); !r) {
      logf("[API] HTTPS Server Error (likely port blocked or not root): {}", r.error().text);
      return;
    }
    secure.run(st);
  });
  if (!httpsThread) logf("[API] HTTPS Server Error (likely port blocked or not root): {}", httpsThread.error().text);
  // Both threads return once the stop signal fires; they are joined here. The workers'
  // requests end with the same signal before the servers go.
  if (httpThread) httpThread->join();
  if (httpsThread) httpsThread->join();
  // The pool is stopped after both listeners have ended, when they can hand it no more work. A
  // pool supplied by the caller is stopped too.
  http.workers->stop();
}

}  // namespace velorand
