// Reads files that sit beside the tests (golden files) and the shipped sources (the card page).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "jsonio/read.h"

namespace mcpserver::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string TestPath(const std::string& relative) { return std::string(MORVANE_MCPSERVER_TEST_DIR) + "/" + relative; }
inline std::string SourcePath(const std::string& relative) { return std::string(MORVANE_SOURCE_DIR) + "/" + relative; }

inline jsonio::Value ReadJsonFile(const std::string& path) {
  std::string text = ReadFile(path);
  jsonio::ReadOptions options;
  options.max_bytes = text.size() + 1;
  base::Result<jsonio::Value> value = jsonio::Parse(text, options);
  return value.ok() ? std::move(value).value() : jsonio::Value();
}

}  // namespace mcpserver::testing
