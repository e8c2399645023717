// Owners of GLib objects for the back ends that reach the desktop session over GLib (the secret
// store, desktop notifications): every object is released by its own function on every path.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace platform::posix {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GFree {
  void operator()(gchar* s) const { g_free(s); }
};

using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GTextPtr = std::unique_ptr<gchar, GFree>;

// GLib's error text, or `fallback` when there is none.
inline std::string GErrorText(const GErrorPtr& error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

}  // namespace platform::posix
