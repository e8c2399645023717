// Setting a variable of this process, as tests do before starting the programs they check: the
// readers see the value whole, an empty value as a value, and a removed variable as none.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/status.h"

namespace platform {
namespace {

TEST(ProcessVariable, ASetValueIsReadWholeAndARemovedOneIsGone) {
  const std::string name = "MORVANE_TEST_PROCESS_VARIABLE";
  for (const std::string value : {"a=b \xc3\xa9", ""}) {
    ASSERT_OK(SetProcessVariable(name, value));
    EXPECT_EQ(Getenv(name), value);
    const Environment snapshot = EnvironmentSnapshot();
    EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), name + "=" + value), snapshot.end());
  }
  ASSERT_OK(SetProcessVariable(name, std::nullopt));
  EXPECT_FALSE(Getenv(name).has_value());
  // Removing what is not there is no failure.
  EXPECT_OK(SetProcessVariable(name, std::nullopt));
}

}  // namespace
}  // namespace platform
