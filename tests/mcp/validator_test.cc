// The schema subset: the pattern engine, the validator's own reasons, the builder's output, and
// the JSON reader's strictness.
#include <gtest/gtest.h>

#include "mcp/json.h"
#include "mcp/pattern.h"
#include "mcp/schema.h"
#include "mcp/validator.h"
#include "support/status.h"

namespace mcp {
namespace {

// The size limit is the text's own length, so it cannot be what makes a parse fail. For input that
// must parse, since value() is taken unchecked.
Json Parse(std::string_view text) { return ParseJson(text, text.size()).value(); }

TEST(Pattern, MatchesTheFormsToolSchemasUse) {
  struct Row {
    const char* pattern;
    std::string text;
    bool matches;
  };
  // The first three rows show that letter case counts and that the fourth group must start with 8,
  // 9, a or b. The t_ rows have 16, 15 and 17 characters after the prefix. In "aacc." the optional
  // a takes one letter and the second a then fits nothing. The literal with the accented letter is
  // split because a following c would be read as part of the hex escape.
  const Row rows[] = {
      {"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", "0b7f3c1e-2d4a-4f6b-8c9d-0123456789ab", true},
      {"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", "0B7F3C1E-2d4a-4f6b-8c9d-0123456789ab", false},
      {"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", "0b7f3c1e-2d4a-4f6b-cc9d-0123456789ab", false},
      {"^t_[A-Za-z0-9_-]{16}$", "t_abcdEFGH0123_-xy", true},
      {"^t_[A-Za-z0-9_-]{16}$", "t_abcdEFGH0123_-x", false},
      {"^t_[A-Za-z0-9_-]{16}$", "t_abcdEFGH0123_-xyz", false},
      {"^ck_[A-Za-z0-9_-]+$", "ck_a", true},
      {"^ck_[A-Za-z0-9_-]+$", "ck_", false},
      {"^ck_[A-Za-z0-9_-]+$", "ck_a b", false},
      {"^[0-9a-f]{64}$", std::string(64, 'a'), true},
      {"^[0-9a-f]{64}$", std::string(63, 'a'), false},
      {"[0-9]", "abc1", true},              // unanchored: found anywhere
      {"^a.c$", "a\xC3\xA9" "c", true},     // . is one code point
      {"^a?b*c{2,3}\\.$", "bbccc.", true},
      {"^a?b*c{2,3}\\.$", "aacc.", false},
      {"^[^\\s]+$", "no-space", true},
      {"^\\d+$", "12x", false},
      {"^[A-Za-z ]+$", "\xff", false},      // invalid UTF-8 never matches
      {"^.$", "\xc0\xaf", false},          // nor does an overlong form
      {"^.$", "\xed\xa0\x80", false},      // nor an encoded surrogate
  };
  for (const Row& row : rows) {
    auto pattern = Pattern::Compile(row.pattern);
    // Stops the test on failure, since the next line dereferences the compiled pattern.
    ASSERT_OK(pattern) << row.pattern;
    EXPECT_EQ(pattern->Search(row.text), row.matches) << row.pattern << " on " << row.text;
  }
}

TEST(Pattern, LongInputsDoNotExhaustTheStack) {
  auto pattern = Pattern::Compile("^[A-Za-z0-9_-]+$");
  ASSERT_TRUE(pattern.ok());
  // A matcher that recursed once for each character would run out of stack on two million of them.
  EXPECT_TRUE(pattern->Search(std::string(2'000'000, 'a')));
  // The misfit is the last character, so the failure shows only after the whole run has been
  // consumed, and giving characters back must not recurse either.
  EXPECT_FALSE(pattern->Search(std::string(2'000'000, 'a') + "!"));
}

TEST(Pattern, RefusesWhatItCannotMatchFaithfully) {
  // Groups, alternation, backreferences, lazy or doubled quantifiers and property classes are
  // refused, as are reversed ranges, unclosed brackets or braces, and an anchor in the middle.
  // Compile reports them instead of giving them another meaning.
  for (const char* source : {"(a)", "a|b", "a{2,1}", "\\1", "a**", "a+?", "[z-a]", "[ab", "a{", "\\p{L}", "^a$b"}) {
    auto pattern = Pattern::Compile(source);
    EXPECT_FALSE(pattern.ok()) << source;
    // error() is read only after a failure, so a pattern accepted by mistake is reported and the
    // loop goes on.
    if (!pattern.ok()) {
      EXPECT_TRUE(pattern.error().Is(kUnsupportedPattern)) << source;
    }
  }
}

TEST(Validator, ReasonsNameTheFailingMember) {
  // Both members are required. Nullable lets agent_type be null, but it may not be left out.
  Schema mention = Schema::Object()
                       .Property("user_id", Schema::String().Pattern("^u_[0-9]+$"))
                       .Property("agent_type", Schema::String().Enum({"codex", "generic"}).Nullable());
  Schema schema = Schema::Object()
                      .Property("title", Schema::String().MinLength(1).MaxLength(3))
                      .OptionalProperty("count", Schema::Integer().Minimum(1))
                      .OptionalProperty("mentions", Schema::Array(mention).MaxItems(2).UniqueItems());
  auto validator = Validator::Compile(schema.json());
  ASSERT_OK(validator) << "in " << schema.ToText();
  struct Row {
    const char* value;
    const char* reason;  // nullptr: valid
  };
  // A reason starts with the path to the failing value, with array positions counted from 0. Three
  // accented letters are six bytes in UTF-8 yet fit the maximum of 3. 2.0 passes as an integer and
  // 1.5 does not. The two mentions in the uniqueness row differ only in member order and still
  // count as equal.
  const Row rows[] = {
      {R"({"title":"abc"})", nullptr},
      {R"({"title":"\u00e9\u00e9\u00e9"})", nullptr},  // lengths count code points
      {R"({"title":"abcd"})", "root/title: string is longer than 3 characters"},
      {R"({"title":""})", "root/title: string is shorter than 1 characters"},
      {R"({})", "root: missing required property \"title\""},
      {R"({"title":"a","Title":"b"})", "root: unexpected property \"Title\""},
      {R"({"title":"a","count":0})", "root/count: 0 is less than the minimum 1"},
      {R"({"title":"a","count":1.5})", "root/count: expected type \"integer\", got number"},
      {R"({"title":"a","count":2.0})", nullptr},
      {R"({"title":"a","mentions":[{"user_id":"u_1","agent_type":null}]})", nullptr},
      {R"({"title":"a","mentions":[{"user_id":"u_x","agent_type":null}]})",
       "root/mentions/0/user_id: string does not match pattern \"^u_[0-9]+$\""},
      {R"({"title":"a","mentions":[{"user_id":"u_1","agent_type":"claude"}]})",
       "root/mentions/0/agent_type: value is not one of [\"codex\",\"generic\",null]"},
      {R"({"title":"a","mentions":[{"user_id":"u_1","agent_type":null},{"agent_type":null,"user_id":"u_1"}]})",
       "root/mentions: array items are not unique"},
      {R"([])", "root: expected type \"object\", got array"},
  };
  for (const Row& row : rows) {
    auto reason = validator->Validate(Parse(row.value));
    if (row.reason == nullptr) {
      EXPECT_FALSE(reason.has_value()) << row.value << ": " << reason.value_or("");
    } else {
      // The placeholder makes a value that was wrongly accepted show up as a readable mismatch.
      EXPECT_EQ(reason.value_or("(valid)"), row.reason) << row.value;
    }
  }
}

TEST(Validator, IntegerBoundsAreExactBeyondDoublePrecision) {
  // The maximum is 2 to the power 53. The next integer has no double of its own and rounds down to
  // this one, so a comparison in doubles would let it pass.
  auto validator = Validator::Compile(Schema::Integer().Maximum(9007199254740992).json());
  ASSERT_TRUE(validator.ok());
  EXPECT_FALSE(validator->Validate(Parse("9007199254740992")).has_value());
  EXPECT_TRUE(validator->Validate(Parse("9007199254740993")).has_value());
  // The largest unsigned 64-bit value. Read as a signed number it would wrap to -1 and slip under
  // the maximum.
  EXPECT_TRUE(validator->Validate(Parse("18446744073709551615")).has_value());
}

// Bounds and the integer type judge the number as written, not its nearest double.
TEST(Validator, NumbersAreJudgedAsWritten) {
  auto bounded = Validator::Compile(Schema::Object().Property("n", Schema::Integer().Minimum(1).Maximum(5)).json());
  ASSERT_TRUE(bounded.ok());
  struct Row {
    const char* n;
    bool valid;
  };
  // Whether a number is whole depends on its value, not its spelling: 50e-1 is 5 and 0.1e1 is 1,
  // so both pass.
  const Row rows[] = {
      {"1", true}, {"5", true}, {"5.0", true}, {"50e-1", true}, {"0.1e1", true},
      {"1e400", false},                   // beyond the double range: not zero
      {"-1e400", false},
      {"0.99999999999999999999", false},  // not a whole number, and below 1
      {"1.00000000000000000001", false},  // not a whole number, though its double is 1
      {"5.00000000000000000001", false},
      {"4.99999999999999999999e0", false},
      {"1e-400", false},
  };
  for (const Row& row : rows) {
    auto reason = bounded->Validate(Parse(std::string(R"({"n":)") + row.n + "}"));
    EXPECT_EQ(!reason.has_value(), row.valid) << row.n << ": " << reason.value_or("(valid)");
  }
  // A plain number has no whole-number check, so only the bound can refuse the first value below,
  // whose nearest double is exactly 5.
  auto real = Validator::Compile(Schema::Object().Property("x", Schema::Number().Maximum(5)).json());
  ASSERT_TRUE(real.ok());
  EXPECT_TRUE(real->Validate(Parse(R"({"x":5.00000000000000000001})")).has_value());
  // Too large in magnitude for a double, yet clearly below the maximum, so it is valid.
  EXPECT_FALSE(real->Validate(Parse(R"({"x":-1e400})")).has_value());
  // A constant is compared by exact value: 1.0 equals 1, while a tiny excess that a double would
  // lose does not.
  auto constant = Validator::Compile(Parse(R"({"const":1})"));
  ASSERT_TRUE(constant.ok());
  EXPECT_FALSE(constant->Validate(Parse("1.0")).has_value());
  EXPECT_TRUE(constant->Validate(Parse("1.00000000000000000001")).has_value());
}

TEST(SchemaBuilder, WritesStrictObjectsWithRequiredAlwaysPresent) {
  // The empty "required" list is written out too, and unknown members are refused unless the
  // schema says otherwise.
  EXPECT_EQ(Schema::Object().ToText(),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  // Only "id" is listed as required; the optional property appears under "properties" alone.
  // Comparing the full text also fixes the order in which the keywords are written.
  EXPECT_EQ(Schema::Object()
                .Property("id", Schema::String().Pattern("^t_[A-Za-z0-9_-]{16}$"))
                .OptionalProperty("tags", Schema::Array(Schema::String().Const(Str("x"))).MinItems(1))
                .Description("d")
                .ToText(),
            R"({"type":"object","properties":{"id":{"type":"string","pattern":"^t_[A-Za-z0-9_-]{16}$"},)"
            R"("tags":{"type":"array","items":{"type":"string","const":"x"},"minItems":1}},"required":["id"],)"
            R"("additionalProperties":false,"description":"d"})");
  // Nullable widens the type and the enumeration, in either order of the calls.
  EXPECT_EQ(Schema::String().Enum({"a"}).Nullable().ToText(), R"({"type":["string","null"],"enum":["a",null]})");
  EXPECT_EQ(Schema::String().Nullable().Enum({"a"}).ToText(), R"({"type":["string","null"],"enum":["a",null]})");
}

TEST(JsonReader, IsStrictAndComparesBySetsAndValues) {
  // The limit of 100 is longer than any of these texts, so each one is refused for its content:
  // trailing data, a trailing comma, a comment, invalid UTF-8, a leading zero or a repeated key.
  for (const char* bad : {"", "{", "{}{}", "{\"a\":1,}", "[1 2]", "{/*c*/}", "\"\xff\"", "NaN", "01", "{\"a\":1,\"a\":2}"}) {
    EXPECT_FALSE(ParseJson(bad, 100).ok()) << bad;
  }
  EXPECT_TRUE(ParseJson(R"({"a":1,"a":2})", 100).error().Is(jsonio::kDuplicateKey));
  // With last_wins the repeated key is accepted and the later value replaces the earlier one.
  EXPECT_EQ(WriteJson(ParseJson(R"({"a":1,"a":2})", 100, /*last_wins=*/true).value()), R"({"a":2})");
  // One level more than allowed. The brackets balance and the size limit matches, so depth is the
  // only reason left to refuse it.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(ParseJson(deep, deep.size()).ok());
  // Member order and number spelling do not matter: 1e2 equals 100 and 1.0 equals 1.
  EXPECT_TRUE(JsonEqual(Parse(R"({"a":1,"b":[1.0,1e2]})"), Parse(R"({"b":[1,100],"a":1.0})")));
  EXPECT_FALSE(JsonEqual(Parse(R"({"a":1})"), Parse(R"({"a":1,"b":1})")));
  // Both would round to the same double, so equality has to be decided on the digits.
  EXPECT_FALSE(JsonEqual(Parse("9007199254740993"), Parse("9007199254740992")));
  // Strings go out in the standard escaped form; numbers exactly as they came in.
  EXPECT_EQ(WriteJson(Parse(R"(["<a&b>",1.50,18446744073709551616])")), R"(["\u003ca\u0026b\u003e",1.50,18446744073709551616])");
}

TEST(JsonReader, FindsTheExactTextOfAMember) {
  // The string under "a" holds brackets and an escaped quote, which would mislead a search that
  // counted brackets inside strings. The inner "arguments" under "x" comes before the real one.
  const std::string text = R"( { "a" : "}\"{[" , "params":{"x":{"arguments":1},"arguments" :	{"k":"]"} ,"z":null} } )";
  ASSERT_TRUE(ParseJson(text, text.size()).ok());
  std::optional<std::string_view> params = FindMemberText(text, "params");
  ASSERT_TRUE(params.has_value());
  // The text runs from the opening brace to its match, with inner whitespace kept and outer
  // whitespace dropped.
  EXPECT_EQ(*params, R"({"x":{"arguments":1},"arguments" :	{"k":"]"} ,"z":null})");
  // The direct member is found, not the 1 nested under "x".
  EXPECT_EQ(FindMemberText(*params, "arguments").value_or("?"), R"({"k":"]"})");
  EXPECT_EQ(FindMemberText(*params, "z").value_or("?"), "null");
  // "k" exists only one level further down, and lookups do not descend. Text that is not an object
  // has no members, so it gives an empty result too.
  EXPECT_FALSE(FindMemberText(*params, "k").has_value());
  EXPECT_FALSE(FindMemberText("[1]", "k").has_value());
}

}  // namespace
}  // namespace mcp
