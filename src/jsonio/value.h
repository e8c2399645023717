// A parsed JSON value. Objects keep their members in the order they were read (or added), and
// numbers keep the literal text they were written with, so a value can be written back byte for
// byte and integers beyond 2^53 never pass through a double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace jsonio {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // JSON null.
  Value() = default;

  static Value Bool(bool b);
  // A string from any text: an owned string moves in, a view or literal is copied.
  static Value String(std::string text);
  static Value String(std::string_view text);
  static Value String(const char* text);
  static Value Int(std::int64_t n);
  static Value Uint(std::uint64_t n);
  // A finite double in the shortest form that reads back as the same double; NaN and the
  // infinities have no JSON form.
  static base::Result<Value> Double(double d);
  // A number given as its JSON literal; anything that is not exactly one JSON number fails.
  static base::Result<Value> Number(std::string_view literal);
  static Value EmptyArray();
  static Value EmptyObject();

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors of another kind answer false, the empty text or the empty list.
  bool bool_value() const;
  // The number exactly as written, e.g. "1.0", "-0", "9007199254740993".
  const std::string& number_literal() const;
  const std::string& string_value() const;
  const Array& array() const;
  const Object& members() const;

  // Object access. Find answers null for an absent key (or a value that is not an object).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }
  // Replaces the value of an existing key in place, or appends a new member. A value that is
  // not an object becomes an empty object first.
  void Set(std::string key, Value value);
  // Appends to an array; a value that is not an array becomes an empty array first.
  void Append(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string literal;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  using Storage = std::variant<std::nullptr_t, bool, NumberText, std::string, Array, Object>;

  // Defined below Member: a variant holding a vector of an incomplete type cannot be built yet.
  explicit Value(Storage storage);
  // For the reader, which has already checked the literal.
  static Value TrustedNumber(std::string literal);
  friend class Parser;

  Storage storage_;  // null: the variant's first alternative
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Below Member for the same reason: returning a Value needs its destructor, which needs Member.
inline Value::Value(Storage storage) : storage_(std::move(storage)) {}
inline Value Value::String(std::string_view text) { return String(std::string(text)); }
inline Value Value::String(const char* text) { return String(std::string(text)); }

}  // namespace jsonio
