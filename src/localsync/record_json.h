// The JSON form of the sync engine's metadata records (journal, state, baseline): a table of
// fields per record, written compact and HTML-escaped in table order, read strictly (one object,
// no repeated or undeclared key, exact types, nothing after it). A key that is absent or null
// leaves its field at the record's empty value unless the field says otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/value.h"

namespace localsync::recordjson {

// Appends `text` as a JSON string with `<`, `>`, `&`, U+2028 and U+2029 escaped; false when the
// text is not valid UTF-8 (nothing sensible can be written for it).
bool AppendString(std::string& out, std::string_view text);

template <class R>
struct Field {
  std::string_view key;
  bool (*encode)(const R&, std::string& out);
  bool (*decode)(R&, const jsonio::Value&);  // never called with null
  bool (*on_null)(R&);                       // absent or null; false refuses the record
};

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
};

bool DecodeInt64(const jsonio::Value& v, std::int64_t& out);
bool DecodeUUIDText(const jsonio::Value& v, std::string& out);
bool DecodeTextList(const jsonio::Value& v, std::vector<std::string>& out);
void AppendInt64(std::string& out, std::int64_t n);
bool AppendTextList(std::string& out, const std::vector<std::string>& list);

template <class R>
bool KeepEmpty(R&) {
  return true;
}
template <class R>
bool RefuseNull(R&) {
  return false;
}

template <auto M>
Field<typename MemberOf<M>::Record> TextField(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](const R& r, std::string& out) { return AppendString(out, r.*M); },
          [](R& r, const jsonio::Value& v) {
            if (!v.is_string()) return false;
            r.*M = v.string_value();
            return true;
          },
          &KeepEmpty<R>};
}

template <auto M>
Field<typename MemberOf<M>::Record> IntField(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](const R& r, std::string& out) { AppendInt64(out, r.*M); return true; },
          [](R& r, const jsonio::Value& v) { return DecodeInt64(v, r.*M); }, &KeepEmpty<R>};
}

template <auto M>
Field<typename MemberOf<M>::Record> BoolField(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](const R& r, std::string& out) { out += (r.*M) ? "true" : "false"; return true; },
          [](R& r, const jsonio::Value& v) {
            if (!v.is_bool()) return false;
            r.*M = v.bool_value();
            return true;
          },
          &KeepEmpty<R>};
}

// A UUID kept as its canonical lower-case text; null reads as the nil UUID (the field's default).
template <auto M>
Field<typename MemberOf<M>::Record> UUIDField(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](const R& r, std::string& out) { return AppendString(out, r.*M); },
          [](R& r, const jsonio::Value& v) { return DecodeUUIDText(v, r.*M); }, &KeepEmpty<R>};
}

// Encodes the record's fields in table order as one compact object.
template <class R>
base::Result<std::string> Encode(const R& record, std::span<const Field<R>> fields, const base::Sentinel& err) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, fields[i].key);
    out += ':';
    if (!fields[i].encode(record, out)) return err;
  }
  out += '}';
  return out;
}

// Parses `data` as exactly one JSON object of at most `max_bytes`, refusing repeated keys.
base::Result<jsonio::Value> ParseObject(std::string_view data, std::size_t max_bytes, const base::Sentinel& err);

// Decodes a parsed object into `record`: every member must be declared and of the right type.
template <class R>
base::Status DecodeInto(const jsonio::Value& object, R& record, std::span<const Field<R>> fields,
                        const base::Sentinel& err) {
  std::vector<bool> seen(fields.size(), false);
  for (const jsonio::Member& member : object.members()) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != member.key) ++i;
    if (i == fields.size()) return err;
    seen[i] = true;
    bool ok = member.value.is_null() ? fields[i].on_null(record) : fields[i].decode(record, member.value);
    if (!ok) return err;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].on_null(record)) return err;
  }
  return base::Ok();
}

}  // namespace localsync::recordjson
