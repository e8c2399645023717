#include "nativenotifier/identifiers.h"

#include <algorithm>

#include "jsonio/object_reader.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/strict_json.h"
#include "timestamp/timestamp.h"
#include "unicode/unicode.h"
#include "uuid/uuid.h"

namespace nativenotifier {
namespace {

constexpr std::int64_t kMinPort = 1024;
constexpr std::int64_t kMaxPort = 65535;

bool LowerHexOfLength(std::string_view value, std::size_t length) {
  return value.size() == length && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

bool CanonicalUUID(std::string_view value) {
  auto parsed = uuid::ParseCanonical(value);
  return parsed.ok() && !parsed->IsNil() && parsed->String() == value;
}

bool IsSha256Hex(std::string_view value) { return LowerHexOfLength(value, 64); }

bool IsBootID(std::string_view value) { return LowerHexOfLength(value, 32); }

base::Result<std::string> DecodeDaemonBootID(std::string_view data) {
  std::string_view text = unicode::TrimSpace(data);
  if (text.empty()) return base::Error(kErrUnavailable);
  auto value = ParseStrictShape(text);
  if (!value.ok()) return base::Error(kErrUnavailable);
  std::string schema, boot_id, started_at;
  std::int64_t port = 0, process_id = 0;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kRefuse);
  reader.String("schema_version", schema)
      .String("boot_id", boot_id)
      .Int64("port", port)
      .Int64("process_id", process_id)
      .String("started_at", started_at);
  if (!reader.Finish().ok() || schema != kDaemonStateSchema) return base::Error(kErrUnavailable);
  auto id = uuid::Parse(boot_id);
  if (!id.ok() || id->IsNil() || port < kMinPort || port > kMaxPort || process_id < 1) {
    return base::Error(kErrUnavailable);
  }
  auto started = timestamp::Timestamp::Parse(started_at);
  if (!started.ok() || started->IsZero() || !started->utc()) return base::Error(kErrUnavailable);
  std::string hex = id->String();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return hex;
}

}  // namespace nativenotifier
