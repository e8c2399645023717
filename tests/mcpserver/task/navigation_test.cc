// The task navigation authority: only a (team, task) pair that the last task read showed may be
// opened by the workbench link.
#include "mcpserver/task/navigation.h"

#include <gtest/gtest.h>

#include <string>

#include "task_ids.h"

namespace mcpserver {
namespace {

using testing::kOtherTask;
using testing::kOtherTeam;
using testing::kTask;
using testing::kTeam;

TEST(TaskNavigationAuthority, OnlyTheLastReadPairsOpen) {
  TaskNavigationAuthority authority;
  EXPECT_FALSE(authority.Allows(kTeam, kTask));

  authority.Replace({{kTeam, kTask}, {kOtherTeam, kOtherTask}});  // an inbox page
  EXPECT_TRUE(authority.Allows(kTeam, kTask));
  EXPECT_TRUE(authority.Allows(kOtherTeam, kOtherTask));
  EXPECT_FALSE(authority.Allows(kTeam, kOtherTask)) << "pairs, not teams and tasks apart";

  authority.Replace({{kOtherTeam, kOtherTask}});  // a context read of another task
  EXPECT_FALSE(authority.Allows(kTeam, kTask));
  EXPECT_TRUE(authority.Allows(kOtherTeam, kOtherTask));

  authority.Replace({});
  EXPECT_FALSE(authority.Allows(kOtherTeam, kOtherTask));
}

TEST(TaskNavigationAuthority, MalformedPairsAreSkipped) {
  TaskNavigationAuthority authority;
  const std::string upper = "6F1C2A9E-4B3D-4E8F-9A1B-2C3D4E5F6A7B";
  authority.Replace({{upper, kTask},
                     {"00000000-0000-0000-0000-000000000000", kTask},
                     {"6f1c2a9e-4b3d-4e8f-1a1b-2c3d4e5f6a7b", kTask},  // not the RFC 4122 variant
                     {kTeam, "AAAAAAAAAAAAAAAA"},
                     {kTeam, "tu_AAAAAAAAAAAAAAAA"},
                     {kOtherTeam, kOtherTask}});
  EXPECT_FALSE(authority.Allows(upper, kTask));
  EXPECT_FALSE(authority.Allows(kTeam, "AAAAAAAAAAAAAAAA"));
  EXPECT_TRUE(authority.Allows(kOtherTeam, kOtherTask));
  EXPECT_FALSE(authority.Allows(std::string(kOtherTeam) + std::string(1, '\0') + "t", "BBBBBBBBBBBBBBBB"))
      << "the separator cannot be forged";
}

}  // namespace
}  // namespace mcpserver
