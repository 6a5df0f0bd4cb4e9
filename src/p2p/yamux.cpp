/*
 * Carries many independent streams over one ByteStream, with a flow-control window for each
 * direction of each stream. A single loop, run(), reads frames, fills the stream buffers and wakes
 * blocked readers and writers through cv_; without it running, a blocking read gets no new data
 * and a closed send window stays closed. Stream handles hold just an id and call back into the
 * session, which looks the state up in streams_ under mu_. Frames are sent and callbacks made with
 * mu_ released, so a slow remote or a callback that re-enters the session cannot block on that
 * lock. An optional budget shared by sessions bounds the buffered bytes by resetting the largest
 * streams.
 */
#include "p2p/yamux.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velorand::p2p {

std::array<uint8_t, 12> encodeYamuxHeader(const YamuxHeader& h) {
  std::array<uint8_t, 12> out{};
  out[0] = 0;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  // Both fields are big-endian: a length of 300 gives the bytes 00 00 01 2c.
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.streamID >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
  return out;
}

Result<YamuxHeader> decodeYamuxHeader(std::span<const uint8_t, 12> in) {
  if (in[0] != 0) return fail(fmt::format("yamux: unsupported version {}", in[0]));
  // Checked before the cast, so that h.type holds one of the four known values.
  if (in[1] > 3) return fail(fmt::format("yamux: unknown frame type {}", in[1]));
  YamuxHeader h;
  h.type = static_cast<YamuxType>(in[1]);
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  for (int i = 0; i < 4; ++i) {
    h.streamID = (h.streamID << 8) | in[4 + i];
    h.length = (h.length << 8) | in[8 + i];
  }
  return h;
}

// Dropping the handle ends the stream: quietly if our side had sent its FIN, otherwise with a
// reset.
YamuxStream::~YamuxStream() { session_->streamRelease(id_); }
Result<size_t> YamuxStream::readSome(std::span<uint8_t> buf) { return session_->streamRead(id_, buf, true); }
Result<size_t> YamuxStream::tryRead(std::span<uint8_t> buf) { return session_->streamRead(id_, buf, false); }
Result<void> YamuxStream::writeNow(std::span<const uint8_t> data) { return session_->streamWriteNow(id_, data); }
void YamuxStream::unread(std::span<const uint8_t> data) { session_->streamUnread(id_, data); }
void YamuxStream::watch(bool on) { session_->streamWatch(id_, on); }
Result<void> YamuxStream::writeAll(std::span<const uint8_t> data) { return session_->streamWrite(id_, data); }
void YamuxStream::closeWrite() { session_->streamCloseWrite(id_); }
void YamuxStream::reset() { session_->streamReset(id_); }

void YamuxBudget::add(const std::shared_ptr<YamuxSession>& s) {
  std::lock_guard lk(mu_);
  std::erase_if(sessions_, [](const std::weak_ptr<YamuxSession>& w) { return w.expired(); });
  sessions_.push_back(s);
}

// Makes room for a stream of remote key that wants grow more bytes and would then hold mine.
// Resets the largest stream that holds more than mine and returns false if there is none. The
// caller must not hold a session's mu_, because each session is locked here in turn, possibly the
// caller's own.
bool YamuxBudget::cutLargest(const std::string& key, size_t grow, size_t mine) {
  // A full share is relieved only by that remote's own streams; a full total by anyone's.
  const bool ownShare = bytes_->heldBy(key) + grow > bytes_->perClient();
  // Strong references taken under the budget's lock keep the sessions, and the raw pointer
  // largest, alive until the cut. The list is copied so that the budget's lock is never held
  // together with a session's.
  std::vector<std::shared_ptr<YamuxSession>> live;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  YamuxSession* largest = nullptr;
  uint32_t largestID = 0;
  // Starting at mine makes the comparison strict: if the caller would reach 164 KiB, a stream of
  // 164 KiB stays and one of 165 KiB can go.
  size_t most = mine;
  for (const auto& s : live) {
    // With a share of 100, 90 held and grow 20, the share is what overflows, so other remotes'
    // streams are passed over. With 50 held it is the total, and any session's stream may be
    // chosen.
    if (ownShare && s->opts_.budgetKey != key) continue;
    std::lock_guard lk(s->mu_);
    for (const auto& [id, st] : s->streams_) {
      if (st.reset || st.charge.bytes() <= most) continue;
      largest = s.get();
      largestID = id;
      most = st.charge.bytes();
    }
  }
  if (largest) largest->cutForBudget(largestID);
  return largest != nullptr;
}

std::shared_ptr<YamuxSession> YamuxSession::create(ByteStream& conn, YamuxOptions opts, Acceptor onStream,
                                                   std::shared_ptr<void> keepAlive) {
  // The session must be owned by a shared_ptr from the start: streams are made with
  // shared_from_this(), and the budget keeps a weak reference.
  auto s = std::shared_ptr<YamuxSession>(new YamuxSession(conn, opts, std::move(onStream)));
  s->keepAlive_ = std::move(keepAlive);
  // The parity keeps the two ends from picking the same id: a client opens 1, 3, 5, the other side
  // 2, 4, 6.
  s->nextID_ = opts.client ? 1 : 2;
  if (opts.buffered) opts.buffered->add(s);
  return s;
}

// Header and body go down in one call, so that a frame from another thread has no chance to land
// between them. With wait the call may block on the remote; without it the bytes are queued, which
// is what the reading loop needs.
Result<void> YamuxSession::sendFrame(const YamuxHeader& h, std::span<const uint8_t> body, bool wait) {
  auto hdr = encodeYamuxHeader(h);
  Bytes out(hdr.begin(), hdr.end());
  out.insert(out.end(), body.begin(), body.end());
  return wait ? conn_.writeAll(out) : conn_.writeSoon(out);
}

bool YamuxSession::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t YamuxSession::streamCount() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

size_t YamuxSession::inboundCount() const {
  std::lock_guard lk(mu_);
  return inboundOpen_;
}

// Fails blocked readers and writers, and tells the remote once, however often it is called. It
// does not stop run(), which goes on reading until the connection fails or the remote says GoAway.
void YamuxSession::close() {
  bool was;
  {
    std::lock_guard lk(mu_);
    was = closed_;
    closed_ = true;
  }
  cv_.notify_all();
  if (!was) (void)sendSoon({YamuxType::GoAway, 0, 0, 0});
}

// Must be called with mu_ released, since it takes the lock itself. The failure it returns is
// meant to become the result of run().
Result<void> YamuxSession::protocolError(std::string what) {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  (void)sendSoon({YamuxType::GoAway, 0, 0, 1});
  return fail("yamux: " + what);
}

YamuxSession::StreamState YamuxSession::newStream() const {
  StreamState st;
  if (opts_.buffered) st.charge = opts_.buffered->bytes_->open(opts_.budgetKey);
  return st;
}

// Appends received data to a stream, making room in the budget if need be. Returns false only when
// this stream itself was reset for lack of room, and the caller then owes the remote an RST. Data
// for a stream that is gone, reset or abandoned is dropped and counts as success. lk is held on
// entry and on return but may be released in between.
bool YamuxSession::buffer(std::unique_lock<std::mutex>& lk, uint32_t id, std::span<const uint8_t> data) {
  for (;;) {
    // Looked up afresh on each round, because the entry may have been erased while the lock was
    // released.
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.reset || it->second.abandoned) return true;
    auto& st = it->second;
    // Drops the read prefix once it is at least half the buffer: with 100 bytes of which 50 are
    // read, 50 are moved. A move thus never copies more than was consumed, and small reads do not
    // cause one each.
    if (st.bufPos > 0 && st.bufPos >= st.buf.size() / 2) {
      st.buf.erase(st.buf.begin(), st.buf.begin() + static_cast<std::ptrdiff_t>(st.bufPos));
      st.bufPos = 0;
    }
    const size_t mine = st.buf.size() + data.size();
    if (st.charge.resize(mine)) {
      st.buf.insert(st.buf.end(), data.begin(), data.end());
      // Cannot go below zero for a frame run() checked against the window, as readers only raise
      // it in the meantime.
      st.recvWindow -= static_cast<uint32_t>(data.size());
      return true;
    }
    const size_t grow = mine - st.charge.bytes();
    // cutLargest locks sessions one after another, this one included, and the mutex is not
    // recursive. Two sessions cutting each other while holding their own locks would also
    // deadlock.
    lk.unlock();
    const bool cut = opts_.buffered && opts_.buffered->cutLargest(opts_.budgetKey, grow, mine);
    lk.lock();
    if (cut) continue;
    // No stream holds more than this one would: it goes, and with it what it held.
    it = streams_.find(id);
    if (it == streams_.end() || it->second.reset) return true;
    it->second.reset = true;
    it->second.buf.clear();
    it->second.bufPos = 0;
    bufferShrank(it->second);
    return false;
  }
}

// Runs on the thread of whichever session needed the room, not necessarily the one that reads this
// session. The stream may have ended since it was chosen, in which case nothing is done.
void YamuxSession::cutForBudget(uint32_t id) {
  bool send = false, notify = false;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.reset) return;
    auto& st = it->second;
    send = !closed_;
    // Read now, since forgetIfDone erases the entry that st refers to.
    notify = st.watched;
    st.reset = true;
    st.buf.clear();
    st.bufPos = 0;
    bufferShrank(st);
    forgetIfDone(id);
  }
  cv_.notify_all();
  if (send) (void)sendSoon({YamuxType::WindowUpdate, KYamuxRst, id, 0});
  if (notify && activity_) activity_(id);
}

// Caller holds mu_. Brings the budget charge in line with the buffer after bytes were read or
// dropped; a read prefix still in the buffer stays charged.
void YamuxSession::bufferShrank(StreamState& st) {
  if (st.bufPos >= st.buf.size()) {
    st.bufPos = 0;
    // A stream that took a window's worth once need not keep its room while it idles.
    if (st.buf.capacity() > kYamuxMaxDataFrame / 4)
      Bytes().swap(st.buf);
    else
      st.buf.clear();
  }
  (void)st.charge.resize(st.buf.size());
}

// Caller holds mu_, and must not use a reference or iterator to the stream afterwards. A reset
// stream goes at once; a closed one waits until both sides have finished and the reader has taken
// the rest.
void YamuxSession::forgetIfDone(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = it->second;
  bool drained = st.bufPos >= st.buf.size() || st.abandoned;
  if (st.reset || (st.localClosed && st.remoteClosed && drained)) {
    if (st.inbound) --inboundOpen_;
    streams_.erase(it);
  }
}

Result<std::shared_ptr<YamuxStream>> YamuxSession::openStream() {
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail("yamux: session closed");
    // Stops short of the 32-bit limit, where adding 2 would wrap round to ids already used.
    if (nextID_ > 0xfffffff0u) return fail("yamux: stream ids exhausted");
    id = nextID_;
    nextID_ += 2;
    // Registered before the SYN is sent, so that a quick answer finds the stream.
    streams_[id] = newStream();
  }
  if (auto r = sendFrame({YamuxType::WindowUpdate, KYamuxSyn, id, 0}); !r) return fail(r.error());
  return std::shared_ptr<YamuxStream>(new YamuxStream(shared_from_this(), id));
}

Result<void> YamuxSession::run() {
  // Every way out passes through here, so that no reader or writer keeps waiting on a session that
  // gets no more frames.
  auto finish = [&](Result<void> r) {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return r;
  };
  Bytes discard;
  for (;;) {
    std::array<uint8_t, 12> raw;
    if (auto r = readExact(conn_, raw); !r) return finish(fail(r.error()));
    auto h = decodeYamuxHeader(raw);
    // Cuts the 7 characters of "yamux: ", which protocolError puts in front again.
    if (!h) return finish(protocolError(h.error().text.substr(7)));

    if (h->type == YamuxType::Ping) {
      if (h->streamID != 0) return finish(protocolError("ping on a stream"));
      if (h->flags & KYamuxSyn) {
        if (auto r = sendSoon({YamuxType::Ping, KYamuxAck, 0, h->length}); !r) return finish(fail(r.error()));
      }
      continue;
    }
    if (h->type == YamuxType::GoAway) return finish({});
    if (h->streamID == 0) return finish(protocolError("data or window update on stream 0"));

    // Declared outside the locked block because dropping the last handle calls streamRelease,
    // which takes mu_.
    std::shared_ptr<YamuxStream> accepted;
    bool sendAck = false;
    bool refuse = false;
    bool notify = false;
    bool overBudget = false;
    {
      std::unique_lock lk(mu_);
      auto it = streams_.find(h->streamID);
      if (h->flags & KYamuxSyn) {
        // A client must see even ids from the remote, a server odd ones: id 3 is valid for a
        // server and a protocol error for a client.
        bool remoteParity = (h->streamID % 2 == 1) != opts_.client;
        if (!remoteParity) {
          lk.unlock();
          return finish(protocolError("stream id of the wrong parity"));
        }
        if (it != streams_.end()) {
          lk.unlock();
          return finish(protocolError("stream id reused"));
        }
        if (inboundOpen_ >= opts_.maxInboundStreams) {
          // Refused on its own: the peer may open it again once one of its others is done.
          refuse = true;
        } else {
          StreamState st = newStream();
          st.inbound = true;
          it = streams_.emplace(h->streamID, std::move(st)).first;
          ++inboundOpen_;
          sendAck = true;
        }
      }
      if (h->type == YamuxType::WindowUpdate) {
        if (it != streams_.end()) {
          it->second.sendWindow += h->length;
          if (it->second.sendWindow > 0xffffffffu) {
            lk.unlock();
            return finish(protocolError("send window beyond 32 bits"));
          }
        }
      } else {  // Data
        // The length is checked before the body is read, so the remote cannot make us allocate
        // more than the window it was given. A stream we already forgot may still have data under
        // way; that body is read too, to stay aligned on the next header, but capped at the
        // initial window.
        if (it != streams_.end()) {
          auto& st = it->second;
          if (h->length > st.recvWindow) {
            lk.unlock();
            return finish(protocolError(fmt::format("data frame of {} bytes exceeds the window of {}", h->length, st.recvWindow)));
          }
        } else if (h->length > kYamuxInitialWindow) {
          lk.unlock();
          return finish(protocolError("data frame for an unknown stream beyond the window"));
        }
      }
      // The body may be slow to arrive, and the streams must stay usable meanwhile. Iterators from
      // before this point are stale afterwards, hence the second lookup below.
      lk.unlock();
      if (h->type == YamuxType::Data && h->length > 0) {
        discard.resize(h->length);
        if (auto r = readExact(conn_, discard); !r) return finish(fail(r.error()));
      }
      lk.lock();
      if (h->type == YamuxType::Data && h->length > 0)
        overBudget = !buffer(lk, h->streamID, std::span(discard).first(h->length));
      it = streams_.find(h->streamID);
      if (it != streams_.end()) {
        auto& st = it->second;
        if (h->flags & KYamuxFin) st.remoteClosed = true;
        if (h->flags & KYamuxRst) st.reset = true;
        // Worked out before forgetIfDone can erase the stream, so that a watcher also hears of its
        // end.
        notify = st.watched && (h->type == YamuxType::Data || (h->flags & (KYamuxFin | KYamuxRst)));
        if (sendAck) accepted = std::shared_ptr<YamuxStream>(new YamuxStream(shared_from_this(), h->streamID));
        forgetIfDone(h->streamID);
      }
    }
    cv_.notify_all();
    if (discard.capacity() > kYamuxMaxDataFrame) Bytes().swap(discard);
    if (refuse || overBudget) {
      if (auto r = sendSoon({YamuxType::WindowUpdate, KYamuxRst, h->streamID, 0}); !r) return finish(fail(r.error()));
      if (overBudget && notify && activity_) activity_(h->streamID);
      continue;
    }
    if (sendAck) {
      if (auto r = sendSoon({YamuxType::WindowUpdate, KYamuxAck, h->streamID, 0}); !r) return finish(fail(r.error()));
      // Runs on the reading thread: a callback that blocks on a read from this session waits for
      // data that only this loop can deliver.
      if (accepted && accept_) accept_(std::move(accepted));
    }
    if (notify && activity_) activity_(h->streamID);
  }
}

// Without wait, 0 means that nothing has arrived yet; the end of the stream is the error "EOF".
// Bytes already buffered are still delivered after a FIN or a session close, but not after a
// reset.
Result<size_t> YamuxSession::streamRead(uint32_t id, std::span<uint8_t> buf, bool wait) {
  std::unique_lock lk(mu_);
  size_t n = 0;
  uint32_t update = 0;
  for (;;) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return fail("yamux: stream closed");
    auto& st = it->second;
    if (st.reset) return fail("yamux: stream reset");
    if (st.bufPos < st.buf.size()) {
      n = std::min(buf.size(), st.buf.size() - st.bufPos);
      std::memcpy(buf.data(), st.buf.data() + st.bufPos, n);
      st.bufPos += n;
      st.consumed += static_cast<uint32_t>(n);
      if (st.bufPos == st.buf.size()) bufferShrank(st);
      // Window is handed back in batches of at least half the initial window, not one frame per
      // small read. After the remote's FIN no more data is due, so no credit is sent. recvWindow
      // grows before the remote is told, so data sent on the new credit passes the check in run().
      if (st.consumed >= kYamuxInitialWindow / 2 && !st.remoteClosed) {
        update = st.consumed;
        st.recvWindow += st.consumed;
        st.consumed = 0;
      }
      break;
    }
    if (st.remoteClosed) {
      forgetIfDone(id);
      return fail("EOF");
    }
    if (closed_) return fail("yamux: session closed");
    if (!wait) return size_t{0};
    cv_.wait(lk);
  }
  lk.unlock();
  if (update) (void)sendSoon({YamuxType::WindowUpdate, 0, id, update});
  return n;
}

// Splits data into frames no larger than the window and the frame limit allow, waiting whenever
// the window is used up. An error may come after part of the data went out.
Result<void> YamuxSession::streamWrite(uint32_t id, std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t n;
    {
      std::unique_lock lk(mu_);
      // The deadline starts afresh for each frame, so a long write may take longer than
      // writeTimeout as long as the window keeps opening.
      auto deadline = std::chrono::steady_clock::now() + opts_.writeTimeout;
      for (;;) {
        auto it = streams_.find(id);
        if (it == streams_.end() || it->second.localClosed) return fail("yamux: stream closed for writing");
        if (it->second.reset) return fail("yamux: stream reset");
        if (closed_) return fail("yamux: session closed");
        if (it->second.sendWindow > 0) {
          n = std::min({data.size(), kYamuxMaxDataFrame, static_cast<size_t>(it->second.sendWindow)});
          // Taken under the lock before sending, so that two writers cannot spend the same credit.
          it->second.sendWindow -= n;
          break;
        }
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return fail("yamux: send window stayed closed");
      }
    }
    if (auto r = sendFrame({YamuxType::Data, 0, id, static_cast<uint32_t>(n)}, data.first(n)); !r) return r;
    data = data.subspan(n);
  }
  return {};
}

Result<void> YamuxSession::streamWriteNow(uint32_t id, std::span<const uint8_t> data) {
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.localClosed) return fail("yamux: stream closed for writing");
    if (it->second.reset) return fail("yamux: stream reset");
    if (closed_) return fail("yamux: session closed");
    // The window must cover the whole of data: with 10 bytes of window, 11 bytes fail and none of
    // them is sent. The full amount is then taken at once, so the loop below has no window to wait
    // for.
    if (it->second.sendWindow < data.size()) return fail("yamux: send window too small");
    it->second.sendWindow -= data.size();
  }
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kYamuxMaxDataFrame);
    if (auto r = sendSoon({YamuxType::Data, 0, id, static_cast<uint32_t>(n)}, data.first(n)); !r) return r;
    data = data.subspan(n);
  }
  return {};
}

// Puts bytes back in front of what is still unread: with "abcdef" buffered and four bytes read,
// returning "cd" leaves "cdef". The read prefix has to go first, or the returned bytes would land
// before data already consumed.
void YamuxSession::streamUnread(uint32_t id, std::span<const uint8_t> data) {
  if (data.empty()) return;
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = it->second;
  st.buf.erase(st.buf.begin(), st.buf.begin() + static_cast<std::ptrdiff_t>(st.bufPos));
  st.bufPos = 0;
  st.buf.insert(st.buf.begin(), data.begin(), data.end());
  // Bytes handed back were the reader's a moment ago (a negotiation's last few): should the
  // budget have filled meanwhile they go uncounted rather than lost.
  (void)st.charge.resize(st.buf.size());
}

void YamuxSession::streamWatch(uint32_t id, bool on) {
  std::lock_guard lk(mu_);
  if (auto it = streams_.find(id); it != streams_.end()) it->second.watched = on;
}

// Ends our direction only; reading goes on until the remote's FIN. A second call, or one after a
// reset or session close, sends nothing.
void YamuxSession::streamCloseWrite(uint32_t id) {
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.localClosed || it->second.reset || closed_) return;
    it->second.localClosed = true;
    forgetIfDone(id);
  }
  (void)sendSoon({YamuxType::Data, KYamuxFin, id, 0});
}

void YamuxSession::streamRelease(uint32_t id) {
  {
    // After our FIN the remote may still be sending its last bytes or its own FIN: let the
    // stream finish quietly instead of resetting what the remote may still be reading.
    std::lock_guard lk(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (it->second.localClosed && !it->second.reset) {
      // From here buffer() drops what still arrives, and forgetIfDone treats the stream as
      // drained, so the remote's FIN alone removes it.
      it->second.abandoned = true;
      it->second.buf.clear();
      it->second.bufPos = 0;
      bufferShrank(it->second);
      forgetIfDone(id);
      return;
    }
  }
  streamReset(id);
}

// Drops unread data and wakes whoever is blocked on the stream. Calling it for a stream that is
// already gone does nothing.
void YamuxSession::streamReset(uint32_t id) {
  bool send = false;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Decided before the flag is set, so that a stream already reset gets no second RST.
    send = !it->second.reset && !closed_;
    it->second.reset = true;
    forgetIfDone(id);
  }
  cv_.notify_all();
  if (send) (void)sendSoon({YamuxType::WindowUpdate, KYamuxRst, id, 0});
}

}  // namespace velorand::p2p
