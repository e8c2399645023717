// Reads files that sit beside the tests (golden files) and the shipped sources (the card page).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "mcpserver/parse_json.h"

namespace mcpserver::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string TestPath(const std::string& relative) { return std::string(MORVANE_MCPSERVER_TEST_DIR) + "/" + relative; }
inline std::string SourcePath(const std::string& relative) { return std::string(MORVANE_SOURCE_DIR) + "/" + relative; }

inline jsonio::Value ReadJsonFile(const std::string& path) { return ParseJson(ReadFile(path)); }

}  // namespace mcpserver::testing
