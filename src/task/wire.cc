// The strict value decoders of the Task API.
#include "task/wire.h"

#include <algorithm>

#include "jsonio/number.h"
#include "jsonio/read.h"
#include "publicslug/publicslug.h"
#include "unicode/unicode.h"
#include "unicode/unicode.h"

namespace task {
namespace {

// Turns a Task API answer into typed values and holds the text, id and time rules that requests
// share. ReadTaskAPIResponseJSON parses the body, DecodeTaskAPIExactObject fixes an object's key
// set, and the scalar decoders then take its members. Exact objects and raw arrays point into the
// parsed value, which must outlive them. The nullable decoders turn null into an empty optional
// and hold any other value to the strict rule.
const char* kValueText = "invalid Task API value";
const char* kStringText = "invalid Task API string";

}  // namespace

base::Result<jsonio::Value> ReadTaskAPIResponseJSON(std::string_view body) {
  const base::Error invalid = base::Error::New("invalid Task API response");
  // The size is tested before parsing: a body of exactly kMaxTaskAPIResponseBytes is still read,
  // one byte more is not.
  if (body.empty() || body.size() > kMaxTaskAPIResponseBytes) return invalid;
  jsonio::ReadOptions options;
  options.max_bytes = kMaxTaskAPIResponseBytes;
  // DecodeTaskAPIExactObject compares member counts, which proves that no extra key is present
  // only while keys are unique.
  options.duplicate_keys = jsonio::DuplicateKeys::kRefuse;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  options.trailing_data = jsonio::TrailingData::kRefuse;
  auto value = jsonio::Parse(body, options);
  if (!value.ok()) return invalid;
  return value;
}

// Never fails: each step that goes wrong falls back to the same code. For example,
// {"code":"x","detail":1} has two members against one listed key and gives kUnknownErrorCode.
std::string DecodeTaskAPIErrorCode(std::string_view body) {
  static constexpr std::array<std::string_view, 1> kKeys{"code"};
  auto value = ReadTaskAPIResponseJSON(body);
  if (!value.ok()) return kUnknownErrorCode;
  auto object = DecodeTaskAPIExactObject(*value, kKeys);
  if (!object.ok()) return kUnknownErrorCode;
  auto code = DecodeTaskAPIString((*object)["code"]);
  if (!code.ok() || code->empty()) return kUnknownErrorCode;
  return *code;
}

base::Result<ExactObject> DecodeTaskAPIExactObject(const jsonio::Value& raw, std::span<const std::string_view> keys) {
  const base::Error invalid = base::Error::New("invalid Task API object");
  // Equal counts plus every listed key found leave no room for an unlisted one, provided the list
  // itself has no repeats. With keys a and c, an object holding a and b passes the count but fails
  // the lookup of c.
  if (!raw.is_object() || raw.members().size() != keys.size()) return invalid;
  for (std::string_view key : keys) {
    if (raw.Find(key) == nullptr) return invalid;
  }
  return ExactObject(raw);
}

base::Result<const jsonio::Value::Array*> DecodeTaskAPIRawArray(const jsonio::Value& raw) {
  if (!raw.is_array()) return base::Error::New("invalid Task API array");
  return &raw.array();
}

base::Result<std::int64_t> DecodeTaskAPIInt64(const jsonio::Value& raw) {
  if (!raw.is_number()) return base::Error::New(kValueText);
  // Converts the literal's text rather than a double, which could not hold an integer such as
  // 9007199254740993 exactly.
  auto n = jsonio::LiteralToInt64(raw.number_literal());
  if (!n) return base::Error::New(kValueText);
  return *n;
}

base::Result<bool> DecodeTaskAPIBool(const jsonio::Value& raw) {
  if (!raw.is_bool()) return base::Error::New(kValueText);
  return raw.bool_value();
}

base::Result<std::optional<std::int64_t>> DecodeTaskAPINullableInt64(const jsonio::Value& raw) {
  if (raw.is_null()) return std::optional<std::int64_t>();
  ASSIGN_OR_RETURN(std::int64_t n, DecodeTaskAPIInt64(raw));
  return std::optional<std::int64_t>(n);
}

// An empty string passes; callers that need text test for it themselves, as DecodeTaskAPIErrorCode
// does.
base::Result<std::string> DecodeTaskAPIString(const jsonio::Value& raw) {
  if (!raw.is_string() || !unicode::ValidUTF8(raw.string_value())) return base::Error::New(kStringText);
  return raw.string_value();
}

base::Result<std::optional<std::string>> DecodeTaskAPINullableString(const jsonio::Value& raw) {
  if (raw.is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string s, DecodeTaskAPIString(raw));
  return std::optional<std::string>(std::move(s));
}

base::Result<std::optional<AgentType>> DecodeTaskAPINullableAgentType(const jsonio::Value& raw) {
  if (raw.is_null()) return std::optional<AgentType>();
  // A value of the wrong JSON type and an unknown name end in the same error; "Codex" fails too,
  // as names compare exactly.
  auto type = raw.is_string() ? ParseAgentType(raw.string_value()) : std::nullopt;
  if (!type) return base::Error::New("invalid Task API agent type");
  return type;
}

base::Result<uuid::UUID> DecodeTaskAPICanonicalUUID(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(std::string text, DecodeTaskAPIString(raw));
  auto id = uuid::ParseCanonical(text);
  // Nil is refused so that it cannot stand for a missing id; only null does, through the nullable
  // decoder.
  if (!id.ok() || id->IsNil()) return base::Error::New("invalid Task API UUID");
  return *id;
}

base::Result<std::optional<uuid::UUID>> DecodeTaskAPINullableUUID(const jsonio::Value& raw) {
  if (raw.is_null()) return std::optional<uuid::UUID>();
  ASSIGN_OR_RETURN(uuid::UUID id, DecodeTaskAPICanonicalUUID(raw));
  return std::optional<uuid::UUID>(id);
}

base::Result<Time> DecodeTaskAPICanonicalTime(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(std::string text, DecodeTaskAPIString(raw));
  auto t = Time::ParseCanonical(text);
  if (!t.ok() || !ValidTaskAPIResponseTime(*t)) return base::Error::New("invalid Task API time");
  return *t;
}

base::Result<std::optional<Time>> DecodeTaskAPINullableTime(const jsonio::Value& raw) {
  if (raw.is_null()) return std::optional<Time>();
  ASSIGN_OR_RETURN(Time t, DecodeTaskAPICanonicalTime(raw));
  return std::optional<Time>(t);
}

bool ValidTaskAPIText(std::string_view text, std::size_t max_bytes, bool allow_empty) {
  // Empty text is settled here, whatever max_bytes is. The limit below counts bytes, not
  // characters: 80 bytes hold only 40 two-byte letters.
  if (text.empty()) return allow_empty;
  return text.size() <= max_bytes && unicode::ValidUTF8(text) && text.find('\0') == std::string_view::npos;
}

bool ValidTaskAPIIdempotencyKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    // Compares the byte value whether or not char is signed; every byte of a multi-byte UTF-8
    // character is 0x80 or more and fails.
    auto b = static_cast<unsigned char>(c);
    return b >= 0x01 && b <= 0x7F;
  });
}

bool ValidTaskAPIPublicID(std::string_view prefix, std::string_view id) {
  return publicslug::DecodeWithPrefix(prefix, id).ok();
}

bool ValidTaskAPIResponseTime(const Time& t) { return !t.IsZero() && t.utc(); }

std::string_view TrimSpace(std::string_view text) {
  // The result is a view into the caller's text, not a copy, so that text must outlive it.
  return unicode::ValidUTF8(text) ? unicode::TrimSpace(text) : text;
}

}  // namespace task
