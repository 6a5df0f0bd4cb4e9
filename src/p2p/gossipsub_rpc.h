// The GossipSub RPC protobuf: subscriptions, messages and control messages (IHAVE, IWANT,
// GRAFT, PRUNE), with the StrictSign signing rules of a published message. The decoder bounds
// how many entries one RPC may carry, so a hostile peer cannot make it allocate without limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "p2p/peer_id.h"
#include "p2p/wire.h"

namespace velorand::p2p {

// The largest RPC taken from a peer by default: a sealed CoT event is a few KiB, and an RPC
// that carries some, or the gossip about them, is well within this.
inline constexpr size_t kGossipMaxRPCBytes = 64 << 10;
// The longest topic name kept: subscriptions and messages for longer ones are ignored.
inline constexpr size_t kGossipMaxTopicBytes = 256;

struct RPCSubOpts {
  bool subscribe = false;
  std::string topic;
};

struct RPCMessage {
  Bytes from;
  Bytes data;
  Bytes seqno;
  std::string topic;
  Bytes signature;
  Bytes key;
  bool hasFrom = false, hasSeqno = false, hasSignature = false, hasKey = false;
};

struct RPCControl {
  struct IHave {
    std::string topic;
    std::vector<Bytes> messageIds;
  };
  struct Prune {
    std::string topic;
    std::optional<uint64_t> backoff;
  };
  std::vector<IHave> ihave;
  std::vector<Bytes> iwant;  // message ids, flattened
  std::vector<std::string> graft;
  std::vector<Prune> prune;
  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
};

struct GossipRPC {
  std::vector<RPCSubOpts> subscriptions;
  std::vector<RPCMessage> messages;
  RPCControl control;
};

Bytes encodeRPCMessage(const RPCMessage& m);
Bytes encodeGossipRPC(const GossipRPC& rpc);
// Fails on malformed protobuf, on RPCs longer than maxBytes and on RPCs with more entries than
// any honest peer sends.
Result<GossipRPC> decodeGossipRPC(std::span<const uint8_t> in, size_t maxBytes = kGossipMaxRPCBytes);

// The bytes a StrictSign signature covers: "libp2p-pubsub:" + Message{from, data, seqno, topic}.
Bytes gossipSignedBytes(const RPCMessage& m);
// Checks from, seqno (8 bytes), key (or the key inlined in from) and the signature.
Result<PeerID> verifyStrictSign(const RPCMessage& m);
// The message id in the form js-libp2p builds it: the author's PublicKey protobuf followed by
// the seqno. The router advertises ids in this form.
Result<Bytes> gossipMessageID(const RPCMessage& m);
// The same message's id in the form go-libp2p builds it by default: the from field (the
// author's peer id bytes) followed by the seqno. Known too, so that IHAVEs and IWANTs of go
// peers meet our seen cache and message cache.
Bytes gossipMessageIDOfFrom(const RPCMessage& m);
// Fills from, seqno, signature and key of m for publishing as id.
Result<void> signGossipMessage(RPCMessage& m, const Ed25519Identity& id, uint64_t seqno);

}  // namespace velorand::p2p
