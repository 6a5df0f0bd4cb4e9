#include "api/camera_endpoints.h"

#include <array>
#include <optional>

#include "api/request_body.h"
#include "base/json_writer.h"
#include "base/log.h"

namespace velorand {

namespace {

// Only reported in mock answers; no request is sent to it.
constexpr std::string_view kMockCameraIP = "192.168.1.99";

// Decodes one component of a query string ("+" is a blank); nullopt for a broken escape.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two hex digits after the sign, so "%4" at the end and "%zz" are both
      // broken. The casts keep bytes above 127 from reaching isxdigit as negative values.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return std::nullopt;
      // "%43" becomes the byte 0x43, "C". Both digits were checked above, so stoi cannot throw
      // here.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of a query parameter; empty when absent. Pairs that do not decode (or hold a
// semicolon) are skipped, as the standard query parser does.
std::string queryValue(std::string_view rawQuery, std::string_view name) {
  // For "x=%zz&brand=Run%43am+X&brand=GoPro" the first pair is skipped as broken and the second
  // gives "RunCam X"; the third is never reached. Names are compared after decoding and with case.
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // After the last pair the rest becomes an empty view, which ends the loop.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Without "=" eq is npos, so the whole pair is the name and the value is empty.
    auto key = unescapeQuery(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : unescapeQuery(pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return "";
}

}  // namespace

CameraEndpoints::CameraEndpoints(CameraEndpointsDeps deps, CameraEndpointsOptions opts)
    : deps_(std::move(deps)), opts_(std::move(opts)), cameras_(opts_.finder) {}

void CameraEndpoints::registerRoutes(Router& router) {
  // Both wait on a camera over the access point's network, so both run on the workers.
  constexpr auto kBlocks = Router::Blocking::Yes;
  router.handle("/api/action-camera/control", memberHandler(this, &CameraEndpoints::handleActionCameraControl), kBlocks,
                kMaxJSONBodyBytes, RouteMethods::only({}, {http::verb::post}));
  router.handle("/api/action-camera/status", memberHandler(this, &CameraEndpoints::handleActionCameraStatus), kBlocks);
}

void CameraEndpoints::handleActionCameraStatus(ResponseWriter& w, const IncomingRequest& r) {
  if (r.msg.method() != http::verb::get) return httpError(w, "Method not allowed", 405);
  const std::string brand = queryValue(r.rawQuery, "brand");
  if (brand.empty()) return httpError(w, "Missing brand parameter", 400);

  if (opts_.emuMode || opts_.mockMode) {
    JSONWriter j;
    j.beginObject()
        .field("batteryPct", 88)
        .field("brand", brand)
        .field("connected", true)
        .field("ip", kMockCameraIP)
        .field("mock", true)
        .field("sdSpaceGB", 184)
        .field("status", "idle")
        .endObject();
    return writeJSON(w, j.str());
  }

  const std::optional<std::string> ip = cameras_.findActiveCamera(brand, deps_.stop());
  const bool streaming = brand == "GoPro" && deps_.registry.get("live/gopro") != nullptr;
  const bool connected = ip.has_value() || streaming;
  JSONWriter j;
  if (!connected) {
    j.beginObject().field("brand", brand).field("connected", false).endObject();
    return writeJSON(w, j.str());
  }
  std::optional<int64_t> battery;
  if (brand == "GoPro" && !streaming) battery = cameras_.goproBatteryPct(*ip, deps_.stop());
  j.beginObject().key("batteryPct");
  if (battery)
    j.integer(*battery);
  else
    j.null();
  j.field("brand", brand)
      .field("connected", true)
      .field("ip", ip.value_or(""))
      .key("sdSpaceGB")
      .null()
      .field("status", streaming ? "streaming" : "idle")
      .endObject();
  writeJSON(w, j.str());
}

void CameraEndpoints::handleActionCameraControl(ResponseWriter& w, const IncomingRequest& r) {
  if (r.msg.method() != http::verb::post) return httpError(w, "Method not allowed", 405);
  if (refuseOversizedJSONBody(w, r)) return;
  std::string brand, action;
  const std::array<JSONField, 2> fields{{{"brand", &brand}, {"action", &action}}};
  if (!decodeJSONBody(r.msg.body(), fields)) return httpError(w, "Invalid request body", 400);
  debugLog("[API] Action Camera Control: brand={} action={}", brand, action);

  if (opts_.emuMode || opts_.mockMode) {
    JSONWriter j;
    j.beginObject()
        .field("mock", true)
        .field("msg", "Mock action '" + action + "' sent to " + brand)
        .field("status", "success")
        .endObject();
    return writeJSON(w, j.str());
  }

  const std::optional<std::string> ip = cameras_.findActiveCamera(brand, deps_.stop());
  if (!ip) return httpError(w, "Action camera " + brand + " not connected or offline", 404);
  const std::string shutter = action == "record-start" ? "start" : "stop";
  const std::string url = cameras_.commandURL(brand, *ip, shutter);
  debugLog("[ROUTING] Relaying control command to action camera: {}", url);
  auto res = cameras_.relayCommand(url, deps_.stop());
  if (!res) return httpError(w, "Failed to relay command to camera: " + res.error().text, 502);
  JSONWriter j;
  j.beginObject().field("cameraIp", *ip).field("status", "success").field("targetUrl", url).endObject();
  writeJSON(w, j.str());
}

}  // namespace velorand
