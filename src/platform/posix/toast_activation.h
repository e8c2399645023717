// What passes between ShowToast and the activation host it starts: on the host's standard input
// the toast (application id, tag, group and document, each ended by a NUL byte); on its standard
// output the id the notification service answered, in decimal, ended by a line feed, or nothing
// when the toast could not be shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::posix {

inline constexpr std::size_t kMaxActivationRequestBytes = 64 * 1024;

struct ActivationRequest {
  std::string app_id;
  std::string tag;
  std::string group;
  std::string xml;
};

// kInvalidArgument for a field holding a NUL byte.
base::Result<std::string> EncodeActivationRequest(const ActivationRequest& request);
// kInvalidArgument for anything but four non-empty NUL-ended fields.
base::Result<ActivationRequest> DecodeActivationRequest(std::string_view bytes);

std::string EncodeActivationAnswer(std::uint32_t id);
// The id of a whole answer; nothing for any other text (an empty one included).
std::optional<std::uint32_t> DecodeActivationAnswer(std::string_view text);

}  // namespace platform::posix
