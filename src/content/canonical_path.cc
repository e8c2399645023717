// The canonical form of a content path and the rules each of its segments must pass.
#include <algorithm>
#include <array>

#include "content/content.h"
#include "content/text_rules.h"
#include "unicode/unicode.h"

namespace content {
namespace {

// Windows reserves the ports numbered with a superscript one to three as it does their digit forms.
constexpr std::array<std::string_view, 28> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",
    "LPT8", "LPT9", "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT\u00b9", "LPT\u00b2", "LPT\u00b3",
};

bool ValidSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.ends_with('.') || segment.ends_with(' ')) return false;
  return !WindowsDeviceName(segment) && internal::IsControlFreeUTF8(segment);
}

}  // namespace

// Windows refuses these names, with any extension, in every directory; a revision holding one
// could not be pulled there.
bool WindowsDeviceName(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  auto upper = unicode::ToUpper(stem);
  return upper.ok() && std::find(kDeviceNames.begin(), kDeviceNames.end(), *upper) != kDeviceNames.end();
}

base::Result<std::string> CanonicalPath(std::string_view path) {
  if (path.empty()) return domain::kErrInvalidPath;
  auto normalized = unicode::ToNFC(path);
  if (!normalized.ok()) return domain::kErrInvalidPath;
  std::string canonical = std::move(normalized).value();
  if (canonical.starts_with('/') || canonical.find_first_of("\\:") != std::string::npos) {
    return domain::kErrInvalidPath;
  }
  if (canonical.size() > kMaxPathBytes) return domain::kErrInvalidPath;
  if (static_cast<std::size_t>(std::count(canonical.begin(), canonical.end(), '/')) + 1 > kMaxPathSegments) {
    return domain::kErrInvalidPath;
  }
  std::string_view rest = canonical;
  for (;;) {
    std::size_t slash = rest.find('/');
    if (!ValidSegment(rest.substr(0, slash))) return domain::kErrInvalidPath;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return canonical;
}

}  // namespace content
