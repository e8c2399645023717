// A token reader over one JSON text, in the manner of a streaming decoder: it hands out
// delimiters, strings, numbers and literals one at a time, places commas and colons itself and
// refuses what a strict JSON reader refuses (a missing comma or colon, a trailing comma, an
// unterminated string, an invalid escape, a raw control character, a malformed number).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mcpserver {

enum class TokenKind { kBeginObject, kEndObject, kBeginArray, kEndArray, kString, kNumber, kBool, kNull, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // a string's unescaped text, a number's literal
};

class JsonTokenReader {
 public:
  explicit JsonTokenReader(std::string_view text) : text_(text) {}

  // The next token; kEnd once only white space remains after a complete value. Syntax errors
  // are jsonio::kSyntax, and jsonio::kUnexpectedEnd when the text stops inside a value.
  base::Result<Token> Next();
  // The next character that is not white space, without consuming it; '\0' at the end.
  char PeekSignificant();

 private:
  enum class State { kValue, kArrayStart, kArrayValue, kArrayComma, kObjectStart, kObjectKey, kObjectColon,
                     kObjectValue, kObjectComma, kDone };

  void SkipSpace();
  base::Status BeginValue();
  void EndValue();
  base::Result<std::string> ReadString();
  base::Result<Token> ReadScalar();
  State& state() { return stack_.empty() ? top_ : stack_.back(); }

  std::string_view text_;
  std::size_t pos_ = 0;
  State top_ = State::kValue;
  std::vector<State> stack_;  // one per open container
};

}  // namespace mcpserver
