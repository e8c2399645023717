// Field-by-field decoding of a JSON object into a plain record. Each call names one declared
// key; `Finish` then reports the first failure, and in strict mode refuses any key that no call
// named. The rules follow the JSON decoders the records were designed around: an absent key or
// a JSON null leaves the field as it is (unless the field is required), a value of the wrong
// JSON type fails, and integers must be integer literals within range.
//
//   jsonio::ObjectReader r(value, jsonio::UndeclaredKeys::kRefuse);
//   r.String("path", file.path, jsonio::kRequired)
//       .Int64("size", file.size)
//       .String("mime_type", file.mime_type);
//   RETURN_IF_ERROR(r.Finish());
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/errors.h"
#include "jsonio/value.h"

namespace jsonio {

enum class UndeclaredKeys {
  kRefuse,  // strict records: Finish fails with kUndeclaredKey
  kIgnore,  // lenient answers: other keys are skipped
};

enum class Need {
  kOptional,  // absent or null leaves the field unchanged
  kRequired,  // absent or null fails with kMissingKey
};
inline constexpr Need kOptional = Need::kOptional;
inline constexpr Need kRequired = Need::kRequired;

class ObjectReader {
 public:
  // A value that is not an object makes Finish fail with kWrongType. `path` names the object in
  // error messages ("" for the top level, "files[2]" for a nested one).
  ObjectReader(const Value& object, UndeclaredKeys undeclared, std::string path = "");

  ObjectReader& String(std::string_view key, std::string& out, Need need = kOptional);
  ObjectReader& Bool(std::string_view key, bool& out, Need need = kOptional);
  // Integer literals only: "5.0", "5e0", "5" in quotes and values outside the type fail.
  ObjectReader& Int64(std::string_view key, std::int64_t& out, Need need = kOptional);
  ObjectReader& Uint64(std::string_view key, std::uint64_t& out, Need need = kOptional);
  ObjectReader& Double(std::string_view key, double& out, Need need = kOptional);
  // A list of strings; absent leaves `out` unchanged and null empties it. Null elements read
  // as empty texts.
  ObjectReader& Strings(std::string_view key, std::vector<std::string>& out, Need need = kOptional);

  // Nullable fields: absent or null gives nullopt.
  ObjectReader& String(std::string_view key, std::optional<std::string>& out);
  ObjectReader& Bool(std::string_view key, std::optional<bool>& out);
  ObjectReader& Int64(std::string_view key, std::optional<std::int64_t>& out);
  ObjectReader& Strings(std::string_view key, std::optional<std::vector<std::string>>& out);

  // A nested object, read with the same undeclared-key rule; `read` is not called when the key
  // is absent or null. The nested reader's Finish is checked after `read` returns.
  ObjectReader& Object(std::string_view key, const std::function<void(ObjectReader&)>& read, Need need = kOptional);
  // An array of objects: `read` is called with a reader for each element, whose Finish is
  // checked after it returns. Not called when the key is absent or null.
  ObjectReader& Objects(std::string_view key, const std::function<void(ObjectReader&)>& read, Need need = kOptional);
  // An array; `read` is called for each element with the element and its path ("files[2]").
  // Not called when the key is absent or null.
  ObjectReader& Array(std::string_view key, const std::function<base::Status(const Value&, const std::string&)>& read,
                      Need need = kOptional);
  // Any value, null included (so a caller can tell absent, null and a value apart); `read` is
  // not called for an absent key.
  ObjectReader& Field(std::string_view key, const std::function<base::Status(const Value&)>& read,
                      Need need = kOptional);

  // The raw member, or null when absent; the key counts as declared.
  const Value* Raw(std::string_view key);

  // A reader for a nested value with this reader's rule, for use inside Array callbacks.
  ObjectReader Nested(const Value& object, std::string path) const { return ObjectReader(object, undeclared_, std::move(path)); }
  // The path of a member of this object, for error messages.
  std::string PathOf(std::string_view key) const;

  // The first failure of any call, then (strict mode) an undeclared key.
  base::Status Finish() const;

 private:
  // Marks the key declared; answers the member when the reader may go on and it is present and
  // not null. Records kMissingKey for a required key that is absent or null.
  const Value* Take(std::string_view key, Need need);
  void Fail(const base::Sentinel& sentinel, std::string_view key);
  // A nullable field read with the plain reader `read` once it is known to be present.
  template <class T>
  ObjectReader& Nullable(std::string_view key, std::optional<T>& out,
                         ObjectReader& (ObjectReader::*read)(std::string_view, T&, Need));

  const Value& object_;
  UndeclaredKeys undeclared_;
  std::string path_;
  std::vector<bool> declared_;  // parallel to object_.members()
  std::optional<base::Error> error_;
};

}  // namespace jsonio
