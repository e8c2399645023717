// The strict value decoders of the Task API. An answer is read once with the strict JSON reader,
// then taken apart value by value: every object must hold exactly its listed keys, every value
// its exact JSON type and canonical text form. Each decoder fails with its own fixed text; the
// operations replace these texts by their own response error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "jsonio/value.h"
#include "task/records.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace task {

// The largest answer body read; one byte more is enough to tell that a body is too large.
inline constexpr std::size_t kMaxTaskAPIResponseBytes = 2'162'688;
// The task context answers are smaller: at most 1 MiB.
inline constexpr std::size_t kMaxTaskContextResponseBytes = 1'048'576;

inline constexpr const char* kUnknownErrorCode = "unknown_error";

// One JSON value, nothing but white space after it, no key repeated at any depth, valid UTF-8,
// at most kMaxTaskAPIResponseBytes; every failure is "invalid Task API response".
base::Result<jsonio::Value> ReadTaskAPIResponseJSON(std::string_view body);

// The service's error code of a non-success answer: the body must be exactly {"code":"..."}
// with a non-empty text; anything else gives kUnknownErrorCode. The client pairs the code with
// the answer's status in its APIError.
std::string DecodeTaskAPIErrorCode(std::string_view body);

// An object with exactly the listed keys, in any order. Members are looked up by key.
class ExactObject {
 public:
  // Valid only for keys that were listed.
  const jsonio::Value& operator[](std::string_view key) const { return *object_->Find(key); }
  const jsonio::Value& value() const { return *object_; }

 private:
  friend base::Result<ExactObject> DecodeTaskAPIExactObject(const jsonio::Value&, std::span<const std::string_view>);
  explicit ExactObject(const jsonio::Value& object) : object_(&object) {}
  const jsonio::Value* object_;
};

// Not null, an object, as many keys as listed and every listed key present; "invalid Task API
// object" otherwise.
base::Result<ExactObject> DecodeTaskAPIExactObject(const jsonio::Value& raw, std::span<const std::string_view> keys);
// Not null and an array; "invalid Task API array" otherwise.
base::Result<const jsonio::Value::Array*> DecodeTaskAPIRawArray(const jsonio::Value& raw);

// Integer literals within int64, true/false; "invalid Task API value" otherwise (null included).
base::Result<std::int64_t> DecodeTaskAPIInt64(const jsonio::Value& raw);
base::Result<bool> DecodeTaskAPIBool(const jsonio::Value& raw);
base::Result<std::optional<std::int64_t>> DecodeTaskAPINullableInt64(const jsonio::Value& raw);
// A JSON string of valid UTF-8; "invalid Task API string" otherwise.
base::Result<std::string> DecodeTaskAPIString(const jsonio::Value& raw);
base::Result<std::optional<std::string>> DecodeTaskAPINullableString(const jsonio::Value& raw);
// Null is absent; else one of the four agent types; "invalid Task API agent type" otherwise.
base::Result<std::optional<AgentType>> DecodeTaskAPINullableAgentType(const jsonio::Value& raw);
// The canonical lower-case text of a UUID other than nil; "invalid Task API string" when not a
// text, "invalid Task API UUID" when not such a UUID.
base::Result<uuid::UUID> DecodeTaskAPICanonicalUUID(const jsonio::Value& raw);
base::Result<std::optional<uuid::UUID>> DecodeTaskAPINullableUUID(const jsonio::Value& raw);
// The canonical RFC 3339 UTC text ("Z", fraction trimmed) of an instant other than the zero
// time; "invalid Task API string" when not a text, "invalid Task API time" otherwise.
base::Result<Time> DecodeTaskAPICanonicalTime(const jsonio::Value& raw);
base::Result<std::optional<Time>> DecodeTaskAPINullableTime(const jsonio::Value& raw);

// The text rule: non-empty unless allowed, at most `max_bytes` bytes, valid UTF-8, no U+0000.
bool ValidTaskAPIText(std::string_view text, std::size_t max_bytes, bool allow_empty);
// 1 to 128 bytes, each 0x01 to 0x7F.
bool ValidTaskAPIIdempotencyKey(std::string_view key);
// The id decodes as a public id with that prefix ("t_", "a_", "tc_", "tu_").
bool ValidTaskAPIPublicID(std::string_view prefix, std::string_view id);
// Not the zero instant and in UTC.
bool ValidTaskAPIResponseTime(const Time& t);
// The text without Unicode white space at either end; text that is not valid UTF-8 is kept whole.
std::string_view TrimSpace(std::string_view text);

}  // namespace task
