// The yamux stream multiplexer ("/yamux/1.0.0") over a secured connection: 12-byte frame
// headers, per-stream flow-control windows, keep-alive pings answered, FIN/RST, GoAway.
// Hostile peers are bounded: a frame longer than the window it may use, a window grown past
// 32 bits or a bad stream id end the whole session; an inbound stream beyond the cap is reset.
// What streams hold received and not yet read may be charged to a byte budget shared with
// other sessions (YamuxBudget): when a frame finds no room the largest holder is reset, so that
// a peer filling every window of every stream it may open holds no more than its share, and
// cannot have another's small stream cut for it. Control frames (window
// updates, resets, FIN, ping answers, GoAway) and writeNow never wait for the remote: what the
// connection cannot take at once is left in its bounded queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_budget.h"
#include "base/error.h"
#include "p2p/wire.h"

namespace velorand::p2p {

inline constexpr std::string_view kYamuxProtocolID = "/yamux/1.0.0";
inline constexpr uint32_t kYamuxInitialWindow = 256 * 1024;
inline constexpr size_t kYamuxMaxDataFrame = 64 * 1024;

enum class YamuxType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum YamuxFlag : uint16_t { KYamuxSyn = 1, KYamuxAck = 2, KYamuxFin = 4, KYamuxRst = 8 };

struct YamuxHeader {
  YamuxType type = YamuxType::Data;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
  bool operator==(const YamuxHeader&) const = default;
};
std::array<uint8_t, 12> encodeYamuxHeader(const YamuxHeader& h);
// Rejects a version other than 0 and unknown frame types.
Result<YamuxHeader> decodeYamuxHeader(std::span<const uint8_t, 12> in);

class YamuxSession;

// One multiplexed stream. Reads and writes block; both fail once the stream is reset or the
// session is gone. Reads return "EOF" after the remote closed its side and the data ran out.
class YamuxStream : public ByteStream {
 public:
  ~YamuxStream() override;
  Result<size_t> readSome(std::span<uint8_t> buf) override;
  Result<void> writeAll(std::span<const uint8_t> data) override;
  // Without waiting: what is buffered (0 when nothing is), or an error once the stream ended
  // ("EOF" after the remote's FIN) or failed.
  Result<size_t> tryRead(std::span<uint8_t> buf);
  // Without waiting: sends all of data if the remote's window has room for it, else fails and
  // sends nothing. For the session's own reader thread, which must never wait for a window
  // that only it could open, nor for a remote that stopped reading: what the connection
  // cannot take at once is left in its bounded queue.
  Result<void> writeNow(std::span<const uint8_t> data);
  // Puts bytes back in front of what is buffered, for the next reader.
  void unread(std::span<const uint8_t> data);
  // While watched, every frame for the stream (data, FIN, RST) is reported to the session's
  // activity handler.
  void watch(bool on);
  // Half-closes our side (FIN).
  void closeWrite();
  void reset();
  uint32_t id() const { return id_; }

 private:
  friend class YamuxSession;
  YamuxStream(std::shared_ptr<YamuxSession> s, uint32_t id) : session_(std::move(s)), id_(id) {}
  std::shared_ptr<YamuxSession> session_;
  uint32_t id_;
};

// What the streams of a group of sessions (a host's connections) hold received and not yet
// read, charged to one byte budget under each session's key (its remote's address). A frame
// that finds no room has the stream that holds most reset first: among the sessions of the
// frame's key when that key's share is what is full, else among all of them; the frame's own
// stream goes when it would hold most.
class YamuxBudget {
 public:
  YamuxBudget(size_t total, size_t perKey) : bytes_(std::make_shared<ByteBudget>(total, perKey)) {}
  size_t held() const { return bytes_->held(); }
  size_t heldBy(const std::string& key) const { return bytes_->heldBy(key); }

 private:
  friend class YamuxSession;
  void add(const std::shared_ptr<YamuxSession>& s);
  // Resets the stream that holds most of what key needs grow more bytes of, if it holds more
  // than mine; false when none does. Takes one session's lock at a time: the caller holds none.
  bool cutLargest(const std::string& key, size_t grow, size_t mine);

  std::shared_ptr<ByteBudget> bytes_;
  std::mutex mu_;
  std::vector<std::weak_ptr<YamuxSession>> sessions_;
};

struct YamuxOptions {
  bool client = true;  // the side that dialled: odd stream ids
  size_t maxInboundStreams = 64;
  std::chrono::milliseconds writeTimeout{30000};
  // Where the bytes received for streams and not yet read are charged, under budgetKey (the
  // remote's address). Null: they are not.
  std::shared_ptr<YamuxBudget> buffered;
  std::string budgetKey;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  // Called on the reader's thread for each stream the remote opens; must not block.
  using Acceptor = std::function<void(std::shared_ptr<YamuxStream>)>;
  // Called after a frame touched a watched stream, or the budget cut it: on the reader's
  // thread, or the one of the session whose frame found no room. Must not block.
  using Activity = std::function<void(uint32_t streamID)>;

  // keepAlive owns conn (and whatever conn stands on) for as long as any stream may use it.
  static std::shared_ptr<YamuxSession> create(ByteStream& conn, YamuxOptions opts, Acceptor onStream,
                                              std::shared_ptr<void> keepAlive = {});
  // Reads and dispatches frames until the connection fails, the remote goes away, or a
  // protocol violation (returned as the error). Afterwards every stream fails.
  Result<void> run();
  Result<std::shared_ptr<YamuxStream>> openStream();
  // Sends GoAway and fails every stream; the owner closes the connection.
  void close();
  bool closed() const;
  size_t streamCount() const;
  size_t inboundCount() const;
  // Set before run().
  void setActivityHandler(Activity a) { activity_ = std::move(a); }

 private:
  friend class YamuxStream;
  friend class YamuxBudget;
  struct StreamState {
    Bytes buf;
    size_t bufPos = 0;
    ByteBudget::Charge charge;  // buf.size(), the bytes already read but not yet dropped included
    uint32_t recvWindow = kYamuxInitialWindow;
    uint32_t consumed = 0;
    uint64_t sendWindow = kYamuxInitialWindow;
    bool inbound = false;
    bool remoteClosed = false;
    bool localClosed = false;
    bool reset = false;
    bool abandoned = false;  // no owner any more: data is dropped until the remote closes
    bool watched = false;
  };
  YamuxSession(ByteStream& conn, YamuxOptions opts, Acceptor a) : conn_(conn), opts_(opts), accept_(std::move(a)) {}
  // wait: for a writer that may wait for the remote. Otherwise the frame is left in the
  // connection's bounded queue (control frames, and whatever the reader or a sweeper sends).
  Result<void> sendFrame(const YamuxHeader& h, std::span<const uint8_t> body = {}, bool wait = true);
  Result<void> sendSoon(const YamuxHeader& h, std::span<const uint8_t> body = {}) { return sendFrame(h, body, false); }
  Result<void> protocolError(std::string what);
  void forgetIfDone(uint32_t id);  // lock held
  StreamState newStream() const;
  // Adds a data frame's bytes to what stream id holds, making room in the budget if it must
  // (lk is let go meanwhile). False when the stream was reset for want of room.
  bool buffer(std::unique_lock<std::mutex>& lk, uint32_t id, std::span<const uint8_t> data);
  // Resets stream id to give back what it holds, for a frame of any session of the budget.
  void cutForBudget(uint32_t id);
  // After st.buf shrank or emptied: the charge follows, and an emptied buffer lets go of its room.
  static void bufferShrank(StreamState& st);
  Result<size_t> streamRead(uint32_t id, std::span<uint8_t> buf, bool wait);
  Result<void> streamWrite(uint32_t id, std::span<const uint8_t> data);
  Result<void> streamWriteNow(uint32_t id, std::span<const uint8_t> data);
  void streamUnread(uint32_t id, std::span<const uint8_t> data);
  void streamWatch(uint32_t id, bool on);
  void streamCloseWrite(uint32_t id);
  void streamReset(uint32_t id);
  void streamRelease(uint32_t id);

  ByteStream& conn_;
  std::shared_ptr<void> keepAlive_;
  YamuxOptions opts_;
  Acceptor accept_;
  Activity activity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, StreamState> streams_;
  size_t inboundOpen_ = 0;
  uint32_t nextID_ = 0;
  bool closed_ = false;
};

}  // namespace velorand::p2p
