// Parses the JSON text of a tool's answer or a golden file in a test.
#pragma once

#include <string_view>
#include <utility>

#include "jsonio/read.h"
#include "jsonio/value.h"

namespace mcpserver::testing {

// The JSON value `text` holds, or null when it holds none (the comparison that follows fails).
inline jsonio::Value ParseJson(std::string_view text) {
  jsonio::ReadOptions options;
  options.max_bytes = text.size() + 1;
  base::Result<jsonio::Value> value = jsonio::Parse(text, options);
  return value.ok() ? std::move(value).value() : jsonio::Value();
}

}  // namespace mcpserver::testing
