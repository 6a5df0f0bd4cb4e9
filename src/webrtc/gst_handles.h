// Internal to src/webrtc: owning handles for GStreamer and GLib objects, so every reference
// taken is released exactly once, on every path. Not included by any public header.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

namespace velorand::gsth {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
struct CapsUnref {
  void operator()(GstCaps* p) const {
    if (p) gst_caps_unref(p);
  }
};
struct StructureFree {
  void operator()(GstStructure* p) const {
    if (p) gst_structure_free(p);
  }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p) gst_promise_unref(p);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct BufferUnref {
  void operator()(GstBuffer* p) const {
    if (p) gst_buffer_unref(p);
  }
};

template <class T>
using Obj = std::unique_ptr<T, ObjectUnref>;
using Caps = std::unique_ptr<GstCaps, CapsUnref>;
using Structure = std::unique_ptr<GstStructure, StructureFree>;
using Promise = std::unique_ptr<GstPromise, PromiseUnref>;
using Buffer = std::unique_ptr<GstBuffer, BufferUnref>;

inline std::string takeString(gchar* s) {
  std::unique_ptr<gchar, GFree> owned(s);
  return s ? std::string(s) : std::string();
}

// A floating element from a factory, sunk so the handle owns a full reference.
inline Obj<GstElement> makeElement(const char* factory, const char* name = nullptr) {
  GstElement* e = gst_element_factory_make(factory, name);
  if (e) gst_object_ref_sink(e);
  return Obj<GstElement>(e);
}

}  // namespace velorand::gsth
