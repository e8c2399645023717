// Validation of JSON values against the subset of JSON Schema that this program's tools use:
// type (one or a list), properties, required, additionalProperties (boolean or schema), enum,
// const, minLength/maxLength (in code points), pattern, minimum/maximum, items (one schema),
// minItems/maxItems, uniqueItems, boolean schemas, and the annotations title, description,
// default and examples. A schema using any other keyword is refused when compiled, so nothing
// the agent is shown goes unchecked.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "mcp/json.h"
#include "mcp/pattern.h"

namespace mcp {

inline constexpr base::Sentinel kInvalidSchema{"mcp_invalid_schema", "invalid schema"};

class Validator {
 public:
  static base::Result<Validator> Compile(Json schema);

  // Nothing when `value` satisfies the schema; otherwise the first failure, as
  // "<location>: <reason>" where the location is "root" followed by "/"-separated members.
  std::optional<std::string> Validate(const Json& value) const;

  const Json& schema() const { return schema_; }

 private:
  Validator() = default;
  base::Status Check(const Json& schema, int depth);
  std::optional<std::string> At(const Json& schema, const Json& value, const std::string& where) const;
  std::optional<std::string> Scalar(const Json& schema, const Json& value, const std::string& where) const;
  std::optional<std::string> Container(const Json& schema, const Json& value, const std::string& where) const;

  Json schema_;
  std::map<std::string, Pattern, std::less<>> patterns_;  // by source text
};

}  // namespace mcp
