// Decoding of prefixed public identifiers.
#include "publicslug/publicslug.h"

#include <algorithm>
#include <string>

#include "encoding/base64.h"

namespace publicslug {
namespace {

constexpr std::size_t kEncodedLength = 16;

bool ValidPrefix(std::string_view prefix) {
  if (prefix.size() < 2 || !prefix.ends_with('_')) return false;
  prefix.remove_suffix(1);
  return std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

base::Result<ID> decodeWithPrefix(std::string_view prefix, std::string_view slug, std::string_view message) {
  auto fail = [&] { return base::Error::New(std::string(message)); };
  if (slug.size() != prefix.size() + kEncodedLength || !slug.starts_with(prefix)) return fail();
  auto bytes = encoding::Base64Decode(slug.substr(prefix.size()), encoding::Base64Variant::kURLSafeUnpadded);
  ID id{};
  if (!bytes.ok() || bytes->size() != id.size()) return fail();
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

base::Result<ID> DecodeWithPrefix(std::string_view prefix, std::string_view slug) {
  if (!ValidPrefix(prefix)) return base::Error::New("invalid public slug prefix");
  return decodeWithPrefix(prefix, slug, "invalid public slug");
}

base::Result<ID> Decode(std::string_view slug) { return decodeWithPrefix("a_", slug, "invalid Voraveva slug"); }

}  // namespace publicslug
