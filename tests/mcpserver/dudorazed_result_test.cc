// The DudoRazed result form and the canonical re-encoder it shares with the task results.
#include <gtest/gtest.h>

#include "jsonio/read.h"
#include "mcpserver/canonical_json.h"
#include "mcpserver/dudorazed_result.h"
#include "mcpserver/parse_json.h"

namespace mcpserver {
namespace {

using testing::ParseJson;

TEST(CanonicalizeJSONBytes, SortsKeysKeepsArraysAndIgnoresWhatFollows) {
  base::Result<std::string> out = CanonicalizeJSONBytes(R"( {"b": 1, "a": [2, 1]} {"c": 3} trailing)");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"a":[2,1],"b":1})");
}

TEST(CanonicalizeJSONBytes, KeepsNumbersAndEscapesTheStandardWay) {
  EXPECT_EQ(CanonicalizeJSONBytes(R"({"n":9007199254740993,"f":1.50,"e":1E+2})").value(),
            R"({"e":1E+2,"f":1.50,"n":9007199254740993})");
  EXPECT_EQ(CanonicalizeJSONBytes("{\"s\":\"<a&b>\\u0001\\n\xe2\x80\xa8\xe4\xb8\xad\"}").value(),
            "{\"s\":\"\\u003ca\\u0026b\\u003e\\u0001\\n\\u2028\xe4\xb8\xad\"}");
  EXPECT_EQ(CanonicalizeJSONBytes(R"({"k":1,"k":2})").value(), R"({"k":2})");
}

TEST(CanonicalizeJSONBytes, RefusesWhatIsNotJSON) {
  for (std::string_view bad : {"", "   ", "{", R"({"a":})", "nul"}) {
    EXPECT_FALSE(CanonicalizeJSONBytes(bad).ok()) << bad;
  }
}

TEST(IsBlank, UnicodeWhiteSpace) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n\v\f"));
  EXPECT_TRUE(IsBlank("\xe3\x80\x80\xc2\xa0\xe2\x80\xa9 "));  // ideographic space, no-break space, U+2029
  EXPECT_FALSE(IsBlank(" ok "));
  EXPECT_FALSE(IsBlank("\xe2\x80\x8b"));  // zero-width space is not white space
}

struct ShapeCase {
  const char* name;
  const char* output;
  const char* text;  // the expected DudoRazed text
};

const ShapeCase kShapes[] = {
    {"status from next_action", R"({"schema_version":"morvane.bootstrap/v1","next_action":"ready"})",
     R"({"action":"ready","message":"请按 action 字段处理 Morvane 当前状态。","schema_version":"morvane.bootstrap/v1","status":"ready"})"},
    {"empty next_action, no status", R"({"next_action":"","x":1})",
     R"({"action":"stop_terminal","message":"请按 action 字段处理 Morvane 当前状态。","status":"service_unavailable","x":1})"},
    {"empty next_action keeps a set status", R"({"next_action":"","status":"denied"})",
     R"({"action":"stop_terminal","message":"请按 action 字段处理 Morvane 当前状态。","status":"denied"})"},
    {"blank action replaced, spaced status kept", R"({"action":"   ","next_action":"begin_login","status":" ok "})",
     R"({"action":"begin_login","message":"请按 action 字段处理 Morvane 当前状态。","status":" ok "})"},
    {"own action and message win", R"({"action":"open","next_action":"x","status":"s","message":"好"})",
     R"({"action":"open","message":"好","status":"s"})"},
    {"non-string members count as absent", R"({"action":1,"status":null,"message":false,"next_action":"retry"})",
     R"({"action":"retry","message":"请按 action 字段处理 Morvane 当前状态。","status":"retry"})"},
    {"nested keys sorted, big integers kept", R"({"next_action":"ready","daemon":{"z":9007199254740993,"a":[{"y":1,"b":2}]}})",
     R"({"action":"ready","daemon":{"a":[{"b":2,"y":1}],"z":9007199254740993},"message":"请按 action 字段处理 Morvane 当前状态。","status":"ready"})"},
    {"white-space-only status falls back to the action", "{\"status\":\"\xe3\x80\x80\",\"next_action\":\"wait\"}",
     R"({"action":"wait","message":"请按 action 字段处理 Morvane 当前状态。","status":"wait"})"},
};

TEST(DudoRazedCanonicalJSONResult, Table) {
  for (const ShapeCase& c : kShapes) {
    mcp::ToolResult result = DudoRazedCanonicalJSONResult(ParseJson(c.output));
    ASSERT_EQ(result.content.size(), 1u) << c.name;
    EXPECT_EQ(result.content[0].text, c.text) << c.name;
    EXPECT_FALSE(result.is_error) << c.name;
    EXPECT_FALSE(result.structured_content.has_value()) << c.name;
    EXPECT_FALSE(result.meta.has_value()) << c.name;
  }
}

TEST(DudoRazedCanonicalJSONResult, FixedFailure) {
  const std::string failure =
      R"({"action":"stop_terminal","message":"Morvane 暂时无法返回工具结果。","status":"service_unavailable"})";
  for (const char* output : {"{}", "null", "[1]", "\"text\""}) {
    mcp::ToolResult result = DudoRazedCanonicalJSONResult(ParseJson(output));
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0].text, failure) << output;
    EXPECT_TRUE(result.is_error) << output;
  }
  mcp::ToolResult unencodable = DudoRazedCanonicalJSONResult(base::Result<mcp::Json>(jsonio::kUnsupportedValue));
  EXPECT_EQ(unencodable.content[0].text, failure);
  EXPECT_TRUE(unencodable.is_error);
}

}  // namespace
}  // namespace mcpserver
