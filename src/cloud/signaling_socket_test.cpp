#include "cloud/signaling_socket.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

using namespace std::chrono_literals;

// An `openssl s_server` on loopback that speaks one TLS version and answers every request with
// its status page, never a WebSocket upgrade: a dial that gets past the TLS handshake fails at
// the upgrade, one that does not fails at the handshake.
class OneVersionTLSServer {
 public:
  OneVersionTLSServer(const testing::TempDir& dir, const std::string& version, const std::string& ciphers) {
    auto c = ChildProcess::start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", (dir.path() / "cert.pem").string(),
                                  "-key", (dir.path() / "key.pem").string(), "-www", version, "-cipher", ciphers},
                                 {.outputFile = log_.string()});
    EXPECT_TRUE(c) << c.error().text;
    if (c) child_ = std::move(*c);
  }

  // The port it accepts on, once it printed it.
  std::optional<int> port() const {
    std::optional<int> found;
    testing::waitUntil([&] {
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("ACCEPT ") && line.rfind(':') != std::string::npos) {
          found = std::stoi(line.substr(line.rfind(':') + 1));
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  testing::TempDir logDir_;
  std::filesystem::path log_ = logDir_.path() / "server.log";
  ChildProcess child_;  // killed when the server goes
};

TEST(SignalingSocket, TLSBelowVersionOnePointTwoIsNeverNegotiated) {
  if (!runProcess({"openssl", "version"})) GTEST_SKIP() << "the openssl command is not installed";
  testing::TempDir dir;
  // RSA, so that the old versions can run on RSA key transport: no signature from the server,
  // which the TLS library's default security level would refuse on its own for them. Without a
  // floor of its own the client would then accept TLS 1.0 and 1.1.
  auto made = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          (dir.path() / "key.pem").string(), "-out", (dir.path() / "cert.pem").string(), "-days", "1",
                          "-subj", "/CN=velorand-test-service", "-addext", "subjectAltName=IP:127.0.0.1"},
                         {.capture = RunOptions::Capture::Combined, .timeout = 30s});
  ASSERT_TRUE(made) << made.error().text;

  struct Case {
    const char* version;
    const char* ciphers;
    bool negotiated;
  } cases[] = {
      {"-tls1", "AES128-SHA@SECLEVEL=0", false},
      {"-tls1_1", "AES128-SHA@SECLEVEL=0", false},
      {"-tls1_2", "DEFAULT", true},
      {"-tls1_3", "DEFAULT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    OneVersionTLSServer server(dir, c.version, c.ciphers);
    auto port = server.port();
    ASSERT_TRUE(port) << "openssl s_server did not start";
    auto s = SignalingSocket::dial("wss://127.0.0.1:" + std::to_string(*port) + "/ws",
                                   {.dialTimeout = 10s, .extraCAFile = (dir.path() / "cert.pem").string()});
    ASSERT_FALSE(s) << "a status page was taken for a WebSocket";
    const std::string& err = s.error().text;
    if (c.negotiated)
      EXPECT_TRUE(err.starts_with("websocket handshake: ")) << err;
    else
      EXPECT_TRUE(err.starts_with("tls handshake: ")) << err;
  }
}

}  // namespace
}  // namespace velorand
