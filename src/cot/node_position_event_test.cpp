/*
 * Checks the node position event and the position arithmetic behind it. One test pins the exact
 * text. Another reads the fields back with the small XML reader below, then passes the same text
 * through the header parser and the mesh bridge, which must keep it off the cloud. The last two
 * cover which positions are drawn and how distances are measured, with the yes-or-no comparison
 * held against the same expected metres.
 */
#include "cot/node_position_event.h"

#include <gtest/gtest.h>

#include <map>

#include "cot/cot_header.h"
#include "cot/cot_mesh_bridge.h"

namespace velorand {
namespace {

// The attributes of the first element named tag, and the text up to its closing tag: enough
// of XML to read back what the builder wrote (entities decoded as ATAK's parser would).
struct Element {
  std::map<std::string, std::string> attrs;
  std::string text;
  bool found = false;
};

std::string unescape(std::string s) {
  // The ampersand comes last, so that an escaped entity is not decoded twice: "&amp;lt;" must end
  // as the text "&lt;", not as "<".
  for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, std::string_view(from).size(), to);
  return s;
}

Element element(const std::string& xml, const std::string& tag) {
  Element e;
  // The space or ">" after the name keeps a tag from matching a longer one that starts the same
  // way.
  const size_t open = xml.find("<" + tag + " ") != std::string::npos ? xml.find("<" + tag + " ") : xml.find("<" + tag + ">");
  if (open == std::string::npos) return e;
  e.found = true;
  // The first ">" ends the tag only because the builder escapes that character inside attribute
  // values.
  const size_t end = xml.find('>', open);
  std::string head = xml.substr(open, end - open);
  for (size_t eq; (eq = head.find("=\"")) != std::string::npos;) {
    // The name runs back from the equals sign to the nearest space. In <point lat="51.5" the sign
    // is at 10 and the name starts at 7; the value runs from 12 to the quote at 16. Erasing
    // through that quote lets the next search find the next attribute.
    const size_t nameStart = head.rfind(' ', eq) + 1;
    const size_t close = head.find('"', eq + 2);
    e.attrs[head.substr(nameStart, eq - nameStart)] = unescape(head.substr(eq + 2, close - eq - 2));
    head.erase(0, close + 1);
  }
  // A self-closing element has no closing tag to look for, so its text stays empty.
  if (xml[end - 1] != '/') {
    const size_t closeTag = xml.find("</" + tag + ">", end);
    e.text = unescape(xml.substr(end + 1, closeTag - end - 1));
  }
  return e;
}

// The nanoseconds go past the milliseconds on purpose: the expected .123 shows that the rest is
// cut off.
const Time kNow = Time::fromUnix(1767225600, 123456789);  // 2026-01-01T00:00:00.123456789Z

TEST(NodePositionEvent, ExactTextOfAFullyKnownNode) {
  const MeshNodePosition n{.key = "aa:bb:cc:dd:ee:02",
                           .name = "node-b",
                           .lat = 51.5,
                           .lon = -0.25,
                           .tq = 200,
                           .nextHop = "aa:bb:cc:dd:ee:03",
                           .batteryPercent = 87};
  EXPECT_EQ(nodePositionEvent(n, kNow),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            R"(<event version="2.0" uid="velorand.node.aa:bb:cc:dd:ee:02" type="a-f-G-E-S" how="m-g" )"
            R"(time="2026-01-01T00:00:00.123Z" start="2026-01-01T00:00:00.123Z" stale="2026-01-01T00:01:00.123Z">)"
            R"(<point lat="51.5000000" lon="-0.2500000" hae="9999999.0" ce="9999999.0" le="9999999.0"/>)"
            R"(<detail><contact callsign="node-b"/><remarks>TQ 200, next hop aa:bb:cc:dd:ee:03, battery 87%</remarks>)"
            R"(<__group name="Cyan" role="Team Member"/></detail></event>)");
}

TEST(NodePositionEvent, FieldsReadBackAndTheCloudBridgeRefusesIt) {
  struct Case {
    const char* what;
    MeshNodePosition node;
    Time now;
    std::string uid, callsign, time, stale, lat, lon, remarks;
  };
  // Between them the cases hold the fallbacks and the edges of formatting: an empty name gives way
  // to the key, a link quality of 0 is a known value and not "unknown", 1e-7 degrees is the last
  // decimal place written, and 70 ms needs its leading zero to read .070.
  const Case cases[] = {
      {"a node known only by name, nothing else known",
       {.key = "node-c", .name = "node-c", .lat = -33.8688197, .lon = 151.2092955},
       Time::fromUnix(1767225600, 0),
       "velorand.node.node-c", "node-c", "2026-01-01T00:00:00.000Z", "2026-01-01T00:01:00.000Z", "-33.8688197", "151.2092955",
       "TQ unknown, next hop unknown, battery unknown"},
      {"markup in a name and a next hop stays text",
       {.key = "aa:bb:cc:dd:ee:04", .name = R"(<b>"x" & 'y')", .lat = 1e-7, .lon = 0, .tq = 0, .nextHop = "a<b"},
       kNow,
       "velorand.node.aa:bb:cc:dd:ee:04", R"(<b>"x" & 'y')", "2026-01-01T00:00:00.123Z", "2026-01-01T00:01:00.123Z",
       "0.0000001", "0.0000000", "TQ 0, next hop a<b, battery unknown"},
      {"a time given with another zone is written in UTC, with three fraction digits",
       {.key = "k", .name = "", .lat = 10, .lon = 20, .batteryPercent = 5},
       Time::fromUnix(1767225600, 70'000'000, 3600),
       "velorand.node.k", "k", "2026-01-01T00:00:00.070Z", "2026-01-01T00:01:00.070Z", "10.0000000", "20.0000000",
       "TQ unknown, next hop unknown, battery 5%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string xml = nodePositionEvent(c.node, c.now);
    const Element ev = element(xml, "event");
    EXPECT_EQ(ev.attrs.at("uid"), c.uid);
    EXPECT_EQ(ev.attrs.at("type"), "a-f-G-E-S");
    EXPECT_EQ(ev.attrs.at("how"), "m-g");
    EXPECT_EQ(ev.attrs.at("time"), c.time);
    EXPECT_EQ(ev.attrs.at("start"), c.time);
    EXPECT_EQ(ev.attrs.at("stale"), c.stale);
    const Element pt = element(xml, "point");
    EXPECT_EQ(pt.attrs.at("lat"), c.lat);
    EXPECT_EQ(pt.attrs.at("lon"), c.lon);
    for (const char* unknown : {"hae", "ce", "le"}) EXPECT_EQ(pt.attrs.at(unknown), "9999999.0");
    EXPECT_EQ(element(xml, "contact").attrs.at("callsign"), c.callsign);
    EXPECT_EQ(element(xml, "remarks").text, c.remarks);
    const Element group = element(xml, "__group");
    EXPECT_EQ(group.attrs.at("name"), "Cyan");
    EXPECT_EQ(group.attrs.at("role"), "Team Member");

    // What the bridges read: the same header, and the own marker that keeps it off the cloud.
    const CotHeader h = parseCotHeaderGo(xml);
    EXPECT_TRUE(h.ok);
    EXPECT_EQ(unescape(h.uid), c.uid);
    EXPECT_EQ(h.type, "a-f-G-E-S");
    EXPECT_EQ(h.stale, c.stale);
    std::vector<std::string> cloud;
    // With eligible answering yes and a cloud sender that only records, the verdict and the empty
    // list together show that the marker stopped the event. The list is declared before the
    // bridge, which holds a reference to it through the lambda.
    CotMeshBridge bridge({.eligible = [] { return true; }, .toMesh = [](const std::string&) -> Result<> { return {}; }});
    bridge.setCloud([&](const std::string& s) -> Result<> {
      cloud.push_back(s);
      return {};
    });
    EXPECT_EQ(bridge.onMesh(xml), cotverdict::kOwnMarker);
    EXPECT_TRUE(cloud.empty());
  }
}

TEST(NodePositionEvent, PositionsWorthDrawing) {
  struct Case {
    double lat, lon;
    bool drawn;
  };
  // Zero on one axis is a real position; only both together are refused. The limits themselves
  // count as on the globe, as the last case shows.
  for (const Case& c : {Case{0, 0, false}, Case{51.5, 0, true}, Case{0, -0.1, true}, Case{91, 10, false},
                        Case{10, -181, false}, Case{std::nan(""), 10, false}, Case{-90, 180, true}}) {
    EXPECT_EQ(hasPosition({.key = "k", .lat = c.lat, .lon = c.lon}), c.drawn) << c.lat << "," << c.lon;
  }
}

TEST(NodePositionEvent, DistanceInMetres) {
  struct Case {
    double lat1, lon1, lat2, lon2, metres, within;
  };
  // Worked by hand: 0.001 degrees * pi / 180 * 6371000 m is 111.19 m. At latitude 60 the cosine
  // halves a step in longitude to 55.6 m.
  for (const Case& c : {Case{51.5, -0.25, 51.5, -0.25, 0, 1e-9},
                        Case{0, 0, 0.001, 0, 111.19, 0.05},        // a thousandth of a degree of latitude
                        Case{45, 10, 45, 10.001, 78.6267, 0.001},   // where the two series meet
                        Case{-30, 10, -30, 10.001, 96.2976, 0.001},
                        Case{60, 10, 60, 10.001, 55.6, 0.05},      // of longitude at 60 degrees north
                        Case{51.5, -0.25, 51.50009, -0.25, 10.0075, 0.001},
                        Case{0, 179.9995, 0, -179.9995, 111.19, 0.05},  // across the antimeridian
                        Case{89.9999, 0, 89.9999, 90, 17.466, 0.001}}) {  // near the pole: cos at its range's end
    EXPECT_NEAR(distanceMetres(c.lat1, c.lon1, c.lat2, c.lon2), c.metres, c.within)
        << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2;
    // Twice the tolerance on either side keeps rounding from deciding the answer. For identical
    // points the threshold is slightly negative, but it is squared before the comparison, so 0 is
    // still not farther.
    EXPECT_EQ(fartherThan(c.metres - 2 * c.within - 1e-6, c.lat1, c.lon1, c.lat2, c.lon2), c.metres > 0);
    EXPECT_FALSE(fartherThan(c.metres + 2 * c.within, c.lat1, c.lon1, c.lat2, c.lon2));
  }
}

}  // namespace
}  // namespace velorand
