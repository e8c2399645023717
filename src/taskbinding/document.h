// The bindings.json document ("morvane.task-bindings/v1"): strict decoding and the one written
// form (compact, records sorted, one line feed at the end, at most 16 MiB).
//
//   {"schema_version":"morvane.task-bindings/v1","bindings":[{...binding...}]}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "taskbinding/binding.h"

namespace taskbinding {

inline constexpr std::string_view kBindingsSchemaVersion = "morvane.task-bindings/v1";
inline constexpr std::size_t kMaxBindingsFileBytes = 16 * 1024 * 1024;

// JSON keys, in this order: "schema_version", "bindings".
struct BindingDocument {
  std::string schema_version{kBindingsSchemaVersion};
  std::vector<Binding> bindings;
};

// The schema version, every record valid and no key twice.
bool validateBindingDocument(const BindingDocument& document);

// One JSON object and nothing after it but white space, no repeated key in any object, no
// undeclared key, "bindings" an array (never null or absent), then validateBindingDocument.
// Every failure is kErrStateInvalid.
base::Result<BindingDocument> decodeBindingDocument(std::string_view bytes);

// The file's bytes, records sorted by bindingSortKey. kErrStateInvalid for an invalid document or
// one whose form exceeds the size limit.
base::Result<std::string> encodeBindingDocument(BindingDocument document);

}  // namespace taskbinding
