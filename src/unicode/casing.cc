// Case folding and case mapping. utf8proc carries the full case foldings (C and F rows of the
// Unicode case-folding data) and the simple upper- and lower-case mappings; the simple folding
// and the full upper-casing are derived from those:
// - a code point whose full folding is one code point has that as its simple folding; one whose
//   full folding expands has its lower-case mapping as simple folding when that folds the same
//   way (U+1E9E to U+00DF), and otherwise itself (U+00DF, U+0130);
// - a code point that is not upper case and whose full folding expands upper-cases to the simple
//   upper-casing of that expansion (U+00DF to "SS", U+FB01 to "FI", U+1F80 to U+1F08 U+0399);
//   these are exactly the unconditional special upper-casings. Everything else upper-cases by
//   its simple mapping.
#include <utf8proc.h>

#include <algorithm>
#include <unordered_map>

#include "unicode/unicode.h"

namespace unicode {
namespace {

// Case foldings are at most three code points long.
struct Folding {
  utf8proc_int32_t code_points[8] = {};
  int size = 0;

  bool operator==(const Folding& other) const {
    if (size != other.size) return false;
    for (int i = 0; i < size; ++i) {
      if (code_points[i] != other.code_points[i]) return false;
    }
    return true;
  }
};

Folding FullFoldOf(char32_t c) {
  Folding folding;
  int boundary_class = 0;
  utf8proc_ssize_t size = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folding.code_points,
                                                  8, UTF8PROC_CASEFOLD, &boundary_class);
  if (size < 1 || size > 8) {
    folding.code_points[0] = static_cast<utf8proc_int32_t>(c);
    size = 1;
  }
  folding.size = static_cast<int>(size);
  return folding;
}

bool IsUpperCase(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LU;
}

void AppendFullFold(char32_t c, std::u32string& out) {
  Folding folding = FullFoldOf(c);
  for (int i = 0; i < folding.size; ++i) out.push_back(static_cast<char32_t>(folding.code_points[i]));
}

void AppendSimpleFold(char32_t c, std::u32string& out) { out.push_back(SimpleFold(c)); }

void AppendUpper(char32_t c, std::u32string& out) {
  Folding folding = FullFoldOf(c);
  if (folding.size > 1 && !IsUpperCase(c)) {
    for (int i = 0; i < folding.size; ++i) {
      out.push_back(static_cast<char32_t>(utf8proc_toupper(folding.code_points[i])));
    }
    return;
  }
  out.push_back(static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
}

void AppendLower(char32_t c, std::u32string& out) { out.push_back(SimpleLower(c)); }

base::Result<std::string> MapEach(std::string_view text, void (*append)(char32_t, std::u32string&)) {
  std::string out;
  out.reserve(text.size());
  std::u32string mapped;  // the one to three code points of one mapping: no allocation of its own
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune rune = DecodeRune(text, pos);
    if (rune.length == 0) return kInvalidUTF8;
    mapped.clear();
    append(rune.code_point, mapped);
    for (char32_t c : mapped) AppendUTF8(out, c);
    pos += rune.length;
  }
  return out;
}

// For every code point that simple folding merges with another, the smallest member of its
// orbit, keyed by the orbit's folded form. Built once, on first use, by a walk over all code
// points; read-only afterwards.
const std::unordered_map<char32_t, char32_t>& OrbitMinimums() {
  static const std::unordered_map<char32_t, char32_t> minimums = [] {
    std::unordered_map<char32_t, char32_t> table;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      char32_t folded = SimpleFold(c);
      if (folded == c) continue;
      auto [it, inserted] = table.try_emplace(folded, folded);
      if (c < it->second) it->second = c;
    }
    return table;
  }();
  return minimums;
}

}  // namespace

char32_t SimpleLower(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

char32_t SimpleFold(char32_t c) {
  if (c > 0x10FFFF) return c;
  Folding folding = FullFoldOf(c);
  if (folding.size == 1) return static_cast<char32_t>(folding.code_points[0]);
  auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  return FullFoldOf(lower) == folding ? lower : c;
}

char32_t CanonicalFoldRune(char32_t c) {
  const auto& minimums = OrbitMinimums();
  auto it = minimums.find(SimpleFold(c));
  return it == minimums.end() ? c : it->second;
}

base::Result<std::string> FullCaseFold(std::string_view text) { return MapEach(text, AppendFullFold); }
base::Result<std::string> SimpleCaseFold(std::string_view text) { return MapEach(text, AppendSimpleFold); }
base::Result<std::string> ToUpper(std::string_view text) { return MapEach(text, AppendUpper); }
base::Result<std::string> ToLower(std::string_view text) { return MapEach(text, AppendLower); }

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

}  // namespace unicode
