// The POSIX back end's own rules.
#include <gtest/gtest.h>

#include "platform/path_policy.h"

namespace platform {
namespace {

TEST(PathPolicies, NativeIsPosixHere) { EXPECT_EQ(&NativePolicy(), &PosixPolicy()); }

}  // namespace
}  // namespace platform
