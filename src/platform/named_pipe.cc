// The rule for pipe names, the same on every system.
#include "platform/named_pipe.h"

#include <algorithm>

namespace platform {
namespace {

constexpr std::size_t kMaxPipeNameLength = 64;

bool PipeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

bool IsPipeName(std::string_view name) {
  if (!name.starts_with(kPipeNamePrefix)) return false;
  std::string_view rest = name.substr(kPipeNamePrefix.size());
  return !rest.empty() && rest.size() <= kMaxPipeNameLength && std::all_of(rest.begin(), rest.end(), PipeNameChar);
}

}  // namespace platform
