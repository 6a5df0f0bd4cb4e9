/*
 * Answers WHEP requests by attaching each viewer's peer connection to a feed shared between
 * viewers of the same stream. A POST runs through serve() and play(), which reserves a place, gets
 * the feed from feedFor(), registers the viewer and returns the SDP answer. A DELETE, a lost
 * connection and the server's destructor end in dropViewer(), and the last viewer out releases the
 * feed. One mutex guards the tables of pulls, feeds and viewers; dialling, negotiating and closing
 * connections happen without it. listen() has to come before serve().
 */
#include "sim_whep_server.h"

#include <algorithm>

#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "test_pattern.h"
#include "webrtc/media_source.h"
#include "webrtc/peer_connection.h"

namespace velorand::sim {

namespace {

constexpr size_t kMaxDirectoryBytes = 64 << 10;

// An empty path or a file that cannot be read gives empty text, so upstreamBase() falls back to
// the source's host.
std::string readDirectory(const std::string& path) {
  if (path.empty()) return {};
  return readFile(path, kMaxDirectoryBytes).value_or("");
}

// "rtsp://host:port/path" -> "host" ("[v6]" kept as written).
std::string sourceHost(std::string_view source) {
  auto scheme = source.find("://");
  if (scheme == std::string_view::npos) return {};
  source.remove_prefix(scheme + 3);
  source = source.substr(0, source.find('/'));
  if (source.starts_with('[')) return std::string(source.substr(0, source.find(']') + 1));
  return std::string(source.substr(0, source.find(':')));
}

}  // namespace

std::string upstreamBase(const std::string& directoryText, const std::string& stream, const std::string& source,
                         uint16_t peerPort) {
  for (const std::string& line : split(directoryText, '\n')) {
    const auto words = splitFields(line);
    if (words.size() >= 2 && words[0] == stream) return std::string(words[1]);
  }
  const std::string host = sourceHost(source);
  if (host.empty()) return {};
  return fmt::format("http://{}:{}", host, peerPort);
}

// One stream being played here: its shared track and what keeps it fed.
struct Feed {
  std::shared_ptr<RTPTrack> track;
  std::unique_ptr<TestPattern> pattern;  // the own stream
  std::function<void()> closeUpstream;   // a pulled one
  std::shared_ptr<OneShotSignal> upstreamDone;
  size_t viewers = 0;

  // An own stream has no upstreamDone and so stays live; a pulled one is dead once its session has
  // ended.
  bool live() const { return !upstreamDone || !upstreamDone->fired(); }
  ~Feed() {
    if (closeUpstream) closeUpstream();
  }
};

struct Viewer {
  std::string stream;
  std::shared_ptr<Feed> feed;
  std::shared_ptr<PeerConnection> pc;
};

struct WHEPServer::State : std::enable_shared_from_this<WHEPServer::State> {
  std::shared_ptr<WebRTCEngine> engine;
  WHEPServerOptions opts;
  uint16_t ownPort = 0;
  std::stop_source stop;

  // Guards the fields below and Feed::viewers.
  mutable std::mutex mu;
  std::map<std::string, std::string> pulls;  // stream -> source the agent named
  std::map<std::string, std::shared_ptr<Feed>> feeds;
  std::map<uint64_t, Viewer> viewers;
  uint64_t nextViewer = 1;
  size_t pending = 0;  // viewers being set up, counted against the cap

  bool owns(const std::string& stream) const {
    return std::find(opts.ownStreams.begin(), opts.ownStreams.end(), stream) != opts.ownStreams.end();
  }

  // The feed of stream, started (or restarted after its upstream ended) when needed.
  Result<std::shared_ptr<Feed>> feedFor(const std::string& stream) {
    std::string source;
    {
      // The source is copied out because removePull() may erase the entry while the dial below
      // runs unlocked.
      std::lock_guard l(mu);
      if (auto it = feeds.find(stream); it != feeds.end() && it->second->live()) return it->second;
      if (!owns(stream)) {
        auto p = pulls.find(stream);
        if (p == pulls.end()) return fail("no such stream");
        source = p->second;
      }
    }
    auto feed = std::make_shared<Feed>();
    if (owns(stream)) {
      auto pattern = TestPattern::start(engine, opts.label, msidFor(stream));
      if (!pattern) return fail(pattern.error());
      feed->track = (*pattern)->track();
      feed->pattern = std::move(*pattern);
    } else {
      const std::string base =
          upstreamBase(readDirectory(opts.directoryFile), stream, source, opts.peerWHEPPort ? opts.peerWHEPPort : ownPort);
      if (base.empty()) return fail("cannot tell where " + source + " is played");
      logf("[SIM-MEDIA] pulling {} from {}", stream, base);
      auto endpoint = whepEndpointURL(base, stream);
      if (!endpoint) return fail("stream " + stream + " names no media server path");
      auto s = dialWHEP(engine, stop.get_token(), *endpoint, msidFor(stream));
      if (!s) return fail(s.error());
      feed->track = s->track;
      feed->closeUpstream = s->close;
      feed->upstreamDone = s->done;
    }
    std::lock_guard l(mu);
    // Two first viewers may have started a feed each; the one kept is shared, the other ends.
    auto& slot = feeds[stream];
    // feed was declared before the guard, so a losing duplicate is destroyed after mu is released,
    // and its close runs unlocked.
    if (!slot || !slot->live()) slot = feed;
    return slot;
  }

  // Does nothing for an unknown id. That matters because one viewer can be reported gone more than
  // once, by a DELETE and by its connection state; ids are not reused.
  void dropViewer(uint64_t id) {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<Feed> idle;
    {
      std::lock_guard l(mu);
      auto it = viewers.find(id);
      if (it == viewers.end()) return;
      pc = it->second.pc;
      if (--it->second.feed->viewers == 0) {
        idle = it->second.feed;
        // The table may already hold a newer feed for this stream, put there by feedFor() after
        // this one's upstream ended; only the feed that ran out of viewers is removed.
        if (auto f = feeds.find(it->second.stream); f != feeds.end() && f->second == idle) feeds.erase(f);
      }
      viewers.erase(it);
    }
    pc->close();
    // The feed (test pattern or upstream session) ends with its last viewer, outside the lock.
  }

  void serve(ResponseWriter& w, const IncomingRequest& r);
  void play(ResponseWriter& w, const IncomingRequest& r, const std::string& stream);
};

void WHEPServer::State::serve(ResponseWriter& w, const IncomingRequest& r) {
  // "/<stream>/whep" to play; "/<stream>/whep/<id>" to stop (as the media server's own WHEP).
  const std::string& path = r.path;
  auto at = path.rfind("/whep");
  // For "/cam/whep" at is 4 and the length 9, so 4 + 5 == 9 holds and the name is substr(1, 3),
  // "cam". Searching from the right lets a name contain slashes; at > 1 rejects an empty name.
  if (r.msg.method() == http::verb::post && at != std::string::npos && at + 5 == path.size() && at > 1) {
    play(w, r, path.substr(1, at - 1));
    return;
  }
  if (r.msg.method() == http::verb::delete_ && (at = path.rfind("/whep/")) != std::string::npos) {
    auto id = parseDecimalInt(std::string_view(path).substr(at + 6));
    if (!id) return httpError(w, "no such session", 404);
    dropViewer(static_cast<uint64_t>(*id));
    w.writeHeader(200);
    return;
  }
  if (r.msg.method() == http::verb::options) {
    w.header().set("Access-Control-Allow-Methods", "OPTIONS, POST, DELETE");
    w.writeHeader(204);
    return;
  }
  httpError(w, "not found", 404);
}

void WHEPServer::State::play(ResponseWriter& w, const IncomingRequest& r, const std::string& stream) {
  {
    std::lock_guard l(mu);
    // Checked and reserved under one lock, so parallel requests cannot pass the cap together: with
    // a cap of 2, one viewer and one pending setup already give 503.
    if (viewers.size() + pending >= opts.maxViewers)
      return httpError(w, fmt::format("viewer limit ({}) reached", opts.maxViewers), 503);
    if (!owns(stream) && !pulls.contains(stream)) return httpError(w, "no stream " + stream, 404);
    ++pending;
  }
  struct Pending {
    State& s;
    ~Pending() {
      std::lock_guard l(s.mu);
      --s.pending;
    }
  } pendingSlot{*this};

  auto feed = feedFor(stream);
  if (!feed) {
    logf("[SIM-MEDIA] {} cannot be played: {}", stream, feed.error().text);
    return httpError(w, feed.error().text, 502);
  }
  auto created = PeerConnection::create(engine, PeerConnectionConfig{.silenceLimit = std::chrono::seconds(20)});
  if (!created) return httpError(w, created.error().text, 500);
  std::shared_ptr<PeerConnection> pc = std::move(*created);
  uint64_t id;
  {
    // Once registered, a viewer whose setup fails has to go through dropViewer(), or the feed
    // would keep a count that never reaches zero.
    std::lock_guard l(mu);
    id = nextViewer++;
    // Counted before the exchange, so the feed cannot end under a viewer still connecting.
    ++(*feed)->viewers;
    viewers[id] = Viewer{stream, *feed, pc};
  }
  auto answer = [&]() -> Result<std::string> {
    if (auto a = pc->addTrack((*feed)->track); !a) return fail(a.error());
    if (auto a = pc->setRemoteDescription("offer", r.msg.body()); !a) return fail(a.error().wrap("offer"));
    auto sdp = pc->createAnswer();
    if (!sdp) return fail(sdp.error());
    if (auto a = pc->setLocalDescription("answer", *sdp); !a) return fail(a.error());
    // Candidates go in the answer: the WHEP client sends none of its own later.
    (void)pc->waitGatheringComplete(stop.get_token(), opts.gatherLimit);
    // Read back instead of returning sdp, since the local description is where candidates gathered
    // meanwhile appear; if gathering runs into its limit, the answer goes out with those found so
    // far.
    return pc->localDescription();
  }();
  if (!answer) {
    dropViewer(id);
    return httpError(w, answer.error().text, 400);
  }
  // A viewer gone quiet or closed frees its place; the loop thread does it, not a handler.
  std::weak_ptr<State> weak = weak_from_this();
  // A strong capture would form a ring, State to viewer to connection to callback to State, and
  // none of them would be freed.
  pc->setOnConnectionState([weak, id](const std::string& s) {
    if (s != "failed" && s != "closed" && s != "disconnected") return;
    if (auto self = weak.lock()) self->engine->post([weak, id] {
        if (auto again = weak.lock()) again->dropViewer(id);
      });
  });
  w.header().set(http::field::content_type, "application/sdp");
  w.header().set(http::field::location, fmt::format("/{}/whep/{}", stream, id));
  w.writeHeader(201);
  w.write(*answer);
}

WHEPServer::WHEPServer(std::shared_ptr<WebRTCEngine> engine, WHEPServerOptions opts)
    : state_(std::make_shared<State>()) {
  state_->engine = std::move(engine);
  state_->opts = std::move(opts);
  HTTPServerOptions h;
  h.maxConnections = 64;
  h.maxConnectionsPerAddress = 16;
  h.maxBlockingRequests = state_->opts.maxViewers;
  std::weak_ptr<State> weak = state_;
  http_ = std::make_unique<HTTPServer>(
      [weak](ResponseWriter& w, const IncomingRequest& r) {
        if (auto s = weak.lock()) s->serve(w, r);
      },
      nullptr, h);
}

// Requests the stop first, so handlers waiting in a dial or for candidates can give up. The ids
// are copied because dropViewer() takes mu itself and erases from the map being walked.
WHEPServer::~WHEPServer() {
  state_->stop.request_stop();
  std::vector<uint64_t> ids;
  {
    std::lock_guard l(state_->mu);
    for (const auto& [id, v] : state_->viewers) ids.push_back(id);
  }
  for (auto id : ids) state_->dropViewer(id);
}

Result<> WHEPServer::listen(uint16_t port) {
  if (auto r = http_->listen(port); !r) return r;
  state_->ownPort = http_->port();
  return {};
}

uint16_t WHEPServer::port() const { return http_->port(); }

void WHEPServer::serve(std::stop_token st) {
  // run() gets st itself, but play() waits on State's own stop source, so the request is passed
  // on.
  std::stop_callback forward(st, [this] { state_->stop.request_stop(); });
  http_->run(st);
}

// Only records the source; the dial waits for the first viewer. A feed already live keeps the
// source it was started with.
void WHEPServer::addPull(const std::string& stream, const std::string& source) {
  std::lock_guard l(state_->mu);
  state_->pulls[stream] = source;
}

// Unless the node owns the stream, new viewers get 404 from now on, while those already watching
// play on.
void WHEPServer::removePull(const std::string& stream) {
  std::lock_guard l(state_->mu);
  state_->pulls.erase(stream);
}

size_t WHEPServer::viewers() const {
  std::lock_guard l(state_->mu);
  return state_->viewers.size();
}

}  // namespace velorand::sim
