// Assertions on base::Result and base::Status that print the error's text and code when they
// fail, so a failing test says why without a hand-written message.
//
//   ASSERT_OK(platform::Mkdir(path, 0700));
//   ASSERT_OK_AND_ASSIGN(auto file, platform::CreateExclusive(path, 0600));
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/result.h"

namespace support::internal {

template <class T>
::testing::AssertionResult IsOk(const char* expression, const base::Result<T>& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  std::string code(result.error().code());
  return ::testing::AssertionFailure() << expression << " failed: " << result.error().message()
                                       << (code.empty() ? "" : " [" + code + "]");
}

}  // namespace support::internal

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::support::internal::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::support::internal::IsOk, expr)

#define SUPPORT_CONCAT_INNER_(a, b) a##b
#define SUPPORT_CONCAT_(a, b) SUPPORT_CONCAT_INNER_(a, b)

// Binds the value of `expr` to `decl`, or fails the test (and returns) with the error's text.
#define ASSERT_OK_AND_ASSIGN(decl, expr) \
  SUPPORT_ASSERT_OK_AND_ASSIGN_IMPL_(SUPPORT_CONCAT_(support_result_, __LINE__), decl, expr)
#define SUPPORT_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, decl, expr)                        \
  auto tmp = (expr);                                                               \
  GTEST_ASSERT_(::support::internal::IsOk(#expr, tmp), GTEST_FATAL_FAILURE_);      \
  decl = std::move(tmp).value()
