// A ResponseWriter that keeps the whole answer in memory, for driving handlers in tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/http_response.h"
#include "api/url_path.h"

namespace velorand {

class RecordingWriter final : public ResponseWriter {
 public:
  bool startStreaming() override {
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

inline IncomingRequest makeRequest(http::verb method, std::string target, bool tls = false) {
  IncomingRequest r;
  r.msg.method(method);
  r.msg.target(target);
  r.msg.version(11);
  r.msg.set(http::field::host, "node.local");
  r.tls = tls;
  r.remoteAddr = "10.0.0.9:5000";
  auto q = target.find('?');
  r.path = *percentDecodePath(target.substr(0, q));
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  return r;
}

// Checks that w holds a plain-text error as httpError writes it: the status, the message ended by
// one newline, and the header that keeps browsers from sniffing another type into it.
inline void expectPlainTextError(const RecordingWriter& w, int status, std::string_view message) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.body(), std::string(message) + "\n");
  EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headerValue("X-Content-Type-Options"), "nosniff");
}

}  // namespace velorand
