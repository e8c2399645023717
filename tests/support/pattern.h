// An assertion that a text has a shape, written as a pattern of the kind the MCP server checks
// arguments with (mcp/pattern.h: classes, escapes and counted repeats, anchors, no groups):
//
//   EXPECT_TRUE(support::MatchesPattern(path, R"(^/[0-9a-f]{16}/root$)"));
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "mcp/pattern.h"

namespace support {

inline ::testing::AssertionResult MatchesPattern(std::string_view text, std::string_view pattern) {
  auto compiled = mcp::Pattern::Compile(pattern);
  if (!compiled.ok()) return ::testing::AssertionFailure() << "the pattern " << pattern << " does not compile";
  if (!compiled->Search(text)) return ::testing::AssertionFailure() << text << " does not match " << pattern;
  return ::testing::AssertionSuccess();
}

}  // namespace support
