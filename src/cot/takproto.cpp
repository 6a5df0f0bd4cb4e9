/*
 * Turns a datagram into CoT XML text. cotFromMeshPacket chooses by the first three bytes: a packet
 * with the mesh header goes to decodeTakMessage, which finds the event, gathers its values and has
 * renderCotEvent write them, while other input is trimmed and passed on if it looks like an XML
 * event. Each nested message is walked with fields(), which steps through it with nextField. The
 * detail is kept as a view into the packet, so the packet's bytes must stay alive until rendering
 * is done.
 */
#include "cot/takproto.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace velorand {

namespace tak_detail {

namespace {
// Each byte carries seven bits, lowest group first, and its high bit says that more follow: 0xAC
// 0x02 gives 0x2C + (2 << 7) = 300. On failure pos may already have moved, so the caller has to
// give up the walk.
bool readVarint(std::string_view d, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= d.size()) return false;
    uint8_t b = static_cast<uint8_t>(d[pos++]);
    // The tenth byte may only hold the top bit of a 64-bit value.
    if (i == 9 && b > 1) return false;
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Does no bounds check: the caller must have made sure that n bytes remain at pos. Goes from the
// last byte down, so 7b 00 00 00 gives 123.
uint64_t readLE(std::string_view d, size_t pos, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(d[pos + static_cast<size_t>(i)]);
  return v;
}
}  // namespace

bool nextField(std::string_view d, size_t& pos, ProtoField& f) {
  uint64_t tag;
  if (!readVarint(d, pos, tag)) return false;
  // The low three bits are the wire type and the rest is the field number: 0x2a is 42, so field 5
  // with wire type 2.
  uint64_t num = tag >> 3;
  // The upper bound is protobuf's largest field number; it also makes the cast to 32 bits below
  // lossless.
  if (num < 1 || num > (uint64_t{1} << 29) - 1) return false;
  f.number = static_cast<uint32_t>(num);
  f.wireType = static_cast<uint8_t>(tag & 7);
  // fields() reuses one ProtoField for the whole walk, so the previous field's content has to be
  // cleared.
  f.bytes = {};
  f.value = 0;
  switch (f.wireType) {
    case 0: return readVarint(d, pos, f.value);
    case 1:
      // The subtraction can't wrap, because readVarint leaves pos at d.size() at most.
      if (d.size() - pos < 8) return false;
      f.value = readLE(d, pos, 8);
      pos += 8;
      return true;
    case 2: {
      uint64_t len;
      // Compares with what is left instead of computing pos + len, which could overflow for a huge
      // length.
      if (!readVarint(d, pos, len) || len > d.size() - pos) return false;
      f.bytes = d.substr(pos, static_cast<size_t>(len));
      pos += static_cast<size_t>(len);
      return true;
    }
    case 5:
      if (d.size() - pos < 4) return false;
      f.value = readLE(d, pos, 4);
      pos += 4;
      return true;
    // Other wire types, groups among them, carry no length to skip by, so the walk can't go on
    // past them.
    default: return false;
  }
}

}  // namespace tak_detail

namespace {

// Copies the bit pattern, it doesn't convert the number: 0x4055C00000000000 becomes 87.0.
double asDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// A field with the wrong wire type reads as empty text; for uid or type that makes
// decodeTakMessage reject the event.
std::string textOf(const ProtoField& f) { return f.wireType == 2 ? std::string(f.bytes) : std::string(); }

// Entries in these tables are matched by field number, so their order has no effect on the output,
// which follows the packet.
constexpr TakAttr kContact[] = {{1, "endpoint", false}, {2, "callsign", false}};
constexpr TakAttr kGroup[] = {{1, "name", false}, {2, "role", false}};
constexpr TakAttr kPrecision[] = {{1, "geopointsrc", false}, {2, "altsrc", false}};
constexpr TakAttr kStatus[] = {{1, "battery", true}};
constexpr TakAttr kTakv[] = {{1, "device", false}, {2, "platform", false}, {3, "os", false}, {4, "version", false}};
constexpr TakAttr kTrack[] = {{1, "speed", true}, {2, "course", true}};

struct DetailElement {
  std::string_view name;
  const TakAttr* attrs;
  size_t n;
};
// Indexed by detail field number 2..7.
constexpr DetailElement kDetailElements[] = {
    {"contact", kContact, std::size(kContact)},          {"__group", kGroup, std::size(kGroup)},
    {"precisionlocation", kPrecision, std::size(kPrecision)}, {"status", kStatus, std::size(kStatus)},
    {"takv", kTakv, std::size(kTakv)},                   {"track", kTrack, std::size(kTrack)},
};

}  // namespace

std::string cotFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return formatGoFixed(v);
}

// Must be applied exactly once, since an "&amp;" already in the text becomes "&amp;amp;". Bytes
// outside the five characters pass unchanged, which keeps UTF-8 intact.
std::string xmlAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string cotTime(uint64_t msIn) {
  // Read as a signed count, like a Unix millisecond timestamp; floor division keeps instants
  // before 1970 on the right day.
  int64_t ms = static_cast<int64_t>(msIn);
  int64_t days = ms / 86400000, rem = ms % 86400000;
  // C++ division rounds toward zero: -1 ms gives day 0 and rem -1, corrected here to day -1 and
  // 86399999, that is 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  int64_t z = days + 719468;
  // z counts days from 0000-03-01, and an era is 400 years or 146097 days. Years that start in
  // March put the leap day last. The subtraction for negative z makes this a floor division as
  // well.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before. Day 11016 gives year 1999, day of
  // year 365 and mp 11, so d = 29 and m = 2, and the step here makes it 2000-02-29.
  if (m <= 2) ++y;
  int64_t msOfDay = rem;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, msOfDay / 3600000,
                     (msOfDay / 60000) % 60, (msOfDay / 1000) % 60, msOfDay % 1000);
}

std::string element(std::string_view name, std::string_view sub, const TakAttr* attrs, size_t nattrs) {
  std::string out = "<";
  out += name;
  out += ' ';
  bool first = true;
  // A malformed sub-message only ends the walk; what was read so far is kept.
  (void)fields(sub, [&](const ProtoField& f) -> Result<> {
    // A field number missing from the table runs through the loop without writing anything.
    for (size_t i = 0; i < nattrs; ++i) {
      const TakAttr& a = attrs[i];
      if (a.field != f.number) continue;
      std::string value;
      if (a.number) {
        // A varint is printed as an integer and a fixed 64-bit value as a double. With another
        // wire type the attribute is left out, not written empty.
        if (f.wireType == 0)
          value = std::to_string(f.value);
        else if (f.wireType == 1)
          value = cotFloat(asDouble(f.value));
        else
          break;
      } else {
        if (f.wireType != 2) break;
        value = xmlAttr(f.bytes);
      }
      // The separator depends on what was written, not on the field's position, so skipped fields
      // leave no double blanks.
      if (!first) out += ' ';
      first = false;
      out += a.name;
      out += "='";
      out += value;
      out += '\'';
      break;
    }
    return {};
  });
  out += "/>";
  return out;
}

// Appends to out only after the whole walk has succeeded, so a malformed detail leaves out as it
// was.
Result<> renderDetail(std::string& out, std::string_view detail) {
  std::string_view raw;
  std::string elements;
  auto r = fields(detail, [&](const ProtoField& f) -> Result<> {
    if (f.number == 1) {
      raw = f.wireType == 2 ? f.bytes : std::string_view();
    } else if (f.number >= 2 && f.number <= 7) {
      // Field 2 is entry 0, so field 5 picks entry 3, "status". The range check above keeps the
      // index inside the table.
      const auto& e = kDetailElements[f.number - 2];
      elements += element(e.name, f.wireType == 2 ? f.bytes : std::string_view(), e.attrs, e.n);
    }
    return {};
  });
  if (!r) return r;
  // Field 1 is XML already and is copied unescaped. It comes before the built elements even if it
  // followed them in the packet; if repeated, the last one counts.
  out += raw;
  out += elements;
  return {};
}

Result<std::string> renderCotEvent(const CotEventValues& ev) {
  std::string out;
  out.reserve(512 + ev.detail.size());
  out += "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>";
  out += fmt::format("<event version='2.0' uid='{}' type='{}' how='{}' time='{}' start='{}' stale='{}'",
                     xmlAttr(ev.uid), xmlAttr(ev.type), xmlAttr(ev.how), cotTime(ev.sendTime),
                     cotTime(ev.startTime), cotTime(ev.staleTime));
  const std::pair<std::string_view, const std::string*> opt[] = {
      {"access", &ev.access}, {"qos", &ev.qos}, {"opex", &ev.opex}};
  // These attributes are left out when empty, unlike uid, type and how, which are written in any
  // case.
  for (auto [name, val] : opt)
    if (!val->empty()) out += fmt::format(" {}='{}'", name, xmlAttr(*val));
  out += '>';
  out += fmt::format("<point lat='{}' lon='{}' hae='{}' ce='{}' le='{}'/>", cotFloat(ev.lat), cotFloat(ev.lon),
                     cotFloat(ev.hae), cotFloat(ev.ce), cotFloat(ev.le));
  out += "<detail>";
  if (ev.hasDetail)
    if (auto r = renderDetail(out, ev.detail); !r) return fail(r.error());
  out += "</detail></event>";
  return out;
}

Result<std::string> decodeTakMessage(std::string_view msg) {
  std::optional<std::string_view> event;
  auto r = fields(msg, [&](const ProtoField& f) -> Result<> {
    // A later event field replaces an earlier one, and other top-level fields are skipped.
    if (f.number == 2 && f.wireType == 2) event = f.bytes;
    return {};
  });
  if (!r) return fail(r.error());
  if (!event) return fail(std::string(kTakNotV1));

  CotEventValues ev;
  r = fields(*event, [&](const ProtoField& f) -> Result<> {
    switch (f.number) {
      case 1: ev.type = textOf(f); break;
      case 2: ev.access = textOf(f); break;
      case 3: ev.qos = textOf(f); break;
      case 4: ev.opex = textOf(f); break;
      case 5: ev.uid = textOf(f); break;
      // Taken whatever the wire type. A length-delimited field has value 0 and so reads as the
      // epoch.
      case 6: ev.sendTime = f.value; break;
      case 7: ev.startTime = f.value; break;
      case 8: ev.staleTime = f.value; break;
      case 9: ev.how = textOf(f); break;
      case 10: ev.lat = asDouble(f.value); break;
      case 11: ev.lon = asDouble(f.value); break;
      case 12: ev.hae = asDouble(f.value); break;
      case 13: ev.ce = asDouble(f.value); break;
      case 14: ev.le = asDouble(f.value); break;
      case 15:
        ev.detail = f.bytes;
        ev.hasDetail = true;
        break;
      default: break;
    }
    return {};
  });
  if (!r) return fail(r.error());
  // An event without uid or type is refused; other missing values fall back to the defaults of
  // CotEventValues.
  if (ev.uid.empty() || ev.type.empty()) return fail(std::string(kTakNotV1));
  return renderCotEvent(ev);
}

std::optional<std::string> cotFromMeshPacket(std::string_view d) {
  // The casts matter where char is signed: 0xBF would then compare as a negative number and never
  // match.
  if (d.size() >= 3 && static_cast<uint8_t>(d[0]) == 0xBF && static_cast<uint8_t>(d[1]) == 0x01 &&
      static_cast<uint8_t>(d[2]) == 0xBF) {
    auto xml = decodeTakMessage(d.substr(3));
    // A packet with the mesh header that fails to decode is dropped and not tried as XML.
    if (!xml) return std::nullopt;
    return std::move(*xml);
  }
  std::string_view t = trimSpace(d);
  // Only a search for the tag's opening, not an XML parse: a prolog before the event is fine,
  // other text before the first '<' is not.
  if (t.empty() || t[0] != '<' || t.find("<event") == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

}  // namespace velorand
