// multistream-select 1.0: agreeing on the protocol of a connection or stream. Every message is
// a uvarint length, the protocol text and a line feed; "na" refuses a proposal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "p2p/wire.h"

namespace velorand::p2p {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
inline constexpr size_t kMultistreamMaxLine = 1024;

Bytes encodeMultistreamLine(std::string_view text);
// Reads one message and returns its text without the line feed. The length varint may be at
// most 2 bytes and the message at most 1024 bytes; anything else is an error.
Result<std::string> readMultistreamLine(ByteStream& s);

// Dialer: proposes each protocol in turn and returns the one the listener accepted. Fails
// with code protocolNotSupported when the listener refused them all.
Result<std::string> multistreamSelect(ByteStream& s, const std::vector<std::string>& protocols);

// Takes one whole message off the front of buffered bytes: its text (without the line feed)
// and the bytes it used; nullopt while the message is incomplete; an error for what
// readMultistreamLine refuses.
struct MultistreamLine {
  std::string text;
  size_t used = 0;
};
Result<std::optional<MultistreamLine>> takeMultistreamLine(std::span<const uint8_t> buffered);

// The listener's side of the negotiation as a state machine over whole messages, so that it can
// run from whatever thread delivered the bytes, without waiting for the rest.
class MultistreamListener {
 public:
  explicit MultistreamListener(std::vector<std::string> supported) : supported_(std::move(supported)) {}
  struct Step {
    Bytes reply;                    // to send before anything else
    std::optional<std::string> chosen;  // negotiation done: this protocol
  };
  // An error ends the negotiation: a wrong header or too many refused proposals.
  Result<Step> onLine(std::string_view line);

 private:
  std::vector<std::string> supported_;
  bool headerSeen_ = false;
  int refused_ = 0;
};

// Listener: answers proposals until one of supported is chosen (returned). "ls" is answered;
// a bounded number of refused proposals ends the negotiation with an error.
Result<std::string> multistreamHandle(ByteStream& s, const std::vector<std::string>& supported);

}  // namespace velorand::p2p
