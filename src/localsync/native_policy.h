// The path rules of the system the engine runs on, by the short name the engine's sources use.
#pragma once

#include <algorithm>

#include "content/content.h"
#include "platform/path_policy.h"

namespace localsync {

inline const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

// Whether a folder here can hold every file of the manifest under its path. A revision naming one
// it cannot could never be written, so it is refused before anything is asked or written, as an
// unsafe answer of the service is.
inline bool HoldableHere(const content::Manifest& manifest) {
  const auto& files = manifest.files();
  return std::all_of(files.begin(), files.end(),
                     [](const content::File& file) { return Policy().CanHoldRelative(file.path); });
}

}  // namespace localsync
