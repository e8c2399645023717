// The approved root confirmer against real folders: one use per approval, the newest approval
// winning, the bounded lifetime, and the refusals that consume or keep the armed root.
#include "mcpserver/daemon/approved_root_confirmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/status.h"
#include "support/temp_dir.h"
#include "support/stepping_clock.h"
#include "platform/fs.h"
#include "taskbinding/errors.h"
#include "taskbinding/roots.h"
#include "uuid/uuid.h"
#include "watchdaemon/errors.h"

namespace mcpserver {
namespace {

// The three ids differ in their first byte alone. None is the default uuid::UUID(), which the
// confirmer refuses as a team id.
constexpr uuid::UUID kConfirmerTeam{{0x11, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}};
constexpr uuid::UUID kUser{{0x22, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}};
constexpr uuid::UUID kInstallation{{0x33, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}};

// A request that passes every check; tests copy it and spoil one part at a time. The origin has no
// trailing slash and the task id starts with "t_", and both matter: the invalid variants below are
// refused for exactly these.
watchdaemon::RootConfirmationRequest ValidRequest() {
  watchdaemon::RootConfirmationRequest request;
  request.identity = {"https://morvane.example.com", kConfirmerTeam, "t_AAAAAAAAAAAAAAAA", kUser, kInstallation};
  request.normalize_root = [](const std::string& root) { return taskbinding::NormalizeRoot(root); };
  return request;
}

class ApprovedRootConfirmerTest : public ::testing::Test {
 protected:
  // The folders are real and must exist first, because Arm refuses a path that is missing. The
  // normalised form is kept, as Arm accepts no other spelling and the tests compare against it.
  void SetUp() override {
    support::MakeDir(dir_.Join("one"));
    support::MakeDir(dir_.Join("two"));
    one_ = *taskbinding::NormalizeRoot(dir_.Join("one"));
    two_ = *taskbinding::NormalizeRoot(dir_.Join("two"));
  }

  // The default argument is evaluated at each call, so every confirmation gets a fresh valid
  // request.
  base::Result<std::string> Confirm(const watchdaemon::RootConfirmationRequest& request = ValidRequest()) {
    return confirmer_.ConfirmRoot(base::Context::Background(), request);
  }

  support::TempDir dir_;
  std::string one_;
  std::string two_;
  // Declared before confirmer_, which is built from it: members are initialised in the order of
  // declaration and destroyed in reverse.
  support::HeldClock clock_;
  ApprovedRootConfirmer confirmer_{clock_};
};

TEST_F(ApprovedRootConfirmerTest, HandsOutTheArmedRootOnce) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  auto first = Confirm();
  ASSERT_OK(first);
  EXPECT_EQ(*first, one_);
  // A used approval gives the same error as none at all, so a caller has to ask for a new approval
  // in both cases.
  auto second = Confirm();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(watchdaemon::kErrRootConfirmationRequired));
}

TEST_F(ApprovedRootConfirmerTest, NothingArmedIsRefused) {
  auto got = Confirm();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(watchdaemon::kErrRootConfirmationRequired));
}

TEST_F(ApprovedRootConfirmerTest, ArmRefusesRootsThatAreNotNormalisedAndKeepsTheArmedOne) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  // The bad roots are an empty one, a relative one, one with "..", one that does not exist and one
  // with a NUL byte inside. The last needs its explicit length of 2: built from the bare literal,
  // the string would stop at the NUL and leave one_ unchanged, which is a valid root.
  for (const std::string& bad : {std::string(), std::string("relative/dir"), one_ + "/../one",
                                 dir_.Join("missing"), one_ + std::string("\0b", 2)}) {
    auto armed = confirmer_.Arm(bad);
    ASSERT_FALSE(armed.ok()) << bad;
    EXPECT_TRUE(armed.error().Is(taskbinding::kErrInvalidArgument)) << bad;
    EXPECT_EQ(armed.error().message(), "invalid task binding argument") << "the cause names no path";
  }
  // Five refused calls later the first root is still armed.
  EXPECT_EQ(*Confirm(), one_);
}

// A second approval replaces the first: the next launch binds the folder approved last.
TEST_F(ApprovedRootConfirmerTest, TheNewestApprovalReplacesAnArmedRoot) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  ASSERT_TRUE(confirmer_.Arm(two_).ok());
  EXPECT_EQ(*Confirm(), two_);
  // The replaced root is not kept in a queue behind the new one.
  EXPECT_FALSE(Confirm().ok());
}

TEST_F(ApprovedRootConfirmerTest, InvalidRequestsAreRefusedWithoutConsumingTheRoot) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  // Four copies, each given a single fault, so every check has to refuse on its own.
  std::vector<watchdaemon::RootConfirmationRequest> invalid(4, ValidRequest());
  invalid[0].identity.task_public_id = "AAAAAAAAAAAAAAAA";  // no "t_"
  invalid[1].identity.team_id = uuid::UUID();
  invalid[2].identity.server_origin = "https://morvane.example.com/";
  invalid[3].normalize_root = nullptr;
  for (const auto& request : invalid) {
    auto got = Confirm(request);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(watchdaemon::kErrRootConfirmationRequired));
  }
  // These refusals come before the root is taken, unlike the failures in the tests below.
  EXPECT_EQ(*Confirm(), one_);
}

TEST_F(ApprovedRootConfirmerTest, AMovedFolderIsRefusedAndTheRootIsConsumed) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  ASSERT_TRUE(platform::Rename(one_, dir_.Join("moved")).ok());
  auto got = Confirm();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(watchdaemon::kErrRootConfirmationRequired));
  // The folder is put back so that the next refusal can come only from the root having been
  // consumed, not from a missing folder.
  ASSERT_TRUE(platform::Rename(dir_.Join("moved"), one_).ok());
  EXPECT_FALSE(Confirm().ok()) << "consumed by the refused confirmation";
}

TEST_F(ApprovedRootConfirmerTest, ANormaliserGivingAnotherPathIsRefused) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  auto request = ValidRequest();
  // two_ is itself a valid normalised folder, so the refusal rests on its differing from the armed
  // path.
  request.normalize_root = [this](const std::string&) -> base::Result<std::string> { return two_; };
  EXPECT_FALSE(Confirm(request).ok());
  EXPECT_FALSE(Confirm().ok());
}

TEST_F(ApprovedRootConfirmerTest, AnEndedContextGivesItsErrorAfterConsuming) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  auto got = confirmer_.ConfirmRoot(ended, ValidRequest());
  ASSERT_FALSE(got.ok());
  // The context's own error comes through, not the one asking for confirmation, yet the root is
  // spent.
  EXPECT_TRUE(got.error().Is(base::kCanceled));
  EXPECT_FALSE(Confirm().ok());
}

TEST_F(ApprovedRootConfirmerTest, AnArmedRootLapsesAfterItsLifetime) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  // The lifetime excludes its end: one second before it the root is still handed out, while at
  // exactly kArmedRootLifetime it is refused.
  clock_.Advance(kArmedRootLifetime - std::chrono::seconds(1));
  EXPECT_EQ(*Confirm(), one_);

  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  clock_.Advance(kArmedRootLifetime);
  EXPECT_FALSE(Confirm().ok());
  ASSERT_OK(confirmer_.Arm(two_)) << "a new approval arms again";
  EXPECT_EQ(*Confirm(), two_);
}

TEST_F(ApprovedRootConfirmerTest, ClearDisarms) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  confirmer_.Clear();
  EXPECT_FALSE(Confirm().ok());
}

TEST_F(ApprovedRootConfirmerTest, ConcurrentConfirmationsHandOutTheRootOnce) {
  ASSERT_TRUE(confirmer_.Arm(one_).ok());
  std::atomic<int> granted{0};
  {
    // Leaving this block destroys the vector, and each jthread joins in its destructor, so all
    // eight confirmations are over before the count is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (Confirm().ok()) ++granted;
      });
    }
  }
  EXPECT_EQ(granted.load(), 1);
}

}  // namespace
}  // namespace mcpserver
