/*
 * Turns JSON text into tokens with one cursor, pos_, and a state for the top level and for each
 * open container. Next skips white space, takes commas and colons as state changes without
 * returning them, and loops until it has a token or an error. BeginValue checks that the current
 * state admits a value, and EndValue moves that state on once the value is complete. Strings and
 * scalars are copied into the token, so a token does not depend on the text's lifetime.
 */
#include "mcpserver/task/json_tokens.h"

#include "jsonio/errors.h"
#include "jsonio/number.h"
#include "unicode/unicode.h"

namespace mcpserver {
namespace {

base::Error SyntaxAt(std::size_t pos) {
  return base::Error::Tagged(jsonio::kSyntax, std::string(jsonio::kSyntax.text) + " at offset " + std::to_string(pos));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

void JsonTokenReader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

char JsonTokenReader::PeekSignificant() {
  SkipSpace();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// A value may start only where one is expected; a second top-level value starts a new one.
base::Status JsonTokenReader::BeginValue() {
  State& s = state();
  switch (s) {
    case State::kValue:
    case State::kDone:
    case State::kArrayStart:
    case State::kArrayValue:
    case State::kObjectValue: return base::Ok();
    default: return SyntaxAt(pos_);
  }
}

// For a container, call this only after its own state is popped, so that state() is the parent's.
// In {"a":[1]} the ']' pops the array, and the object then goes from kObjectValue to kObjectComma.
void JsonTokenReader::EndValue() {
  State& s = state();
  if (stack_.empty()) {
    s = State::kDone;
  } else if (s == State::kObjectValue) {
    s = State::kObjectComma;
  } else {
    s = State::kArrayComma;
  }
}

base::Result<Token> JsonTokenReader::Next() {
  for (;;) {
    SkipSpace();
    if (pos_ == text_.size()) {
      // Empty or blank text leaves top_ at kValue, so it ends in kUnexpectedEnd rather than an end
      // token.
      if (stack_.empty() && top_ == State::kDone) return Token{};
      return jsonio::kUnexpectedEnd;
    }
    const char c = text_[pos_];
    State& s = state();
    switch (c) {
      case ',':
        if (s != State::kArrayComma && s != State::kObjectComma) return SyntaxAt(pos_);
        // kArrayValue and kObjectKey, unlike the two start states, do not admit a closing bracket;
        // this is what refuses [1,] while [] passes.
        s = s == State::kArrayComma ? State::kArrayValue : State::kObjectKey;
        ++pos_;
        continue;
      case ':':
        if (s != State::kObjectColon) return SyntaxAt(pos_);
        s = State::kObjectValue;
        ++pos_;
        continue;
      case '[':
      case '{': {
        RETURN_IF_ERROR(BeginValue());
        ++pos_;
        // The push may reallocate stack_ and leave s dangling, so s must not be used after it. The
        // parent's state stays as it is until the container closes.
        stack_.push_back(c == '[' ? State::kArrayStart : State::kObjectStart);
        return Token{c == '[' ? TokenKind::kBeginArray : TokenKind::kBeginObject, {}};
      }
      case ']':
      case '}': {
        bool closes = c == ']' ? (s == State::kArrayStart || s == State::kArrayComma)
                               : (s == State::kObjectStart || s == State::kObjectComma);
        if (!closes) return SyntaxAt(pos_);
        ++pos_;
        stack_.pop_back();
        EndValue();
        return Token{c == ']' ? TokenKind::kEndArray : TokenKind::kEndObject, {}};
      }
      case '"':
        if (s == State::kObjectStart || s == State::kObjectKey) {
          ASSIGN_OR_RETURN(std::string key, ReadString());
          s = State::kObjectColon;
          return Token{TokenKind::kString, std::move(key)};
        }
        [[fallthrough]];
      default: {
        RETURN_IF_ERROR(BeginValue());
        ASSIGN_OR_RETURN(Token token, ReadScalar());
        EndValue();
        return token;
      }
    }
  }
}

base::Result<Token> JsonTokenReader::ReadScalar() {
  if (text_[pos_] == '"') {
    ASSIGN_OR_RETURN(std::string text, ReadString());
    return Token{TokenKind::kString, std::move(text)};
  }
  static constexpr std::pair<std::string_view, TokenKind> kLiterals[] = {
      {"true", TokenKind::kBool}, {"false", TokenKind::kBool}, {"null", TokenKind::kNull}};
  for (const auto& [word, kind] : kLiterals) {
    // Only the prefix is compared: what follows the word is left for the next call to judge.
    if (text_.substr(pos_).starts_with(word)) {
      pos_ += word.size();
      return Token{kind, std::string(word)};
    }
  }
  // The whole run of number characters is taken before it is checked, so 1-2 is refused as one
  // literal instead of being read as 1.
  std::size_t end = pos_;
  while (end < text_.size() && IsNumberChar(text_[end])) ++end;
  std::string_view literal = text_.substr(pos_, end - pos_);
  if (!jsonio::IsNumberLiteral(literal)) return end == text_.size() ? base::Error(jsonio::kUnexpectedEnd) : SyntaxAt(pos_);
  pos_ = end;
  return Token{TokenKind::kNumber, std::string(literal)};
}

// Reads the string at pos_ (its opening quote) and answers it unescaped; a lone surrogate
// escape reads as U+FFFD.
base::Result<std::string> JsonTokenReader::ReadString() {
  std::string out;
  ++pos_;
  auto hex4 = [this](std::size_t at) -> int {
    if (at + 4 > text_.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      int digit = HexValue(text_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return SyntaxAt(pos_);
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= text_.size()) break;
    const char e = text_[pos_ + 1];
    static constexpr std::string_view kSimple = "\"\\/bfnrt";
    // Parallel to kSimple: the letter n is at index 5 there, and the line feed is at index 5 here.
    static constexpr std::string_view kSimpleValue = "\"\\/\b\f\n\r\t";
    if (std::size_t i = kSimple.find(e); i != std::string_view::npos) {
      out += kSimpleValue[i];
      pos_ += 2;
      continue;
    }
    if (e != 'u') return SyntaxAt(pos_);
    int unit = hex4(pos_ + 2);
    if (unit < 0) return SyntaxAt(pos_);
    pos_ += 6;
    char32_t cp = static_cast<char32_t>(unit);
    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_).starts_with("\\u")) {
      int low = hex4(pos_ + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. If
        // the second escape is no low surrogate, pos_ stays before it and the next round reads it
        // by itself.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        pos_ += 6;
      }
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = unicode::kReplacementChar;
    unicode::AppendUTF8(out, cp);
  }
  return jsonio::kUnexpectedEnd;
}

}  // namespace mcpserver
