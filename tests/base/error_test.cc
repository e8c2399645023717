/*
 * Checks that errors keep their identity, text and attached detail while they are wrapped, and
 * that results and statuses carry them unchanged to the caller. The Error tests build chains and
 * question the outermost link. The Result tests share three small functions: Check calls Quarter,
 * which calls Half twice, so one odd number shows an error crossing both propagation macros.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

inline constexpr Sentinel kFirst{"first", "first failure"};
inline constexpr Sentinel kSecond{"second", "first failure"};  // same text, other identity

struct HttpDetail : ErrorDetail {
  int status = 0;
};

TEST(Error, SentinelIdentityNotText) {
  Error e = kFirst;
  EXPECT_TRUE(e.Is(kFirst));
  EXPECT_FALSE(e.Is(kSecond));
  EXPECT_EQ(e.message(), "first failure");
  EXPECT_EQ(e.code(), "first");
}

TEST(Error, WrapKeepsChainForIsAndAs) {
  auto detail = std::make_shared<HttpDetail>();
  detail->status = 409;
  Error inner = Error::WithDetail("conflict", detail);
  // The detail sits on the innermost error, so As has to walk the chain to reach it, while
  // message() stops at "commit" and leaves "conflict" out.
  Error outer = Error::WithCause("commit", inner).Wrap("publish");
  EXPECT_EQ(outer.message(), "publish: commit");
  ASSERT_NE(outer.As<HttpDetail>(), nullptr);
  EXPECT_EQ(outer.As<HttpDetail>()->status, 409);

  // Unlike Wrap, Annotate puts no prefix before the text.
  Error annotated = Error::Annotate(Error(kFirst), detail);
  EXPECT_EQ(annotated.message(), "first failure");
  EXPECT_TRUE(annotated.Is(kFirst));
  EXPECT_EQ(annotated.As<HttpDetail>()->status, 409);

  Error tagged = Error(kFirst).Wrap("open");
  EXPECT_EQ(tagged.message(), "open: first failure");
  EXPECT_TRUE(tagged.Is(kFirst));
  EXPECT_EQ(tagged.code(), "first");
  EXPECT_EQ(Error::New("plain").As<HttpDetail>(), nullptr);
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Error::New("odd");
  return n / 2;
}

Result<int> Quarter(int n) {
  // 8 becomes 4, then 2. 6 becomes 3, and the second step then fails with "odd".
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Status Check(int n) {
  RETURN_IF_ERROR(Quarter(n));
  return Ok();
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_TRUE(Check(4).ok());
  // 2 halves to 1, so the second halving fails.
  EXPECT_FALSE(Check(2).ok());
}

// Asking a result for what it does not hold ends the program with the error's text, never a
// default value or an exception a caller could swallow.
TEST(ResultDeathTest, MisuseEndsWithTheErrorsText) {
  EXPECT_DEATH(Half(3).value(), "value\\(\\) of a result that holds an error: odd");
  EXPECT_DEATH(*Half(3), "odd");
  EXPECT_DEATH(Half(4).error(), "error\\(\\) of a result that holds a value");
  EXPECT_DEATH(Check(4).error(), "holds no error");
  EXPECT_DEATH(CantFail(Quarter(6)), "CantFail on an error: odd");
  EXPECT_DEATH(CantFail(Check(2)), "CantFail on an error: odd");
}

TEST(Result, CantFailAndConsumeErrorPassValuesAndDropErrors) {
  EXPECT_EQ(CantFail(Quarter(8)), 2);
  CantFail(Check(4));
  ConsumeError(Check(2));
  ConsumeError(Quarter(6));
}

}  // namespace
}  // namespace base
