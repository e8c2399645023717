// The Task API value decoders: reading an answer, exact objects, values, UUIDs, times and the
// text and key rules.
#include "task/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "task_fixtures.h"

namespace task {
namespace {

using testing::ErrorOf;
using testing::Parse;

// Repeated keys are judged within one object at whatever depth it sits: two "b" members inside one
// nested object are refused, while a "b" in each of two sibling objects is fine. The refusals here
// share a single error text, so a caller cannot tell a repeat from trailing data or an oversized
// body.
TEST(ReadTaskAPIResponseJSON, RefusesRepeatsTrailingDataAndOversize) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The two bytes of "{}" plus this padding make exactly kMaxTaskAPIResponseBytes, which still
  // reads. One more space tips the body over, so white space counts towards the size even though
  // it adds nothing to the value.
  const std::string limit(kMaxTaskAPIResponseBytes - 2, ' ');
  const Case cases[] = {
      {R"({"a":1})", "ok"},
      {R"({"a":1} )" "\n", "ok"},
      {R"({"a":1,"a":1})", "invalid Task API response"},
      {R"({"a":[{"b":1,"b":2}]})", "invalid Task API response"},
      {R"([{"b":1},{"b":2}])", "ok"},
      {R"({"a":1}{})", "invalid Task API response"},
      {R"({"a":1} x)", "invalid Task API response"},
      {"", "invalid Task API response"},
      {"  ", "invalid Task API response"},
      {"\"\xff\"", "invalid Task API response"},
      {"{}" + limit, "ok"},
      {"{}" + limit + " ", "invalid Task API response"},
  };
  for (const auto& c : cases) {
    // The padded bodies are too long to print, so a failure shows the first 40 bytes and the size,
    // which tells the two limit cases apart.
    EXPECT_EQ(ErrorOf(ReadTaskAPIResponseJSON(c.body)), c.want) << c.body.substr(0, 40) << " size " << c.body.size();
  }
}

// This decoder hands back plain text rather than a result, so it needs a fallback: a body that is
// not one object holding just a non-empty string "code" gives "unknown_error". Even a usable code
// is dropped when a "message" stands beside it, and an HTML page or an empty body takes the same
// path.
TEST(DecodeTaskAPIErrorCode, OnlyTheSingleCodeMemberCounts) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"code":"not_found"})", "not_found"},
      {R"( {"code":"status_conflict"} )", "status_conflict"},
      {R"({"code":""})", "unknown_error"},
      {R"({"code":"not_found","message":"x"})", "unknown_error"},
      {R"({"error":{"code":"not_found"}})", "unknown_error"},
      {R"({"code":7})", "unknown_error"},
      {R"({"code":"a","code":"b"})", "unknown_error"},
      {R"({"code":"not_found"}{})", "unknown_error"},
      {"<html>bad gateway</html>", "unknown_error"},
      {"", "unknown_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeTaskAPIErrorCode(c.body), c.want) << c.body;
}

TEST(DecodeTaskAPIExactObject, NeedsExactlyTheListedKeysInAnyOrder) {
  static constexpr std::array<std::string_view, 2> kKeys{"a", "b"};
  struct Case {
    std::string json;
    std::string want;
  };
  // A null member still counts as present. The object with "a" and "B" has the right number of
  // members, so a check of the count alone would let it through; the names must match too, letter
  // case included.
  const Case cases[] = {
      {R"({"a":1,"b":null})", "ok"},
      {R"({"b":2,"a":1})", "ok"},
      {R"({"a":1})", "invalid Task API object"},
      {R"({"a":1,"b":2,"c":3})", "invalid Task API object"},
      {R"({"a":1,"B":2})", "invalid Task API object"},
      {"null", "invalid Task API object"},
      {"[1,2]", "invalid Task API object"},
      {R"("ab")", "invalid Task API object"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(DecodeTaskAPIExactObject(Parse(c.json), kKeys)), c.want) << c.json;
  // An empty array is a valid answer, but null is not taken as a short way of writing one.
  EXPECT_EQ(ErrorOf(DecodeTaskAPIRawArray(Parse("[]"))), "ok");
  EXPECT_EQ(ErrorOf(DecodeTaskAPIRawArray(Parse("null"))), "invalid Task API array");
  EXPECT_EQ(ErrorOf(DecodeTaskAPIRawArray(Parse("{}"))), "invalid Task API array");
}

TEST(DecodeTaskAPIValue, IntegersBoolsAndStringsHaveTheirExactType) {
  struct Case {
    std::string json;
    // The expected outcome of each of the five decoders for the same JSON text, "ok" or the error
    // message.
    std::string int64, nullable_int64, boolean, text, nullable_text;
  };
  // Integer and bool decoders share one message and the string decoders have their own, so the
  // table also pins which message a wrong type produces.
  const std::string v = "invalid Task API value", s = "invalid Task API string";
  // The limits of the signed 64-bit range matter here: -9223372036854775808 is the smallest value
  // and passes, while 9223372036854775808 is one above the largest and fails. 5.0 and 5e0 equal
  // five but are refused, so the spelling of the number decides, not its value.
  const Case cases[] = {
      {"5", "ok", "ok", v, s, s},
      {"-9223372036854775808", "ok", "ok", v, s, s},
      {"9223372036854775808", v, v, v, s, s},
      {"5.0", v, v, v, s, s},
      {"5e0", v, v, v, s, s},
      {R"("5")", v, v, v, "ok", "ok"},
      {"true", v, v, "ok", s, s},
      {"null", v, "ok", v, s, "ok"},
      {"{}", v, v, v, s, s},
  };
  for (const auto& c : cases) {
    jsonio::Value raw = Parse(c.json);
    EXPECT_EQ(ErrorOf(DecodeTaskAPIInt64(raw)), c.int64) << c.json;
    EXPECT_EQ(ErrorOf(DecodeTaskAPINullableInt64(raw)), c.nullable_int64) << c.json;
    EXPECT_EQ(ErrorOf(DecodeTaskAPIBool(raw)), c.boolean) << c.json;
    EXPECT_EQ(ErrorOf(DecodeTaskAPIString(raw)), c.text) << c.json;
    EXPECT_EQ(ErrorOf(DecodeTaskAPINullableString(raw)), c.nullable_text) << c.json;
  }
  // The "ok" in the table only shows that null is accepted; this checks that it comes back as an
  // empty optional and not as zero.
  EXPECT_FALSE(DecodeTaskAPINullableInt64(Parse("null"))->has_value());
}

TEST(DecodeTaskAPIValue, AgentTypesComeFromTheVocabulary) {
  EXPECT_EQ(*DecodeTaskAPINullableAgentType(Parse(R"("dudorazed")")), AgentType::kDudorazed);
  EXPECT_FALSE(DecodeTaskAPINullableAgentType(Parse("null"))->has_value());
  // Null is the one way to say there is no agent type. The empty string is refused, as are a known
  // name in other letter case and a known name wrapped in an array.
  for (std::string json : {R"("Codex")", R"("")", "1", R"(["codex"])"}) {
    EXPECT_EQ(ErrorOf(DecodeTaskAPINullableAgentType(Parse(json))), "invalid Task API agent type") << json;
  }
}

TEST(DecodeTaskAPICanonicalUUID, OnlyTheLowerCaseNonNilText) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::string bad = "invalid Task API UUID";
  // The braced, URN and hyphenless spellings carry the same UUID as the first case, yet only the
  // plain hyphenated form passes. JSON that is not a string fails with the string error, before
  // the UUID rule is reached.
  const Case cases[] = {
      {R"("11111111-2222-4333-8444-555555555555")", "ok"},
      {R"("00000000-0000-0000-0000-000000000000")", bad},
      {R"("AAAAAAAA-2222-4333-8444-555555555555")", bad},
      {R"("{11111111-2222-4333-8444-555555555555}")", bad},
      {R"("urn:uuid:11111111-2222-4333-8444-555555555555")", bad},
      {R"("11111111222243338444555555555555")", bad},
      {"12345", "invalid Task API string"},
      {"null", "invalid Task API string"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(DecodeTaskAPICanonicalUUID(Parse(c.json))), c.want) << c.json;
  EXPECT_FALSE(DecodeTaskAPINullableUUID(Parse("null"))->has_value());
  // The nullable form only adds null; the nil UUID stays an error and is not read as "no value".
  EXPECT_EQ(ErrorOf(DecodeTaskAPINullableUUID(Parse(R"("00000000-0000-0000-0000-000000000000")"))), bad);
}

TEST(DecodeTaskAPICanonicalTime, UTCWithZAndATrimmedFraction) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::string bad = "invalid Task API time";
  // An instant has one accepted spelling: .5 passes but .50 does not, and +00:00 is refused
  // although it means the same as Z. The year 1 case is well formed and is refused for its value,
  // the zero time.
  const Case cases[] = {
      {R"("2026-03-01T10:00:00Z")", "ok"},
      {R"("2026-03-01T10:00:00.5Z")", "ok"},
      {R"("2026-03-01T10:00:00.123456789Z")", "ok"},
      {R"("2026-03-01T10:00:00.50Z")", bad},
      {R"("2026-03-01T10:00:00.0Z")", bad},
      {R"("2026-03-01T10:00:00+00:00")", bad},
      {R"("2026-03-01T18:00:00+08:00")", bad},
      {R"("2026-03-01T10:00:00z")", bad},
      {R"("2026-03-01 10:00:00Z")", bad},
      {R"("0001-01-01T00:00:00Z")", bad},
      {"1700000000", "invalid Task API string"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(DecodeTaskAPICanonicalTime(Parse(c.json))), c.want) << c.json;
  auto t = DecodeTaskAPICanonicalTime(Parse(R"("2026-03-01T10:00:00.5Z")"));
  ASSERT_TRUE(t.ok());
  // The fraction is scaled to nanoseconds: .5 of a second is 500,000,000.
  EXPECT_EQ(t->nanoseconds(), 500'000'000);
  EXPECT_TRUE(t->utc());
  EXPECT_FALSE(DecodeTaskAPINullableTime(Parse("null"))->has_value());
}

TEST(ValidTaskAPIText, CountsBytesNotCharacters) {
  const std::string han = "\xe5\x86\x99";  // one character, three bytes
  std::string title511(511, 'x');
  EXPECT_TRUE(ValidTaskAPIText(std::string(512, 'x'), 512, false));
  EXPECT_FALSE(ValidTaskAPIText(std::string(513, 'x'), 512, false));
  // 511 bytes plus the three of the character make 514, over the limit of 512.
  EXPECT_FALSE(ValidTaskAPIText(title511 + han, 512, false));  // 171 characters would fit
  EXPECT_TRUE(ValidTaskAPIText("", 512, true));
  EXPECT_FALSE(ValidTaskAPIText("", 512, false));
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end after "a" and be valid. The next case is a UTF-8 lead byte with nothing after it.
  EXPECT_FALSE(ValidTaskAPIText(std::string("a\0b", 3), 512, false));
  EXPECT_FALSE(ValidTaskAPIText("\xc3", 512, false));
}

TEST(ValidTaskAPIIdempotencyKey, OneTo128ASCIIBytesWithoutNUL) {
  EXPECT_TRUE(ValidTaskAPIIdempotencyKey(std::string(128, 'k')));
  // 0x7f is the highest ASCII value and is still allowed, so control characters other than NUL are
  // not ruled out as a group. The two-byte character below is valid UTF-8 but not ASCII.
  EXPECT_TRUE(ValidTaskAPIIdempotencyKey("ck_\x7f"));
  EXPECT_FALSE(ValidTaskAPIIdempotencyKey(std::string(129, 'k')));
  EXPECT_FALSE(ValidTaskAPIIdempotencyKey(""));
  EXPECT_FALSE(ValidTaskAPIIdempotencyKey("ck_\xc3\xa9"));
  EXPECT_FALSE(ValidTaskAPIIdempotencyKey(std::string("ck\0", 3)));
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n"), "");
  // Both trimmed characters take several bytes, so a trim that knows only ASCII spaces would leave
  // them. The space between x and y is kept.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 x y\xc2\xa0"), "x y");  // ideographic space, no-break space
  EXPECT_EQ(TrimSpace("\xe5\x86\x99"), "\xe5\x86\x99");
}

}  // namespace
}  // namespace task

namespace task {
namespace {

// Walks the table itself, so an entry added later is covered without touching the test. Should two
// values share one text, at most one of them could read back as itself, and the second check would
// fail.
template <class E, std::size_t N>
void ExpectRoundTrip(const WireTable<E, N>& table) {
  for (const auto& [value, text] : table) {
    EXPECT_EQ(WireText(table, value), text);
    EXPECT_EQ(ParseWire(table, text), value) << text;
  }
}

TEST(Vocabulary, EveryWireTextReadsBackAndNothingElseDoes) {
  ExpectRoundTrip(kStatusWire);
  ExpectRoundTrip(kAgentTypeWire);
  ExpectRoundTrip(kCommentAuthorKindWire);
  ExpectRoundTrip(kAcceptanceDecisionWire);
  ExpectRoundTrip(kOutputPhaseWire);
  ExpectRoundTrip(kTaskContextPurposeWire);
  // A round trip holds for whatever text the table contains, even a misspelt one, so one text is
  // pinned literally.
  EXPECT_EQ(WireText(Status::kPendingAcceptance), "pending_acceptance");
  // Near misses must not parse: other letter case, a trailing space, the empty text and words
  // outside the vocabulary.
  for (std::string_view text : {"", "Completed", "completed ", "archived", "done"}) {
    EXPECT_FALSE(ParseStatus(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace task
