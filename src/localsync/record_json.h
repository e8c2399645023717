// The JSON form of the sync engine's metadata records (journal, state, baseline), on jsonio's
// record fields: written compact and HTML-escaped in table order, read strictly (one object, no
// repeated or undeclared key, exact types, nothing after it). A key that is absent or null leaves
// its field at the record's empty value unless the field says otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/errors.h"
#include "jsonio/record_fields.h"
#include "jsonio/value.h"

namespace localsync::recordjson {

template <class R>
using Field = jsonio::RecordField<R>;

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
};

base::Status ReadInt64(const jsonio::Value& v, std::int64_t& out);
base::Status ReadUUIDText(const jsonio::Value& v, std::string& out);
base::Status ReadTextList(const jsonio::Value& v, std::vector<std::string>& out);
jsonio::Value TextList(const std::vector<std::string>& list);

// A text; null keeps the record's empty text.
template <auto M>
Field<typename MemberOf<M>::Record> TextField(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](const R& r) { return jsonio::Value::String(r.*M); },
          [](R& r, const jsonio::Value& v) -> base::Status {
            if (v.is_null()) return base::Ok();
            if (!v.is_string()) return jsonio::kWrongType;
            r.*M = v.string_value();
            return base::Ok();
          }};
}

template <auto M>
Field<typename MemberOf<M>::Record> IntField(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](const R& r) { return jsonio::Value::Int(r.*M); },
          [](R& r, const jsonio::Value& v) { return v.is_null() ? base::Ok() : ReadInt64(v, r.*M); }};
}

template <auto M>
Field<typename MemberOf<M>::Record> BoolField(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](const R& r) { return jsonio::Value::Bool(r.*M); },
          [](R& r, const jsonio::Value& v) -> base::Status {
            if (v.is_null()) return base::Ok();
            if (!v.is_bool()) return jsonio::kWrongType;
            r.*M = v.bool_value();
            return base::Ok();
          }};
}

// A UUID kept as its canonical lower-case text; null reads as the nil UUID (the field's default).
template <auto M>
Field<typename MemberOf<M>::Record> UUIDField(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](const R& r) { return jsonio::Value::String(r.*M); },
          [](R& r, const jsonio::Value& v) { return v.is_null() ? base::Ok() : ReadUUIDText(v, r.*M); }};
}

// Whether every text in the value is valid UTF-8: nothing sensible can be written for one that is
// not, so such a record is refused rather than written with replacement characters.
bool TextsAreUTF8(const jsonio::Value& value);

// Parses `data` as exactly one JSON object of at most `max_bytes`, refusing repeated keys.
base::Result<jsonio::Value> ParseObject(std::string_view data, std::size_t max_bytes, const base::Sentinel& err);

// Decodes a parsed object into `record`: every member must be declared and of the right type.
template <class R>
base::Status DecodeInto(const jsonio::Value& object, R& record, std::span<const Field<R>> fields,
                        const base::Sentinel& err) {
  auto read = jsonio::ReadRecord(object, record, fields, jsonio::UndeclaredKeys::kRefuse, jsonio::AbsentKeys::kReadAsNull);
  if (!read.ok()) return err;
  return base::Ok();
}

// The compact, HTML-escaped text of a value.
std::string WriteHtmlSafe(const jsonio::Value& value);

// Encodes the record's fields in table order as one compact object.
template <class R>
base::Result<std::string> Encode(const R& record, std::span<const Field<R>> fields, const base::Sentinel& err) {
  jsonio::Value value = jsonio::WriteRecord(record, fields);
  if (!TextsAreUTF8(value)) return err;
  return WriteHtmlSafe(value);
}

}  // namespace localsync::recordjson
