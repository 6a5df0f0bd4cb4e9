// A ResponseWriter that keeps the whole answer in memory, for driving handlers in tests.
#pragma once

#include "api/http_response.h"
#include "api/url_path.h"

namespace velorand {

class RecordingWriter final : public ResponseWriter {
 public:
  bool startStreaming() override {
    // A status set earlier is kept; 200 is only the default for a handler that streams without
    // choosing one.
    if (status_ == 0) status_ = 200;
    streaming_ = true;
    return true;
  }
  std::string headerValue(std::string_view name) const {
    auto it = header_.find(boost::beast::string_view(name.data(), name.size()));
    return it == header_.end() ? std::string() : std::string(it->value());
  }
  bool streamed() const { return streaming_; }
  void abandon() override { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }

 protected:
  bool sendChunk(std::string_view data) override {
    body_.append(data);
    return true;
  }

 private:
  bool abandoned_ = false;
};

// Builds a request as a handler would see it, with path decoded and msg.target() left raw. The
// path must hold valid escapes, as the decoded result is used unchecked.
inline IncomingRequest makeRequest(http::verb method, std::string target, bool tls = false) {
  IncomingRequest r;
  r.msg.method(method);
  r.msg.target(target);
  r.msg.version(11);
  r.msg.set(http::field::host, "node.local");
  r.tls = tls;
  r.remoteAddr = "10.0.0.9:5000";
  // The query is split off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?x=1" gives path "/a?b" and rawQuery "x=1".
  auto q = target.find('?');
  r.path = *percentDecodePath(target.substr(0, q));
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  return r;
}

}  // namespace velorand
