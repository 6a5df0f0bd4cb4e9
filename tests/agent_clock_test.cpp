// The real agent with its wall clock stepped under it, as NTP or a GPS fix does on a router
// without a real-time clock. libfaketime moves CLOCK_REALTIME by what the test writes into a
// file and, with DONT_FAKE_MONOTONIC, leaves CLOCK_MONOTONIC alone: a stream whose peer keeps
// announcing must stay listed through a step either way, and one whose peer stopped must go
// after the janitor's TTL, not an hour early or an hour late.
#include <arpa/inet.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "base/time.h"
#include "testing/fake_media_server.h"

namespace velorand {
namespace {

using testing::curl;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kJanitorInterval = 250ms;
constexpr auto kTTL = 3s;

std::optional<std::filesystem::path> libfaketime() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/usr/lib", ec), end; !ec && it != end; it.increment(ec)) {
    auto lib = it->path() / "faketime" / "libfaketimeMT.so.1";
    if (std::filesystem::exists(lib)) return lib;
  }
  if (std::filesystem::exists("/usr/lib/faketime/libfaketimeMT.so.1")) return "/usr/lib/faketime/libfaketimeMT.so.1";
  return std::nullopt;
}

// The file libfaketime reads on every clock call: an offset from the real time, "+3600" or "-3600".
class WallOffset {
 public:
  explicit WallOffset(const std::filesystem::path& file) : file_(file) { set(0s); }
  void set(std::chrono::seconds offset) {
    // Replaced whole, so the agent never reads half a line.
    const auto tmp = file_.string() + ".new";
    std::ofstream(tmp) << (offset.count() < 0 ? "" : "+") << offset.count() << "\n";
    std::filesystem::rename(tmp, file_);
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// A peer announcing one stream to the agent's discovery port every 250 ms while switched on.
class Peer {
 public:
  explicit Peer(int port) : port_(port), thread_([this](std::stop_token st) { run(st); }) {}
  void announce(const std::string& id) {
    std::lock_guard l(mu_);
    id_ = id;
  }
  // Stops announcing; answers when the last datagram went out.
  SteadyTime stop() {
    std::lock_guard l(mu_);
    id_.clear();
    return lastSent_;
  }

 private:
  void run(std::stop_token st) {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (!id_.empty()) {
        const std::string datagram = R"({"ID":")" + id_ + R"(","Status":"live"})";
        ::sendto(sock.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        lastSent_ = std::chrono::steady_clock::now();
      }
      cv_.wait_for(l, st, 250ms, [] { return false; });
    }
  }

  int port_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string id_;
  SteadyTime lastSent_;
  std::jthread thread_;
};

// One stream's record in an /api/streams answer: nullopt when not listed; the answer itself
// is nullopt when it is no JSON array (the agent busy or the request cut).
struct Listing {
  std::optional<std::string> body;
  bool listed(const std::string& id) const { return body && body->find(R"({"ID":")" + id + R"(")") != std::string::npos; }
  std::optional<Time> lastSeen(const std::string& id) const {
    if (!listed(id)) return std::nullopt;
    size_t at = body->find(R"("LastSeen":")", body->find(R"({"ID":")" + id + R"(")"));
    if (at == std::string::npos) return std::nullopt;
    at += 12;
    return Time::parseRFC3339(std::string_view(*body).substr(at, body->find('"', at) - at));
  }
};

TEST(AgentWallClockStep, StreamsNeitherVanishNorOutliveTheirTTL) {
  const auto lib = libfaketime();
  if (!lib) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
  testing::TempDir dir;
  WallOffset wall(dir.path() / "faketime");
  testing::FakeMediaServer media;
  const int http = testing::freePort(), udp = testing::freePort(SOCK_DGRAM);
  std::vector<std::string> env{"LD_PRELOAD=" + lib->string(), "FAKETIME_TIMESTAMP_FILE=" + wall.file().string(),
                               "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1", "VELORAND_JANITOR_INTERVAL=250ms",
                               "VELORAND_JANITOR_TTL=3s", "VELORAND_MEDIA_API_URL=" + media.url()};
#if defined(__SANITIZE_ADDRESS__)
  // libfaketime only wraps the time functions, so the sanitizer may come second.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
#endif
  testing::AgentProcess agent(
      {"-mock", "-no-mdns", "-name", "clock", "-port", std::to_string(http), "-https-port",
       std::to_string(testing::freePort()), "-udp-port", std::to_string(udp), "-ui-path", ""},
      env);
  auto streams = [&] {
    std::string out = curl({"http://127.0.0.1:" + std::to_string(http) + "/api/streams"});
    return Listing{out.starts_with("[") ? std::optional(out) : std::nullopt};
  };
  Peer peer(udp);

  // Each step both ways: once under a peer that keeps announcing, once back again after the
  // peer stopped (so the departed stream's last stamp lies on the other side of the step).
  const struct {
    const char* id;
    std::chrono::seconds step;
  } cases[] = {{"cam-ahead", 1h}, {"cam-back", -1h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    peer.announce(c.id);
    ASSERT_TRUE(testing::waitUntil([&] { return streams().listed(c.id); }, 20s))
        << "the agent never listed the peer's stream\n" << agent.log();

    wall.set(c.step);
    const auto announcing = std::chrono::steady_clock::now() + 1500ms;
    int looks = 0, missing = 0;
    while (std::chrono::steady_clock::now() < announcing) {
      Listing l = streams();
      if (!l.body) continue;
      ++looks;
      if (!l.listed(c.id)) ++missing;
    }
    EXPECT_GT(looks, 3) << "the API hardly answered";
    EXPECT_EQ(missing, 0) << "a live peer's stream was missing from " << missing << " of " << looks << " listings";
    // Times shown still follow the wall clock; this also proves the step reached the agent.
    const Time expected = Time::fromSystem(std::chrono::system_clock::now()) + c.step;
    if (auto seen = streams().lastSeen(c.id))
      EXPECT_TRUE(std::chrono::abs(*seen - expected) < 1min)
          << "LastSeen " << seen->rfc3339() << " does not show the stepped wall clock " << expected.rfc3339();
    else
      ADD_FAILURE() << "no LastSeen for " << c.id;

    // The peer stops and the wall clock goes back where it was: the stream stays for most of
    // its TTL, then goes within the janitor's reach.
    const SteadyTime last = peer.stop();
    wall.set(0s);
    while (std::chrono::steady_clock::now() < last + kTTL / 2) {
      Listing l = streams();
      if (l.body && !l.listed(c.id)) {
        ADD_FAILURE() << "gone before its TTL: " << *l.body;
        break;
      }
    }
    const auto deadline = last + kTTL + kJanitorInterval + 4s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      Listing l = streams();
      gone = l.body && !l.listed(c.id);
    }
    EXPECT_TRUE(gone) << c.id << " outlived its TTL after the peer stopped\n" << agent.log();
  }
}

}  // namespace
}  // namespace velorand
