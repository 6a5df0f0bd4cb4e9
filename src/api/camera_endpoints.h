// The dashboard's view of action cameras on the access point: whether one of a brand is
// present, and starting or stopping its recording through the node. In emulation and mock mode
// the endpoints answer for a camera that is not there. Handlers may run on several workers at
// once; they share only the camera finder, which keeps no state between calls.
#pragma once

#include <functional>
#include <stop_token>

#include "api/camera_finder.h"
#include "api/http_response.h"
#include "api/router.h"
#include "registry/stream_registry.h"

namespace velorand {

struct CameraEndpointsOptions {
  bool emuMode = false;
  bool mockMode = false;
  CameraOptions finder;
};

// What the endpoints read; all of it outlives them.
struct CameraEndpointsDeps {
  const StreamRegistry& registry;  // a GoPro streaming into it counts as connected
  // The stop signal that ends a wait on a camera, read when the wait begins.
  std::function<std::stop_token()> stop;
};

class CameraEndpoints {
 public:
  CameraEndpoints(CameraEndpointsDeps deps, CameraEndpointsOptions opts);
  CameraEndpoints(const CameraEndpoints&) = delete;
  CameraEndpoints& operator=(const CameraEndpoints&) = delete;

  // Adds this group's routes; the router must not outlive the endpoints.
  void registerRoutes(Router& router);

 private:
  void handleActionCameraControl(ResponseWriter& w, const IncomingRequest& r);
  void handleActionCameraStatus(ResponseWriter& w, const IncomingRequest& r);

  CameraEndpointsDeps deps_;
  const CameraEndpointsOptions opts_;
  CameraFinder cameras_;
};

}  // namespace velorand
