// A publish stopped at every checkpoint in process by the coordinator's test hook, the folder
// unchanged or edited before the next prepare, which must finish it with exactly one revision on
// the service.
#include <gtest/gtest.h>

#include "crash_fixture.h"

namespace mcpserver::publish {
namespace {

using crash_testing::kScenarios;
using crash_testing::NameOf;
using crash_testing::PublishCrashTest;
using crash_testing::Scenario;
using crash_testing::StopAt;

TEST_F(PublishCrashTest, StoppedInProcessAtEveryCheckpoint) {
  for (Scenario s : kScenarios) {
    std::vector<std::string> names = Checkpoints(s);
    ASSERT_GE(names.size(), s == Scenario::kNew ? 9u : 7u);
    for (bool edited : {false, true}) {
      for (std::size_t stop = 0; stop < names.size(); ++stop) {
        std::string name = std::string(NameOf(s)) + (edited ? "-edited-" : "-") + names[stop];
        SCOPED_TRACE(name);
        Arrange(s, name);
        CommitPublishOutput stopped = Run(s, StopAt(stop));
        EXPECT_EQ(stopped.status + " " + stopped.next_action, "server_unavailable retry_recovery");
        ExpectNextCallFinishes(s, names[stop], edited);
      }
    }
  }
}

}  // namespace
}  // namespace mcpserver::publish
