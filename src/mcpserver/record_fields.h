// The two halves every tool record repeats: strict decoding of an input object (a key no field
// names is refused) and the writing of an output's members, a member that may be left out when
// empty or zero being left out only when the record says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonio/object_reader.h"
#include "mcp/json.h"

namespace mcpserver {

// Decodes `json` into a new T through `fill`, which names each field on the reader.
template <class T, class Fill>
base::Result<T> ReadStrictRecord(const jsonio::Value& json, Fill fill) {
  T record;
  jsonio::ObjectReader reader(json, jsonio::UndeclaredKeys::kRefuse);
  fill(reader, record);
  RETURN_IF_ERROR(reader.Finish());
  return record;
}

inline void SetText(mcp::Json& out, std::string_view key, const std::string& value, bool omit_empty) {
  if (!omit_empty || !value.empty()) out.Set(std::string(key), mcp::Str(value));
}

inline void SetInt(mcp::Json& out, std::string_view key, std::int64_t value, bool omit_zero) {
  if (!omit_zero || value != 0) out.Set(std::string(key), mcp::Json::Int(value));
}

// A list of texts that is null when absent, as the prepare answers write their path lists.
inline mcp::Json NullableTexts(const std::optional<std::vector<std::string>>& texts) {
  if (!texts.has_value()) return mcp::Json();
  mcp::Json list = mcp::Json::EmptyArray();
  for (const std::string& text : *texts) list.Append(mcp::Str(text));
  return list;
}

inline void SetBool(mcp::Json& out, std::string_view key, bool value) { out.Set(std::string(key), mcp::Json::Bool(value)); }

// The output member "failure_code" of an answer the credential store stopped: which cause keeps
// the login from being read, in the words of the bootstrap status (credential_answers.h).
inline constexpr std::string_view kFailureCodeDescription =
    "Stable local credential failure code when the credential store holding the login cannot be used: "
    "credential_store_locked (a person unlocks the desktop keyring), credential_store_unreachable (no session bus or "
    "Secret Service answers this process) or credential_store_unavailable. Present only with status "
    "credential_store_unavailable.";

// The output member "cause" of the workspace tools' answers: why a refusal refused, given only
// when it names what another account holds (localsync::RefusalCause) or what stands at the root
// (localsync::FolderPathCause).
inline constexpr std::string_view kCauseDescription =
    "Why the folder cannot be used: what another user of this computer holds in or beside it, or a pending "
    "operation moved from its place, named relative to the workspace root, in the check's own words, and what ends "
    "it; or what stands at workspace_root when that is no folder to use (nothing, a file, a link, another artifact's "
    "folder) and what to name instead. With a finished pull or restore: what of the folder's access (group, access "
    "lists) its new tree could not be given, the tree then being the user's alone. Present only with such a refusal "
    "or note.";

}  // namespace mcpserver
