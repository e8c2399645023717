/*
 * Runs JSON texts through two entry points, Parse, which builds a Value, and Check, which returns
 * only the kind, and expects matching answers from them. One shared table pairs each input with
 * its options and with either the text written back or the expected error. Both the Parse table
 * test and the agreement test walk it, so a new row covers both. Successful rows are compared
 * through the minimal writer, so they also rely on that writer copying bytes unchanged. The other
 * tests pin the size and depth limits, the offsets and details carried by errors, and the
 * accessors of a parsed Value.
 */
#include "jsonio/read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jsonio/write.h"
#include "support/status.h"

namespace jsonio {
namespace {

// The other three sets each change one rule of this one. A size cap has to be given, because
// options without one refuse even "{}".
const ReadOptions kStrict{.max_bytes = 1 << 20};
const ReadOptions kLastWins{.max_bytes = 1 << 20, .duplicate_keys = DuplicateKeys::kLastWins};
const ReadOptions kRefuseUtf8{.max_bytes = 1 << 20, .invalid_utf8 = InvalidUtf8::kRefuse};
const ReadOptions kFirstValue{.max_bytes = 1 << 20, .trailing_data = TrailingData::kIgnore};

struct ReadCase {
  std::string input;
  // Points at one of the constants above, which live as long as the table.
  const ReadOptions* options;
  // On success the value written back with the minimal escaping (bytes copied unchanged);
  // otherwise the expected error.
  std::string written;
  // Null means the row must succeed, and only then is `written` compared.
  const base::Sentinel* error = nullptr;
};

// Nested(3) gives "[[[]]]": the depth is exactly the argument and no array holds anything but the
// next one.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A comma follows each generated member, so the tail must itself be a member. WideObject(2,
// "\"k1\":0") gives {"k0":0,"k1":1,"k1":0}, with the repeated key in last place.
std::string WideObject(int keys, const std::string& tail) {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return s + tail + "}";
}

// Three errors lie close together. Input that stops where more was needed is kUnexpectedEnd, as in
// "1.", while a wrong byte in the same place is kSyntax, as in "[1.]". "01" is kTrailingData
// because 0 is already a complete number and the 1 comes after it; inside an array the same digits
// are kSyntax, since a comma or bracket must follow the 0. When the last value counts, it takes
// the place of the first one, so a:1, b:2, a:{"c":3} comes back with a still before b.
const ReadCase kReadCases[] = {
    // Literal numbers are kept as written.
    {R"([9007199254740993,1.0,1,-0,1E+2,0.1e-7])", &kStrict, R"([9007199254740993,1.0,1,-0,1E+2,0.1e-7])"},
    {" \t\r\n{\"b\":1,\"a\":null} \n", &kStrict, R"({"b":1,"a":null})"},
    // Repeated keys: refused at every depth, unless the last value counts.
    {R"({"a":1,"a":1})", &kStrict, "", &kDuplicateKey},
    {R"({"a":1,"b":{"c":1,"c":2}})", &kStrict, "", &kDuplicateKey},
    {R"([{"x":[{"k":1,"k":1}]}])", &kStrict, "", &kDuplicateKey},
    {R"({"a\u0062":1,"ab":2})", &kStrict, "", &kDuplicateKey},
    {WideObject(40, R"("k7":0)"), &kStrict, "", &kDuplicateKey},
    {WideObject(100, R"("k70":0)"), &kStrict, "", &kDuplicateKey},  // past the size that gets a hash index
    {R"([{"a":1},{"a":1},{"b":{"a":1}}])", &kStrict, R"([{"a":1},{"a":1},{"b":{"a":1}}])"},
    {R"({"a":1,"b":2,"a":{"c":3}})", &kLastWins, R"({"a":{"c":3},"b":2})"},
    {R"({"a":{"c":1,"c":2}})", &kLastWins, R"({"a":{"c":2}})"},
    // Exactly one value.
    {R"({"a":1} {"b":2})", &kStrict, "", &kTrailingData},
    {"{} x", &kStrict, "", &kTrailingData},
    {"01", &kStrict, "", &kTrailingData},
    {R"({"b":1,"a":[2,1]} {"c":2} garbage)", &kFirstValue, R"({"b":1,"a":[2,1]})"},
    {"12x", &kFirstValue, "12"},
    {R"({"a":1,"a":2} x)", &kFirstValue, "", &kDuplicateKey},
    {R"({"a":)", &kFirstValue, "", &kUnexpectedEnd},
    {"", &kStrict, "", &kUnexpectedEnd},
    {" \n ", &kStrict, "", &kUnexpectedEnd},
    {R"({"a":)", &kStrict, "", &kUnexpectedEnd},
    {"[1,", &kStrict, "", &kUnexpectedEnd},
    {R"("abc)", &kStrict, "", &kUnexpectedEnd},
    {"tru", &kStrict, "", &kUnexpectedEnd},
    {"1e", &kStrict, "", &kUnexpectedEnd},
    // Malformed input.
    {R"({"a":1,})", &kStrict, "", &kSyntax},
    {"[1,]", &kStrict, "", &kSyntax},
    {"[1 2]", &kStrict, "", &kSyntax},
    {"{'a':1}", &kStrict, "", &kSyntax},
    {R"({"a" 1})", &kStrict, "", &kSyntax},
    {"{1:2}", &kStrict, "", &kSyntax},
    {"[01]", &kStrict, "", &kSyntax},
    {"1.", &kStrict, "", &kUnexpectedEnd},
    {"[1.]", &kStrict, "", &kSyntax},
    {".5", &kStrict, "", &kSyntax},
    {"+1", &kStrict, "", &kSyntax},
    {"NaN", &kStrict, "", &kSyntax},
    {"True", &kStrict, "", &kSyntax},
    {"]", &kStrict, "", &kSyntax},
    {R"("\x")", &kStrict, "", &kSyntax},
    {R"("\u12G4")", &kStrict, "", &kSyntax},
    {"\"a\tb\"", &kStrict, "", &kSyntax},
    // Escapes, surrogate pairs and lone surrogates (which read as U+FFFD).
    {R"("\u00e9\ud83d\ude00\/\b")", &kStrict, "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\""},
    {R"("\ud800")", &kStrict, "\"\xEF\xBF\xBD\""},
    {R"("\ud800\u0041")", &kStrict, "\"\xEF\xBF\xBD" "A\""},
    {R"("\udc00\ud800\udc00")", &kStrict, "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
    // Invalid UTF-8: each bad byte becomes U+FFFD, or the whole input is refused.
    {"\"a\xFF" "b\"", &kStrict, "\"a\xEF\xBF\xBD" "b\""},
    {"\"\xE2\x82\"", &kStrict, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"\xC0\xAF\"", &kStrict, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"\xED\xA0\x80\"", &kStrict, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"\xF4\x90\x80\x80\"", &kStrict, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"\"\xE2\x82\xAC \xEF\xBF\xBD\"", &kStrict, "\"\xE2\x82\xAC \xEF\xBF\xBD\""},
    {"\"a\xFF" "b\"", &kRefuseUtf8, "", &kInvalidUtf8},
    {"\"\xED\xA0\x80\"", &kRefuseUtf8, "", &kInvalidUtf8},
    {"\"\xE2\x82\xAC\"", &kRefuseUtf8, "\"\xE2\x82\xAC\""},
    {"[1]\xFF", &kStrict, "", &kTrailingData},
    {"\xFF", &kStrict, "", &kSyntax},
    // Depth.
    {Nested(kDefaultMaxDepth), &kStrict, Nested(kDefaultMaxDepth)},
    {Nested(kDefaultMaxDepth + 1), &kStrict, "", &kTooDeep},
    {std::string(20000, '['), &kStrict, "", &kTooDeep},
};

TEST(Parse, Table) {
  for (const ReadCase& c : kReadCases) {
    // Cut to 60 bytes because the depth rows run to 20000 and more.
    SCOPED_TRACE(c.input.substr(0, 60));
    base::Result<Value> v = Parse(c.input, *c.options);
    if (c.error != nullptr) {
      ASSERT_FALSE(v.ok());
      EXPECT_TRUE(v.error().Is(*c.error)) << v.error().message();
    } else {
      ASSERT_OK(v);
      EXPECT_EQ(Write(*v, Escaping::kMinimal), c.written);
    }
  }
}

// The cap is inclusive. The body has 18 bytes, so it passes with a cap of 18 and fails with 17.
TEST(Parse, SizeCapIsCheckedBeforeParsing) {
  const std::string body = R"({"a":"0123456789"})";
  EXPECT_TRUE(Parse(body, ReadOptions{.max_bytes = body.size()}).ok());
  EXPECT_TRUE(Parse(body, ReadOptions{.max_bytes = body.size() - 1}).error().Is(kTooLarge));
  // Whatever the content: an oversize text is refused without a look at its syntax.
  EXPECT_TRUE(Parse(std::string(11, '{'), ReadOptions{.max_bytes = 10}).error().Is(kTooLarge));
  EXPECT_TRUE(Parse("{}", ReadOptions{}).error().Is(kTooLarge));
}

// With a limit of 2, an array in an object passes and a third level fails, whether it is an array
// or an object. Brackets inside a string open nothing.
TEST(Parse, DepthLimitCountsArraysAndObjects) {
  const ReadOptions shallow{.max_bytes = 100, .max_depth = 2};
  EXPECT_TRUE(Parse(R"({"a":[1]})", shallow).ok());
  EXPECT_TRUE(Parse(R"({"a":[{}]})", shallow).error().Is(kTooDeep));
  EXPECT_TRUE(Parse("[[[]]]", shallow).error().Is(kTooDeep));
  EXPECT_TRUE(Parse(R"("[[[")", shallow).ok());
}

TEST(Parse, ErrorNamesTheOffset) {
  base::Result<Value> v = Parse(R"({"a":1,"a":2})", kStrict);
  ASSERT_FALSE(v.ok());
  // Offsets count bytes from zero and point at the key's opening quote: {"a":1, takes up 0 to 6,
  // so the second "a" starts at 7.
  EXPECT_EQ(v.error().message(), "duplicate json object key at offset 7");
  EXPECT_EQ(v.error().code(), "json_duplicate_key");
}

// Check reads what Parse reads: the same failures with the same texts and offsets, and on
// success the kind of the value Parse builds.
TEST(Check, AgreesWithParse) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    base::Result<Value> parsed = Parse(c.input, *c.options);
    base::Result<Kind> checked = Check(c.input, *c.options);
    // Must stop the test on a mismatch, because the branches below read the value or the error of
    // both results on the strength of parsed.ok() alone.
    ASSERT_EQ(checked.ok(), parsed.ok());
    if (parsed.ok()) {
      EXPECT_EQ(*checked, parsed->kind());
    } else {
      EXPECT_EQ(checked.error().message(), parsed.error().message());
    }
  }
}

// With the limit raised, 200000 open arrays must succeed. A checker that used a stack frame per
// level would risk running out of stack here, so keep nesting off the call stack.
TEST(Check, NestingIsBoundOnlyByTheOption) {
  const std::string deep = Nested(200000);
  EXPECT_TRUE(Check(deep, kStrict).error().Is(kTooDeep));
  base::Result<Kind> checked = Check(deep, ReadOptions{.max_bytes = deep.size(), .max_depth = deep.size()});
  ASSERT_OK(checked);
  EXPECT_EQ(*checked, Kind::kArray);
  // The fourth closing bracket comes after a complete value, so it counts as trailing data and not
  // as a stray token.
  EXPECT_TRUE(Check(Nested(3) + "]", ReadOptions{.max_bytes = 10, .max_depth = 10}).error().Is(kTrailingData));
}

// This text has two errors, and the two functions report different ones. Check stops at the
// repeated key, offset 7, while Parse first reads the value and meets the missing comma in [1 2].
// Under kLastWins the repeated key is allowed, so Check gets to the array as well. The shared
// table must not hold a text of this sort, or the agreement test would fail.
TEST(Check, ARepeatedKeyFailsBeforeItsValue) {
  const std::string text = R"({"a":1,"a":[1 2]})";
  EXPECT_EQ(Check(text, kStrict).error().message(), "duplicate json object key at offset 7");
  EXPECT_TRUE(Parse(text, kStrict).error().Is(kSyntax)) << "Parse reads the value first";
  EXPECT_TRUE(Check(text, kLastWins).error().Is(kSyntax));
}

// Where the structure is broken, the error says where: at a container that could have closed
// there, at an object key that is not a string, or at a bracket, comma or colon where a value
// must begin. Other syntax errors name neither.
TEST(Check, NamesWhereTheStructureBroke) {
  using Place = MisplacedToken::Place;
  struct Case {
    std::string input;
    const base::Sentinel* error;
    // True names an object and false an array, so false is not the same as absent.
    std::optional<bool> unclosed_object;  // absent: no container named
    std::optional<Place> misplaced;       // absent: no misplaced token named
  };
  // The container named is the innermost one still open. In [{"a":[1]} the object has closed and
  // the array is named; without the last brace the object is. After a comma no container may
  // close, so "[1," names none.
  const Case cases[] = {
      {"[1}", &kSyntax, false, {}},
      {R"({"a":1])", &kSyntax, true, {}},
      {"[}", &kSyntax, false, {}},
      {"{]", &kSyntax, true, {}},
      {"{", &kUnexpectedEnd, true, {}},
      {"[", &kUnexpectedEnd, false, {}},
      {R"([{"a":[1]})", &kUnexpectedEnd, false, {}},
      {R"([{"a":[1])", &kUnexpectedEnd, true, {}},
      {"[1 2]", &kSyntax, {}, {}},
      {"[1,", &kUnexpectedEnd, {}, {}},
      {R"({"a" 1})", &kSyntax, {}, {}},
      {"[tru]", &kSyntax, {}, {}},
      {"{1:2}", &kSyntax, {}, Place::kObjectKey},
      {R"({"a":1,})", &kSyntax, {}, Place::kObjectKey},
      {R"({"a":1,[]})", &kSyntax, {}, Place::kObjectKey},
      {"[1,]", &kSyntax, {}, Place::kValue},
      {"[,1]", &kSyntax, {}, Place::kValue},
      {R"({"a":})", &kSyntax, {}, Place::kValue},
      {R"({"a":,1})", &kSyntax, {}, Place::kValue},
      {"]", &kSyntax, {}, Place::kValue},
      {":", &kSyntax, {}, Place::kValue},
  };
  for (const Case& c : cases) {
    base::Result<Kind> checked = Check(c.input, kStrict);
    ASSERT_FALSE(checked.ok()) << c.input;
    EXPECT_TRUE(checked.error().Is(*c.error)) << c.input << ": " << checked.error().message();
    const UnclosedContainer* unclosed = checked.error().As<UnclosedContainer>();
    // Compares presence before content, so a detail that should not be there fails the case too,
    // and the null pointer is not followed.
    ASSERT_EQ(unclosed != nullptr, c.unclosed_object.has_value()) << c.input;
    if (unclosed != nullptr) {
      EXPECT_EQ(unclosed->object, *c.unclosed_object) << c.input;
    }
    const MisplacedToken* misplaced = checked.error().As<MisplacedToken>();
    ASSERT_EQ(misplaced != nullptr, c.misplaced.has_value()) << c.input;
    if (misplaced != nullptr) {
      EXPECT_EQ(misplaced->place, *c.misplaced) << c.input;
    }
  }
}

TEST(Parse, ValueAccess) {
  base::Result<Value> v = Parse(R"({"n":9007199254740993,"s":"x","b":true,"l":[1,"2"],"z":null})", kStrict);
  ASSERT_TRUE(v.ok());
  // The number is kept as its text, so digits beyond a double's precision survive.
  EXPECT_EQ(v->Find("n")->number_literal(), "9007199254740993");
  EXPECT_EQ(v->Find("s")->string_value(), "x");
  EXPECT_TRUE(v->Find("b")->bool_value());
  EXPECT_EQ(v->Find("l")->array().size(), 2u);
  EXPECT_TRUE(v->Find("z")->is_null());
  EXPECT_EQ(v->Find("missing"), nullptr);
  // Accessors of another kind read as empty instead of failing.
  EXPECT_EQ(v->Find("n")->string_value(), "");
  EXPECT_TRUE(v->Find("s")->array().empty());
  // Looking up a key in an array gives nullptr, the same answer as for a key that an object lacks.
  EXPECT_EQ(v->Find("l")->Find("s"), nullptr);
}

}  // namespace
}  // namespace jsonio
