/*
 * Compiles a small regular expression language into a list of atoms and matches text against it
 * without backtracking. The compiler walks the source once with the index `i_`, which its parsing
 * methods share: each starts at `i_` and, on success, leaves it just past what it took. An atom is
 * a set of code point ranges with a repeat count. The search unrolls those counts into a row of
 * copies and steps the set of reachable states through the text, one code point at a time.
 */
#include "mcp/pattern.h"

#include <optional>

#include "unicode/unicode.h"

namespace mcp {
namespace {

// Repetition counts above this are refused: the automaton has one state per counted copy.
constexpr std::uint32_t kMaxCount = 1000;

// Decodes the code point at `i` and advances past it; nothing on a malformed sequence.
std::optional<char32_t> DecodeOne(std::string_view text, size_t& i) {
  const unicode::DecodedRune rune = unicode::DecodeRune(text, i);
  if (rune.length == 0) return std::nullopt;
  i += rune.length;
  return rune.code_point;
}

}  // namespace

class PatternCompiler {
 public:
  explicit PatternCompiler(std::string_view source) : s_(source) {}

  base::Result<Pattern> Run() {
    Pattern p;
    p.source_ = std::string(s_);
    if (Peek('^')) {
      p.anchored_start_ = true;
      ++i_;
    }
    while (i_ < s_.size()) {
      // Only a $ at the very end is an anchor; elsewhere outside a class it reaches ParseAtom,
      // which refuses it, as it does a ^ after the first position.
      if (s_[i_] == '$' && i_ + 1 == s_.size()) {
        p.anchored_end_ = true;
        ++i_;
        break;
      }
      auto atom = ParseAtom();
      if (!atom) return Refuse();
      if (!ParseQuantifier(*atom)) return Refuse();
      p.atoms_.push_back(std::move(*atom));
    }
    return p;
  }

 private:
  using Atom = Pattern::Atom;

  base::Error Refuse() const {
    return base::Error::Tagged(kUnsupportedPattern, "unsupported pattern \"" + std::string(s_) + "\"");
  }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  static void AddClassEscape(char e, Atom& atom) {
    switch (e) {
      case 'd': atom.ranges.push_back({'0', '9'}); break;
      case 'w':
        atom.ranges.insert(atom.ranges.end(), {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}});
        break;
      case 's':
        atom.ranges.insert(atom.ranges.end(), {{'\t', '\r'}, {' ', ' '}, {0xA0, 0xA0}, {0xFEFF, 0xFEFF}});
        break;
      default: break;
    }
  }

  // One escaped character: a class escape fills `atom`; a punctuation escape yields the character.
  std::optional<char32_t> ParseEscape(Atom& atom, bool& was_class) {
    if (++i_ >= s_.size()) return std::nullopt;
    char e = s_[i_++];
    was_class = false;
    static constexpr std::string_view kClasses = "dwsDWS";
    static constexpr std::string_view kPunct = "\\^$.|?*+()[]{}-/";
    if (kClasses.find(e) != std::string_view::npos) {
      was_class = true;
      // Upper case letters are the negated classes. Setting the 0x20 bit turns D (0x44) into d
      // (0x64), so both share one set of ranges.
      atom.negated = e >= 'A' && e <= 'Z';
      AddClassEscape(static_cast<char>(e | 0x20), atom);
      // The zero only marks success; callers must look at `was_class` before using the character.
      return char32_t{0};
    }
    if (kPunct.find(e) != std::string_view::npos) return static_cast<char32_t>(e);
    if (e == 'n') return U'\n';
    if (e == 't') return U'\t';
    return std::nullopt;
  }

  std::optional<char32_t> ClassChar() {
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '\\') {
      Atom ignored;
      bool was_class = false;
      auto c = ParseEscape(ignored, was_class);
      // A class escape stands for no single character, so [\D] and [a-\d] are refused.
      if (was_class) return std::nullopt;
      return c;
    }
    return DecodeOne(s_, i_);
  }

  std::optional<Atom> ParseClass() {
    Atom atom;
    ++i_;
    if (Peek('^')) {
      atom.negated = true;
      ++i_;
    }
    bool first = true;
    // `first` lets a ] straight after the opening bracket, or after its ^, count as a member: []a]
    // takes ] or a.
    while (i_ < s_.size() && (first || s_[i_] != ']')) {
      first = false;
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && std::string_view("dws").find(s_[i_ + 1]) != std::string_view::npos) {
        AddClassEscape(s_[i_ + 1], atom);
        i_ += 2;
        continue;
      }
      auto lo = ClassChar();
      if (!lo) return std::nullopt;
      char32_t hi = *lo;
      // A hyphen just before the closing bracket is a plain character: [a-] takes a or -, while
      // [a-z] takes the range. A range that runs backwards, such as [z-a], is refused.
      if (Peek('-') && i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
        ++i_;
        auto end = ClassChar();
        if (!end || *end < *lo) return std::nullopt;
        hi = *end;
      }
      atom.ranges.push_back({*lo, hi});
    }
    if (!Peek(']')) return std::nullopt;
    ++i_;
    return atom;
  }

  std::optional<Atom> ParseAtom() {
    char c = s_[i_];
    if (c == '[') return ParseClass();
    Atom atom;
    if (c == '.') {
      ++i_;
      atom.negated = true;
      atom.ranges.push_back({'\n', '\n'});
      return atom;
    }
    if (c == '\\') {
      bool was_class = false;
      auto e = ParseEscape(atom, was_class);
      if (!e) return std::nullopt;
      if (!was_class) atom.ranges.push_back({*e, *e});
      return atom;
    }
    // A quantifier with nothing before it, a group or an alternation ends up here and is refused;
    // to match one of these characters outside a class, the pattern must escape it.
    if (std::string_view("^$|?*+()]{}").find(c) != std::string_view::npos) return std::nullopt;
    auto literal = DecodeOne(s_, i_);
    if (!literal) return std::nullopt;
    atom.ranges.push_back({*literal, *literal});
    return atom;
  }

  std::optional<std::uint32_t> Number() {
    size_t start = i_;
    std::uint64_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(s_[i_++] - '0');
      if (n > kMaxCount) return std::nullopt;
    }
    if (i_ == start) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }

  bool ParseQuantifier(Atom& atom) {
    if (i_ >= s_.size()) return true;
    switch (s_[i_]) {
      case '?': atom.min = 0; atom.max = 1; ++i_; break;
      case '*': atom.min = 0; atom.max = Pattern::kUnbounded; ++i_; break;
      case '+': atom.min = 1; atom.max = Pattern::kUnbounded; ++i_; break;
      case '{': {
        ++i_;
        auto lo = Number();
        if (!lo) return false;
        // {3} sets both bounds to 3; a comma then replaces the upper one, so {3,} has none.
        atom.min = atom.max = *lo;
        if (Peek(',')) {
          ++i_;
          atom.max = Peek('}') ? Pattern::kUnbounded : Number().value_or(0);
          if (atom.max < atom.min) return false;
        }
        if (!Peek('}')) return false;
        ++i_;
        break;
      }
      default: return true;
    }
    // A lazy or possessive suffix, or a second quantifier, is outside the supported form.
    return i_ >= s_.size() || std::string_view("?*+{").find(s_[i_]) == std::string_view::npos;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool Pattern::Atom::Accepts(char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

base::Result<Pattern> Pattern::Compile(std::string_view source) { return PatternCompiler(source).Run(); }

bool Pattern::Search(std::string_view text) const {
  base::Result<std::u32string> input = unicode::DecodeUTF8(text);
  if (!input.ok()) return false;
  // The automaton: each atom expands into `min` required copies and then either a self-loop
  // (unbounded) or `max - min` optional copies. State k means "k copies consumed so far".
  struct Copy {
    const Atom* atom;
    bool optional;
    bool loops;
  };
  std::vector<Copy> copies;
  for (const Atom& atom : atoms_) {
    // a{2,4} becomes two required copies and two optional ones; a+ becomes one required copy and
    // one optional copy that loops.
    for (std::uint32_t k = 0; k < atom.min; ++k) copies.push_back({&atom, false, false});
    if (atom.max == kUnbounded) {
      copies.push_back({&atom, true, true});
    } else {
      for (std::uint32_t k = atom.min; k < atom.max; ++k) copies.push_back({&atom, true, false});
    }
  }
  const size_t n = copies.size();
  std::vector<char> current(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  // Optional copies may be skipped: a state reaches every state after a run of optional copies.
  auto close = [&](std::vector<char>& set) {
    // Going upwards carries a state through a whole run of optional copies in one pass.
    for (size_t k = 0; k < n; ++k) {
      if (set[k] && copies[k].optional) set[k + 1] = 1;
    }
  };
  current[0] = 1;
  close(current);
  for (size_t pos = 0;; ++pos) {
    // State n means all copies are done. Without $ that is enough at once; with it the text must
    // also be used up. For ^a{2,4}$ on aaa the state sets are {0}, {1}, {2,3,4} and {3,4}; 4 is
    // present at the end, so it matches.
    if (current[n] && (!anchored_end_ || pos == input->size())) return true;
    if (pos == input->size()) return false;
    char32_t c = (*input)[pos];
    std::fill(next.begin(), next.end(), 0);
    for (size_t k = 0; k < n; ++k) {
      if (!current[k] || !copies[k].atom->Accepts(c)) continue;
      next[k + 1] = 1;
      if (copies[k].loops) next[k] = 1;
    }
    // Keeping state 0 alive starts a fresh attempt at each position, which is how an unanchored
    // pattern matches in the middle of the text.
    if (!anchored_start_) next[0] = 1;
    close(next);
    current.swap(next);
  }
}

}  // namespace mcp
