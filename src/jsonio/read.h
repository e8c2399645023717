// The one JSON reader of the program. Every file and answer body is read through `Parse`: the
// size cap is checked before anything is parsed, exactly one value may appear with nothing but
// white space after it, repeated keys are refused at every depth unless the caller says
// otherwise, numbers keep their literal text and nesting is bounded.
//
// Readers that read a body through a window (at most N bytes of it) cut the bytes themselves
// before calling Parse.
//
// `Check` reads the same way without building anything, for readers that need to know only
// that a text is sound (its syntax, its keys) at depths a recursive read should not go to.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "jsonio/errors.h"
#include "jsonio/value.h"

namespace jsonio {

enum class DuplicateKeys {
  kRefuse,     // a key repeated within one object fails (kDuplicateKey)
  kLastWins,   // the last value counts; the member keeps the place of its first occurrence
};

enum class InvalidUtf8 {
  kRefuse,   // any byte sequence that is not UTF-8, anywhere in the input, fails (kInvalidUtf8)
  kReplace,  // each invalid byte inside a string reads as U+FFFD, as Go's decoder does
};

enum class TrailingData {
  kRefuse,  // only white space may follow the value (kTrailingData otherwise)
  kIgnore,  // the first value is the result and nothing after it is looked at
};

inline constexpr std::size_t kDefaultMaxDepth = 1000;

struct ReadOptions {
  // Inputs longer than this fail with kTooLarge before any parsing; a zero cap refuses all.
  std::size_t max_bytes = 0;
  DuplicateKeys duplicate_keys = DuplicateKeys::kRefuse;
  InvalidUtf8 invalid_utf8 = InvalidUtf8::kReplace;
  TrailingData trailing_data = TrailingData::kRefuse;
  // Arrays and objects nested deeper than this fail with kTooDeep.
  std::size_t max_depth = kDefaultMaxDepth;
};

// Where a read stopped inside an open array or object at a place its closing bracket could have
// come: the text ended there, or the other kind of bracket came. Check attaches it to its error.
struct UnclosedContainer final : base::ErrorDetail {
  explicit UnclosedContainer(bool object) : object(object) {}
  bool object;
};

// Where a read found a token that cannot stand at its place: an object key that is not a string,
// or a bracket, comma or colon where a value must begin. Check attaches it to its error.
struct MisplacedToken final : base::ErrorDetail {
  enum class Place { kObjectKey, kValue };
  explicit MisplacedToken(Place place) : place(place) {}
  Place place;
};

// Parses exactly one JSON value. Failures: kTooLarge, kInvalidUtf8, kUnexpectedEnd (the input
// ends inside the value, or is empty or only white space), kSyntax, kTooDeep, kDuplicateKey,
// kTrailingData. The error message names the byte offset where reading stopped.
base::Result<Value> Parse(std::string_view bytes, const ReadOptions& options);

// Reads one JSON value under `options` as Parse does (the same failures, at the same offsets) but
// builds nothing, and keeps the arrays and objects it is inside on a stack of its own, so deep
// nesting costs heap rather than stack and `options.max_depth` may be as large as the input. A
// repeated key fails at that key, before its value is read. Where the structure itself is broken
// the error carries an UnclosedContainer or a MisplacedToken. Answers the kind of the value.
base::Result<Kind> Check(std::string_view bytes, const ReadOptions& options);

}  // namespace jsonio
