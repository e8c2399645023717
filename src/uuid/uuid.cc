// UUID generation and textual forms.
#include "uuid/uuid.h"

#include <algorithm>
#include <cctype>

#include "crypto/hash.h"
#include "encoding/hex.h"

namespace uuid {
namespace {

// Positions of the hyphens in the 36-character form.
constexpr std::array<std::size_t, 4> kHyphens{8, 13, 18, 23};
// Nine characters, which together with the 36 of the hyphenated form make the length 45 that Parse
// looks for.
constexpr std::string_view kURNPrefix = "urn:uuid:";

UUID WithVersion(UUID::Bytes bytes, int version) {
  // Keeps the low half of byte 6 and puts the version above it: 0xAB with version 4 becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | version << 4);
  // Sets the top two bits to binary 10 and keeps the other six: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return UUID(bytes);
}

base::Result<UUID> FromHex(std::string_view digits) {
  // 32 digits decode to exactly the 16 bytes that the copy below has room for.
  if (digits.size() != 32) return kInvalidUUID;
  auto decoded = encoding::HexDecode(digits);
  if (!decoded.ok()) return kInvalidUUID;
  UUID::Bytes bytes;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return UUID(bytes);
}

base::Result<UUID> FromHyphenated(std::string_view text) {
  if (text.size() != 36) return kInvalidUUID;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_here = std::find(kHyphens.begin(), kHyphens.end(), i) != kHyphens.end();
    // Refuses a missing hyphen as well as one in the wrong place.
    if (hyphen_here != (text[i] == '-')) return kInvalidUUID;
    if (!hyphen_here) digits.push_back(text[i]);
  }
  return FromHex(digits);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::string UUID::String() const {
  std::string digits = encoding::HexEncode(bytes_);
  // The positions are those of the finished text, so they must be used in ascending order: each
  // hyphen shifts the digits after it.
  for (std::size_t at : kHyphens) digits.insert(at, 1, '-');
  return digits;
}

base::Result<UUID> NewV4(crypto::RandomSource& source) {
  UUID::Bytes bytes;
  // bytes holds no defined value until Fill succeeds, so a failure returns before it is used.
  RETURN_IF_ERROR(source.Fill(bytes));
  return WithVersion(bytes, 4);
}

base::Result<UUID> NewV4() { return NewV4(crypto::SystemRandom()); }

UUID NewV5(const UUID& name_space, encoding::ByteView name) {
  // The name space goes in before the name; another order would give different UUIDs for the same
  // input.
  encoding::Bytes input(name_space.bytes().begin(), name_space.bytes().end());
  input.insert(input.end(), name.begin(), name.end());
  crypto::Sha1Digest digest = crypto::Sha1(input);
  UUID::Bytes bytes;
  // SHA-1 yields 20 bytes, of which the first 16 are used.
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return WithVersion(bytes, 5);
}

base::Result<UUID> Parse(std::string_view text) {
  // The length alone picks the form: 38 is 36 plus two braces, 45 is 36 plus the prefix.
  switch (text.size()) {
    case 32:
      return FromHex(text);
    case 36:
      return FromHyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return kInvalidUUID;
      return FromHyphenated(text.substr(1, 36));
    case 45:
      if (!StartsWithIgnoringCase(text, kURNPrefix)) return kInvalidUUID;
      return FromHyphenated(text.substr(kURNPrefix.size()));
    default:
      return kInvalidUUID;
  }
}

base::Result<UUID> ParseCanonical(std::string_view text) {
  ASSIGN_OR_RETURN(UUID id, FromHyphenated(text));
  // FromHyphenated also takes capital digits; comparing with the text written back refuses them.
  if (id.String() != text) return kInvalidUUID;
  return id;
}

}  // namespace uuid
