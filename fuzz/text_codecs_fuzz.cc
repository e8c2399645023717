// The small text decoders: RFC 3339 times, UUIDs, base64 in its four variants, hex and public
// ids. Whatever each accepts, its own writer writes back to a text it reads as the same value.
#include <cstdint>

#include "encoding/base64.h"
#include "encoding/hex.h"
#include "fuzz_check.h"
#include "publicslug/publicslug.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace {

void Times(std::string_view text) {
  auto parsed = timestamp::Timestamp::Parse(text);
  if (!parsed.ok()) return;
  auto again = timestamp::Timestamp::ParseCanonical(parsed->Format());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(again->offset_minutes() == parsed->offset_minutes());
  if (auto canonical = timestamp::Timestamp::ParseCanonical(text); canonical.ok()) {
    FUZZ_CHECK(canonical->Format() == text);
  }
}

void UUIDs(std::string_view text) {
  auto parsed = uuid::Parse(text);
  if (!parsed.ok()) return;
  auto again = uuid::ParseCanonical(parsed->String());
  FUZZ_CHECK(again.ok() && *again == *parsed);
}

void Base64(std::string_view text) {
  using encoding::Base64Variant;
  for (Base64Variant variant : {Base64Variant::kStandard, Base64Variant::kStandardUnpadded, Base64Variant::kURLSafe,
                                Base64Variant::kURLSafeUnpadded}) {
    auto bytes = encoding::Base64Decode(text, variant);
    // Only canonical texts are read, so writing the bytes again gives the text back.
    if (bytes.ok()) FUZZ_CHECK(encoding::Base64Encode(*bytes, variant) == text);
    auto encoded = encoding::Base64Encode(text, variant);
    auto decoded = encoding::Base64Decode(encoded, variant);
    FUZZ_CHECK(decoded.ok() && encoding::ToString(*decoded) == text);
  }
}

void Hex(std::string_view text) {
  auto bytes = encoding::HexDecode(text);
  if (!bytes.ok()) return;
  auto again = encoding::HexDecode(encoding::HexEncode(*bytes));
  FUZZ_CHECK(again.ok() && *again == *bytes);
}

// A public id is a prefix and the canonical base64 of its 12 bytes, so the same bytes written
// again after the same prefix give the id back.
void PublicIDs(std::string_view text) {
  const std::size_t underscore = text.find('_');
  if (underscore == std::string_view::npos) return;
  auto id = publicslug::DecodeWithPrefix(text.substr(0, underscore + 1), text);
  if (!id.ok()) return;
  FUZZ_CHECK(std::string(text.substr(0, underscore + 1)) +
                 encoding::Base64Encode(*id, encoding::Base64Variant::kURLSafeUnpadded) ==
             text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  Times(text);
  UUIDs(text);
  Base64(text);
  Hex(text);
  PublicIDs(text);
  return 0;
}
