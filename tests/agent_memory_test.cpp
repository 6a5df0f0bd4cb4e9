// The real agent under floods of what a remote can make it hold, inside a memory cgroup of
// 48 MiB (a router's whole budget for it), in a network namespace of its own, with the gossip
// bridge on. The attackers come from 20 IPv4 addresses and from 20 IPv6 addresses in prefixes
// of their own, in a second namespace:
//   - HTTP bodies: 32 connections per address (30 addresses) POST /api/route declaring 1 MiB or
//     64 KiB and sending half of it, held, and sent again whenever they are cut off;
//   - discovery: 18 senders of 256 records each, as long as a node may send them, their text
//     all characters that escape to six bytes, while slow readers hold /api/streams answers;
//   - gossip RPCs: 56 peers, each with two GossipSub streams holding an RPC of the largest size
//     (1 MiB on one, what the agent takes on the other) but for its last byte;
//   - gossip topics: 56 peers sending SUBSCRIBE RPCs for topics of nearly the largest RPC;
//   - TLS sessions: 32 handshakes per address (20 IPv4, 20 IPv6) to the HTTPS port, held idle.
// One flood at a time, then all at once. A well-behaved client on another address asks for
// /api/info every 200 ms all the while: it must get at least 99% of its answers with a p99
// under 500 ms, the agent must never be killed, and its peak must stay under the limit.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "p2p/gossipsub_rpc.h"
#include "p2p/raw_remote_test_util.h"
#include "registry/stream.h"
#include "testing/netns_pair.h"

namespace velorand {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kLimit = 48 << 20;
constexpr const char* kAgentV4 = "10.217.0.1";
constexpr const char* kAgentV6 = "fd00:217::1";
constexpr const char* kGoodClient = "10.217.0.250";
constexpr uint16_t kHTTPPort = 18080, kHTTPSPort = 18443, kUDPPort = 18999, kGossipPort = 4243;

std::string attackerV4(int i) { return "10.217.0." + std::to_string(10 + i); }
std::string attackerV6(int i) { return "fd00:217:" + std::to_string(i + 1) + "::2"; }

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A memory cgroup of the test's own below the one this process is in: the memory controller
// of cgroup v1, as on the routers, or of v2 where that is what the machine mounts.
class MemoryCgroup {
 public:
  static Result<std::unique_ptr<MemoryCgroup>> create(size_t limit) {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v1, v2;
    while (std::getline(in, line)) {
      auto first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
      if (controllers == "memory" || controllers.find(",memory") != std::string::npos ||
          controllers.starts_with("memory,"))
        v1 = path;
      if (line.starts_with("0::")) v2 = path;
    }
    auto g = std::unique_ptr<MemoryCgroup>(new MemoryCgroup);
    const std::string name = "velorand-memory-" + std::to_string(::getpid());
    std::error_code ec;
    if (!v1.empty() && std::filesystem::exists("/sys/fs/cgroup/memory" + v1 + "/memory.limit_in_bytes")) {
      g->dir_ = std::filesystem::path("/sys/fs/cgroup/memory" + v1) / name;
      g->v1_ = true;
    } else if (!v2.empty() && readText("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos) {
      g->dir_ = std::filesystem::path("/sys/fs/cgroup" + v2) / name;
    } else {
      return fail("no memory cgroup controller is mounted");
    }
    if (!std::filesystem::create_directory(g->dir_, ec)) return fail("mkdir " + g->dir_.string() + ": " + ec.message());
    auto set = [&](const char* file, const std::string& value) {
      std::ofstream out(g->dir_ / file);
      out << value;
      return static_cast<bool>(out.flush());
    };
    const std::string bytes = std::to_string(limit);
    if (g->v1_) {
      if (!set("memory.limit_in_bytes", bytes)) return fail("cannot set memory.limit_in_bytes");
      set("memory.memsw.limit_in_bytes", bytes);  // no way around it through swap, where there is swap
      set("memory.move_charge_at_immigrate", "3");  // what the agent took before it moved in goes with it
    } else {
      if (!set("memory.max", bytes)) return fail("cannot set memory.max");
      set("memory.swap.max", "0");
    }
    return g;
  }
  ~MemoryCgroup() {
    std::error_code ec;
    for (int i = 0; i < 50 && !std::filesystem::remove(dir_, ec); ++i) std::this_thread::sleep_for(100ms);
  }
  bool add(pid_t pid) {
    std::ofstream out(dir_ / "cgroup.procs");
    out << pid;
    return static_cast<bool>(out.flush());
  }
  size_t usage() const { return std::stoull("0" + readText(dir_ / (v1_ ? "memory.usage_in_bytes" : "memory.current"))); }
  // The kernel's own peak where it keeps one (v1; v2 since Linux 5.19), else the sampled one.
  size_t peak(size_t sampled) const {
    const std::string p = readText(dir_ / (v1_ ? "memory.max_usage_in_bytes" : "memory.peak"));
    return p.empty() ? sampled : std::max(sampled, static_cast<size_t>(std::stoull(p)));
  }
  void resetPeak() {
    if (v1_) std::ofstream(dir_ / "memory.max_usage_in_bytes") << 0;
  }
  // Processes the kernel's OOM killer took in the group.
  uint64_t oomKills() const {
    std::ifstream in(dir_ / (v1_ ? "memory.oom_control" : "memory.events"));
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
      if (key == "oom_kill") return value;
    return 0;
  }

 private:
  MemoryCgroup() = default;
  std::filesystem::path dir_;
  bool v1_ = false;
};

// GET /api/info from the good client's own address, each step within 2 s: the time it took,
// or nothing when it failed.
std::optional<Clock::duration> askInfo() {
  const auto start = Clock::now();
  net::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind(tcp::endpoint(net::ip::make_address(kGoodClient), 0), ec);
  timeval tv{2, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!ec) sock.connect(tcp::endpoint(net::ip::make_address(kAgentV4), kHTTPPort), ec);
  if (ec) return std::nullopt;
  net::write(sock, net::buffer(std::string("GET /api/info HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")), ec);
  std::string got;
  char buf[1024];
  while (!ec && Clock::now() - start < 2s) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    got.append(buf, n);
  }
  if (ec != net::error::eof || got.rfind("HTTP/1.1 200", 0) != 0 || got.find("\"name\":\"victim\"") == std::string::npos)
    return std::nullopt;
  return Clock::now() - start;
}

// Connections from the given addresses that each send what make() gives them and then hold on,
// reading whatever comes back; one that is closed is opened again after a pause, until the end.
class HeldConnections {
 public:
  struct Target {
    std::string from;
    tcp::endpoint to;
  };
  using Make = std::function<std::string(size_t)>;
  HeldConnections(std::vector<Target> targets, size_t perTarget, Make make, Clock::time_point until,
                  Clock::duration readPause = {})
      : targets_(std::move(targets)), make_(std::move(make)), until_(until), readPause_(readPause) {
    for (size_t t = 0; t < targets_.size(); ++t)
      for (size_t i = 0; i < perTarget; ++i) start(t, i);
  }
  void run() { ioc_.run_until(until_); }
  std::atomic<size_t> opened{0}, cut{0};

 private:
  struct Conn {
    explicit Conn(net::io_context& ioc) : sock(ioc), timer(ioc) {}
    tcp::socket sock;
    net::steady_timer timer;
    std::string out;
    char in[1024];
  };
  void later(std::function<void()> f) {
    if (Clock::now() >= until_) return;
    auto t = std::make_shared<net::steady_timer>(ioc_, 100ms);
    t->async_wait([t, f](auto) { f(); });
  }
  void start(size_t t, size_t i) {
    auto c = std::make_shared<Conn>(ioc_);
    const Target& target = targets_[t];
    boost::system::error_code ec;
    c->sock.open(target.to.protocol(), ec);
    if (!ec) c->sock.bind(tcp::endpoint(net::ip::make_address(target.from), 0), ec);
    if (ec) return;
    c->out = make_(i);
    c->sock.async_connect(target.to, [this, c, t, i](auto ec) {
      if (ec) return later([this, t, i] { start(t, i); });
      ++opened;
      net::async_write(c->sock, net::buffer(c->out), [this, c, t, i](auto ec, size_t) {
        if (ec) return again(t, i);
        drain(c, t, i);
      });
    });
  }
  void again(size_t t, size_t i) {
    ++cut;
    later([this, t, i] { start(t, i); });
  }
  void drain(std::shared_ptr<Conn> c, size_t t, size_t i) {
    c->sock.async_read_some(net::buffer(c->in), [this, c, t, i](auto ec, size_t) {
      if (ec) return again(t, i);
      if (readPause_ == Clock::duration{}) return drain(c, t, i);
      c->timer.expires_after(readPause_);
      c->timer.async_wait([this, c, t, i](auto) { drain(c, t, i); });
    });
  }

  net::io_context ioc_;
  std::vector<Target> targets_;
  Make make_;
  Clock::time_point until_;
  Clock::duration readPause_;
};

// A discovery record as long as a node may send one, its text all characters that escape to
// six bytes in JSON.
std::string longRecord(int sender, int i) {
  std::string id = "f" + std::to_string(sender) + "-" + std::to_string(i);
  id += std::string(kMaxStreamIDBytes - id.size(), '<');
  return streamToJSON(Stream{.id = id,
                             .sourceNode = std::string(kMaxStreamHolderNameBytes, '&'),
                             .sourceMAC = "02:00:00:00:00:01",
                             .status = std::string(kMaxStreamStatusBytes, '>')});
}

struct Flood {
  const char* name;
  bool bodies = false, discovery = false, partialRpcs = false, topics = false, tlsSessions = false;
};

class Attack {
 public:
  Attack(const std::string& ns, p2p::PeerID agent, Clock::time_point until) : ns_(ns), agent_(std::move(agent)), until_(until) {}

  void start(const Flood& f) {
    if (f.bodies) threads_.push_back(testing::startInNetns(ns_, [this](std::stop_token) { bodies(); }));
    if (f.discovery) {
      threads_.push_back(testing::startInNetns(ns_, [this](std::stop_token st) { discovery(st); }));
      threads_.push_back(testing::startInNetns(ns_, [this](std::stop_token) { slowStreamReaders(); }));
    }
    if (f.partialRpcs) threads_.push_back(testing::startInNetns(ns_, [this](std::stop_token st) { partialRpcs(st); }));
    if (f.topics) threads_.push_back(testing::startInNetns(ns_, [this](std::stop_token st) { topics(st); }));
    if (f.tlsSessions) threads_.push_back(testing::startInNetns(ns_, [this](std::stop_token st) { tls(st); }));
  }
  void join() { threads_.clear(); }
  std::atomic<size_t> bodyConnections{0}, datagrams{0}, rpcStreams{0}, topicRpcs{0}, tlsHandshakes{0}, tlsHeld{0};

 private:
  bool over() const { return Clock::now() >= until_; }

  // 20 IPv4 and 10 IPv6 addresses, 32 connections each; half declare 1 MiB, half 64 KiB.
  void bodies() {
    std::vector<HeldConnections::Target> targets;
    for (int i = 0; i < 20; ++i) targets.push_back({attackerV4(i), tcp::endpoint(net::ip::make_address(kAgentV4), kHTTPPort)});
    for (int i = 0; i < 10; ++i) targets.push_back({attackerV6(i), tcp::endpoint(net::ip::make_address(kAgentV6), kHTTPPort)});
    HeldConnections held(targets, 32, [](size_t i) {
      const size_t declared = i % 2 ? size_t{1} << 20 : size_t{64} << 10;
      return "POST /api/route HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(declared) + "\r\n\r\n{\"streamId\":\"" + std::string(declared / 2, 'x');
    }, until_);
    held.run();
    bodyConnections = held.opened.load();
  }

  // Completed handshakes are held open and idle; refused ones are tried again until the end.
  void tls(std::stop_token st) {
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_verify_mode(net::ssl::verify_none);
    std::vector<std::pair<std::string, tcp::endpoint>> targets;
    for (int i = 0; i < 20; ++i) {
      targets.emplace_back(attackerV4(i), tcp::endpoint(net::ip::make_address(kAgentV4), kHTTPSPort));
      targets.emplace_back(attackerV6(i), tcp::endpoint(net::ip::make_address(kAgentV6), kHTTPSPort));
    }
    std::vector<std::unique_ptr<net::ssl::stream<tcp::socket>>> held;
    while (!over() && !st.stop_requested()) {
      for (const auto& [from, to] : targets)
        for (int c = 0; c < 32 && !over(); ++c) {
          auto s = std::make_unique<net::ssl::stream<tcp::socket>>(ioc, ctx);
          boost::system::error_code ec;
          auto& sock = s->next_layer();
          sock.open(to.protocol(), ec);
          if (!ec) sock.bind(tcp::endpoint(net::ip::make_address(from), 0), ec);
          if (!ec) {
            timeval tv{2, 0};  // a refused session is closed at once; this bounds a stuck one
            ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sock.connect(to, ec);
          }
          if (!ec) s->handshake(net::ssl::stream_base::client, ec);
          if (ec) continue;
          ++tlsHandshakes;
          held.push_back(std::move(s));
        }
      // Sessions the agent closed meanwhile (its header deadline) are dropped here and dialled
      // again. What the agent sent (session tickets) is read past: the sessions are never used.
      std::erase_if(held, [](const auto& s) {
        char b[4096];
        ssize_t n;
        while ((n = ::recv(s->next_layer().native_handle(), b, sizeof b, MSG_DONTWAIT)) > 0) {
        }
        return n == 0;
      });
      tlsHeld = std::max(tlsHeld.load(), held.size());
      std::this_thread::sleep_for(200ms);
    }
  }

  // 18 senders of 256 records each, sent over and over.
  void discovery(std::stop_token st) {
    net::io_context ioc;
    std::vector<std::unique_ptr<udp::socket>> socks;
    for (int s = 0; s < 18; ++s) {
      auto sock = std::make_unique<udp::socket>(ioc);
      boost::system::error_code ec;
      sock->open(udp::v4(), ec);
      if (!ec) sock->bind(udp::endpoint(net::ip::make_address(attackerV4(s)), 0), ec);
      if (!ec) socks.push_back(std::move(sock));
    }
    std::vector<std::vector<std::string>> records(socks.size());
    for (size_t s = 0; s < socks.size(); ++s)
      for (int i = 0; i < 256; ++i) records[s].push_back(longRecord(static_cast<int>(s), i));
    const udp::endpoint to(net::ip::make_address(kAgentV4), kUDPPort);
    while (!over() && !st.stop_requested()) {
      for (size_t s = 0; s < socks.size(); ++s)
        for (const auto& r : records[s]) {
          boost::system::error_code ec;
          socks[s]->send_to(net::buffer(r), to, 0, ec);
          if (!ec) ++datagrams;
        }
      std::this_thread::sleep_for(50ms);  // some 90,000 datagrams a second
    }
  }

  // Readers of the stream list that take 1 KiB every half second, so that the answers they
  // were given stay held.
  void slowStreamReaders() {
    std::vector<HeldConnections::Target> targets;
    for (int i = 0; i < 8; ++i) targets.push_back({attackerV4(i), tcp::endpoint(net::ip::make_address(kAgentV4), kHTTPPort)});
    HeldConnections readers(targets, 4, [](size_t) { return std::string("GET /api/streams HTTP/1.1\r\nHost: agent\r\n\r\n"); },
                            until_, 500ms);
    readers.run();
  }

  // A remote of its own per peer, dialled from the attackers' addresses in turn.
  std::vector<std::unique_ptr<p2p::RawRemote>> dialPeers(size_t n) {
    std::vector<std::unique_ptr<p2p::RawRemote>> peers;
    for (size_t i = 0; i < n && !over(); ++i) {
      auto r = p2p::RawRemote::dial(kGossipPort, agent_, *p2p::Ed25519Identity::generate(), true, kAgentV4,
                                    attackerV4(static_cast<int>(i % 20)));
      if (r) peers.push_back(std::move(*r));
    }
    return peers;
  }

  // Two GossipSub streams per peer, each holding an RPC but for its last byte: 1 MiB on one,
  // the largest the agent takes on the other; opened again every two seconds.
  void partialRpcs(std::stop_token st) {
    auto peers = dialPeers(56);
    std::vector<std::shared_ptr<p2p::YamuxStream>> held;
    while (!over() && !st.stop_requested()) {
      held.clear();
      for (auto& p : peers)
        for (size_t length : {size_t{1} << 20, p2p::kGossipMaxRPCBytes}) {
          auto s = p->mux->openStream();
          if (!s || !p2p::multistreamSelect(**s, {"/meshsub/1.1.0"})) continue;
          p2p::Bytes wire;
          p2p::appendUvarint(wire, length);
          wire.resize(wire.size() + std::min(length, p2p::kGossipMaxRPCBytes) - 1, 'r');
          if ((*s)->writeAll(wire)) ++rpcStreams;
          held.push_back(*s);
        }
      for (int i = 0; i < 20 && !over() && !st.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    }
  }

  // SUBSCRIBE RPCs of topics as long as an RPC the agent takes allows, every 50 ms per peer.
  void topics(std::stop_token st) {
    auto peers = dialPeers(56);
    std::vector<std::shared_ptr<p2p::YamuxStream>> streams;
    for (auto& p : peers) {
      auto s = p->mux->openStream();
      if (s && p2p::multistreamSelect(**s, {"/meshsub/1.1.0"})) streams.push_back(*s);
    }
    std::mt19937 rng(27);
    while (!over() && !st.stop_requested()) {
      for (auto& s : streams) {
        p2p::GossipRPC rpc;
        rpc.subscriptions.push_back({true, std::to_string(rng()) + std::string(p2p::kGossipMaxRPCBytes - 64, 't')});
        p2p::Bytes wire;
        auto body = p2p::encodeGossipRPC(rpc);
        p2p::appendUvarint(wire, body.size());
        wire.insert(wire.end(), body.begin(), body.end());
        if (s->writeAll(wire)) ++topicRpcs;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string ns_;
  p2p::PeerID agent_;
  Clock::time_point until_;
  std::vector<std::jthread> threads_;
};

// Whether pid is a live process: not gone, and not a zombie waiting to be reaped (which is what
// a process the OOM killer took is until its parent waits for it).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A field of /proc/<pid>/smaps_rollup in KiB ("Private_Dirty"), 0 when unreadable.
size_t smapsKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtoul(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

TEST(AgentMemoryBudget, FloodsOfWhatRemotesMakeItHoldStayWithin48MiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own shadow and bookkeeping make a 48 MiB budget meaningless";
#endif
  if (auto why = testing::NetnsPair::unavailable()) GTEST_SKIP() << *why;
  auto cgroup = MemoryCgroup::create(kLimit);
  if (!cgroup) GTEST_SKIP() << "no memory cgroup of our own: " << cgroup.error().text;
  // Many more sockets than the default limit lets one process hold.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  auto ns = testing::NetnsPair::create({.tag = "vmem", .ifA = "mA", .ifB = "mB", .addrA = "10.217.0.1/24",
                                        .addrB = "10.217.0.2/24"});
  ASSERT_TRUE(ns) << ns.error().text;
  const std::string a = (*ns)->a(), b = (*ns)->b();
  ASSERT_TRUE(testing::NetnsPair::ip({"-n", a, "addr", "add", std::string(kAgentV6) + "/48", "dev", "mA", "nodad"}));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(testing::NetnsPair::ip({"-n", b, "addr", "add", attackerV4(i) + "/24", "dev", "mB"}));
    ASSERT_TRUE(testing::NetnsPair::ip({"-n", b, "addr", "add", attackerV6(i) + "/48", "dev", "mB", "nodad"}));
  }
  ASSERT_TRUE(testing::NetnsPair::ip({"-n", b, "addr", "add", std::string(kGoodClient) + "/24", "dev", "mB"}));

  testing::AgentProcess agent(
      {"-mock", "-no-mdns", "-name", "victim", "-network-name", "net", "-network-pass", "pass", "-port",
       std::to_string(kHTTPPort), "-https-port", std::to_string(kHTTPSPort), "-udp-port", std::to_string(kUDPPort), "-ui-path", ""},
      {"VELORAND_COT_LIBP2P=1", "VELORAND_COT_LIBP2P_PORT=" + std::to_string(kGossipPort),
       "VELORAND_COT_ATAK_ADDR=127.0.0.1:4242", "VELORAND_MEDIA_API_URL=http://127.0.0.1:1"},
      testing::inNetnsWithRouterLimit(a));
  ASSERT_TRUE(agent.running());
  const pid_t pid = agent.pid();
  ASSERT_TRUE((*cgroup)->add(pid)) << "the agent could not be moved into the cgroup";
  auto peering = testing::waitForGossipPeering(agent, 20s);
  ASSERT_TRUE(peering) << agent.log();
  const std::string agentID = peering->peerID;
  auto agentPeer = p2p::PeerID::fromText(agentID);
  ASSERT_TRUE(agentPeer) << agentID;
  bool answers = false;
  testing::runInNetns(b, [&] { answers = testing::waitUntil([] { return askInfo().has_value(); }, 10s); });
  ASSERT_TRUE(answers) << "the agent never answered\n" << agent.log();
  std::this_thread::sleep_for(6s);  // a discovery cycle: everything that idles has started
  std::printf("[ FIGURES  ] idle: private dirty %zu KiB, rss %zu KiB, cgroup %zu KiB\n", smapsKiB(pid, "Private_Dirty"),
              smapsKiB(pid, "Rss"), (*cgroup)->usage() >> 10);

  const char* seconds = std::getenv("VELORAND_FLOOD_SECONDS");
  const auto length = std::chrono::seconds(seconds ? std::max(5, std::atoi(seconds)) : 12);
  const Flood floods[] = {
      {.name = "HTTP bodies", .bodies = true},
      {.name = "discovery", .discovery = true},
      {.name = "gossip partial RPCs", .partialRpcs = true},
      {.name = "gossip topics", .topics = true},
      {.name = "TLS sessions", .tlsSessions = true},
      {.name = "all at once", .bodies = true, .discovery = true, .partialRpcs = true, .topics = true, .tlsSessions = true},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    (*cgroup)->resetPeak();
    const auto until = Clock::now() + length;
    Attack attack(b, *agentPeer, until);
    attack.start(f);
    std::vector<Clock::duration> took;
    int failed = 0;
    auto good = testing::startInNetns(b, [&](std::stop_token) {
      std::this_thread::sleep_for(1s);  // the flood is in full swing
      while (Clock::now() < until) {
        const auto next = Clock::now() + 200ms;
        if (auto t = askInfo())
          took.push_back(*t);
        else
          ++failed;
        std::this_thread::sleep_until(next);
      }
    });
    size_t sampled = 0;
    while (Clock::now() < until + 500ms) {
      sampled = std::max(sampled, (*cgroup)->usage());
      std::this_thread::sleep_for(50ms);
    }
    good.join();
    attack.join();

    const size_t peak = (*cgroup)->peak(sampled);
    const size_t asked = took.size() + static_cast<size_t>(failed);
    std::sort(took.begin(), took.end());
    auto ms = [](Clock::duration d) {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const long p99 = took.empty() ? -1 : ms(took[std::min(took.size() - 1, took.size() * 99 / 100)]);
    std::printf("[ FIGURES  ] %s: peak %.1f MiB of %zu; /api/info %zu of %zu answered (%.1f%%), p50 %ld ms, p99 %ld ms; "
                "attack: %zu body connections, %zu datagrams, %zu RPC streams, %zu topic RPCs, %zu TLS handshakes "
                "(%zu held at once)\n",
                f.name, static_cast<double>(peak) / (1 << 20), kLimit >> 20, took.size(), asked,
                asked ? 100.0 * static_cast<double>(took.size()) / static_cast<double>(asked) : 0.0,
                took.empty() ? -1L : ms(took[took.size() / 2]), p99, attack.bodyConnections.load(),
                attack.datagrams.load(), attack.rpcStreams.load(), attack.topicRpcs.load(), attack.tlsHandshakes.load(),
                attack.tlsHeld.load());
    ASSERT_TRUE(alive(pid)) << "the agent died\n" << agent.log().substr(0, 4000);
    EXPECT_EQ((*cgroup)->oomKills(), 0u) << "the OOM killer took a process of the agent's cgroup";
    EXPECT_LT(peak, kLimit);
    ASSERT_GT(asked, 20u);
    EXPECT_GE(took.size() * 100, asked * 99) << failed << " of " << asked << " failed";
    EXPECT_LT(p99, 500);
    // Each flood got going.
    EXPECT_TRUE(!f.bodies || attack.bodyConnections.load() > 960u);
    EXPECT_TRUE(!f.discovery || attack.datagrams.load() > 100000u);
    EXPECT_TRUE(!f.partialRpcs || attack.rpcStreams.load() > 56u);
    EXPECT_TRUE(!f.topics || attack.topicRpcs.load() > 1000u);
    EXPECT_TRUE(!f.tlsSessions || attack.tlsHeld.load() >= 32u);
  }
}

}  // namespace
}  // namespace velorand
