// The identifier forms the endpoint families check.
#include "apiclient/identifiers.h"

#include <algorithm>

namespace apiclient::internal {
namespace {

// These checks compare explicit ASCII ranges, so locale plays no part, and they look at the whole
// text: prefix, then length, then each remaining character.
bool IsBase64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool MatchesPrefixedBase64URL(std::string_view text, std::string_view prefix, std::size_t length) {
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  // Length counts what follows the prefix: "ic_" with 43 means 46 characters in all.
  if (length == 0 ? rest.empty() : rest.size() != length) return false;
  return std::all_of(rest.begin(), rest.end(), IsBase64URLChar);
}

bool IsLowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace apiclient::internal
