// A record's JSON form written once: a table of fields, one per key in the record's key order,
// each tying its key to how the member is written to a Value and read back from one. Writing
// gives one object with the keys in table order; reading takes one object and reads every declared
// key through its field, in table order, so the first failure is the first field's in key order.
//
//   const std::array<jsonio::RecordField<Owner>, 2> kOwnerFields{{
//       {"user_id", [](const Owner& o) { return jsonio::Value::String(o.user_id.String()); },
//        [](Owner& o, const jsonio::Value& v) { return ReadUUID(v, o.user_id); }},
//       ...
//   }};
//   jsonio::Value json = jsonio::WriteRecord(owner, std::span(kOwnerFields));
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "jsonio/errors.h"
#include "jsonio/object_reader.h"
#include "jsonio/value.h"

namespace jsonio {

template <class R>
struct RecordField {
  std::string_view key;
  Value (*write)(const R&);
  // Reads the member's value, null included. A failure refuses the record and is returned.
  base::Status (*read)(R&, const Value&);
};

// How ReadRecord treats declared keys the object lacks (keys it does not declare go by
// UndeclaredKeys, as for ObjectReader).
enum class AbsentKeys {
  kReadAsNull,  // the field reads null, as a decoder that leaves absent fields empty does
  kRefuse,      // kMissingKey
};

// Appends the record's members to `object` (an object), in table order.
template <class R>
void AppendRecord(Value& object, const R& record, std::span<const RecordField<R>> fields) {
  for (const RecordField<R>& field : fields) object.Set(std::string(field.key), field.write(record));
}

// The record as one object, keys in table order.
template <class R>
Value WriteRecord(const R& record, std::span<const RecordField<R>> fields) {
  Value object = Value::EmptyObject();
  AppendRecord(object, record, fields);
  return object;
}

// Reads `object` into `record` through the table: kWrongType for a value that is not an object,
// kUndeclaredKey for a key no field declares (unless ignored), then each field in table order. A
// field failing with an error tagged kBrokenRecord does not stop the reading: the first such error
// is returned once every other field has read.
template <class R>
base::Status ReadRecord(const Value& object, R& record, std::span<const RecordField<R>> fields, UndeclaredKeys other,
                        AbsentKeys absent) {
  if (!object.is_object()) return kWrongType;
  if (other == UndeclaredKeys::kRefuse) {
    for (const Member& member : object.members()) {
      bool declared = false;
      for (const RecordField<R>& field : fields) declared = declared || field.key == member.key;
      if (!declared) return kUndeclaredKey;
    }
  }
  static const Value kNull;
  base::Status broken = base::Ok();
  for (const RecordField<R>& field : fields) {
    const Value* value = object.Find(field.key);
    if (value == nullptr && absent == AbsentKeys::kRefuse) return kMissingKey;
    base::Status read = field.read(record, value == nullptr ? kNull : *value);
    if (read.ok()) continue;
    if (!read.error().Is(kBrokenRecord)) return read;
    if (broken.ok()) broken = std::move(read);
  }
  return broken;
}

// The table's keys, in order.
template <class R, std::size_t N>
constexpr std::array<std::string_view, N> KeysOf(const std::array<RecordField<R>, N>& fields) {
  std::array<std::string_view, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  return keys;
}

}  // namespace jsonio
