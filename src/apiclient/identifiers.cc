#include "apiclient/identifiers.h"

#include <algorithm>

namespace apiclient::internal {
namespace {

bool IsBase64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool MatchesPrefixedBase64URL(std::string_view text, std::string_view prefix, std::size_t length) {
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  if (length == 0 ? rest.empty() : rest.size() != length) return false;
  return std::all_of(rest.begin(), rest.end(), IsBase64URLChar);
}

bool IsLowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

bool IsNilUUID(std::string_view text) { return text == "00000000-0000-0000-0000-000000000000"; }

}  // namespace apiclient::internal
