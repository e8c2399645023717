// Regular expressions of the form JSON Schema `pattern` keywords use in this program: literal
// characters, `.`, bracket classes, the escapes \d \w \s (and their negations) and escaped
// punctuation, each followed by an optional quantifier (?, *, +, {n}, {n,}, {n,m}), with optional
// ^ and $ anchors. Matching simulates an automaton over the code points of the input, so time is
// linear in the input and no input can exhaust the stack (std::regex recurses per character).
// Alternation, groups and back-references are refused when the pattern is compiled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mcp {

inline constexpr base::Sentinel kUnsupportedPattern{"mcp_unsupported_pattern", "unsupported pattern"};

class Pattern {
 public:
  static base::Result<Pattern> Compile(std::string_view source);

  // Whether the pattern matches somewhere in `text` (anchors restrict where), as JSON Schema's
  // `pattern` asks. Text that is not valid UTF-8 never matches.
  bool Search(std::string_view text) const;

  const std::string& source() const { return source_; }

 private:
  struct Atom {
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive code point ranges
    bool negated = false;
    std::uint32_t min = 1;
    std::uint32_t max = 1;  // kUnbounded for no upper bound
    bool Accepts(char32_t c) const;
  };
  static constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;

  std::string source_;
  std::vector<Atom> atoms_;
  bool anchored_start_ = false;
  bool anchored_end_ = false;

  friend class PatternCompiler;
};

}  // namespace mcp
