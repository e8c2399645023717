// A small recursive-descent reader written for exact control: numbers are kept as text, every
// object checks its own keys, and invalid UTF-8 inside strings is either refused or replaced
// the way Go's decoder replaces it. Recursion is bounded by ReadOptions::max_depth. Check walks
// the same grammar with the same scalar readers, keeping open containers on a stack instead.
#include "jsonio/read.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jsonio/number.h"
#include "unicode/unicode.h"

namespace jsonio {

namespace {

// Objects with more members than this get a hash index for the duplicate check; smaller ones
// are scanned.
constexpr std::size_t kIndexThreshold = 64;

// Only these four characters are white space in JSON, so a vertical tab or form feed between
// tokens is a syntax error.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Answers 0 to 15, or -1 for any other character, which ReadHex4 turns into a syntax failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// One cursor, pos_, moves through the input, and each reading method leaves it just past what it
// read. A method that fails records error_ and answers nullopt or false, which callers pass
// straight up. The input and options are held without copying, so both must outlive the parser,
// and one parser reads one document.
class Parser {
 public:
  Parser(std::string_view in, const ReadOptions& options) : in_(in), options_(options) {}

  base::Result<Value> ParseDocument() {
    SkipSpace();
    std::optional<Value> value = ParseValue(0);
    // An empty result means some Fail call has set error_, which makes this dereference valid.
    if (!value) return std::move(*error_);
    // With kIgnore the answer is given before the rest of the input is looked at, so what follows
    // the value cannot fail it.
    if (options_.trailing_data == TrailingData::kIgnore) return std::move(*value);
    SkipSpace();
    if (pos_ != in_.size()) {
      Fail(kTrailingData);
      return std::move(*error_);
    }
    return std::move(*value);
  }

  base::Result<Kind> CheckDocument() {
    SkipSpace();
    std::optional<Kind> kind = CheckValue();
    if (!kind) return std::move(*error_);
    if (options_.trailing_data == TrailingData::kIgnore) return *kind;
    SkipSpace();
    if (pos_ != in_.size()) {
      Fail(kTrailingData);
      return std::move(*error_);
    }
    return *kind;
  }

 private:
  // One value, read like ParseValue but without building it: the arrays and objects entered are
  // on `open` (true for an object), and `keys` holds, per open object, the keys seen so far when
  // repeats are refused.
  std::optional<Kind> CheckValue() {
    // These grow on the heap as containers open, so nesting does not use the call stack.
    std::vector<bool> open;
    std::vector<std::unordered_set<std::string>> keys;
    const bool refuse_repeats = options_.duplicate_keys == DuplicateKeys::kRefuse;
    auto enter = [&](bool object) {
      open.push_back(object);
      // Only objects get a key set, and only when repeats are refused. So keys.back() belongs to
      // the innermost open object whenever that object is on top of `open`.
      if (object && refuse_repeats) keys.emplace_back();
    };
    auto leave = [&] {
      // The kind is read before open is popped; the other order would test the enclosing container
      // and drop the wrong key set.
      if (open.back() && refuse_repeats) keys.pop_back();
      open.pop_back();
    };
    auto key = [&] { return CheckKey(open.back() && refuse_repeats ? &keys.back() : nullptr); };
    std::optional<Kind> first;
    // True when a value must come next, false when one has just ended and a comma, a closer or the
    // end of the outermost value is due.
    bool value_next = true;
    for (;;) {
      if (value_next) {
        if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
        const char c = in_[pos_];
        // ParseValue would refuse these too, but as a plain syntax error; catching them here
        // attaches the note that a value was expected.
        if (c == ']' || c == '}' || c == ',' || c == ':') return FailMisplaced(MisplacedToken::Place::kValue);
        if (c != '{' && c != '[') {
          // Braces and brackets are excluded above, so this call reads one scalar and never
          // recurses. Only its kind is kept.
          std::optional<Value> scalar = ParseValue(0);
          if (!scalar) return std::nullopt;
          // Set once, by the outermost value, since that is the first one met; later values leave
          // it alone.
          if (!first) first = scalar->kind();
          value_next = false;
          continue;
        }
        // Tested before entering, so >= here matches the > in ParseArray and ParseObject: with
        // max_depth 2, both refuse the third nested container.
        if (open.size() >= options_.max_depth) return Fail(kTooDeep);
        if (!first) first = c == '{' ? Kind::kObject : Kind::kArray;
        ++pos_;
        enter(c == '{');
        SkipSpace();
        // An empty container is accepted only here, right after its opener. After a comma a value
        // or key is demanded, so [1,] fails.
        if (Peek() == Closer(open.back())) {
          ++pos_;
          leave();
          value_next = false;
        } else if (AtCloseOrEnd()) {
          return FailUnclosed(open.back());
        } else if (open.back() && !key()) {
          return std::nullopt;
        }
        continue;
      }
      SkipSpace();
      // Nothing is open any more, so the outermost value is complete.
      if (open.empty()) return first;
      if (Peek() == ',') {
        ++pos_;
        SkipSpace();
        if (open.back() && !key()) return std::nullopt;
        value_next = true;
      } else if (Peek() == Closer(open.back())) {
        ++pos_;
        leave();
      } else if (AtCloseOrEnd()) {
        // This closer does not match the open container, as in [1}, or the input has ended.
        return FailUnclosed(open.back());
      } else {
        return Fail(kSyntax);
      }
    }
  }

  // A member's key and its colon, with white space around; `seen` (when repeats are refused)
  // holds the object's keys so far.
  bool CheckKey(std::unordered_set<std::string>* seen) {
    if (pos_ >= in_.size()) return Fail(kUnexpectedEnd), false;
    if (in_[pos_] != '"') return FailMisplaced(MisplacedToken::Place::kObjectKey), false;
    // Remembered so that a repeated key is reported at its opening quote, not at the position
    // after it.
    const std::size_t key_pos = pos_;
    std::optional<std::string> key = ParseString();
    if (!key) return false;
    if (seen != nullptr && !seen->insert(std::move(*key)).second) return Fail(kDuplicateKey, key_pos), false;
    SkipSpace();
    if (pos_ >= in_.size()) return Fail(kUnexpectedEnd), false;
    if (in_[pos_] != ':') return Fail(kSyntax), false;
    ++pos_;
    SkipSpace();
    return true;
  }

  static char Closer(bool object) { return object ? '}' : ']'; }
  bool AtCloseOrEnd() const { return pos_ >= in_.size() || in_[pos_] == ']' || in_[pos_] == '}'; }

  std::nullopt_t FailUnclosed(bool object) {
    // Running out of input and meeting the wrong closer are told apart: [1 gives kUnexpectedEnd,
    // [1} gives kSyntax.
    Fail(pos_ >= in_.size() ? kUnexpectedEnd : kSyntax);
    error_ = base::Error::Annotate(*error_, std::make_shared<UnclosedContainer>(object));
    return std::nullopt;
  }

  std::nullopt_t FailMisplaced(MisplacedToken::Place place) {
    Fail(kSyntax);
    error_ = base::Error::Annotate(*error_, std::make_shared<MisplacedToken>(place));
    return std::nullopt;
  }

  // Depth counts the containers around the value, so only '{' and '[' add one. Any character that
  // starts no other value goes to ParseNumber, which refuses it if it is neither a digit nor '-'.
  std::optional<Value> ParseValue(std::size_t depth) {
    if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
    switch (in_[pos_]) {
      case '{':
        return ParseObject(depth + 1);
      case '[':
        return ParseArray(depth + 1);
      case '"': {
        std::optional<std::string> s = ParseString();
        if (!s) return std::nullopt;
        return Value::String(std::move(*s));
      }
      case 't':
        return ParseLiteral("true", Value::Bool(true));
      case 'f':
        return ParseLiteral("false", Value::Bool(false));
      case 'n':
        return ParseLiteral("null", Value());
      default:
        return ParseNumber();
    }
  }

  // Compares one character at a time, so "tru" at the end of input is kUnexpectedEnd while "trux"
  // is kSyntax at the x. What follows the word is left for the caller to judge.
  std::optional<Value> ParseLiteral(std::string_view word, Value value) {
    for (char c : word) {
      if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
      if (in_[pos_] != c) return Fail(kSyntax);
      ++pos_;
    }
    return value;
  }

  std::optional<Value> ParseNumber() {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
    // A leading zero stands alone: for 01 the number ends after the 0, and the caller then meets
    // the 1 where a comma, closer or end belongs.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(in_[pos_])) {
      SkipDigits();
    } else {
      return Fail(kSyntax);
    }
    if (Peek() == '.') {
      ++pos_;
      if (!RequireDigit()) return std::nullopt;
      SkipDigits();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!RequireDigit()) return std::nullopt;
      SkipDigits();
    }
    // The scan above has matched the same grammar as IsNumberLiteral, so the text is copied out as
    // written, with no conversion or rounding.
    return Value::TrustedNumber(std::string(in_.substr(start, pos_ - start)));
  }

  bool RequireDigit() {
    if (pos_ >= in_.size()) return Fail(kUnexpectedEnd), false;
    if (!IsDigit(in_[pos_])) return Fail(kSyntax), false;
    return true;
  }

  void SkipDigits() {
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
  }

  // The caller must have seen the opening quote, which is skipped unchecked. The result is the
  // decoded text, without quotes or escapes.
  std::optional<std::string> ParseString() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters, line breaks and tabs included, must be written as escapes inside a
      // string.
      if (c < 0x20) return Fail(kSyntax);
      if (c == '\\') {
        if (!ParseEscape(out)) return std::nullopt;
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        const unicode::DecodedRune d = unicode::DecodeRune(in_, pos_);
        if (d.length == 0) {
          // Only reached under kReplace: kRefuse validated the whole input up front.
          unicode::AppendUTF8(out, unicode::kReplacementChar);
          // Moving on by a single byte lets decoding resume at the very next one, so each
          // undecodable byte gets its own replacement character.
          ++pos_;
        } else {
          out.append(in_.substr(pos_, d.length));
          pos_ += d.length;
        }
      }
    }
  }

  bool ParseEscape(std::string& out) {
    ++pos_;  // the backslash
    if (pos_ >= in_.size()) return Fail(kUnexpectedEnd), false;
    const char c = in_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return ParseUnicodeEscape(out);
      default: return Fail(kSyntax), false;
    }
  }

  // After "\u". A high surrogate followed by an escaped low surrogate forms one character; any
  // other surrogate reads as U+FFFD, and an escape that follows a lone high surrogate is read
  // again on its own (Go's decoder does the same).
  bool ParseUnicodeEscape(std::string& out) {
    std::optional<char32_t> unit = ReadHex4();
    if (!unit) return false;
    char32_t cp = *unit;
    // The second escape is read only after a high surrogate. pos_ never passes the end of the
    // input, so substr cannot throw and gives a shorter text near the end.
    if (cp >= 0xD800 && cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
      const std::size_t saved = pos_;
      pos_ += 2;
      std::optional<char32_t> low = ReadHex4();
      if (!low) return false;
      if (*low >= 0xDC00 && *low <= 0xDFFF) {
        // Each surrogate carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) +
        // 0x200, which is 0x1F600.
        unicode::AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00));
        return true;
      }
      // Back to the backslash of the second escape, so the main loop reads it again as a character
      // of its own.
      pos_ = saved;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = unicode::kReplacementChar;
    unicode::AppendUTF8(out, cp);
    return true;
  }

  // Exactly four hex digits are needed, each adding four bits from the left: 00e9 becomes 0xE9.
  std::optional<char32_t> ReadHex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
      const int h = HexValue(in_[pos_]);
      if (h < 0) return Fail(kSyntax);
      v = (v << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    return v;
  }

  std::optional<Value> ParseArray(std::size_t depth) {
    // Checked before the bracket is consumed, so the reported offset is that of the bracket that
    // went too deep.
    if (depth > options_.max_depth) return Fail(kTooDeep);
    ++pos_;
    Value::Array items;
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      SkipSpace();
      std::optional<Value> item = ParseValue(depth);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
      const char c = in_[pos_++];
      if (c == ']') return Value(std::move(items));
      // The cursor has already passed the character, hence the step back by one to report where it
      // stands.
      if (c != ',') return Fail(kSyntax, pos_ - 1);
    }
  }

  std::optional<Value> ParseObject(std::size_t depth) {
    if (depth > options_.max_depth) return Fail(kTooDeep);
    ++pos_;
    Value::Object members;
    // Stays empty while the object is small; AddMember fills it once the object passes
    // kIndexThreshold.
    std::unordered_map<std::string, std::size_t> index;
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    while (true) {
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
      if (in_[pos_] != '"') return Fail(kSyntax);
      const std::size_t key_pos = pos_;
      std::optional<std::string> key = ParseString();
      if (!key) return std::nullopt;
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
      if (in_[pos_] != ':') return Fail(kSyntax);
      ++pos_;
      SkipSpace();
      std::optional<Value> value = ParseValue(depth);
      if (!value) return std::nullopt;
      // The value is read before the key is checked, so a failure inside the value is reported
      // ahead of the repeat. The repeat itself points at the key.
      if (!AddMember(members, index, std::move(*key), std::move(*value))) return Fail(kDuplicateKey, key_pos);
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(kUnexpectedEnd);
      const char c = in_[pos_++];
      if (c == '}') return Value(std::move(members));
      if (c != ',') return Fail(kSyntax, pos_ - 1);
    }
  }

  // Answers false for a refused repeated key.
  bool AddMember(Value::Object& members, std::unordered_map<std::string, std::size_t>& index, std::string key,
                 Value value) {
    std::optional<std::size_t> existing;
    // The index either is empty or covers every member, so an empty one means the members must be
    // scanned.
    if (!index.empty()) {
      if (auto it = index.find(key); it != index.end()) existing = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].key == key) existing = i;
      }
    }
    if (existing) {
      if (options_.duplicate_keys == DuplicateKeys::kRefuse) return false;
      // The last value wins but keeps the first one's place: {"a":1,"b":2,"a":3} reads as a: 3,
      // then b: 2.
      members[*existing].value = std::move(value);
      return true;
    }
    members.push_back(Member{std::move(key), std::move(value)});
    if (!index.empty()) {
      // The key was moved into the member above, so it is read back from there. Stored positions
      // stay valid because members are only appended or overwritten in place.
      index.emplace(members.back().key, members.size() - 1);
    } else if (members.size() > kIndexThreshold) {
      // Adding the 65th member indexes all members at once; from then on each new one is added
      // singly.
      for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
    }
    return true;
  }

  // The zero character stands for the end of input. It equals no token, so callers can compare
  // without a bounds check first.
  char Peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  std::nullopt_t Fail(const base::Sentinel& sentinel) { return Fail(sentinel, pos_); }

  // Returning nullopt lets a method that answers an optional write `return Fail(...)`; those that
  // answer bool use the comma form.
  std::nullopt_t Fail(const base::Sentinel& sentinel, std::size_t at) {
    // Only the first failure is kept, so an outer method cannot replace the more exact offset of
    // an inner one.
    if (!error_) {
      error_ = base::Error::Tagged(sentinel, std::string(sentinel.text) + " at offset " + std::to_string(at));
    }
    return std::nullopt;
  }

  std::string_view in_;
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  std::optional<base::Error> error_;
};

base::Result<Value> Parse(std::string_view bytes, const ReadOptions& options) {
  // The size test comes first, so oversized input is refused without being scanned; input of
  // exactly max_bytes is accepted.
  if (bytes.size() > options.max_bytes) return kTooLarge;
  // This covers all the bytes, so invalid UTF-8 after the value is refused even when trailing data
  // is ignored.
  if (options.invalid_utf8 == InvalidUtf8::kRefuse && !unicode::ValidUTF8(bytes)) return kInvalidUtf8;
  return Parser(bytes, options).ParseDocument();
}

// Applies the same size and UTF-8 gates as Parse, then answers only the kind of the outermost
// value, without building its arrays and objects.
base::Result<Kind> Check(std::string_view bytes, const ReadOptions& options) {
  if (bytes.size() > options.max_bytes) return kTooLarge;
  if (options.invalid_utf8 == InvalidUtf8::kRefuse && !unicode::ValidUTF8(bytes)) return kInvalidUtf8;
  return Parser(bytes, options).CheckDocument();
}

}  // namespace jsonio
