// Reading and writing bindings.json.
#include "taskbinding/document.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "jsonio/jsonio.h"
#include "taskbinding/errors.h"

namespace taskbinding {
namespace {

// Turns bytes into a checked document and back. Decoding collects each record's texts, converts
// them to UUIDs and times, and notes a failed conversion in one flag shared by all records;
// encoding sorts and writes. Both directions pass through validateBindingDocument, so neither
// hands out a document with an invalid record or a repeated key.
constexpr std::size_t kUUIDTextLength = 36;

// The hyphenated form in either letter case.
bool ReadUUID(const std::string& text, uuid::UUID& out) {
  // The length is fixed before parsing, so a UUID written in a form of any other length is refused
  // whatever uuid::Parse takes.
  if (text.size() != kUUIDTextLength) return false;
  auto parsed = uuid::Parse(text);
  if (!parsed.ok()) return false;
  out = *parsed;
  return true;
}

bool ReadTime(const std::string& text, timestamp::Timestamp& out) {
  auto parsed = timestamp::Timestamp::Parse(text);
  if (!parsed.ok()) return false;
  out = *parsed;
  return true;
}

// Reads one record; texts that are no UUID or time leave `malformed` set.
void ReadBinding(jsonio::ObjectReader& reader, Binding& binding, bool& malformed) {
  std::string team_id, user_id, installation_id, bound_at;
  std::optional<std::string> invalidated_at;
  reader.String("server_origin", binding.server_origin)
      .String("team_id", team_id)
      .String("task_public_id", binding.task_public_id)
      .String("user_id", user_id)
      .String("installation_id", installation_id)
      .String("root", binding.root)
      .String("bound_at", bound_at)
      .String("invalidated_at", invalidated_at);
  bool ok = ReadUUID(team_id, binding.team_id) && ReadUUID(user_id, binding.user_id) &&
            ReadUUID(installation_id, binding.installation_id) && ReadTime(bound_at, binding.bound_at);
  if (invalidated_at) {
    // Gives ReadTime a value to write into. If the text then fails to parse, the value left here
    // does no harm, because the flag refuses the whole document.
    binding.invalidated_at.emplace();
    ok = ok && ReadTime(*invalidated_at, *binding.invalidated_at);
  }
  // Only ever raised, so a good record cannot clear the mark left by a bad one before it.
  if (!ok) malformed = true;
}

void WriteBinding(jsonio::Writer& w, const Binding& b) {
  w.BeginObject()
      .Key("server_origin").String(b.server_origin)
      .Key("team_id").String(b.team_id.String())
      .Key("task_public_id").String(b.task_public_id)
      .Key("user_id").String(b.user_id.String())
      .Key("installation_id").String(b.installation_id.String())
      .Key("root").String(b.root)
      .Key("bound_at").String(b.bound_at.Format())
      .Key("invalidated_at");
  if (b.invalidated_at) {
    w.String(b.invalidated_at->Format());
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

bool validateBindingDocument(const BindingDocument& document) {
  if (document.schema_version != kBindingsSchemaVersion) return false;
  // Two records share a key exactly when they share a sort key (its parts hold no NUL).
  std::unordered_set<std::string> keys;
  keys.reserve(document.bindings.size());
  for (const Binding& binding : document.bindings) {
    // insert answers false in its second member when the sort key is already there, which is how a
    // repeated key is found.
    if (!validBindingRecord(binding) || !keys.insert(bindingSortKey(binding)).second) return false;
  }
  return true;
}

base::Result<BindingDocument> decodeBindingDocument(std::string_view bytes) {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxBindingsFileBytes;
  auto value = jsonio::Parse(bytes, options);
  if (!value.ok()) return kErrStateInvalid;
  BindingDocument document;
  // A new BindingDocument starts out with the current version; without this, an input lacking
  // "schema_version" could be taken for a current one.
  document.schema_version.clear();
  bool malformed = false;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kRefuse);
  reader.String("schema_version", document.schema_version)
      .Objects(
          "bindings",
          [&](jsonio::ObjectReader& record) { ReadBinding(record, document.bindings.emplace_back(), malformed); },
          jsonio::kRequired);
  if (!reader.Finish().ok() || malformed || !validateBindingDocument(document)) return kErrStateInvalid;
  return document;
}

base::Result<std::string> encodeBindingDocument(BindingDocument document) {
  if (!validateBindingDocument(document)) return kErrStateInvalid;
  // Sorts this function's own copy. Validation has ruled out equal sort keys, so the same set of
  // records gives the same order however the caller arranged them.
  std::sort(document.bindings.begin(), document.bindings.end(),
            [](const Binding& a, const Binding& b) { return bindingSortKey(a) < bindingSortKey(b); });
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject().Key("schema_version").String(document.schema_version).Key("bindings").BeginArray();
  for (const Binding& binding : document.bindings) WriteBinding(w, binding);
  w.EndArray().EndObject();
  auto text = std::move(w).Finish();
  if (!text.ok()) return kErrStateInvalid;
  std::string bytes = std::move(*text);
  bytes.push_back('\n');
  // The limit counts the final line feed: 16,777,216 bytes in all pass and one more fails.
  // Decoding uses the same limit, so a file written here is not too large to read back.
  if (bytes.size() > kMaxBindingsFileBytes) return kErrStateInvalid;
  return bytes;
}

}  // namespace taskbinding
