// The node's client of the cloud signalling service: one WebSocket connection that joins the
// network (by its public hash), keeps itself alive, tracks the other members (peers) and
// carries every exchange with them sealed under the network payload key: the stream catalog
// (re-sent to late joiners), CoT relays, viewers' pull requests and WebRTC signalling.
// One object serves one connection; once it is lost or closed the owner builds a new one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "base/env.h"
#include "base/error.h"
#include "base/rare_log.h"
#include "base/recent_set.h"
#include "base/threads.h"
#include "base/time.h"
#include "cloud/egress_catalog.h"
#include "cloud/signaling_socket.h"
#include "crypto/gcm_envelope.h"
#include "crypto/network_key.h"
#include "crypto/producer_identity.h"

namespace velorand {

struct PullRequest {
  std::string streamID;
  std::string requesterID;
};

using PullHandler = std::function<void(const PullRequest&)>;
// (sender connection id, payload holding "sdp" or "candidate")
using SignalHandler = std::function<void(const std::string& sender, const boost::json::object& payload)>;
// (CoT event text, "prov" object or nullptr)
using CotRelayHandler = std::function<void(const std::string& cot, const boost::json::object* prov)>;

struct CloudWSOptions {
  const Env* env = &Env::system();  // its clock dates catalogs and relays (issuedAtMs)
  SignalingDialOptions dial;
  Duration joinReadTimeout = std::chrono::seconds(2);
  Duration readTimeout = std::chrono::seconds(60);
  Duration pingInterval = std::chrono::seconds(30);
  // Peers the service announced and stream ids other nodes' catalogs named: each new id from
  // the network adds one, so past these the longest-known ones are forgotten.
  size_t maxPeers = 4096;
  size_t maxReceivedStreams = 4096;
};

// The longest member id of the signalling service kept or answered; ids are short tokens, and
// each one held (peers, viewers, pull requesters) costs what it is long.
inline constexpr size_t kMaxPeerIDBytes = 256;

// networkKeyGCM of the pair, or an empty key (logged) when the derivation fails.
KeyBytes networkKeyGCMOrEmpty(std::string_view name, std::string_view password);

class CloudWSPublisher final : public CloudPublisher {
 public:
  CloudWSPublisher(std::string wsURL, std::string_view networkName, std::string_view networkPassword,
                   CloudWSOptions opts = {});
  // Closes the connection and joins the client's threads.
  ~CloudWSPublisher() override;
  CloudWSPublisher(const CloudWSPublisher&) = delete;
  CloudWSPublisher& operator=(const CloudWSPublisher&) = delete;

  void setProducerIdentity(std::shared_ptr<const ProducerIdentity> identity);
  void setOnPull(PullHandler cb);
  void setOnSignal(SignalHandler cb);
  void setOnCot(CotRelayHandler cb);

  // Dials, joins the network within joinLimit and starts the read loop and keep-alive threads.
  Result<> connect(Duration joinLimit);

  std::string selfID() const;
  std::vector<std::string> peers() const;
  std::vector<std::string> receivedStreamIDs() const;
  // True once the connection was lost or closed (the owner then replaces the client).
  bool disconnected() const;

  // The network name is not used: the client is bound to its network already.
  Result<> advertise(const std::string& network, const EgressCatalog& catalog) override;
  // Seals payloadJSON (one JSON object, as JSONWriter writes it) and sends it to target (a
  // connection id or "all").
  Result<> sendControl(const std::string& target, std::string_view payloadJSON);
  Result<> sendCotRelay(const std::string& cot);
  Result<> sendPull(const std::string& target, const std::string& streamID);
  Result<> close();

  const std::string& hash() const { return hash_; }

  // Internal, exposed for tests.
  void rememberCatalog(const EgressCatalog& catalog);
  std::optional<GCMEnvelope> catalogFrame(int64_t issuedAtMs) const;

 private:
  using Conn = std::shared_ptr<SignalingSocket>;
  Result<> writeFrame(const std::string& bytes);
  void dropConn(const Conn& conn, const Error& err);
  void keepAlive(std::stop_token st);
  void readLoop();
  void handleMessage(const std::string& text);
  void handleInboundSignal(const boost::json::object& msg);
  void dispatchPayload(const std::string& sender, const boost::json::object& payload);
  void addPeer(const std::string& id);  // mu_ held
  Result<GCMEnvelope> seal(const std::string& plaintext) const;

  const std::string wsURL_;
  const std::string origin_;
  const std::string hash_;
  const KeyBytes gcmKey_;
  const CloudWSOptions opts_;

  mutable std::mutex mu_;
  std::mutex writeMu_;  // never held while taking mu_
  Conn ws_;
  std::string selfID_;
  RecentSet peers_;
  RecentSet received_;
  bool peersForgotten_ = false;
  RareLog peersFullLog_;
  EgressCatalog lastAdverts_;
  bool haveAdvertised_ = false;
  std::shared_ptr<const ProducerIdentity> identity_;
  PullHandler onPull_;
  SignalHandler onSignal_;
  CotRelayHandler onCot_;
  bool closed_ = false;

  Thread readThread_;
  Thread pingThread_;
};

// {"action":"signal","data":<envelope>,"target":<target>}
std::string signalFrame(const std::string& target, const GCMEnvelope& env);

}  // namespace velorand
