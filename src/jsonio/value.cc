// The parsed JSON value: constructors and accessors.
#include "jsonio/value.h"

#include "jsonio/errors.h"
#include "jsonio/number.h"

namespace jsonio {

Value Value::Bool(bool b) { return Value(Storage(b)); }
Value Value::String(std::string text) { return Value(Storage(std::move(text))); }
// Decimal digits with an optional minus are already a JSON number, so the literal check is
// skipped.
Value Value::Int(std::int64_t n) { return TrustedNumber(std::to_string(n)); }
Value Value::Uint(std::uint64_t n) { return TrustedNumber(std::to_string(n)); }
Value Value::EmptyArray() { return Value(Storage(Array{})); }
Value Value::EmptyObject() { return Value(Storage(Object{})); }
// The text is stored unchecked and later written out verbatim, so it must already be a valid JSON
// number.
Value Value::TrustedNumber(std::string literal) { return Value(Storage(NumberText{std::move(literal)})); }

base::Result<Value> Value::Double(double d) {
  std::optional<std::string> text = FormatDouble(d);
  if (!text) return kUnsupportedValue;
  return TrustedNumber(std::move(*text));
}

base::Result<Value> Value::Number(std::string_view literal) {
  if (!IsNumberLiteral(literal)) return kUnsupportedValue;
  return TrustedNumber(std::string(literal));
}

Kind Value::kind() const {
  // Indexed by the variant's alternative, so this order must match Storage: index 2 is NumberText
  // and gives kNumber.
  static constexpr Kind kKinds[] = {Kind::kNull, Kind::kBool, Kind::kNumber, Kind::kString, Kind::kArray, Kind::kObject};
  return kKinds[storage_.index()];
}

// Accessors of the wrong kind answer an empty value rather than throwing: a caller that skipped
// the kind test reads nothing instead of ending the process.
bool Value::bool_value() const {
  const bool* b = std::get_if<bool>(&storage_);
  return b != nullptr && *b;
}

const std::string& Value::number_literal() const {
  // Static because a reference is returned and must outlive the call.
  static const std::string kEmpty;
  const NumberText* n = std::get_if<NumberText>(&storage_);
  return n != nullptr ? n->literal : kEmpty;
}

const std::string& Value::string_value() const {
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&storage_);
  return s != nullptr ? *s : kEmpty;
}

const Value::Array& Value::array() const {
  static const Array kEmpty;
  const Array* a = std::get_if<Array>(&storage_);
  return a != nullptr ? *a : kEmpty;
}

const Value::Object& Value::members() const {
  static const Object kEmpty;
  const Object* o = std::get_if<Object>(&storage_);
  return o != nullptr ? *o : kEmpty;
}

// Scans from the front. The pointer refers into the member list, so a Set that appends a key may
// invalidate it.
const Value* Value::Find(std::string_view key) const {
  const Object* object = std::get_if<Object>(&storage_);
  if (object == nullptr) return nullptr;
  for (const Member& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void Value::Set(std::string key, Value value) {
  // Whatever the value held before is dropped, even a non-empty array.
  if (!is_object()) storage_ = Object{};
  Object& object = std::get<Object>(storage_);
  // This scan keeps keys unique and in place: on {"a":1,"b":2}, setting a to 3 gives
  // {"a":3,"b":2}. Building an object this way costs one scan of the members per key.
  for (Member& m : object) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  object.push_back(Member{std::move(key), std::move(value)});
}

void Value::Append(Value value) {
  if (!is_array()) storage_ = Array{};
  std::get<Array>(storage_).push_back(std::move(value));
}

// Numbers compare by their text, so 1 and 1.0 differ, and objects are equal only with their
// members in the same order.
bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

}  // namespace jsonio
