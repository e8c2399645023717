#include "nativenotifier/identifiers.h"

#include <algorithm>

#include "daemonstate/daemon_state.h"
#include "nativenotifier/errors.h"
#include "uuid/uuid.h"

namespace nativenotifier {
namespace {

bool LowerHexOfLength(std::string_view value, std::size_t length) {
  return value.size() == length && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

bool CanonicalUUID(std::string_view value) {
  auto parsed = uuid::ParseCanonical(value);
  return parsed.ok() && !parsed->IsNil() && parsed->String() == value;
}

bool IsSha256Hex(std::string_view value) { return LowerHexOfLength(value, 64); }

bool IsBootID(std::string_view value) { return LowerHexOfLength(value, 32); }

base::Result<std::string> DecodeDaemonBootID(std::string_view data) {
  auto state = daemonstate::Decode(data);
  if (!state.ok()) return base::Error(kErrUnavailable);
  std::string hex = state->boot_id.String();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return hex;
}

}  // namespace nativenotifier
