// CoT hot paths: admission of events heard on the mesh (XML and TAK), TAK decoding, header
// reading and reassembly of a datagram that arrived in three fragments.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "cot/cot_header.h"
#include "cot/cot_mesh_bridge.h"
#include "cot/ipv4_reassembler.h"
#include "cot/takproto.h"

namespace {

using namespace velorand;

// Minimal protobuf writer for building TAK packets.
void varint(std::string& out, uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes
  // AC 02. The cast keeps just the low eight bits of v.
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// Wire type 2 is length-delimited, so the size goes between key and content. Field 2 has the key
// byte 0x12.
void bytesField(std::string& out, uint32_t num, std::string_view b) {
  varint(out, (num << 3) | 2);
  varint(out, b.size());
  out += b;
}
// Wire type 1 is a fixed 64-bit value. Shifting the bits out lowest byte first gives protobuf's
// little-endian order on any host.
void doubleField(std::string& out, uint32_t num, double d) {
  varint(out, (num << 3) | 1);
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
}

// Messages are built from the inside out, because a nested message's length has to be known before
// it can be written into its parent: contact and track into detail, detail into ev, ev into msg.
std::string takPacket(const std::string& uid) {
  std::string contact, detail, ev, msg;
  bytesField(contact, 1, "10.0.0.5:4242:tcp");
  bytesField(contact, 2, "FOX-1");
  bytesField(detail, 2, contact);
  std::string track;
  doubleField(track, 1, 3.5);
  doubleField(track, 2, 271.5);
  bytesField(detail, 7, track);
  bytesField(ev, 1, "a-f-G-U-C");
  bytesField(ev, 5, uid);
  // Varint fields have wire type 0, so the key is just the number shifted: 6 << 3 is 48. The times
  // are Unix milliseconds, and 1714557600000 is 2024-05-01T10:00:00Z, the same instant as in
  // xmlEvent.
  varint(ev, 6 << 3), varint(ev, 1714557600000);
  varint(ev, 7 << 3), varint(ev, 1714557600000);
  // This is 2100-01-01, far beyond the fake clock in admission, so the event isn't stale there.
  varint(ev, 8 << 3), varint(ev, 4102444800000);
  bytesField(ev, 9, "m-g");
  doubleField(ev, 10, 47.5), doubleField(ev, 11, -122.25), doubleField(ev, 12, 10);
  doubleField(ev, 13, 9999999), doubleField(ev, 14, 9999999);
  bytesField(ev, 15, detail);
  bytesField(msg, 2, ev);
  // A three-byte header precedes the protobuf message: version 1 between two 0xBF bytes.
  return "\xBF\x01\xBF" + msg;
}

// Carries the same position, times, contact and track as takPacket, so the XML and TAK figures
// compare like with like.
std::string xmlEvent(const std::string& uid) {
  return "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><event version='2.0' uid='" + uid +
         "' type='a-f-G-U-C' how='m-g' time='2024-05-01T10:00:00.000Z' start='2024-05-01T10:00:00.000Z' "
         "stale='2100-01-01T00:00:00.000Z'><point lat='47.5' lon='-122.25' hae='10' ce='9999999' le='9999999'/>"
         "<detail><contact endpoint='10.0.0.5:4242:tcp' callsign='FOX-1'/><track speed='3.5' course='271.5'/>"
         "</detail></event>";
}

// Distinct events, twice the seen set's capacity, so that every pass is admitted.
template <class Make>
std::vector<std::string> distinct(Make make) {
  std::vector<std::string> v;
  for (int i = 0; i < 8192; ++i) v.push_back(make("ANDROID-" + std::to_string(i)));
  return v;
}

void admission(benchmark::State& st, const std::vector<std::string>& inputs) {
  // The clock stands still at the events' own start time, however long the benchmark runs.
  FakeClock clock(*Time::parseRFC3339("2024-05-01T10:00:00Z"));
  Env env = Env::system();
  env.clock = &clock;
  CotMeshBridge bridge({.env = &env,
                        .eligible = [] { return true; },
                        .toMesh = [](const std::string&) -> Result<> { return {}; },
                        .verify = verifyCotProv});
  size_t sent = 0;
  bridge.setCloud([&](const std::string&) -> Result<> {
    ++sent;
    return {};
  });
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(bridge.onMesh(inputs[i]));
    // By the time the index wraps to 0, enough newer events have gone through to push the first
    // ones out of the seen set, so they count as new again.
    i = (i + 1) % inputs.size();
  }
  // A rejected event might take a shorter path and flatter the figure, so a single missing
  // delivery to the cloud sink voids the run.
  if (sent != static_cast<size_t>(st.iterations())) st.SkipWithError("not every event was admitted");
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_OnMeshXML(benchmark::State& st) {
  // The library may call this function several times while it settles on an iteration count;
  // static builds the 8192 inputs just once.
  static const auto kInputs = distinct(xmlEvent);
  admission(st, kInputs);
}
BENCHMARK(BM_OnMeshXML);

void BM_OnMeshTak(benchmark::State& st) {
  static const auto kInputs = distinct(takPacket);
  admission(st, kInputs);
}
BENCHMARK(BM_OnMeshTak);

void BM_TakDecode(benchmark::State& st) {
  std::string pkt = takPacket("ANDROID-1");
  for (auto _ : st) benchmark::DoNotOptimize(cotFromMeshPacket(pkt));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_TakDecode);

void BM_ParseCotHeader(benchmark::State& st) {
  std::string ev = xmlEvent("ANDROID-1");
  for (auto _ : st) benchmark::DoNotOptimize(parseCotHeaderGo(ev));
}
BENCHMARK(BM_ParseCotHeader);

// The offset is in bytes and must be a multiple of 8, because the header stores it in units of
// eight.
std::string fragment(uint16_t id, uint32_t offset, bool mf, std::string_view payload) {
  std::string p(20, '\0');
  // IP version 4 with a header of five 32-bit words, which is the 20 bytes allotted above.
  p[0] = 0x45;
  size_t total = 20 + payload.size();
  p[2] = static_cast<char>(total >> 8), p[3] = static_cast<char>(total);
  p[4] = static_cast<char>(id >> 8), p[5] = static_cast<char>(id);
  // The more-fragments flag shares 16 bits with the offset: byte 1480 is unit 185, and with the
  // flag set the field is 0x20B9.
  uint32_t fo = (offset / 8) | (mf ? 0x2000 : 0);
  p[6] = static_cast<char>(fo >> 8), p[7] = static_cast<char>(fo);
  p[9] = 17;
  p[12] = 10, p[15] = 1;
  p[16] = static_cast<char>(239), p[17] = 2, p[18] = 3, p[19] = 1;
  return p + std::string(payload);
}

void BM_Reassemble3Fragments(benchmark::State& st) {
  // Splits into 1480, 1480 and 48 bytes; every piece but the last is a multiple of 8, as the
  // offsets need.
  std::string data(3008, 'd');
  std::vector<std::string> frags = {fragment(1, 0, true, data.substr(0, 1480)),
                                    fragment(1, 1480, true, data.substr(1480, 1480)),
                                    fragment(1, 2960, false, data.substr(2960))};
  // One reassembler serves all iterations with the same datagram id, so each pass also depends on
  // the previous datagram having been finished off.
  Ipv4Reassembler r;
  const MonoTime now = MonoTime(std::chrono::seconds(1000));
  for (auto _ : st) {
    r.add(frags[0], now);
    r.add(frags[1], now);
    auto d = r.add(frags[2], now);
    if (!d) st.SkipWithError("datagram not reassembled");
    benchmark::DoNotOptimize(d);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_Reassemble3Fragments);

}  // namespace
