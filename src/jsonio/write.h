// The JSON writers. All output is compact (no white space anywhere). How strings are escaped is
// always the caller's explicit choice, because the program writes four different forms and the
// hashes of confirmation records and manifests depend on the exact bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/errors.h"
#include "jsonio/value.h"

namespace jsonio {

enum class Escaping {
  // The standard form (Go's encoding/json): `"` and `\` after a backslash; \b \f \n \r \t;
  // other bytes below 0x20 as \u00xx; `<` `>` `&` as \u003c \u003e \u0026; U+2028 and U+2029
  // as \u2028 \u2029; each byte that is not valid UTF-8 as \ufffd. State files, request
  // bodies, tool results and the sorted canonical form use it.
  kHtmlSafe,
  // kHtmlSafe without the escapes of `<`, `>` and `&` (U+2028, U+2029 and invalid bytes are
  // still escaped), like Go's writer with HTML escaping switched off.
  kNoHtml,
  // The content manifest's form: only `"`, `\` and bytes below 0x20 are escaped (\b \t \n \f \r
  // or \u00xx); every other byte, invalid UTF-8 included, is copied unchanged.
  kMinimal,
  // RFC 8785 string rules for confirmation hashing: as kMinimal, except that each byte that is
  // not valid UTF-8 is written \ufffd.
  kCanonical,
};

// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text, Escaping escaping);

// A streaming writer of one value. Commas and colons are placed automatically.
//
//   jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
//   w.BeginObject().Key("path").String(path).Key("size").Int(size).EndObject();
//   ASSIGN_OR_RETURN(std::string json, std::move(w).Finish());
class Writer {
 public:
  explicit Writer(Escaping escaping) : escaping_(escaping) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(std::int64_t n);
  Writer& Uint(std::uint64_t n);
  // A non-finite double makes Finish fail with kUnsupportedValue.
  Writer& Double(double d);
  Writer& String(std::string_view text);
  // A whole value, objects in their member order.
  Writer& Write(const Value& value);
  // A whole value with the keys of every object, at every depth, in ascending byte order.
  Writer& WriteSorted(const Value& value);

  // The bytes of the one complete value, or kWriterMisuse (calls out of order, an unfinished
  // value, a second top-level value) or kUnsupportedValue.
  base::Result<std::string> Finish() &&;

 private:
  enum class Container { kObject, kArray };
  struct Frame {
    Container container;
    bool has_items = false;
    bool key_pending = false;
  };

  // Called before every value (scalar or container start); answers false on misuse.
  bool BeforeValue();
  // A value written as it is: null, a boolean or a number.
  void Literal(std::string_view text);
  void Misuse(const base::Sentinel& sentinel);
  void WriteNode(const Value& value, bool sorted);

  Escaping escaping_;
  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;
  const base::Sentinel* error_ = nullptr;
};

// Writes a value compactly, objects in their member order.
std::string Write(const Value& value, Escaping escaping);
// Writes a value compactly with object keys in ascending byte order at every depth and every
// number exactly as its literal.
std::string WriteSorted(const Value& value, Escaping escaping);

}  // namespace jsonio
