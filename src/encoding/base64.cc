// Base64 codec with round-trip-checked decoding.
#include "encoding/base64.h"

#include <array>
#include <cstdint>

namespace encoding {
namespace {

using SextetTable = std::array<std::int8_t, 256>;

// The 6-bit value of every byte that belongs to the alphabet, -1 for all others.
constexpr SextetTable MakeSextetTable(std::string_view alphabet) {
  SextetTable table{};
  // The fill comes first because 0 is a real value (the one for "A"): a table left at zero would
  // take any byte outside the alphabet for an "A".
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr SextetTable kStandardSextets = MakeSextetTable(kStandardAlphabet);
constexpr SextetTable kURLSafeSextets = MakeSextetTable(kURLSafeAlphabet);

// One row ties a variant to the alphabet it writes and the table it reads. Both must come from the
// same alphabet, or decoding would no longer invert encoding.
struct VariantRule {
  Base64Variant variant;
  std::string_view alphabet;
  const SextetTable& sextets;
  bool padded;
};

constexpr std::array<VariantRule, 4> kRules{{
    {Base64Variant::kStandard, kStandardAlphabet, kStandardSextets, true},
    {Base64Variant::kStandardUnpadded, kStandardAlphabet, kStandardSextets, false},
    {Base64Variant::kURLSafe, kURLSafeAlphabet, kURLSafeSextets, true},
    {Base64Variant::kURLSafeUnpadded, kURLSafeAlphabet, kURLSafeSextets, false},
}};

// A value that matches no row falls back to the first one, standard with padding, so callers get a
// usable rule without an error path.
const VariantRule& RuleFor(Base64Variant variant) {
  for (const VariantRule& rule : kRules) {
    if (rule.variant == variant) return rule;
  }
  return kRules[0];
}

}  // namespace

std::string Base64Encode(ByteView bytes, Base64Variant variant) {
  const VariantRule& rule = RuleFor(variant);
  std::string out;
  // Four characters per started group of three bytes. This is exact with padding and an upper
  // bound without: 4 bytes reserve 8 characters, of which the unpadded form uses 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read out from the top six down. "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(rule.alphabet[group >> shift & 0x3F]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Absent bytes count as zero bits, which fixes the unused low bits of the last character. The
  // single byte 0x4D gives 19 and 16, so "TQ", and padding adds "==".
  std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
  out.push_back(rule.alphabet[group >> 18 & 0x3F]);
  out.push_back(rule.alphabet[group >> 12 & 0x3F]);
  if (rest == 2) out.push_back(rule.alphabet[group >> 6 & 0x3F]);
  if (rule.padded) out.append(3 - rest, '=');
  return out;
}

base::Result<Bytes> Base64Decode(std::string_view text, Base64Variant variant) {
  const VariantRule& rule = RuleFor(variant);
  std::string_view body = text;
  if (rule.padded) {
    // With the length a multiple of four, at most two "=" are then stripped. A third stays in the
    // body and fails the table lookup.
    if (text.size() % 4 != 0) return kInvalidBase64;
    while (!body.empty() && body.back() == '=' && text.size() - body.size() < 2) body.remove_suffix(1);
  }
  // One leftover character carries six bits, too few for a byte.
  if (body.size() % 4 == 1) return kInvalidBase64;

  Bytes out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : body) {
    int sextet = rule.sextets[static_cast<unsigned char>(c)];
    if (sextet < 0) return kInvalidBase64;
    // At most 12 bits are pending here, so the mask drops only bits of bytes already written.
    buffer = (buffer << 6 | static_cast<std::uint32_t>(sextet)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low eight bits. "TR==" also yields 0x4D here, but that byte encodes to
      // "TQ==", so the comparison below refuses it.
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // One text per value: padding of the wrong length and non-zero unused bits in the last
  // character both fail this comparison.
  if (Base64Encode(out, variant) != text) return kInvalidBase64;
  return out;
}

}  // namespace encoding
