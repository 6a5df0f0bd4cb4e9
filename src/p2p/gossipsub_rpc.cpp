/*
 * Turns GossipRPC structs into protobuf bytes and back, and signs, verifies and names the messages
 * inside them. An outgoing message is filled and signed by signGossipMessage before
 * encodeGossipRPC wraps it. An incoming RPC passes decodeGossipRPC, which checks form and entry
 * counts but no signature, so verifyStrictSign has to follow for each message. Signing and
 * verifying both go through gossipSignedBytes, which reuses the wire encoder, so a change to how a
 * message is encoded also changes what signatures cover. No state is kept between calls.
 */
#include "p2p/gossipsub_rpc.h"

#include <fmt/format.h>

namespace velorand::p2p {
namespace {

constexpr size_t kMaxSubscriptions = 1024;
constexpr size_t kMaxMessages = 1024;
constexpr size_t kMaxControlIds = 5000;
constexpr size_t kMaxControlEntries = 1024;
constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

// The has flags record that a field was present, even if empty; data and topic have none, so a
// missing one reads as empty. If a field repeats, the last one wins.
Result<RPCMessage> decodeMessage(std::span<const uint8_t> in) {
  RPCMessage m;
  PbReader r(in);
  PbReader::Field f;
  while (r.next(f)) {
    // The fields read here are all length-delimited, so one with another wire type is skipped like
    // an unknown field.
    if (f.wireType != 2) continue;
    Bytes b(f.bytes.begin(), f.bytes.end());
    switch (f.number) {
      case 1: m.from = std::move(b), m.hasFrom = true; break;
      case 2: m.data = std::move(b); break;
      case 3: m.seqno = std::move(b), m.hasSeqno = true; break;
      case 4: m.topic.assign(b.begin(), b.end()); break;
      case 5: m.signature = std::move(b), m.hasSignature = true; break;
      case 6: m.key = std::move(b), m.hasKey = true; break;
      default: break;
    }
  }
  // The loop ends the same way at the end of the input and on malformed bytes; only this check
  // tells them apart.
  if (r.error()) return fail(r.error()->wrap("message"));
  return m;
}

// Appends to c instead of replacing it, so several control fields in one RPC add up. On failure c
// may be partly filled, and decodeGossipRPC then drops the whole RPC.
Result<void> decodeControl(std::span<const uint8_t> in, RPCControl& c) {
  PbReader r(in);
  PbReader::Field f;
  size_t ids = 0;
  while (r.next(f)) {
    if (f.wireType != 2) continue;
    if (c.ihave.size() + c.graft.size() + c.prune.size() > kMaxControlEntries) return fail("too many control entries");
    PbReader sub(f.bytes);
    PbReader::Field g;
    if (f.number == 1) {
      RPCControl::IHave ih;
      while (sub.next(g)) {
        if (g.wireType != 2) continue;
        if (g.number == 1) ih.topic.assign(textOf(g.bytes));
        if (g.number == 2) {
          // IHAVE and IWANT ids share this count: 3000 of one and 2001 of the other in the same
          // control field fail at the 5001st.
          if (++ids > kMaxControlIds) return fail("too many message ids");
          ih.messageIds.emplace_back(g.bytes.begin(), g.bytes.end());
        }
      }
      c.ihave.push_back(std::move(ih));
    } else if (f.number == 2) {
      while (sub.next(g)) {
        if (g.number == 1 && g.wireType == 2) {
          if (++ids > kMaxControlIds) return fail("too many message ids");
          c.iwant.emplace_back(g.bytes.begin(), g.bytes.end());
        }
      }
    } else if (f.number == 3) {
      std::string topic;
      while (sub.next(g))
        if (g.number == 1 && g.wireType == 2) topic.assign(textOf(g.bytes));
      c.graft.push_back(std::move(topic));
    } else if (f.number == 4) {
      RPCControl::Prune p;
      while (sub.next(g)) {
        if (g.number == 1 && g.wireType == 2) p.topic.assign(textOf(g.bytes));
        // An absent backoff stays unset, which keeps it distinct from an explicit 0.
        if (g.number == 3 && g.wireType == 0) p.backoff = g.varint;
      }
      c.prune.push_back(std::move(p));
    }
    if (sub.error()) return fail(sub.error()->wrap("control"));
  }
  if (r.error()) return fail(r.error()->wrap("control"));
  return {};
}

}  // namespace

Bytes encodeRPCMessage(const RPCMessage& m) {
  PbWriter w;
  if (m.hasFrom) w.bytesField(1, m.from);
  w.bytesField(2, m.data);
  if (m.hasSeqno) w.bytesField(3, m.seqno);
  w.bytesField(4, m.topic);
  if (m.hasSignature) w.bytesField(5, m.signature);
  if (m.hasKey) w.bytesField(6, m.key);
  return w.take();
}

Bytes encodeGossipRPC(const GossipRPC& rpc) {
  PbWriter w;
  for (const auto& s : rpc.subscriptions) {
    // Each nested message gets its own writer, because its length has to precede its bytes in the
    // outer one.
    PbWriter so;
    so.varintField(1, s.subscribe ? 1 : 0);
    so.bytesField(2, s.topic);
    w.bytesField(1, so.bytes());
  }
  for (const auto& m : rpc.messages) w.bytesField(2, encodeRPCMessage(m));
  if (!rpc.control.empty()) {
    PbWriter c;
    for (const auto& ih : rpc.control.ihave) {
      PbWriter x;
      x.bytesField(1, ih.topic);
      for (const auto& id : ih.messageIds) x.bytesField(2, id);
      c.bytesField(1, x.bytes());
    }
    if (!rpc.control.iwant.empty()) {
      // All wanted ids go into a single IWANT entry; the decoder flattens any number of entries
      // back into one list.
      PbWriter x;
      for (const auto& id : rpc.control.iwant) x.bytesField(1, id);
      c.bytesField(2, x.bytes());
    }
    for (const auto& t : rpc.control.graft) {
      PbWriter x;
      x.bytesField(1, t);
      c.bytesField(3, x.bytes());
    }
    for (const auto& p : rpc.control.prune) {
      PbWriter x;
      x.bytesField(1, p.topic);
      if (p.backoff) x.varintField(3, *p.backoff);
      c.bytesField(4, x.bytes());
    }
    w.bytesField(3, c.bytes());
  }
  return w.take();
}

Result<GossipRPC> decodeGossipRPC(std::span<const uint8_t> in, size_t maxBytes) {
  if (in.size() > maxBytes) return fail("rpc too large");
  GossipRPC rpc;
  PbReader r(in);
  PbReader::Field f;
  while (r.next(f)) {
    if (f.wireType != 2) continue;
    if (f.number == 1) {
      // Checked before the entry is parsed, so the 1025th subscription fails the RPC without being
      // decoded.
      if (rpc.subscriptions.size() >= kMaxSubscriptions) return fail("rpc: too many subscriptions");
      RPCSubOpts so;
      PbReader sr(f.bytes);
      PbReader::Field g;
      while (sr.next(g)) {
        if (g.number == 1 && g.wireType == 0) so.subscribe = g.varint != 0;
        if (g.number == 2 && g.wireType == 2) so.topic.assign(textOf(g.bytes));
      }
      if (sr.error()) return fail(sr.error()->wrap("rpc: subscription"));
      rpc.subscriptions.push_back(std::move(so));
    } else if (f.number == 2) {
      if (rpc.messages.size() >= kMaxMessages) return fail("rpc: too many messages");
      // One malformed message rejects the whole RPC, including the entries already read.
      auto m = decodeMessage(f.bytes);
      if (!m) return fail(m.error().wrap("rpc"));
      rpc.messages.push_back(std::move(*m));
    } else if (f.number == 3) {
      if (auto c = decodeControl(f.bytes, rpc.control); !c) return fail(c.error().wrap("rpc"));
    }
  }
  if (r.error()) return fail(r.error()->wrap("rpc"));
  return rpc;
}

// Works on a copy, so m keeps its signature and key. Leaving the key out means that a message
// verifies the same whether its key is attached or not.
Bytes gossipSignedBytes(const RPCMessage& m) {
  RPCMessage unsignedPart = m;
  unsignedPart.hasSignature = false;
  unsignedPart.hasKey = false;
  Bytes out(kSignPrefix.begin(), kSignPrefix.end());
  auto body = encodeRPCMessage(unsignedPart);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<PeerID> verifyStrictSign(const RPCMessage& m) {
  if (!m.hasFrom || !m.hasSeqno || !m.hasSignature) return fail("unsigned message");
  if (m.seqno.size() != 8) return fail("seqno must be 8 bytes");
  auto from = PeerID::fromBytes(m.from);
  if (!from) return fail(from.error());
  std::array<uint8_t, 32> key;
  if (m.hasKey) {
    auto k = parseEd25519PublicKeyProto(m.key);
    if (!k) return fail(k.error());
    key = *k;
    // Without this comparison anyone could sign with their own key and put another peer's id in
    // from.
    if (PeerID::fromEd25519(key) != *from) return fail("message key does not match its author");
  } else {
    // An Ed25519 peer id can contain the public key itself, so a message without a key field can
    // still be verified.
    auto k = from->inlinedEd25519();
    if (!k) return fail("message carries no usable key");
    key = *k;
  }
  if (!ed25519Verify(key, gossipSignedBytes(m), m.signature)) return fail("invalid message signature");
  return *from;
}

// Uses key and seqno as they stand; it is verifyStrictSign that ties the key to from and fixes the
// seqno at 8 bytes. For an Ed25519 author the id is 44 bytes: 36 of key protobuf, then the seqno.
Result<Bytes> gossipMessageID(const RPCMessage& m) {
  Bytes id;
  if (m.hasKey) {
    id = m.key;
  } else {
    auto from = PeerID::fromBytes(m.from);
    if (!from) return fail(from.error());
    auto k = from->inlinedEd25519();
    if (!k) return fail("message carries no usable key");
    // Rebuilds the protobuf that a key field would have carried, so copies with and without the
    // key share one id.
    id = ed25519PublicKeyProto(*k);
  }
  id.insert(id.end(), m.seqno.begin(), m.seqno.end());
  return id;
}

Bytes gossipMessageIDOfFrom(const RPCMessage& m) {
  Bytes id = m.from;
  id.insert(id.end(), m.seqno.begin(), m.seqno.end());
  return id;
}

// Set data and topic first, since the signature covers them. The seqno must differ between
// messages of one author, or their ids collide.
Result<void> signGossipMessage(RPCMessage& m, const Ed25519Identity& id, uint64_t seqno) {
  m.from = id.peerID().bytes();
  m.hasFrom = true;
  m.seqno.resize(8);
  // Big-endian: seqno 258 gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) m.seqno[i] = static_cast<uint8_t>(seqno >> (56 - 8 * i));
  m.hasSeqno = true;
  // Cleared so that a failed signing leaves m marked as unsigned, even if it held an older
  // signature.
  m.hasSignature = false;
  m.hasKey = false;
  auto sig = id.sign(gossipSignedBytes(m));
  if (!sig) return fail(sig.error());
  m.signature.assign(sig->begin(), sig->end());
  m.hasSignature = true;
  m.key = id.publicKeyProto();
  m.hasKey = true;
  return {};
}

}  // namespace velorand::p2p
