/*
 * Checks the answers of ConstantTimeEqual against a table of string pairs; the time a comparison
 * takes is not measured.
 */
#include "crypto/compare.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // The last row passes its lengths because a view of the bare literal would end at the NUL,
  // leaving "a" on both sides.
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret!", false},
      {"secret", "", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace crypto
