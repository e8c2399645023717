/*
 * Checks how JSON text is produced, from single strings up to whole documents. AppendString is run
 * over one table under four escaping forms. Writer is driven call by call, and its mistakes come
 * out only at Finish. Values are either parsed or built by hand and then written in member order
 * by Write or in key order by WriteSorted.
 */
#include "jsonio/write.h"

#include <gtest/gtest.h>

#include <cmath>

#include "jsonio/read.h"

namespace jsonio {
namespace {

struct EscapeCase {
  const char* text;
  const char* html_safe;
  const char* no_html;
  const char* minimal;    // the content manifest's form
  const char* canonical;  // RFC 8785, for confirmation hashes
};

// One input, the four forms side by side: where they differ is the point of the table.
const EscapeCase kEscapeCases[] = {
    {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")", R"("<a&b>")", R"("<a&b>")"},
    {"\t\"\\", R"("\t\"\\")", R"("\t\"\\")", R"("\t\"\\")", R"("\t\"\\")"},
    {"\b\f\n\r", R"("\b\f\n\r")", R"("\b\f\n\r")", R"("\b\f\n\r")", R"("\b\f\n\r")"},
    {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")", R"("\u0001\u001b\u001f")", R"("\u0001\u001b\u001f")",
     R"("\u0001\u001b\u001f")"},
    {"/\x7f", "\"/\x7f\"", "\"/\x7f\"", "\"/\x7f\"", "\"/\x7f\""},
    {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")", "\"\xE2\x80\xA8\xE2\x80\xA9\"",
     "\"\xE2\x80\xA8\xE2\x80\xA9\""},
    {"\xC3\xA9\xEF\xBF\xBD", "\"\xC3\xA9\xEF\xBF\xBD\"", "\"\xC3\xA9\xEF\xBF\xBD\"", "\"\xC3\xA9\xEF\xBF\xBD\"",
     "\"\xC3\xA9\xEF\xBF\xBD\""},
    {"a\xFF", R"("a\ufffd")", R"("a\ufffd")", "\"a\xFF\"", R"("a\ufffd")"},
    {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", "\"\xE2\x82\"", R"("\ufffd\ufffd")"},
    {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")", "\"\xED\xA0\x80\"",
     R"("\ufffd\ufffd\ufffd")"},
    {"", R"("")", R"("")", R"("")", R"("")"},
    // Plain runs, multi-byte characters in them, ended by each kind of escape.
    {"\xE5\x86\x99\xE5\x85\xA5\xE2\x80\xA8\xE6\x96\x87", "\"\xE5\x86\x99\xE5\x85\xA5\\u2028\xE6\x96\x87\"",
     "\"\xE5\x86\x99\xE5\x85\xA5\\u2028\xE6\x96\x87\"", "\"\xE5\x86\x99\xE5\x85\xA5\xE2\x80\xA8\xE6\x96\x87\"",
     "\"\xE5\x86\x99\xE5\x85\xA5\xE2\x80\xA8\xE6\x96\x87\""},
    {"ab\xC3\xA9<\xFF\"c", "\"ab\xC3\xA9\\u003c\\ufffd\\\"c\"", "\"ab\xC3\xA9<\\ufffd\\\"c\"",
     "\"ab\xC3\xA9<\xFF\\\"c\"", "\"ab\xC3\xA9<\\ufffd\\\"c\""},
};

TEST(AppendString, EscapingTable) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.text);
    const auto encode = [&](Escaping e) {
      // AppendString adds to what is already there, so each form starts from an empty string.
      std::string out;
      AppendString(out, c.text, e);
      return out;
    };
    EXPECT_EQ(encode(Escaping::kHtmlSafe), c.html_safe);
    EXPECT_EQ(encode(Escaping::kNoHtml), c.no_html);
    EXPECT_EQ(encode(Escaping::kMinimal), c.minimal);
    EXPECT_EQ(encode(Escaping::kCanonical), c.canonical);
  }
}

TEST(AppendString, NulInsideText) {
  std::string out;
  // The explicit length is needed: without it the view would end at the NUL and hold only "a".
  AppendString(out, std::string_view("a\0b", 3), Escaping::kHtmlSafe);
  EXPECT_EQ(out, R"("a\u0000b")");
}

TEST(Writer, RecordInDeclaredOrder) {
  Writer w(Escaping::kHtmlSafe);
  // Inside an object, each Key is followed by exactly one value, which may itself be an object or
  // an array. The double 1e8 comes out as 100000000, with neither exponent nor fraction.
  w.BeginObject()
      .Key("schema_version").String("morvane.state/v1")
      .Key("revision").Int(-3)
      .Key("epoch").Uint(18446744073709551615u)
      .Key("ratio").Double(1e8)
      .Key("ok").Bool(true)
      .Key("branch").Null()
      .Key("paths").BeginArray().String("a<b").BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .EndObject();
  // Finish is called on a moved writer, which is not used again afterwards.
  base::Result<std::string> out = std::move(w).Finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"schema_version":"morvane.state/v1","revision":-3,"epoch":18446744073709551615,"ratio":100000000,)"
            R"("ok":true,"branch":null,"paths":["a\u003cb",{},[]]})");
}

// No call in the chain reports an error itself; the writer remembers it and Finish returns it.
// Calls in the wrong order give kWriterMisuse, including a document that is empty or still open.
// NaN and infinity give kUnsupportedValue, because JSON has no way to write them.
TEST(Writer, MisuseFailsFinish) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the writer comes in
    // as the argument.
    void (*calls)(Writer&);
    const base::Sentinel* error;
  };
  const Case cases[] = {
      {"nothing written", [](Writer&) {}, &kWriterMisuse},
      {"key at top level", [](Writer& w) { w.Key("a"); }, &kWriterMisuse},
      {"value without key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); }, &kWriterMisuse},
      {"two keys in a row", [](Writer& w) { w.BeginObject().Key("a").Key("b").Int(1).EndObject(); }, &kWriterMisuse},
      {"key without value", [](Writer& w) { w.BeginObject().Key("a").EndObject(); }, &kWriterMisuse},
      {"mismatched end", [](Writer& w) { w.BeginObject().EndArray(); }, &kWriterMisuse},
      {"unfinished", [](Writer& w) { w.BeginArray().Int(1); }, &kWriterMisuse},
      {"second value", [](Writer& w) { w.Int(1).Int(2); }, &kWriterMisuse},
      {"key in array", [](Writer& w) { w.BeginArray().Key("a").EndArray(); }, &kWriterMisuse},
      {"not a number", [](Writer& w) { w.BeginArray().Double(NAN).EndArray(); }, &kUnsupportedValue},
      {"infinity", [](Writer& w) { w.Double(INFINITY); }, &kUnsupportedValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own writer, since an earlier mistake or Finish would otherwise carry
    // over.
    Writer w(Escaping::kHtmlSafe);
    c.calls(w);
    base::Result<std::string> out = std::move(w).Finish();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().Is(*c.error));
  }
}

TEST(Writer, ScalarAtTopLevel) {
  Writer w(Escaping::kMinimal);
  w.String("<x>");
  EXPECT_EQ(*std::move(w).Finish(), R"("<x>")");
}

// Sorting compares the bytes of the keys: B (0x42) comes before a (0x61), a before the longer a0,
// then b, and last the accented key, whose first byte is 0xC3. Array elements keep their order, so
// [2,1] stays, and 1.50 keeps its final zero.
TEST(WriteSorted, KeysInByteOrderAtEveryDepthNumbersUntouched) {
  base::Result<Value> v = Parse(
      R"({"b":1,"a":{"d":[{"z":1.50,"y":2}],"c":9007199254740993},"B":0,"\u00e9":"<&>","a0":[2,1]})",
      ReadOptions{.max_bytes = 1000});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(WriteSorted(*v, Escaping::kHtmlSafe),
            "{\"B\":0,\"a\":{\"c\":9007199254740993,\"d\":[{\"y\":2,\"z\":1.50}]},\"a0\":[2,1],\"b\":1,"
            "\"\xC3\xA9\":\"\\u003c\\u0026\\u003e\"}");
  // The declared-order writer leaves the members where they were.
  EXPECT_EQ(Write(*v, Escaping::kNoHtml),
            "{\"b\":1,\"a\":{\"d\":[{\"z\":1.50,\"y\":2}],\"c\":9007199254740993},\"B\":0,\"\xC3\xA9\":\"<&>\","
            "\"a0\":[2,1]}");
}

TEST(Value, BuildAndWrite) {
  // A new Value is null. The first Set turns it into an object, and the first Append turns `list`
  // into an array.
  Value v;
  v.Set("b", Value::Int(1));
  v.Set("a", Value::EmptyArray());
  v.Set("b", Value::String("again"));  // replaces in place
  Value list;
  list.Append(Value::Uint(2));
  // Double and Number can refuse their input, so they return a result that must be unwrapped; Int
  // and Uint give a Value directly.
  list.Append(*Value::Double(0.5));
  list.Append(*Value::Number("1.0"));
  v.Set("list", std::move(list));
  EXPECT_EQ(Write(v, Escaping::kHtmlSafe), R"({"b":"again","a":[],"list":[2,0.5,1.0]})");
  // Number takes only text that is one whole JSON number, so a leading zero or a space after the
  // digits is refused.
  EXPECT_TRUE(Value::Number("01").error().Is(kUnsupportedValue));
  EXPECT_TRUE(Value::Number("1 ").error().Is(kUnsupportedValue));
  EXPECT_TRUE(Value::Double(NAN).error().Is(kUnsupportedValue));
  EXPECT_EQ(Write(Value(), Escaping::kHtmlSafe), "null");
}

}  // namespace
}  // namespace jsonio
